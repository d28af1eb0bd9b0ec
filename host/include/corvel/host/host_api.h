/* The host application's records, suite tables and codes, declared in our own names with
 * the host's byte layout (64-bit Windows; the same offsets hold on 64-bit Linux, since
 * every integer here is a fixed-width type and pointers are 8 bytes). The host reads and
 * writes these records at exactly these offsets, so every offset and size is pinned by an
 * assert below: a compiler that lays a record out differently fails the build.
 *
 * Fields the effect does not use still take their room, as named fields a host may fill
 * or as reserved ones, so that the fields after them land where the host puts them. All
 * padding is spelled out, which leaves no byte of a record to the compiler. Plain C, so a
 * host written in C can include it. */
#ifndef CORVEL_HOST_API_H
#define CORVEL_HOST_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define CORVEL_LAYOUT_ASSERT(cond, what) static_assert(cond, what)
#define CORVEL_ALIGNOF(type) alignof(type)
#else
#define CORVEL_LAYOUT_ASSERT(cond, what) _Static_assert(cond, what)
#define CORVEL_ALIGNOF(type) _Alignof(type)
#endif

typedef int32_t HostError;

/* Host error codes, with the host's meanings. A suite the host will not hand out is
 * reported as a bad callback parameter, which is what hosts expect from a failed acquire. */
enum {
    kErrNone = 0,
    kErrOutOfMemory = 4,
    kErrInternalStructDamaged = 512,
    kErrInvalidIndex = 513,
    kErrUnrecognizedParamType = 514,
    kErrInvalidCallback = 515,
    kErrBadCallbackParam = 516,
    kErrMissingSuite = kErrBadCallbackParam
};

/* Command codes sent to EffectMain. */
enum {
    kCmdAbout = 0,
    kCmdGlobalSetup = 1,
    kCmdParamsSetup = 4,
    kCmdRender = 11,
    kCmdUserChangedParam = 13,
    kCmdSmartPreRender = 23,
    kCmdSmartRender = 24
};

/* Out-flag bits. */
#define kOutFlagDeepColorAware 0x02000000
#define kOutFlagForceRerender 0x00400000
#define kOutFlag2ThreadedRendering 0x08000000
#define kOutFlag2SupportsSmartRender 0x00000400
#define kOutFlag2FloatColorAware 0x00001000 /* only together with smart rendering */
#define kOutFlag2RevealsZeroAlpha 0x00000080  /* the host must not trim transparent areas first */

/* Pixel-format codes: the four bytes in memory read "argb", "ae16", "ae32". */
#define CORVEL_FOURBYTES(a, b, c, d) \
    ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) | ((uint32_t)(uint8_t)(d) << 24))
#define kPixelFormatArgb32 CORVEL_FOURBYTES('a', 'r', 'g', 'b')
#define kPixelFormatArgb64 CORVEL_FOURBYTES('a', 'e', '1', '6')
#define kPixelFormatArgb128 CORVEL_FOURBYTES('a', 'e', '3', '2')
CORVEL_LAYOUT_ASSERT(kPixelFormatArgb32 == 0x62677261u, "8-bit pixel format");
CORVEL_LAYOUT_ASSERT(kPixelFormatArgb64 == 0x36316561u, "16-bit pixel format");
CORVEL_LAYOUT_ASSERT(kPixelFormatArgb128 == 0x32336561u, "float pixel format");

/* The editing host's own formats (straight colour), named by their channels' memory order:
 * "bgra" 8-bit, "BGra" float (1.0 white, values outside 0..1 kept). It sends them only to an
 * effect that registered them in global set-up ("PF Pixel Format Suite" 1). */
#define kPixelFormatBgra32 CORVEL_FOURBYTES('b', 'g', 'r', 'a')
#define kPixelFormatBgra128 CORVEL_FOURBYTES('B', 'G', 'r', 'a')
CORVEL_LAYOUT_ASSERT(kPixelFormatBgra32 == 0x61726762u, "BGRA 8-bit pixel format");
CORVEL_LAYOUT_ASSERT(kPixelFormatBgra128 == 0x61724742u, "BGRA float pixel format");

/* InData's application id: four characters, the first in the highest byte. */
#define kAppIdEditingHost 0x50724D72      /* "PrMr" */
#define kAppIdCompositingHost 0x46585443  /* "FXTC" */

/* New-world flags of "PF World Suite" 1. */
enum { kNewWorldClear = 1, kNewWorldDeep = 2 };

/* World flags: what kind of world the host handed over. */
enum { kWorldFlagDeep = 1, kWorldFlagWriteable = 2 };

/* A table slot the effect never calls. Hosts keep functions of their own there; the
 * declared type only keeps the slot's room. */
typedef HostError (*HostUnusedFunc)(void);

typedef struct Pixel8 { uint8_t alpha, red, green, blue; } Pixel8;
typedef struct Pixel16 { uint16_t alpha, red, green, blue; } Pixel16;
typedef struct PixelFloat { float alpha, red, green, blue; } PixelFloat;

typedef struct HostRect { int32_t left, top, right, bottom; } HostRect;

/* A ratio of the host's: signed numerator, unsigned denominator. */
typedef struct HostRatio {
    int32_t num;
    uint32_t den;
} HostRatio;

/* The host's sound record, which the effect never reads: only its room. */
typedef struct HostSoundWorld {
    uint64_t reserved[4];
} HostSoundWorld;

/* The host's image record: the input layer, the output and every working world. The
 * effect reads width, height, rowbytes and data as a PixelWorld; a world's pixel format
 * is asked of the host ("PF World Suite" 2), never read from the record. */
typedef struct EffectWorld {
    void* reserved0;
    void* reserved8;
    int32_t worldFlags; /* kWorldFlagDeep, kWorldFlagWriteable */
    int32_t reserved20;
    void* data; /* first row */
    int32_t rowbytes;
    int32_t width;
    int32_t height;
    HostRect extentHint;
    int32_t reserved60;
    void* platformRef;
    int32_t reserved72;
    int32_t reserved76;
    void* reserved80;
    HostRatio pixelAspectRatio;
    void* reserved96;
    int32_t originX;
    int32_t originY;
    int32_t reserved112;
    int32_t layerDefault; /* a layer parameter's default */
} EffectWorld;

/* Parameter types and flags. */
enum {
    kParamLayer = 0,
    kParamCheckbox = 4,
    kParamColor = 5,
    kParamPopup = 7,
    kParamFloatSlider = 10,
    kParamGroupStart = 13,
    kParamGroupEnd = 14
};
#define kParamFlagSupervise 0x40

typedef struct ColorArgb8 { uint8_t alpha, red, green, blue; } ColorArgb8;

typedef struct FloatSliderDef {
    double value;
    double phase;
    char valueDesc[32];
    float validMin, validMax;
    float sliderMin, sliderMax;
    float defaultValue;
    int16_t precision;
    int16_t displayFlags;
    uint32_t sliderFlags;
    float curveTolerance;
    uint8_t useExponent;
    uint8_t reserved81[3];
    float exponent;
} FloatSliderDef;

typedef struct PopupDef {
    int32_t value;
    int16_t numChoices;
    int16_t defaultValue; /* 1-based */
    const char* choices;  /* "A|B|C" */
} PopupDef;

typedef struct CheckboxDef {
    int32_t value;
    uint8_t defaultValue;
    uint8_t reserved5;
    int16_t reserved6;
    const char* label;
} CheckboxDef;

typedef struct ColorDef {
    ColorArgb8 value;
    ColorArgb8 defaultValue;
} ColorDef;

typedef union ParamDefUnion {
    EffectWorld layer;
    FloatSliderDef floatSlider;
    PopupDef popup;
    CheckboxDef checkbox;
    ColorDef color;
} ParamDefUnion;

typedef struct ParamDef {
    int32_t id; /* the host also reads these bytes as change flags */
    int32_t uiFlags;
    int16_t uiWidth;
    int16_t uiHeight;
    int32_t paramType;
    char name[32];
    int32_t flags;
    int32_t unused52;
    ParamDefUnion u;
} ParamDef;

/* The basic suite: suites by name and version. */
typedef struct BasicSuite {
    HostError (*acquireSuite)(const char* name, int32_t version, const void** suite);
    HostError (*releaseSuite)(const char* name, int32_t version);
    HostUnusedFunc reserved2[5];
} BasicSuite;

/* InData's block of 22 interaction callbacks. The effect calls add-parameter at parameter
 * set-up, and check-out / check-in in the smart commands, which hand it no parameter array:
 * a checked-out record is filled by the host and goes back through check-in. */
typedef struct InteractCallbacks {
    HostError (*checkoutParam)(void* effectRef, int32_t index, int32_t time, int32_t timeStep, uint32_t timeScale,
                               ParamDef* param);
    HostError (*checkinParam)(void* effectRef, ParamDef* param);
    HostError (*addParam)(void* effectRef, int32_t index, ParamDef* def);
    HostUnusedFunc reserved3[19];
} InteractCallbacks;

/* The host's per-call input record. The effect reads interact.addParam, effectRef and
 * basicSuite; the rest is the host's. */
typedef struct InData {
    InteractCallbacks interact;
    void* utilityCallbacks;
    void* effectRef;
    int32_t quality;
    int32_t hostApiVersion;
    int32_t serial;
    int32_t appId;
    int32_t numParams;
    int32_t reserved212;
    int32_t cpu;
    int32_t fpu;
    int32_t currentTime;
    int32_t timeStep;
    int32_t totalTime;
    int32_t localTimeStep;
    uint32_t timeScale;
    int32_t field;
    int32_t shutterAngle;
    int32_t width;
    int32_t height;
    HostRect extent;
    int32_t outputOriginX;
    int32_t outputOriginY;
    HostRatio downsampleX;
    HostRatio downsampleY;
    HostRatio pixelAspectRatio;
    int32_t inFlags;
    void* globalData;
    void* sequenceData;
    void* frameData;
    int32_t startSample;
    int32_t durationSample;
    int32_t totalSamples;
    int32_t reserved348;
    HostSoundWorld sourceSound;
    const BasicSuite* basicSuite;
    int32_t preEffectOriginX;
    int32_t preEffectOriginY;
    int32_t shutterPhase;
    int32_t reserved404;
} InData;

/* The reply record. The effect writes version, numParams, outFlags, message and
 * outFlags2, and only those. */
typedef struct OutData {
    uint32_t version;
    char name[32];
    int32_t reserved36;
    void* globalData;
    int32_t numParams;
    int32_t reserved52;
    void* sequenceData;
    int32_t flatSequenceDataSize;
    int32_t reserved68;
    void* frameData;
    int32_t width;
    int32_t height;
    int32_t originX;
    int32_t originY;
    int32_t outFlags;
    char message[256];
    int32_t startSample;
    int32_t durationSample;
    int32_t reserved364;
    HostSoundWorld destSound;
    int32_t outFlags2;
    int32_t reserved404;
} OutData;

/* The record the extra pointer of kCmdUserChangedParam points at. */
typedef struct UserChangedParamExtra {
    int32_t paramIndex;
} UserChangedParamExtra;

#define kAnsiSuiteName "PF ANSI Suite"
#define kAnsiSuiteVersion 1
typedef struct AnsiSuite1 {
    HostUnusedFunc reserved0[15];
    int (*sprintf)(char* buffer, const char* format, ...);
    HostUnusedFunc reserved16[3];
} AnsiSuite1;

#define kWorldSuiteName "PF World Suite"
#define kWorldSuiteVersion1 1
#define kWorldSuiteVersion2 2
typedef struct WorldSuite1 {
    HostError (*newWorld)(void* effectRef, int32_t width, int32_t height, int32_t flags, EffectWorld* world);
    HostError (*disposeWorld)(void* effectRef, EffectWorld* world);
} WorldSuite1;

/* Version 2 makes worlds of any pixel format: this is how the effect obtains its cleared
 * 32-bit float working worlds. Worlds made here are disposed here. */
typedef struct WorldSuite2 {
    HostError (*newWorld)(void* effectRef, int32_t width, int32_t height, uint8_t clear, uint32_t pixelFormat,
                          EffectWorld* world);
    HostError (*disposeWorld)(void* effectRef, EffectWorld* world);
    HostError (*getPixelFormat)(const EffectWorld* world, uint32_t* pixelFormat);
} WorldSuite2;

#define kWorldTransformSuiteName "PF World Transform Suite"
#define kWorldTransformSuiteVersion 1
typedef struct WorldTransformSuite1 {
    HostUnusedFunc reserved0[3];
    HostError (*copy)(void* effectRef, EffectWorld* src, EffectWorld* dst, const HostRect* srcRect,
                      const HostRect* dstRect);
    HostUnusedFunc reserved4[3];
} WorldTransformSuite1;

typedef HostError (*IterateFunc8)(void* refcon, int32_t x, int32_t y, Pixel8* in, Pixel8* out);
typedef HostError (*IterateFunc16)(void* refcon, int32_t x, int32_t y, Pixel16* in, Pixel16* out);
typedef HostError (*IterateFuncFloat)(void* refcon, int32_t x, int32_t y, PixelFloat* in, PixelFloat* out);

// Generic iteration's callback: called once for each i in 0 .. iterations - 1, on the host's
// render threads (threadIndex 0 .. threads - 1), in no promised order.
typedef HostError (*GenericIterateFunc)(void* refcon, int32_t threadIndex, int32_t i, int32_t iterations);
// Generic iteration's `iterations` for "once per processor": the callback gets the real count.
#define kIterateOncePerProcessor (-1)

#define kIterate8SuiteName "PF Iterate8 Suite"
#define kIterate8SuiteVersion 2
typedef struct Iterate8Suite2 {
    HostError (*iterate)(const InData* in, int32_t progressBase, int32_t progressFinal, EffectWorld* src,
                         const HostRect* area, void* refcon, IterateFunc8 fn, EffectWorld* dst);
    HostUnusedFunc reserved1[3];
    // Calls fn for every i and returns when every call returned (a non-zero result of fn is
    // returned). Takes no world, so it serves every depth.
    HostError (*iterateGeneric)(int32_t iterations, void* refcon, GenericIterateFunc fn);
} Iterate8Suite2;

#define kIterate16SuiteName "PF iterate16 Suite"
#define kIterate16SuiteVersion 1
typedef struct Iterate16Suite1 {
    HostError (*iterate)(const InData* in, int32_t progressBase, int32_t progressFinal, EffectWorld* src,
                         const HostRect* area, void* refcon, IterateFunc16 fn, EffectWorld* dst);
    HostUnusedFunc reserved1[2];
} Iterate16Suite1;

#define kIterateFloatSuiteName "PF iterateFloat Suite"
#define kIterateFloatSuiteVersion 1
typedef struct IterateFloatSuite1 {
    HostError (*iterate)(const InData* in, int32_t progressBase, int32_t progressFinal, EffectWorld* src,
                         const HostRect* area, void* refcon, IterateFuncFloat fn, EffectWorld* dst);
    HostUnusedFunc reserved1[2];
} IterateFloatSuite1;

/* The utility callbacks InData points to (offset 176): 69 slots. The editing host's
 * replacements for the suites it lacks live here; the effect calls only these. */
typedef struct UtilityCallbacks {
    HostUnusedFunc reserved0[8];
    /* Null rectangles: the whole world. */
    HostError (*copy)(void* effectRef, EffectWorld* src, EffectWorld* dst, const HostRect* srcRect,
                      const HostRect* dstRect);
    HostUnusedFunc reserved9[2]; /* 9: fill */
    HostError (*iterate8)(const InData* in, int32_t progressBase, int32_t progressFinal, EffectWorld* src,
                          const HostRect* area, void* refcon, IterateFunc8 fn, EffectWorld* dst);
    HostUnusedFunc reserved12[2];
    /* Flags as "PF World Suite" 1: 1 clear, 2 deep; 8-bit ARGB otherwise. */
    HostError (*newWorld)(void* effectRef, int32_t width, int32_t height, int32_t flags, EffectWorld* world);
    HostError (*disposeWorld)(void* effectRef, EffectWorld* world);
    HostUnusedFunc reserved16[41];
    HostError (*iterateGeneric)(int32_t iterations, void* refcon, GenericIterateFunc fn);
    HostUnusedFunc reserved58[5];
    HostError (*iterate16)(const InData* in, int32_t progressBase, int32_t progressFinal, EffectWorld* src,
                           const HostRect* area, void* refcon, IterateFunc16 fn, EffectWorld* dst);
    HostUnusedFunc reserved64[5];
} UtilityCallbacks;

/* The editing host's pixel formats: registered in global set-up (clear, then add in order
 * of preference), asked of a world in render. Worlds made here are disposed here. */
#define kPixelFormatSuiteName "PF Pixel Format Suite"
#define kPixelFormatSuiteVersion 1
typedef struct PixelFormatSuite1 {
    HostError (*addSupportedFormat)(void* effectRef, uint32_t pixelFormat);
    HostError (*clearSupportedFormats)(void* effectRef);
    HostError (*newWorld)(void* effectRef, uint32_t width, uint32_t height, int32_t flags, uint32_t pixelFormat,
                          EffectWorld* world);
    HostError (*disposeWorld)(void* effectRef, EffectWorld* world);
    HostError (*getPixelFormat)(EffectWorld* world, uint32_t* pixelFormat); /* no effect reference */
    HostUnusedFunc reserved5[3]; /* black, white, colour to format */
} PixelFormatSuite1;

/* ---- Smart rendering: commands 23 (pre-render) and 24 (render). ---- */

/* Channel-mask bits of a render request. */
enum { kChannelAlpha = 1, kChannelRed = 2, kChannelGreen = 4, kChannelBlue = 8, kChannelArgb = 15 };
/* Pre-render output flags. */
enum { kPreRenderReturnsExtraPixels = 1 };

/* What part of a layer (or of the effect's output) is wanted, in layer pixels. */
typedef struct RenderRequest {
    HostRect rect;            /* right and bottom exclusive */
    int32_t field;            /* 0 frame, 1 upper, 2 lower */
    int32_t channelMask;      /* kChannel... bits */
    uint8_t preserveRgbOfZeroAlpha;
    uint8_t reserved25[3];
    int32_t reserved28[4];
} RenderRequest;

typedef struct PreRenderInput {
    RenderRequest outputRequest;
    int16_t bitDepth; /* 8, 16 or 32 (float worlds) */
    int16_t reserved46;
    void* gpuData;
    int32_t gpuKind;
    uint32_t deviceIndex;
} PreRenderInput;

typedef void (*PreRenderDataDeleteFunc)(void* data);

/* Filled by the effect. The host owns preRenderData once pre-render returns and frees it
 * with deletePreRenderData. */
typedef struct PreRenderOutput {
    HostRect resultRect;
    HostRect maxResultRect;
    uint8_t solid;
    uint8_t reserved33;
    int16_t flags; /* kPreRenderReturnsExtraPixels */
    int32_t reserved36;
    void* preRenderData;
    PreRenderDataDeleteFunc deletePreRenderData;
} PreRenderOutput;

/* Filled by the host for each layer checked out in pre-render. */
typedef struct CheckoutResult {
    HostRect resultRect;
    HostRect maxResultRect;
    HostRatio pixelAspect;
    uint8_t solid;
    uint8_t reserved41[3];
    int32_t referenceWidth; /* full resolution */
    int32_t referenceHeight;
    int32_t reserved52[6];
} CheckoutResult;

typedef struct PreRenderCallbacks {
    /* index 0 is the layer the effect is applied to; checkoutId >= 0, chosen by the effect */
    HostError (*checkoutLayer)(void* effectRef, int32_t index, int32_t checkoutId, const RenderRequest* request,
                               int32_t time, int32_t timeStep, uint32_t timeScale, CheckoutResult* result);
    HostUnusedFunc reserved8; /* cache-key mix-in */
} PreRenderCallbacks;

/* The extra pointer of kCmdSmartPreRender. */
typedef struct PreRenderExtra {
    PreRenderInput* input;
    PreRenderOutput* output;
    const PreRenderCallbacks* callbacks;
} PreRenderExtra;

typedef struct SmartRenderInput {
    RenderRequest outputRequest;
    int16_t bitDepth;
    int16_t reserved46;
    void* preRenderData; /* as the effect's pre-render left it */
    void* gpuData;
    int32_t gpuKind;
    uint32_t deviceIndex;
} SmartRenderInput;

typedef struct SmartRenderCallbacks {
    HostError (*checkoutLayerPixels)(void* effectRef, int32_t checkoutId, EffectWorld** pixels);
    HostError (*checkinLayerPixels)(void* effectRef, int32_t checkoutId);
    HostError (*checkoutOutput)(void* effectRef, EffectWorld** output);
} SmartRenderCallbacks;

/* The extra pointer of kCmdSmartRender. */
typedef struct SmartRenderExtra {
    SmartRenderInput* input;
    const SmartRenderCallbacks* callbacks;
} SmartRenderExtra;

/* Registration: PluginDataEntryFunction2 calls this once with the effect's identity. */
typedef HostError (*RegisterEffectFunc)(void* context, const char* name, const char* matchName,
                                        const char* category, const char* entryPointName, int32_t kind,
                                        int32_t apiMajor, int32_t apiMinor, int32_t reservedInfo,
                                        const char* supportUrl);

/* ---- The layout, pinned. ---- */
#define CORVEL_AT(type, field, offset) \
    CORVEL_LAYOUT_ASSERT(offsetof(type, field) == (offset), #type "." #field " at " #offset)
#define CORVEL_SIZE(type, size) CORVEL_LAYOUT_ASSERT(sizeof(type) == (size), "sizeof " #type " is " #size)

CORVEL_SIZE(Pixel8, 4);
CORVEL_SIZE(Pixel16, 8);
CORVEL_SIZE(PixelFloat, 16);
CORVEL_AT(Pixel8, alpha, 0); CORVEL_AT(Pixel8, red, 1); CORVEL_AT(Pixel8, green, 2); CORVEL_AT(Pixel8, blue, 3);
CORVEL_AT(Pixel16, alpha, 0); CORVEL_AT(Pixel16, red, 2); CORVEL_AT(Pixel16, green, 4); CORVEL_AT(Pixel16, blue, 6);
CORVEL_AT(PixelFloat, alpha, 0); CORVEL_AT(PixelFloat, red, 4); CORVEL_AT(PixelFloat, green, 8);
CORVEL_AT(PixelFloat, blue, 12);
CORVEL_SIZE(HostRect, 16);
CORVEL_AT(HostRect, left, 0); CORVEL_AT(HostRect, top, 4); CORVEL_AT(HostRect, right, 8);
CORVEL_AT(HostRect, bottom, 12);
CORVEL_SIZE(HostRatio, 8);
CORVEL_SIZE(HostSoundWorld, 32);
CORVEL_SIZE(ColorArgb8, 4);
CORVEL_AT(ColorArgb8, alpha, 0); CORVEL_AT(ColorArgb8, red, 1); CORVEL_AT(ColorArgb8, green, 2);
CORVEL_AT(ColorArgb8, blue, 3);

CORVEL_SIZE(InteractCallbacks, 176);
CORVEL_AT(InteractCallbacks, checkoutParam, 0);
CORVEL_AT(InteractCallbacks, checkinParam, 8);
CORVEL_AT(InteractCallbacks, addParam, 16);
CORVEL_SIZE(InData, 408);
CORVEL_AT(InData, interact, 0);
CORVEL_AT(InData, utilityCallbacks, 176);
CORVEL_AT(InData, effectRef, 184);
CORVEL_AT(InData, quality, 192);
CORVEL_AT(InData, hostApiVersion, 196);
CORVEL_AT(InData, serial, 200);
CORVEL_AT(InData, appId, 204);
CORVEL_AT(InData, numParams, 208);
CORVEL_AT(InData, cpu, 216);
CORVEL_AT(InData, fpu, 220);
CORVEL_AT(InData, currentTime, 224);
CORVEL_AT(InData, timeStep, 228);
CORVEL_AT(InData, totalTime, 232);
CORVEL_AT(InData, localTimeStep, 236);
CORVEL_AT(InData, timeScale, 240);
CORVEL_AT(InData, field, 244);
CORVEL_AT(InData, shutterAngle, 248);
CORVEL_AT(InData, width, 252);
CORVEL_AT(InData, height, 256);
CORVEL_AT(InData, extent, 260);
CORVEL_AT(InData, outputOriginX, 276);
CORVEL_AT(InData, outputOriginY, 280);
CORVEL_AT(InData, downsampleX, 284);
CORVEL_AT(InData, downsampleY, 292);
CORVEL_AT(InData, pixelAspectRatio, 300);
CORVEL_AT(InData, inFlags, 308);
CORVEL_AT(InData, globalData, 312);
CORVEL_AT(InData, sequenceData, 320);
CORVEL_AT(InData, frameData, 328);
CORVEL_AT(InData, startSample, 336);
CORVEL_AT(InData, durationSample, 340);
CORVEL_AT(InData, totalSamples, 344);
CORVEL_AT(InData, sourceSound, 352);
CORVEL_AT(InData, basicSuite, 384);
CORVEL_AT(InData, preEffectOriginX, 392);
CORVEL_AT(InData, preEffectOriginY, 396);
CORVEL_AT(InData, shutterPhase, 400);

CORVEL_SIZE(OutData, 408);
CORVEL_AT(OutData, version, 0);
CORVEL_AT(OutData, name, 4);
CORVEL_AT(OutData, globalData, 40);
CORVEL_AT(OutData, numParams, 48);
CORVEL_AT(OutData, sequenceData, 56);
CORVEL_AT(OutData, flatSequenceDataSize, 64);
CORVEL_AT(OutData, frameData, 72);
CORVEL_AT(OutData, width, 80);
CORVEL_AT(OutData, height, 84);
CORVEL_AT(OutData, originX, 88);
CORVEL_AT(OutData, originY, 92);
CORVEL_AT(OutData, outFlags, 96);
CORVEL_AT(OutData, message, 100);
CORVEL_AT(OutData, startSample, 356);
CORVEL_AT(OutData, durationSample, 360);
CORVEL_AT(OutData, destSound, 368);
CORVEL_AT(OutData, outFlags2, 400);
CORVEL_LAYOUT_ASSERT(sizeof(((OutData*)0)->message) == 256, "OutData.message is 256 bytes");
CORVEL_LAYOUT_ASSERT(sizeof(((OutData*)0)->name) == 32, "OutData.name is 32 bytes");

CORVEL_SIZE(EffectWorld, 120);
CORVEL_AT(EffectWorld, reserved0, 0);
CORVEL_AT(EffectWorld, reserved8, 8);
CORVEL_AT(EffectWorld, worldFlags, 16);
CORVEL_AT(EffectWorld, data, 24);
CORVEL_AT(EffectWorld, rowbytes, 32);
CORVEL_AT(EffectWorld, width, 36);
CORVEL_AT(EffectWorld, height, 40);
CORVEL_AT(EffectWorld, extentHint, 44);
CORVEL_AT(EffectWorld, platformRef, 64);
CORVEL_AT(EffectWorld, reserved72, 72);
CORVEL_AT(EffectWorld, reserved80, 80);
CORVEL_AT(EffectWorld, pixelAspectRatio, 88);
CORVEL_AT(EffectWorld, reserved96, 96);
CORVEL_AT(EffectWorld, originX, 104);
CORVEL_AT(EffectWorld, originY, 108);
CORVEL_AT(EffectWorld, reserved112, 112);
CORVEL_AT(EffectWorld, layerDefault, 116);

CORVEL_SIZE(ParamDef, 176);
CORVEL_AT(ParamDef, id, 0);
CORVEL_AT(ParamDef, uiFlags, 4);
CORVEL_AT(ParamDef, uiWidth, 8);
CORVEL_AT(ParamDef, uiHeight, 10);
CORVEL_AT(ParamDef, paramType, 12);
CORVEL_AT(ParamDef, name, 16);
CORVEL_AT(ParamDef, flags, 48);
CORVEL_AT(ParamDef, unused52, 52);
CORVEL_AT(ParamDef, u, 56);
CORVEL_SIZE(ParamDefUnion, 120);
CORVEL_LAYOUT_ASSERT(CORVEL_ALIGNOF(ParamDefUnion) == 8, "the parameter union is 8-byte aligned");

CORVEL_SIZE(FloatSliderDef, 88);
CORVEL_AT(FloatSliderDef, value, 0);
CORVEL_AT(FloatSliderDef, phase, 8);
CORVEL_AT(FloatSliderDef, valueDesc, 16);
CORVEL_AT(FloatSliderDef, validMin, 48);
CORVEL_AT(FloatSliderDef, validMax, 52);
CORVEL_AT(FloatSliderDef, sliderMin, 56);
CORVEL_AT(FloatSliderDef, sliderMax, 60);
CORVEL_AT(FloatSliderDef, defaultValue, 64);
CORVEL_AT(FloatSliderDef, precision, 68);
CORVEL_AT(FloatSliderDef, displayFlags, 70);
CORVEL_AT(FloatSliderDef, sliderFlags, 72);
CORVEL_AT(FloatSliderDef, curveTolerance, 76);
CORVEL_AT(FloatSliderDef, useExponent, 80);
CORVEL_AT(FloatSliderDef, exponent, 84);
CORVEL_SIZE(PopupDef, 16);
CORVEL_AT(PopupDef, value, 0);
CORVEL_AT(PopupDef, numChoices, 4);
CORVEL_AT(PopupDef, defaultValue, 6);
CORVEL_AT(PopupDef, choices, 8);
CORVEL_SIZE(CheckboxDef, 16);
CORVEL_AT(CheckboxDef, value, 0);
CORVEL_AT(CheckboxDef, defaultValue, 4);
CORVEL_AT(CheckboxDef, reserved5, 5);
CORVEL_AT(CheckboxDef, reserved6, 6);
CORVEL_AT(CheckboxDef, label, 8);
CORVEL_SIZE(ColorDef, 8);
CORVEL_AT(ColorDef, value, 0);
CORVEL_AT(ColorDef, defaultValue, 4);

CORVEL_SIZE(UserChangedParamExtra, 4);
CORVEL_AT(UserChangedParamExtra, paramIndex, 0);

CORVEL_SIZE(BasicSuite, 56);
CORVEL_AT(BasicSuite, acquireSuite, 0);
CORVEL_AT(BasicSuite, releaseSuite, 8);
CORVEL_SIZE(AnsiSuite1, 152);
CORVEL_AT(AnsiSuite1, sprintf, 120);
CORVEL_SIZE(WorldSuite1, 16);
CORVEL_AT(WorldSuite1, newWorld, 0);
CORVEL_AT(WorldSuite1, disposeWorld, 8);
CORVEL_SIZE(WorldSuite2, 24);
CORVEL_AT(WorldSuite2, newWorld, 0);
CORVEL_AT(WorldSuite2, disposeWorld, 8);
CORVEL_AT(WorldSuite2, getPixelFormat, 16);
CORVEL_SIZE(WorldTransformSuite1, 56);
CORVEL_AT(WorldTransformSuite1, copy, 24);
CORVEL_SIZE(Iterate8Suite2, 40);
CORVEL_AT(Iterate8Suite2, iterate, 0);
CORVEL_AT(Iterate8Suite2, iterateGeneric, 32);
CORVEL_SIZE(Iterate16Suite1, 24);
CORVEL_AT(Iterate16Suite1, iterate, 0);
CORVEL_SIZE(IterateFloatSuite1, 24);
CORVEL_AT(IterateFloatSuite1, iterate, 0);
CORVEL_SIZE(UtilityCallbacks, 552);
CORVEL_AT(UtilityCallbacks, copy, 64);
CORVEL_AT(UtilityCallbacks, reserved9, 72);
CORVEL_AT(UtilityCallbacks, iterate8, 88);
CORVEL_AT(UtilityCallbacks, newWorld, 112);
CORVEL_AT(UtilityCallbacks, disposeWorld, 120);
CORVEL_AT(UtilityCallbacks, iterateGeneric, 456);
CORVEL_AT(UtilityCallbacks, iterate16, 504);
CORVEL_SIZE(PixelFormatSuite1, 64);
CORVEL_AT(PixelFormatSuite1, addSupportedFormat, 0);
CORVEL_AT(PixelFormatSuite1, clearSupportedFormats, 8);
CORVEL_AT(PixelFormatSuite1, newWorld, 16);
CORVEL_AT(PixelFormatSuite1, disposeWorld, 24);
CORVEL_AT(PixelFormatSuite1, getPixelFormat, 32);
CORVEL_AT(PixelFormatSuite1, reserved5, 40);

CORVEL_SIZE(RenderRequest, 44);
CORVEL_AT(RenderRequest, rect, 0);
CORVEL_AT(RenderRequest, field, 16);
CORVEL_AT(RenderRequest, channelMask, 20);
CORVEL_AT(RenderRequest, preserveRgbOfZeroAlpha, 24);
CORVEL_AT(RenderRequest, reserved25, 25);
CORVEL_AT(RenderRequest, reserved28, 28);
CORVEL_SIZE(PreRenderInput, 64);
CORVEL_AT(PreRenderInput, outputRequest, 0);
CORVEL_AT(PreRenderInput, bitDepth, 44);
CORVEL_AT(PreRenderInput, gpuData, 48);
CORVEL_AT(PreRenderInput, gpuKind, 56);
CORVEL_AT(PreRenderInput, deviceIndex, 60);
CORVEL_SIZE(PreRenderOutput, 56);
CORVEL_AT(PreRenderOutput, resultRect, 0);
CORVEL_AT(PreRenderOutput, maxResultRect, 16);
CORVEL_AT(PreRenderOutput, solid, 32);
CORVEL_AT(PreRenderOutput, reserved33, 33);
CORVEL_AT(PreRenderOutput, flags, 34);
CORVEL_AT(PreRenderOutput, preRenderData, 40);
CORVEL_AT(PreRenderOutput, deletePreRenderData, 48);
CORVEL_SIZE(CheckoutResult, 76);
CORVEL_AT(CheckoutResult, resultRect, 0);
CORVEL_AT(CheckoutResult, maxResultRect, 16);
CORVEL_AT(CheckoutResult, pixelAspect, 32);
CORVEL_AT(CheckoutResult, solid, 40);
CORVEL_AT(CheckoutResult, referenceWidth, 44);
CORVEL_AT(CheckoutResult, referenceHeight, 48);
CORVEL_AT(CheckoutResult, reserved52, 52);
CORVEL_SIZE(PreRenderCallbacks, 16);
CORVEL_AT(PreRenderCallbacks, checkoutLayer, 0);
CORVEL_AT(PreRenderCallbacks, reserved8, 8);
CORVEL_SIZE(PreRenderExtra, 24);
CORVEL_AT(PreRenderExtra, input, 0);
CORVEL_AT(PreRenderExtra, output, 8);
CORVEL_AT(PreRenderExtra, callbacks, 16);
CORVEL_SIZE(SmartRenderInput, 72);
CORVEL_AT(SmartRenderInput, outputRequest, 0);
CORVEL_AT(SmartRenderInput, bitDepth, 44);
CORVEL_AT(SmartRenderInput, preRenderData, 48);
CORVEL_AT(SmartRenderInput, gpuData, 56);
CORVEL_AT(SmartRenderInput, gpuKind, 64);
CORVEL_AT(SmartRenderInput, deviceIndex, 68);
CORVEL_SIZE(SmartRenderCallbacks, 24);
CORVEL_AT(SmartRenderCallbacks, checkoutLayerPixels, 0);
CORVEL_AT(SmartRenderCallbacks, checkinLayerPixels, 8);
CORVEL_AT(SmartRenderCallbacks, checkoutOutput, 16);
CORVEL_SIZE(SmartRenderExtra, 16);
CORVEL_AT(SmartRenderExtra, input, 0);
CORVEL_AT(SmartRenderExtra, callbacks, 8);

#undef CORVEL_AT
#undef CORVEL_SIZE
#undef CORVEL_ALIGNOF

#ifdef __cplusplus
}
#endif

#endif
