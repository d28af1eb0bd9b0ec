// The plug-in's exports and its main entry: describe, instances, clip preferences, regions
// and render. Nothing is kept between actions but the suites (set at load) and each
// instance's own data; several renders of one instance may run at once, each on an effect
// runner of its own from the instance's pool.
#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "corvel/ofx/ofx_api.h"
#include "corvel/runner/effect.h"
#include "corvel/shell/identity.h"
#include "corvel/standalone/standalone_host.h"
#include "image_transfer.h"
#include "params.h"
#include "suites.h"

#if defined(_WIN32)
// C linkage keeps the exported names unmangled, since a host looks the two entry points up by
// name.
#define CORVEL_OFX_EXPORT extern "C" __declspec(dllexport)
#else
// Default visibility exports the symbol even when the build hides symbols by default.
#define CORVEL_OFX_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace corvel::ofx {

// Read without a lock by concurrent renders, which works because it is written at load and unload
// and not during a render.
Suites gSuites;

// Returns a copy, so the text does not depend on how long the host keeps its own string. The
// fallback must not be null, since it becomes a std::string.
std::string getString(PropertySet set, const char* name, int index, const char* fallback) {
    char* value = nullptr;
    if (gSuites.property->propGetString(set, name, index, &value) != kStatOK || value == nullptr) return fallback;
    return value;
}

// The status is checked again after the call, so a value written by a failing call is not used.
int getInt(PropertySet set, const char* name, int index, int fallback) {
    int value = fallback;
    return gSuites.property->propGetInt(set, name, index, &value) == kStatOK ? value : fallback;
}

double getDouble(PropertySet set, const char* name, int index, double fallback) {
    double value = fallback;
    return gSuites.property->propGetDouble(set, name, index, &value) == kStatOK ? value : fallback;
}

namespace {

// Hosts recognise the plug-in by this string, so changing it would make saved projects look for
// another effect.
constexpr const char* kIdentifier = "com.corvel.EdgeRework";
constexpr const char* kDescription =
    "Reworks a layer's alpha edge: a box blur of the matte whose cost does not depend on the radius (both ways, "
    "horizontal or vertical), a square grow or shrink of the matte by whole pixels, the layer's own edge colours "
    "(or one custom colour) spread outward under the new edge, and an inner mask with its own feather that blends "
    "the layer's colours into that edge colour. 8-bit, 16-bit and float; the same pixels as the corvel command.";

// Owned by the host and stored by setHost, which has to run before the load action.
HostRecord* gHost = nullptr;

// The effect's bands on the host's threads, through its multithread suite: the host keeps
// its thread budget. A host that runs fewer threads than asked (or none: a call from inside
// one of its own threads is refused) leaves the rest to the calling thread.
void lendHostThreads(int threads, const std::function<void(int)>& part) {
    auto run = [](unsigned int index, unsigned int, void* arg) {
        try {
            (*static_cast<const std::function<void(int)>*>(arg))(static_cast<int>(index));
        } catch (...) {
        }
    };
    gSuites.threads->multiThread(run, static_cast<unsigned int>(threads),
                                 const_cast<std::function<void(int)>*>(&part));
}

// A runner of the effect whose host lends the OpenFX host's threads when it has the
// multithread suite, and starts threads of its own only when it has not.
std::unique_ptr<runner::Effect> newRunner() {
    auto effect = std::make_unique<runner::Effect>();
    if (gSuites.threads && gSuites.threads->multiThread) effect->host().setThreadLender(&lendHostThreads);
    return effect;
}

// Runners of the effect for one instance: a render takes one (or makes one) and gives it
// back, so frames of the same size reuse its worlds and concurrent renders never share one.
class RunnerPool {
public:
    std::unique_ptr<runner::Effect> take() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!idle_.empty()) {
                auto effect = std::move(idle_.back());
                idle_.pop_back();
                return effect;
            }
        }
        return newRunner();
    }
    void give(std::unique_ptr<runner::Effect> effect) {
        std::lock_guard<std::mutex> lock(mutex_);
        idle_.push_back(std::move(effect));
    }
    void purge() {
        std::lock_guard<std::mutex> lock(mutex_);
        idle_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<runner::Effect>> idle_;
};

// The plug-in's data for one host instance, reached through the host's instance-data property.
// After creation only the runner pool changes, and it has its own lock, so concurrent renders can
// read the rest freely.
struct Instance {
    Clip source = nullptr;
    Clip output = nullptr;
    ParamHandles params;
    std::vector<ParamDef> declared;
    RunnerPool runners;
};

// One image fetched from a clip, released on every way out.
class FetchedImage {
public:
    FetchedImage() = default;
    // A copy would release the same host image twice.
    FetchedImage(const FetchedImage&) = delete;
    FetchedImage& operator=(const FetchedImage&) = delete;
    ~FetchedImage() {
        // A fetch that gave no image leaves the handle null, and there is nothing to release.
        if (props_) gSuites.effect->clipReleaseImage(props_);
    }
    // Call it once per object: a second fetch would overwrite the handle that the destructor has
    // to release.
    Status fetch(Clip clip, Time time) { return gSuites.effect->clipGetImage(clip, time, nullptr, &props_); }
    PropertySet props() const { return props_; }

private:
    PropertySet props_ = nullptr;
};

// Reads all four integers through the address of x1, so RectI must keep x1, y1, x2, y2 adjacent
// and in that order.
Status getRectI(PropertySet set, const char* name, RectI& r) {
    return gSuites.property->propGetIntN(set, name, 4, &r.x1);
}

// Finds the plug-in's data by way of the effect's property set. Null means the handle or the
// property could not be read or nothing is stored; most callers answer that with a bad-handle
// status.
Instance* instanceOf(const void* handle) {
    PropertySet props = nullptr;
    if (gSuites.effect->getPropertySet(static_cast<ImageEffect>(const_cast<void*>(handle)), &props) != kStatOK)
        return nullptr;
    void* data = nullptr;
    if (gSuites.property->propGetPointer(props, kPropInstanceData, 0, &data) != kStatOK) return nullptr;
    return static_cast<Instance*>(data);
}

// ---- load and describe ----

Status load() {
    if (!gHost) return kStatErrMissingHostFeature;
    auto fetch = [](const char* name, int version) { return gHost->fetchSuite(gHost->host, name, version); };
    gSuites.property = static_cast<const PropertySuiteV1*>(fetch(kPropertySuite, 1));
    gSuites.effect = static_cast<const ImageEffectSuiteV1*>(fetch(kImageEffectSuite, 1));
    gSuites.param = static_cast<const ParameterSuiteV1*>(fetch(kParameterSuite, 1));
    gSuites.threads = static_cast<const MultiThreadSuiteV1*>(fetch(kMultiThreadSuite, 1));
    gSuites.message = static_cast<const MessageSuiteV1*>(fetch(kMessageSuite, 1));
    // Threads and messages may be absent: renderThreads and postError test for them before use.
    if (!gSuites.property || !gSuites.effect || !gSuites.param) return kStatErrMissingHostFeature;
    return kStatOK;
}

// Describes the effect independent of context. Calls wrapped in CORVEL_TRY must succeed; the
// unwrapped ones may be refused without failing the action.
Status describe(const void* handle) {
    PropertySet props = nullptr;
    CORVEL_TRY(gSuites.effect->getPropertySet(static_cast<ImageEffect>(const_cast<void*>(handle)), &props));
    const PropertySuiteV1& p = *gSuites.property;
    CORVEL_TRY(p.propSetString(props, kPropLabel, 0, kEffectName));
    CORVEL_TRY(p.propSetString(props, kPropShortLabel, 0, kEffectName));
    CORVEL_TRY(p.propSetString(props, kPropLongLabel, 0, "Corvel Edge Rework"));
    CORVEL_TRY(p.propSetString(props, kPluginPropGrouping, 0, kCategory));
    CORVEL_TRY(p.propSetString(props, kPropPluginDescription, 0, kDescription));
    const int version[3] = {kMajorVersion, kMinorVersion, kPatchVersion};
    p.propSetIntN(props, kPropVersion, 3, version);  // optional for hosts
    p.propSetString(props, kPropVersionLabel, 0, "1.0");
    CORVEL_TRY(p.propSetString(props, kPropSupportedContexts, 0, kContextFilter));
    CORVEL_TRY(p.propSetString(props, kPropSupportedContexts, 1, kContextGeneral));
    CORVEL_TRY(p.propSetString(props, kPropSupportedPixelDepths, 0, kBitDepthByte));
    CORVEL_TRY(p.propSetString(props, kPropSupportedPixelDepths, 1, kBitDepthShort));
    CORVEL_TRY(p.propSetString(props, kPropSupportedPixelDepths, 2, kBitDepthFloat));
    // Each render has its own runner and the effect keeps no state: any number at once.
    CORVEL_TRY(p.propSetString(props, kPluginRenderThreadSafety, 0, kRenderFullySafe));
    // One render call per frame window; the effect's composite spreads over the cores itself.
    CORVEL_TRY(p.propSetInt(props, kPluginPropHostFrameThreading, 0, 0));
    // Accepting tiles obliges regionsOfInterest to ask for the extra source pixels a tile needs
    // around itself.
    CORVEL_TRY(p.propSetInt(props, kPropSupportsTiles, 0, 1));
    CORVEL_TRY(p.propSetInt(props, kPropSupportsMultiResolution, 0, 1));
    // Render and regionsOfInterest use the source at the requested time only.
    CORVEL_TRY(p.propSetInt(props, kPropTemporalClipAccess, 0, 0));
    // Source and output share one depth; render refuses a pair that differs.
    CORVEL_TRY(p.propSetInt(props, kPropMultipleClipDepths, 0, 0));
    CORVEL_TRY(p.propSetInt(props, kPropSupportsMultipleClipPARs, 0, 0));
    p.propSetInt(props, kPluginPropFieldRenderTwiceAlways, 0, 0);
    return kStatOK;
}

Status defineClip(const void* handle, const char* name) {
    PropertySet props = nullptr;
    CORVEL_TRY(gSuites.effect->clipDefine(static_cast<ImageEffect>(const_cast<void*>(handle)), name, &props));
    const PropertySuiteV1& p = *gSuites.property;
    CORVEL_TRY(p.propSetString(props, kPropSupportedComponents, 0, kComponentRGBA));
    CORVEL_TRY(p.propSetString(props, kPropSupportedComponents, 1, kComponentRGB));
    CORVEL_TRY(p.propSetString(props, kPropSupportedComponents, 2, kComponentAlpha));
    CORVEL_TRY(p.propSetInt(props, kPropSupportsTiles, 0, 1));
    return kStatOK;
}

// The context is not looked at: filter and general get the same two clips and the same parameters.
Status describeInContext(const void* handle) {
    CORVEL_TRY(defineClip(handle, kClipSource));
    CORVEL_TRY(defineClip(handle, kClipOutput));
    ParamSet set = nullptr;
    CORVEL_TRY(gSuites.effect->getParamSet(static_cast<ImageEffect>(const_cast<void*>(handle)), &set));
    // Built only to read the declared parameter records, and destroyed on return.
    const runner::Effect effect;
    return describeParams(set, effect.declared());
}

// ---- instances ----

Status createInstance(const void* handle) {
    auto fx = static_cast<ImageEffect>(const_cast<void*>(handle));
    // Owned here until the host has stored the pointer, so each early return frees the half-built
    // instance.
    auto instance = std::make_unique<Instance>();
    CORVEL_TRY(gSuites.effect->clipGetHandle(fx, kClipSource, &instance->source, nullptr));
    CORVEL_TRY(gSuites.effect->clipGetHandle(fx, kClipOutput, &instance->output, nullptr));
    ParamSet set = nullptr;
    CORVEL_TRY(gSuites.effect->getParamSet(fx, &set));
    CORVEL_TRY(fetchParams(set, instance->params));
    // The first runner also gives the declared records every render starts from.
    auto first = instance->runners.take();
    instance->declared = first->declared();
    // Kept in the pool, so the first render finds a runner ready.
    instance->runners.give(std::move(first));
    PropertySet props = nullptr;
    CORVEL_TRY(gSuites.effect->getPropertySet(fx, &props));
    CORVEL_TRY(gSuites.property->propSetPointer(props, kPropInstanceData, 0, instance.get()));
    // Ownership passes to the host's property only now that the pointer is stored; destroyInstance
    // deletes it.
    instance.release();
    return kStatOK;
}

// Clears the stored pointer before deleting, so a later lookup finds null instead of freed memory.
Status destroyInstance(const void* handle) {
    Instance* instance = instanceOf(handle);
    if (!instance) return kStatErrBadHandle;
    PropertySet props = nullptr;
    if (gSuites.effect->getPropertySet(static_cast<ImageEffect>(const_cast<void*>(handle)), &props) == kStatOK)
        gSuites.property->propSetPointer(props, kPropInstanceData, 0, nullptr);
    delete instance;
    return kStatOK;
}

// The output is premultiplied when the source is; otherwise straight, also for an opaque
// source, since the effect makes alpha other than full.
std::string outputPremultiplication(Clip source) {
    PropertySet props = nullptr;
    // When the clip's properties cannot be read the output is declared straight.
    if (gSuites.effect->clipGetPropertySet(source, &props) != kStatOK) return kImageUnPreMultiplied;
    return getString(props, kPropPreMultiplication) == kImagePreMultiplied ? kImagePreMultiplied
                                                                           : kImageUnPreMultiplied;
}

Status clipPreferences(const void* handle, PropertySet outArgs) {
    Instance* instance = instanceOf(handle);
    if (!instance) return kStatErrBadHandle;
    const std::string premult = outputPremultiplication(instance->source);
    CORVEL_TRY(gSuites.property->propSetString(outArgs, kPropPreMultiplication, 0, premult.c_str()));
    return kStatOK;
}

// Leaves depth unchanged when the name is not one of the three.
bool depthOf(const std::string& name, PixelDepth& depth) {
    if (name == kBitDepthByte) depth = PixelDepth::k8;
    else if (name == kBitDepthShort) depth = PixelDepth::k16;
    else if (name == kBitDepthFloat) depth = PixelDepth::kFloat;
    else return false;
    return true;
}

// An action's render scale, each axis its own (the host's x for y when it gives one value;
// 1 for a missing or unusable value).
struct Scale {
    double x = 1.0, y = 1.0;
};
Scale renderScale(PropertySet args) {
    auto usable = [](double v) { return std::isfinite(v) && v > 0.0; };
    Scale s{getDouble(args, kPropRenderScale, 0, 1.0), 0.0};
    if (!usable(s.x)) s.x = 1.0;
    s.y = getDouble(args, kPropRenderScale, 1, s.x);
    if (!usable(s.y)) s.y = s.x;
    return s;
}

// How the amounts follow the render scale. At one scale on both axes the slider values are
// scaled before the effect reads them (what it always did); at two, each axis takes its own
// scale through the effect's downsample factors, as binary fractions (exact for the scales
// hosts use, 1/2^k and their multiples).
struct Amounts {
    double valueScale = 1.0;
    HostRatio x{1, 1}, y{1, 1};
};
HostRatio ratioOf(double scale) {
    int exponent = 0;
    const double mantissa = std::frexp(scale, &exponent);  // scale = mantissa * 2^exponent
    int shift = 30 - exponent;                                // the denominator 2^shift
    if (shift < 0) return HostRatio{INT32_MAX, 1};
    double num = std::ldexp(mantissa, 30);
    if (shift > 31) num = std::ldexp(num, 31 - shift), shift = 31;
    return HostRatio{static_cast<int32_t>(std::llround(num)), static_cast<uint32_t>(1u) << shift};
}
Amounts amountsFor(const Scale& s) {
    if (s.x == s.y) return Amounts{s.x};
    return Amounts{1.0, ratioOf(s.x), ratioOf(s.y)};
}

// A canonical coordinate in pixels at `scale`, rounded down or up, held to int's range
// (an infinite region's INT_MIN..INT_MAX, or more, at any scale).
int toPixel(double canonical, double scale, bool up) {
    const double v = up ? std::ceil(canonical * scale) : std::floor(canonical * scale);
    if (std::isnan(v)) return 0;
    if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
    if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
    return static_cast<int>(v);
}
RectI toPixels(const RectD& r, const Scale& s) {
    return RectI{toPixel(r.x1, s.x, false), toPixel(r.y1, s.y, false), toPixel(r.x2, s.x, true),
                 toPixel(r.y2, s.y, true)};
}
RectD toCanonical(const RectI& r, const Scale& s) {
    return RectD{r.x1 / s.x, r.y1 / s.y, r.x2 / s.x, r.y2 / s.y};
}

// A clip's region of definition in pixels at `scale`.
RectI pixelRod(Clip clip, Time time, const Scale& scale) {
    RectD rod{};
    if (gSuites.effect->clipGetRegionOfDefinition(clip, time, &rod) != kStatOK) return RectI{0, 0, 0, 0};
    return toPixels(rod, scale);
}

// The frame the effect renders a window in: the source's region of definition, except along
// an axis where that is wider than the effect's coordinates reach (an infinite region): there
// the part within kFrameMargin of the window, more than the render can reach (its amounts
// stop at 100 pixels, its reach at 505), so that the window's pixels are those of the whole.
constexpr int64_t kFrameMargin = 4096;
RectI effectFrame(const RectI& rod, const RectI& window) {
    auto axis = [](int lo, int hi, int w1, int w2, int& out1, int& out2) {
        out1 = lo, out2 = hi;
        if (int64_t{hi} - lo <= INT_MAX) return;
        const int64_t a = std::max<int64_t>(lo, int64_t{w1} - kFrameMargin);
        const int64_t b = std::min<int64_t>({hi, int64_t{w2} + kFrameMargin, a + INT_MAX});
        out1 = static_cast<int>(a), out2 = static_cast<int>(std::max(a, b));
    };
    RectI f{};
    axis(rod.x1, rod.x2, window.x1, window.x2, f.x1, f.x2);
    axis(rod.y1, rod.y2, window.y1, window.y2, f.y1, f.y2);
    return f;
}

// Between host pixels (bottom-up, in the frame's place) and the effect's rectangles (rows
// from the frame's top, columns from its left).
HostRect toEffect(const RectI& r, const RectI& frame) {
    return HostRect{r.x1 - frame.x1, frame.y2 - r.y2, r.x2 - frame.x1, frame.y2 - r.y1};
}
// The exact inverse of toEffect: effect rows 0 to 7 of that frame return to y from 40 to 47.
RectI fromEffect(const HostRect& r, const RectI& frame) {
    return RectI{frame.x1 + r.left, frame.y2 - r.bottom, frame.x1 + r.right, frame.y2 - r.top};
}

// The source pixels a window needs: the window grown by the render's exact reach (with
// these parameter values, at this depth and scale), within the source frame.
Status regionsOfInterest(const void* handle, PropertySet inArgs, PropertySet outArgs) {
    Instance* instance = instanceOf(handle);
    if (!instance) return kStatErrBadHandle;
    const Time time = getDouble(inArgs, kPropTime);
    const Scale scale = renderScale(inArgs);
    const Amounts amounts = amountsFor(scale);
    RectD roi{};
    CORVEL_TRY(gSuites.property->propGetDoubleN(inArgs, kPropRegionOfInterest, 4, &roi.x1));
    PropertySet clipProps = nullptr;
    CORVEL_TRY(gSuites.effect->clipGetPropertySet(instance->source, &clipProps));
    PixelDepth depth{};
    if (!depthOf(getString(clipProps, kPropPixelDepth), depth)) return kStatReplyDefault;
    std::vector<ParamDef> values = instance->declared;
    CORVEL_TRY(readParams(instance->params, time, amounts.valueScale, values));

    const RectI wanted = toPixels(roi, scale);
    const RectI frame = effectFrame(pixelRod(instance->source, time, scale), wanted);
    const RectI window = intersect(wanted, frame);
    RectD needed{roi.x1, roi.y1, roi.x1, roi.y1};  // nothing of the source for a window outside it
    if (!isEmpty(window)) {
        runner::RenderRegion region;
        region.rect = toEffect(window, frame);
        region.downsampleX = amounts.x;
        region.downsampleY = amounts.y;
        const RectI input = fromEffect(
            runner::regionInput(values, region, frame.x2 - frame.x1, frame.y2 - frame.y1), frame);
        needed = toCanonical(input, scale);
    }
    static const std::string kSourceRoI = std::string(kClipPropRoIPrefix) + kClipSource;
    CORVEL_TRY(gSuites.property->propSetDoubleN(outArgs, kSourceRoI.c_str(), 4, &needed.x1));
    return kStatOK;
}

// ---- render ----

struct HostImage {
    ImageView view;
    std::string depth, components, premultiplication;
    RectI rod{};
    bool hasRod = false;  // the image said its region of definition
};


// Pixels, row step and bounds are required and fail the call when absent. Depth, components and
// premultiplication fall back to empty text, which the caller judges.
Status describeImage(PropertySet props, HostImage& image) {
    const PropertySuiteV1& p = *gSuites.property;
    void* data = nullptr;
    CORVEL_TRY(p.propGetPointer(props, kImagePropData, 0, &data));
    int rowBytes = 0;
    CORVEL_TRY(p.propGetInt(props, kImagePropRowBytes, 0, &rowBytes));
    CORVEL_TRY(getRectI(props, kImagePropBounds, image.view.bounds));
    image.hasRod = getRectI(props, kImagePropRegionOfDefinition, image.rod) == kStatOK;
    image.view.data = data;
    // The step is signed: a negative value means the rows are stored top-down.
    image.view.rowBytes = rowBytes;
    image.depth = getString(props, kPropPixelDepth);
    image.components = getString(props, kPropComponents);
    image.premultiplication = getString(props, kPropPreMultiplication);
    // Zero marks a component type the plug-in does not handle; render tests the output for it.
    image.view.components = image.components == kComponentRGBA ? 4 : image.components == kComponentRGB ? 3
                            : image.components == kComponentAlpha ? 1 : 0;
    return kStatOK;
}


// Prefers the host's processor count, then the standard library's, which may be 0 when unknown,
// and ends at 1 so the effect gets at least one thread.
int renderThreads() {
    unsigned int n = 0;
    if (gSuites.threads && gSuites.threads->multiThreadNumCPUs(&n) == kStatOK && n > 0) return static_cast<int>(n);
    n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<int>(n) : 1;
}

void postError(const void* handle, const char* text) {
    // The text goes through "%s", so a percent sign in it is not taken as a format.
    if (gSuites.message) gSuites.message->message(const_cast<void*>(handle), kMessageError, nullptr, "%s", text);
}

Status render(const void* handle, PropertySet inArgs) {
    Instance* instance = instanceOf(handle);
    if (!instance) return kStatErrBadHandle;
    auto fx = static_cast<ImageEffect>(const_cast<void*>(handle));
    const Time time = getDouble(inArgs, kPropTime);
    RectI window{};
    CORVEL_TRY(getRectI(inArgs, kPropRenderWindow, window));
    const Scale scale = renderScale(inArgs);
    const Amounts amounts = amountsFor(scale);

    FetchedImage outputImage, sourceImage;
    CORVEL_TRY(outputImage.fetch(instance->output, time));
    HostImage out;
    CORVEL_TRY(describeImage(outputImage.props(), out));
    // The output must hold the window; outside it nothing is written.
    if (!contains(out.view.bounds, window)) return kStatErrImageFormat;
    PixelDepth depth{};
    if (!depthOf(out.depth, depth) || out.view.components == 0) return kStatErrImageFormat;

    HostImage src;
    const Status fetched = sourceImage.fetch(instance->source, time);
    if (fetched == kStatOK) {
        CORVEL_TRY(describeImage(sourceImage.props(), src));
        if (src.depth != out.depth || src.components != out.components) return kStatErrImageFormat;
        if (!src.hasRod) src.rod = pixelRod(instance->source, time, scale);
    } else if (fetched == kStatFailed) {
        src.rod = RectI{0, 0, 0, 0};  // no image: transparent black everywhere
        src.view.components = out.view.components;
    } else {
        return fetched;
    }
    const bool premultiplied = src.premultiplication == kImagePreMultiplied;
    const RectI frame = effectFrame(src.rod, window);
    auto aborted = [fx] { return gSuites.effect->abort(fx) != 0; };
    const RectI wanted = intersect(window, frame);
    if (isEmpty(wanted)) {
        worldToOutput(PixelWorld{}, wanted, PixelWorld{}, wanted, frame, premultiplied, depth, out.view, window,
                      aborted);
        return kStatOK;
    }

    std::vector<ParamDef> values = instance->declared;
    CORVEL_TRY(readParams(instance->params, time, amounts.valueScale, values));

    auto effect = instance->runners.take();
    struct GiveBack {
        RunnerPool& pool;
        std::unique_ptr<runner::Effect>& effect;
        ~GiveBack() { pool.give(std::move(effect)); }
    } giveBack{instance->runners, effect};

    // The effect renders the window's part of the frame, exactly as in a render of the whole
    // frame, from the source pixels the window needs (what the region of interest asked
    // for; pixels the host did not hand over read as transparent black), in worlds of the
    // window and of that part alone.
    runner::RenderRegion region;
    region.rect = toEffect(wanted, frame);
    region.downsampleX = amounts.x;
    region.downsampleY = amounts.y;
    const int frameWidth = frame.x2 - frame.x1, frameHeight = frame.y2 - frame.y1;
    if (runner::copiesInput(values, region)) {
        // Nothing to do: the pixels go from the source to the output in one pass, through
        // the conversions the worlds would take them through.
        sourceToOutput(src.view, premultiplied, depth, frame, out.view, window, aborted,
                       effect->rowBands(renderThreads()));
        return kStatOK;
    }
    const HostRect input = runner::regionInput(values, region, frameWidth, frameHeight);
    const RectI inputArea = fromEffect(input, frame);
    try {
        const PixelWorld in =
            effect->prepare(runner::FrameWindow{frameWidth, frameHeight, input, region.rect}, depth);
        // The conversions in bands on the host's threads too.
        const runner::RowBands bands = effect->rowBands(renderThreads());
        if (!sourceToWorld(src.view, premultiplied, depth, inputArea, in, aborted, bands)) return kStatOK;
        if (aborted()) return kStatOK;
        if (const HostError err = effect->renderPrepared(values, renderThreads(), region)) {
            const std::string text = "Corvel: the effect failed: host error " + std::to_string(err) + " (" +
                                     runner::hostErrorMeaning(err) + ")";
            postError(handle, text.c_str());
            return err == kErrOutOfMemory ? kStatErrMemory : kStatFailed;
        }
        worldToOutput(effect->output(), wanted, in, inputArea, frame, premultiplied, depth, out.view, window,
                      aborted, bands);
    } catch (const std::bad_alloc&) {
        const auto size = [](const RectI& r) { return std::to_string(r.x2 - r.x1) + "x" + std::to_string(r.y2 - r.y1); };
        const std::string text = "Corvel: not enough memory for a window of " + size(wanted) + " pixels and the " +
                                 size(inputArea) + " source pixels it needs";
        postError(handle, text.c_str());
        return kStatErrMemory;
    }
    return kStatOK;
}

// Compares action names as text. A null action becomes empty text and, once loaded, gets the
// default reply like any unknown action.
Status dispatch(const char* action, const void* handle, PropertySet inArgs, PropertySet outArgs) {
    const std::string a = action ? action : "";
    if (a == kActionLoad) return load();
    if (!gSuites.property) return kStatFailed;  // nothing but load before load
    if (a == kActionDescribe) return describe(handle);
    if (a == kActionDescribeInContext) return describeInContext(handle);
    if (a == kActionCreateInstance) return createInstance(handle);
    if (a == kActionDestroyInstance) return destroyInstance(handle);
    if (a == kActionRender) return render(handle, inArgs);
    if (a == kActionGetRegionsOfInterest) return regionsOfInterest(handle, inArgs, outArgs);
    if (a == kActionGetClipPreferences) return clipPreferences(handle, outArgs);
    if (a == kActionPurgeCaches) {
        if (Instance* instance = instanceOf(handle)) instance->runners.purge();
        return kStatOK;
    }
    if (a == kActionUnload) {
        // Emptying the suites makes the check above refuse further actions until the next load.
        gSuites = Suites{};
        return kStatOK;
    }
    return kStatReplyDefault;
}

// The host calls this through a C function pointer, so no exception may leave it; each becomes a
// status.
Status mainEntry(const char* action, const void* handle, PropertySet inArgs, PropertySet outArgs) {
    try {
        return dispatch(action, handle, inArgs, outArgs);
    } catch (const std::bad_alloc&) {
        return kStatErrMemory;
    } catch (...) {
        return kStatFailed;
    }
}

// Stores the pointer and nothing more; the suites are fetched by the load action.
void setHost(HostRecord* host) { gHost = host; }

// Static, because OfxGetPlugin hands out its address and the host goes on using it.
PluginRecord gPlugin = {kImageEffectPluginApi, kImageEffectPluginApiVersion, kIdentifier,
                        static_cast<unsigned int>(kMajorVersion), static_cast<unsigned int>(kMinorVersion),
                        &setHost, &mainEntry};

}  // namespace

}  // namespace corvel::ofx

CORVEL_OFX_EXPORT int OfxGetNumberOfPlugins(void) { return 1; }

CORVEL_OFX_EXPORT corvel::ofx::PluginRecord* OfxGetPlugin(int nth) {
    return nth == 0 ? &corvel::ofx::gPlugin : nullptr;
}
