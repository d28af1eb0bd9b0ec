// The OpenFX image-effect interface as the plug-in sees it: the records, suite tables,
// status codes and the strings of actions, properties and values it uses. Written from the
// interface's published facts under our own names; every record size and slot offset is
// pinned below, so a compiler that lays one out differently fails the build (Linux and
// MinGW alike: the layouts are the same on both).
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvel::ofx {

// ---- handles: pointers to structs the plug-in never looks into ----
struct PropertySetTag;
// Each tag gives its handle a distinct pointer type, so passing a Clip where a Param is expected
// does not compile, although both are bare addresses to the host.
struct ImageEffectTag;
struct ClipTag;
struct ParamTag;
struct ParamSetTag;
struct ImageMemoryTag;
struct MutexTag;
using PropertySet = PropertySetTag*;
using ImageEffect = ImageEffectTag*;
using Clip = ClipTag*;
using Param = ParamTag*;
using ParamSet = ParamSetTag*;
using ImageMemory = ImageMemoryTag*;
using Mutex = MutexTag*;

// A status is a plain int.
using Status = int;
// Success is zero, so a status used directly as a condition is true for anything but success.
inline constexpr Status kStatOK = 0;
inline constexpr Status kStatFailed = 1;
inline constexpr Status kStatErrFatal = 2;
inline constexpr Status kStatErrUnknown = 3;
inline constexpr Status kStatErrMissingHostFeature = 4;
inline constexpr Status kStatErrUnsupported = 5;
inline constexpr Status kStatErrExists = 6;
inline constexpr Status kStatErrFormat = 7;
inline constexpr Status kStatErrMemory = 8;
inline constexpr Status kStatErrBadHandle = 9;
inline constexpr Status kStatErrBadIndex = 10;
inline constexpr Status kStatErrValue = 11;
// The three replies are answers rather than errors, yet they are non-zero: code that treats
// everything but kStatOK as a failure would misread them.
inline constexpr Status kStatReplyYes = 12;
inline constexpr Status kStatReplyNo = 13;
// Tells the host that the plug-in did not handle the action and that the host's default behaviour
// applies.
inline constexpr Status kStatReplyDefault = 14;
// Lies outside the consecutive run 0 to 14, so a range check on that run does not cover it.
inline constexpr Status kStatErrImageFormat = 1000;

using Time = double;

// Pixel rectangle with exclusive upper edges: {0, 0, 1920, 1080} is 1920 wide and 1080 high, and
// its last column is x = 1919. y grows upwards, so the top row is y2 - 1.
struct RectI {
    int x1, y1, x2, y2;
};
// Same edge order as RectI, but in doubles; the host reads and writes it through plain pointers,
// so the field order is part of the interface.
struct RectD {
    double x1, y1, x2, y2;
};
struct PointD {
    double x, y;
};
// Four 4-byte ints make 16 bytes and four 8-byte doubles make 32, which leaves no room for
// padding.
static_assert(sizeof(RectI) == 16 && sizeof(RectD) == 32 && sizeof(PointD) == 16);
static_assert(offsetof(RectI, y2) == 12 && offsetof(RectD, y2) == 24);

// ---- the two records exchanged at load ----
struct HostRecord {
    // Has to be passed back as the first argument of fetchSuite.
    PropertySet host;
    // The result is untyped: the caller must cast it to the table that belongs to the requested
    // name and version, and check it for null, which means the host does not offer that suite.
    const void* (*fetchSuite)(PropertySet host, const char* suiteName, int suiteVersion);
};
// Two 8-byte pointers; a 32-bit build stops here because its pointers take 4 bytes.
static_assert(sizeof(HostRecord) == 16 && alignof(HostRecord) == 8);
static_assert(offsetof(HostRecord, host) == 0 && offsetof(HostRecord, fetchSuite) == 8);

using EntryPoint = Status (*)(const char* action, const void* handle, PropertySet inArgs, PropertySet outArgs);

// What the plug-in hands to the host to describe itself. The host keeps using the pointer, so the
// record and its strings must outlive the load call.
struct PluginRecord {
    const char* pluginApi;
    int apiVersion;
    const char* pluginIdentifier;
    unsigned int pluginVersionMajor;
    unsigned int pluginVersionMinor;
    // Called by the host before the first action reaches mainEntry, so the host record can be
    // stored here for the actions to use.
    void (*setHost)(HostRecord* host);
    // One function receives all the actions; the action string decides what the handle and the two
    // property sets mean, and either set may be null.
    EntryPoint mainEntry;
};
static_assert(sizeof(PluginRecord) == 48 && alignof(PluginRecord) == 8);
// apiVersion ends at byte 12, and the next pointer needs 8-byte alignment, so pluginIdentifier
// starts at 16 after 4 bytes of padding. The two version numbers share one 8-byte step at 24 and
// 28, which puts setHost at 32.
static_assert(offsetof(PluginRecord, pluginApi) == 0 && offsetof(PluginRecord, apiVersion) == 8 &&
              offsetof(PluginRecord, pluginIdentifier) == 16 && offsetof(PluginRecord, pluginVersionMajor) == 24 &&
              offsetof(PluginRecord, pluginVersionMinor) == 28 && offsetof(PluginRecord, setHost) == 32 &&
              offsetof(PluginRecord, mainEntry) == 40);

// Together with the version below, this tells the host which interface the plug-in record speaks;
// a host skips a plug-in whose API name it does not know.
inline constexpr const char* kImageEffectPluginApi = "OfxImageEffectPluginAPI";
inline constexpr int kImageEffectPluginApiVersion = 1;

// ---- suites (every slot a pointer; offset = slot * 8) ----
struct PropertySuiteV1 {
    // In the single-value calls the int is the zero-based index of the element: for a rectangle
    // property, index 3 is y2.
    Status (*propSetPointer)(PropertySet, const char*, int, void*);
    Status (*propSetString)(PropertySet, const char*, int, const char*);
    Status (*propSetDouble)(PropertySet, const char*, int, double);
    Status (*propSetInt)(PropertySet, const char*, int, int);
    // In the N calls the int is a count, not an index: 4 transfers elements 0 to 3, and the array
    // must hold at least that many. Both forms take an int in the same place, so mixing them up is
    // not caught by the type of that argument.
    Status (*propSetPointerN)(PropertySet, const char*, int, void* const*);
    Status (*propSetStringN)(PropertySet, const char*, int, const char* const*);
    Status (*propSetDoubleN)(PropertySet, const char*, int, const double*);
    Status (*propSetIntN)(PropertySet, const char*, int, const int*);
    Status (*propGetPointer)(PropertySet, const char*, int, void**);
    // Returns a pointer to text the host owns: it must not be freed or changed, and should be
    // copied if it is needed after the property set changes or goes away.
    Status (*propGetString)(PropertySet, const char*, int, char**);
    Status (*propGetDouble)(PropertySet, const char*, int, double*);
    Status (*propGetInt)(PropertySet, const char*, int, int*);
    Status (*propGetPointerN)(PropertySet, const char*, int, void**);
    Status (*propGetStringN)(PropertySet, const char*, int, char**);
    Status (*propGetDoubleN)(PropertySet, const char*, int, double*);
    Status (*propGetIntN)(PropertySet, const char*, int, int*);
    Status (*propReset)(PropertySet, const char*);
    // Gives the number of elements, needed before an N getter is used on a property whose length
    // varies.
    Status (*propGetDimension)(PropertySet, const char*, int*);
};
// 18 slots of 8 bytes.
static_assert(sizeof(PropertySuiteV1) == 144);
// The size alone would miss two swapped slots, since the total stays 144; the offsets catch that.
// propSetDoubleN is slot 6, so 6 * 8 = 48.
static_assert(offsetof(PropertySuiteV1, propSetString) == 8 && offsetof(PropertySuiteV1, propSetDouble) == 16 &&
              offsetof(PropertySuiteV1, propSetInt) == 24 && offsetof(PropertySuiteV1, propSetStringN) == 40 &&
              offsetof(PropertySuiteV1, propSetDoubleN) == 48 && offsetof(PropertySuiteV1, propSetIntN) == 56 &&
              offsetof(PropertySuiteV1, propGetPointer) == 64 && offsetof(PropertySuiteV1, propGetString) == 72 &&
              offsetof(PropertySuiteV1, propGetDouble) == 80 && offsetof(PropertySuiteV1, propGetInt) == 88 &&
              offsetof(PropertySuiteV1, propGetDoubleN) == 112 && offsetof(PropertySuiteV1, propGetIntN) == 120 &&
              offsetof(PropertySuiteV1, propReset) == 128 && offsetof(PropertySuiteV1, propGetDimension) == 136);

// Handles are obtained in steps: an effect gives a clip by name, the clip gives an image at a
// time, and the image is itself a property set from which the pixel address and layout are read.
struct ImageEffectSuiteV1 {
    Status (*getPropertySet)(ImageEffect, PropertySet*);
    Status (*getParamSet)(ImageEffect, ParamSet*);
    Status (*clipDefine)(ImageEffect, const char*, PropertySet*);
    Status (*clipGetHandle)(ImageEffect, const char*, Clip*, PropertySet*);
    Status (*clipGetPropertySet)(Clip, PropertySet*);
    // A successful call must be matched by clipReleaseImage on the returned property set. The
    // region may be null, which leaves its choice to the host.
    Status (*clipGetImage)(Clip, Time, const RectD*, PropertySet*);
    // Ends the life of the pixels too: the data pointer read from the property set must not be
    // used afterwards.
    Status (*clipReleaseImage)(PropertySet);
    Status (*clipGetRegionOfDefinition)(Clip, Time, RectD*);
    // Returns a flag, not a Status: non-zero asks the render to stop, zero lets it go on.
    int (*abort)(ImageEffect);
    // Yields a handle rather than an address; the bytes are reachable only between imageMemoryLock
    // and imageMemoryUnlock, and the handle is given back with imageMemoryFree.
    Status (*imageMemoryAlloc)(ImageEffect, std::size_t, ImageMemory*);
    Status (*imageMemoryFree)(ImageMemory);
    Status (*imageMemoryLock)(ImageMemory, void**);
    Status (*imageMemoryUnlock)(ImageMemory);
};
// 13 slots of 8 bytes.
static_assert(sizeof(ImageEffectSuiteV1) == 104);
static_assert(offsetof(ImageEffectSuiteV1, getParamSet) == 8 && offsetof(ImageEffectSuiteV1, clipDefine) == 16 &&
              offsetof(ImageEffectSuiteV1, clipGetHandle) == 24 && offsetof(ImageEffectSuiteV1, clipGetImage) == 40 &&
              offsetof(ImageEffectSuiteV1, clipReleaseImage) == 48 &&
              offsetof(ImageEffectSuiteV1, clipGetRegionOfDefinition) == 56 &&
              offsetof(ImageEffectSuiteV1, abort) == 64 && offsetof(ImageEffectSuiteV1, imageMemoryUnlock) == 96);

// The value getters and setters are C variadic functions: doubles for double and colour
// parameters, ints for integer, boolean and choice parameters, one per component.
struct ParameterSuiteV1 {
    // The parameter type comes first and its name second, for example kParamTypeDouble and then
    // the name. Both are plain strings, so the compiler accepts them swapped.
    Status (*paramDefine)(ParamSet, const char*, const char*, PropertySet*);
    Status (*paramGetHandle)(ParamSet, const char*, Param*, PropertySet*);
    Status (*paramSetGetPropertySet)(ParamSet, PropertySet*);
    Status (*paramGetPropertySet)(Param, PropertySet*);
    // The getters take addresses, and the compiler cannot check them: an RGB parameter needs three
    // double pointers. A float pointer would compile, and the host would then write 8 bytes into
    // 4.
    Status (*paramGetValue)(Param, ...);
    Status (*paramGetValueAtTime)(Param, Time, ...);
    Status (*paramGetDerivative)(Param, Time, ...);
    Status (*paramGetIntegral)(Param, Time, Time, ...);
    // The setters take the values themselves. A float argument is promoted to double, but an int
    // is not, so a double parameter must be given 1.0 and not 1.
    Status (*paramSetValue)(Param, ...);
    Status (*paramSetValueAtTime)(Param, Time, ...);
    Status (*paramGetNumKeys)(Param, unsigned int*);
    // The index is zero-based and must be below the count from paramGetNumKeys.
    Status (*paramGetKeyTime)(Param, unsigned int, Time*);
    Status (*paramGetKeyIndex)(Param, Time, int, int*);
    Status (*paramDeleteKey)(Param, Time);
    Status (*paramDeleteAllKeys)(Param);
    // The range is passed as an untyped pointer, so the compiler accepts any address here.
    Status (*paramCopy)(Param, Param, Time, const void*);
    // Must be closed by paramEditEnd on the same set; the changes in between form one edit for the
    // host.
    Status (*paramEditBegin)(ParamSet, const char*);
    Status (*paramEditEnd)(ParamSet);
};
static_assert(sizeof(ParameterSuiteV1) == 144);
// This table is as large as PropertySuiteV1, 18 * 8 = 144, so the offsets are what tells a
// misplaced slot.
static_assert(offsetof(ParameterSuiteV1, paramGetHandle) == 8 && offsetof(ParameterSuiteV1, paramGetValue) == 32 &&
              offsetof(ParameterSuiteV1, paramGetValueAtTime) == 40 && offsetof(ParameterSuiteV1, paramSetValue) == 64 &&
              offsetof(ParameterSuiteV1, paramEditEnd) == 136);

struct MultiThreadSuiteV1 {
    // Runs the callback on several threads and returns when all have finished, so data on the
    // caller's stack may be passed through the last pointer. The callback gets its thread index,
    // running from 0, and the thread count, from which it works out its share.
    Status (*multiThread)(void (*)(unsigned int, unsigned int, void*), unsigned int, void*);
    Status (*multiThreadNumCPUs)(unsigned int*);
    Status (*multiThreadIndex)(unsigned int*);
    // Returns a flag like abort, not a Status.
    int (*multiThreadIsSpawnedThread)();
    // The int is the initial lock count: 0 creates the mutex unlocked.
    Status (*mutexCreate)(Mutex*, int);
    Status (*mutexDestroy)(Mutex);
    Status (*mutexLock)(Mutex);
    Status (*mutexUnLock)(Mutex);
    Status (*mutexTryLock)(Mutex);
};
// 9 slots of 8 bytes.
static_assert(sizeof(MultiThreadSuiteV1) == 72);
static_assert(offsetof(MultiThreadSuiteV1, multiThreadNumCPUs) == 8 && offsetof(MultiThreadSuiteV1, mutexTryLock) == 64);

struct MessageSuiteV1 {
    // The format and what follows work as in printf, so text from outside belongs behind a "%s"
    // and not in the format itself.
    Status (*message)(void* handle, const char* messageType, const char* messageId, const char* format, ...);
};
static_assert(sizeof(MessageSuiteV1) == 8);

// A name selects a table only together with a version number; the V1 structs above fit version 1
// of these suites.
inline constexpr const char* kPropertySuite = "OfxPropertySuite";
inline constexpr const char* kImageEffectSuite = "OfxImageEffectSuite";
inline constexpr const char* kParameterSuite = "OfxParameterSuite";
inline constexpr const char* kMultiThreadSuite = "OfxMultiThreadSuite";
inline constexpr const char* kMessageSuite = "OfxMessageSuite";

// ---- actions ----
inline constexpr const char* kActionLoad = "OfxActionLoad";
// The host passes its own copy of an action string, so it must be compared by content, as with
// strcmp; comparing it with these pointers would fail even for equal text.
inline constexpr const char* kActionUnload = "OfxActionUnload";
inline constexpr const char* kActionDescribe = "OfxActionDescribe";
inline constexpr const char* kActionDescribeInContext = "OfxImageEffectActionDescribeInContext";
// Paired with the destroy action: what is allocated for the instance here has to be freed there.
inline constexpr const char* kActionCreateInstance = "OfxActionCreateInstance";
inline constexpr const char* kActionDestroyInstance = "OfxActionDestroyInstance";
inline constexpr const char* kActionPurgeCaches = "OfxActionPurgeCaches";
inline constexpr const char* kActionGetRegionOfDefinition = "OfxImageEffectActionGetRegionOfDefinition";
inline constexpr const char* kActionGetRegionsOfInterest = "OfxImageEffectActionGetRegionsOfInterest";
inline constexpr const char* kActionGetClipPreferences = "OfxImageEffectActionGetClipPreferences";
// Asks whether the render can be skipped in favour of an input clip; kStatReplyDefault means that
// it cannot and the render goes ahead.
inline constexpr const char* kActionIsIdentity = "OfxImageEffectActionIsIdentity";
inline constexpr const char* kActionRender = "OfxImageEffectActionRender";

// ---- properties ----
inline constexpr const char* kPropLabel = "OfxPropLabel";
inline constexpr const char* kPropShortLabel = "OfxPropShortLabel";
inline constexpr const char* kPropLongLabel = "OfxPropLongLabel";
inline constexpr const char* kPropPluginDescription = "OfxPropPluginDescription";
inline constexpr const char* kPropVersion = "OfxPropVersion";
inline constexpr const char* kPropVersionLabel = "OfxPropVersionLabel";
// A pointer property that the host stores without looking into it, so the plug-in remains the
// owner of the object behind it.
inline constexpr const char* kPropInstanceData = "OfxPropInstanceData";
inline constexpr const char* kPropTime = "OfxPropTime";
inline constexpr const char* kPropName = "OfxPropName";
inline constexpr const char* kPluginPropGrouping = "OfxImageEffectPluginPropGrouping";
inline constexpr const char* kPropSupportedContexts = "OfxImageEffectPropSupportedContexts";
inline constexpr const char* kPropSupportedPixelDepths = "OfxImageEffectPropSupportedPixelDepths";
inline constexpr const char* kPropSupportedComponents = "OfxImageEffectPropSupportedComponents";
inline constexpr const char* kPluginRenderThreadSafety = "OfxImageEffectPluginRenderThreadSafety";
inline constexpr const char* kPluginPropHostFrameThreading = "OfxImageEffectPluginPropHostFrameThreading";
inline constexpr const char* kPropSupportsTiles = "OfxImageEffectPropSupportsTiles";
inline constexpr const char* kPropSupportsMultiResolution = "OfxImageEffectPropSupportsMultiResolution";
inline constexpr const char* kPropTemporalClipAccess = "OfxImageEffectPropTemporalClipAccess";
inline constexpr const char* kPropMultipleClipDepths = "OfxImageEffectPropMultipleClipDepths";
inline constexpr const char* kPropSupportsMultipleClipPARs = "OfxImageEffectPropSupportsMultipleClipPARs";
inline constexpr const char* kPluginPropFieldRenderTwiceAlways = "OfxImageEffectPluginPropFieldRenderTwiceAlways";
inline constexpr const char* kPropRenderScale = "OfxImageEffectPropRenderScale";
// Four ints in pixels, whereas the region of definition and region of interest properties below
// hold four doubles: the getter must match.
inline constexpr const char* kPropRenderWindow = "OfxImageEffectPropRenderWindow";
inline constexpr const char* kPropRegionOfDefinition = "OfxImageEffectPropRegionOfDefinition";
inline constexpr const char* kPropRegionOfInterest = "OfxImageEffectPropRegionOfInterest";
// Not a full property name: the clip's name is appended, so the source clip gives
// "OfxImageClipPropRoI_Source".
inline constexpr const char* kClipPropRoIPrefix = "OfxImageClipPropRoI_";
inline constexpr const char* kPropPixelDepth = "OfxImageEffectPropPixelDepth";
inline constexpr const char* kPropComponents = "OfxImageEffectPropComponents";
inline constexpr const char* kPropPreMultiplication = "OfxImageEffectPropPreMultiplication";
inline constexpr const char* kClipPropConnected = "OfxImageClipPropConnected";
// Address of the pixel at (x1, y1) of the bounds, the bottom left one, which is not the lowest
// address when the row step is negative.
inline constexpr const char* kImagePropData = "OfxImagePropData";
inline constexpr const char* kImagePropBounds = "OfxImagePropBounds";
inline constexpr const char* kImagePropRegionOfDefinition = "OfxImagePropRegionOfDefinition";
// Step in bytes from one row to the row above; it may be negative and may exceed width times pixel
// size, so it must not be computed from the width.
inline constexpr const char* kImagePropRowBytes = "OfxImagePropRowBytes";
inline constexpr const char* kImagePropPixelAspectRatio = "OfxImagePropPixelAspectRatio";

// Parameter descriptor properties.
inline constexpr const char* kParamPropHint = "OfxParamPropHint";
// The element type follows the parameter: doubles for double and colour parameters, three of them
// for RGB, and an int for boolean and choice.
inline constexpr const char* kParamPropDefault = "OfxParamPropDefault";
inline constexpr const char* kParamPropMin = "OfxParamPropMin";
inline constexpr const char* kParamPropMax = "OfxParamPropMax";
// The display pair sets the range of the slider, while the min and max above limit the value
// itself.
inline constexpr const char* kParamPropDisplayMin = "OfxParamPropDisplayMin";
inline constexpr const char* kParamPropDisplayMax = "OfxParamPropDisplayMax";
inline constexpr const char* kParamPropIncrement = "OfxParamPropIncrement";
inline constexpr const char* kParamPropDigits = "OfxParamPropDigits";
inline constexpr const char* kParamPropDoubleType = "OfxParamPropDoubleType";
// One string per element, set at index 0, 1, 2 and so on. The parameter's value is that index, so
// reordering options changes what stored values mean.
inline constexpr const char* kParamPropChoiceOption = "OfxParamPropChoiceOption";
inline constexpr const char* kParamPropParent = "OfxParamPropParent";
inline constexpr const char* kParamPropScriptName = "OfxParamPropScriptName";
inline constexpr const char* kParamPropAnimates = "OfxParamPropAnimates";

// ---- values ----
inline constexpr const char* kContextFilter = "OfxImageEffectContextFilter";
inline constexpr const char* kContextGeneral = "OfxImageEffectContextGeneral";
inline constexpr const char* kBitDepthByte = "OfxBitDepthByte";
// Samples use the full 0 to 65535 range, unlike the command's own 16-bit pixels, hence the
// conversion during the transfer.
inline constexpr const char* kBitDepthShort = "OfxBitDepthShort";
inline constexpr const char* kBitDepthFloat = "OfxBitDepthFloat";
// RGBA, RGB and Alpha correspond to 4, 3 and 1 channels per pixel in ImageView.
inline constexpr const char* kComponentRGBA = "OfxImageComponentRGBA";
inline constexpr const char* kComponentRGB = "OfxImageComponentRGB";
inline constexpr const char* kComponentAlpha = "OfxImageComponentAlpha";
inline constexpr const char* kImageOpaque = "OfxImageOpaque";
// Only this state calls for dividing colour by alpha on input and multiplying on output.
inline constexpr const char* kImagePreMultiplied = "OfxImageAlphaPremultiplied";
inline constexpr const char* kImageUnPreMultiplied = "OfxImageAlphaUnPremultiplied";
inline constexpr const char* kRenderFullySafe = "OfxImageEffectRenderFullySafe";
inline constexpr const char* kParamTypeDouble = "OfxParamTypeDouble";
inline constexpr const char* kParamTypeBoolean = "OfxParamTypeBoolean";
inline constexpr const char* kParamTypeChoice = "OfxParamTypeChoice";
inline constexpr const char* kParamTypeRGB = "OfxParamTypeRGB";
inline constexpr const char* kParamTypeGroup = "OfxParamTypeGroup";
inline constexpr const char* kParamDoubleTypePlain = "OfxParamDoubleTypePlain";
inline constexpr const char* kMessageError = "OfxMessageError";
// The same text must be used when the clip is defined and when its handle is fetched, since the
// name is the only link between the two.
inline constexpr const char* kClipSource = "Source";
inline constexpr const char* kClipOutput = "Output";

}  // namespace corvel::ofx
