/* The host-interface records, codes and suites the effect speaks, as plain C layouts so
 * a host written in C or built by another compiler can drive the library. */
#ifndef CORVEL_HOST_API_H
#define CORVEL_HOST_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t HostError;

/* Host error codes. */
enum {
    kErrNone = 0,
    kErrOutOfMemory = 4,        /* heap or world memory exhausted */
    kErrInternal = 512,         /* any other failure inside the effect */
    kErrInvalidWorld = 513,     /* input and output worlds do not match */
    kErrBadCallbackParam = 515, /* a host call got an argument it cannot use */
    kErrMissingSuite = 516      /* no basic suite, or a suite the host refuses */
};

/* Command codes sent to EffectMain. */
enum {
    kCmdAbout = 0,
    kCmdGlobalSetup = 1,
    kCmdParamsSetup = 4,
    kCmdRender = 11,
    kCmdUserChangedParam = 13
};

/* Out-flag bits. */
#define kOutFlagDeepColorAware 0x02000000
#define kOutFlagForceRerender 0x00400000
#define kOutFlag2ThreadedRendering 0x08000000

/* Pixel-format codes: the four bytes in memory read "argb", "ae16", "ae32". */
#define CORVEL_FOURBYTES(a, b, c, d) \
    ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) | ((uint32_t)(uint8_t)(d) << 24))
#define kPixelFormatArgb32 CORVEL_FOURBYTES('a', 'r', 'g', 'b')
#define kPixelFormatArgb64 CORVEL_FOURBYTES('a', 'e', '1', '6')
#define kPixelFormatArgb128 CORVEL_FOURBYTES('a', 'e', '3', '2')

/* New-world flags of "PF World Suite" 1. */
enum { kNewWorldClear = 1, kNewWorldDeep = 2 };

typedef struct Pixel8 { uint8_t alpha, red, green, blue; } Pixel8;
typedef struct Pixel16 { uint16_t alpha, red, green, blue; } Pixel16;
typedef struct PixelFloat { float alpha, red, green, blue; } PixelFloat;

typedef struct HostRect { int32_t left, top, right, bottom; } HostRect;

/* The host's image record. The first four fields are what the effect reads as a
 * PixelWorld; pixelFormat and hostRef are the host's own. */
typedef struct EffectWorld {
    int32_t width;
    int32_t height;
    int32_t rowbytes;
    uint32_t pixelFormat;
    void* data;
    void* hostRef;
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
    float validMin, validMax;
    float sliderMin, sliderMax;
    float defaultValue;
    int16_t precision;
    int16_t displayFlags;
    float curveTolerance;
    float phase;
    const char* valueDesc;
    int32_t sliderFlags;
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
    /* interface fields, left zero by the effect */
    int32_t uiFlags;
    int16_t uiWidth;
    int16_t uiHeight;
    int32_t id;
    int32_t paramType;
    char name[32];
    int32_t flags;
    int32_t reserved;
    ParamDefUnion u;
} ParamDef;

/* The basic suite: suites by name and version. */
typedef struct BasicSuite {
    HostError (*acquireSuite)(const char* name, int32_t version, const void** suite);
    HostError (*releaseSuite)(const char* name, int32_t version);
} BasicSuite;

typedef struct InteractCallbacks {
    HostError (*addParam)(void* effectRef, int32_t index, ParamDef* def);
} InteractCallbacks;

typedef struct InData {
    InteractCallbacks interact;
    void* effectRef;
    const BasicSuite* basicSuite;
} InData;

typedef struct OutData {
    int32_t version;
    int32_t numParams;
    int32_t outFlags;
    int32_t outFlags2;
    char message[256];
} OutData;

/* The record the extra pointer of kCmdUserChangedParam points at. */
typedef struct UserChangedParamExtra {
    int32_t paramIndex;
} UserChangedParamExtra;

#define kAnsiSuiteName "PF ANSI Suite"
#define kAnsiSuiteVersion 1
typedef struct AnsiSuite1 {
    int (*sprintf)(char* buffer, const char* format, ...);
} AnsiSuite1;

#define kWorldSuiteName "PF World Suite"
#define kWorldSuiteVersion1 1
#define kWorldSuiteVersion2 2
typedef struct WorldSuite1 {
    HostError (*newWorld)(void* effectRef, int32_t width, int32_t height, int32_t flags, EffectWorld* world);
    HostError (*disposeWorld)(void* effectRef, EffectWorld* world);
} WorldSuite1;

/* Version 2 adds worlds of any pixel format: this is how the effect obtains its cleared
 * 32-bit float working worlds. Worlds made here are disposed here. */
typedef struct WorldSuite2 {
    HostError (*newWorld)(void* effectRef, int32_t width, int32_t height, int32_t clear, uint32_t pixelFormat,
                          EffectWorld* world);
    HostError (*disposeWorld)(void* effectRef, EffectWorld* world);
    HostError (*getPixelFormat)(const EffectWorld* world, uint32_t* pixelFormat);
} WorldSuite2;

#define kWorldTransformSuiteName "PF World Transform Suite"
#define kWorldTransformSuiteVersion 1
typedef struct WorldTransformSuite1 {
    HostError (*copy)(void* effectRef, EffectWorld* src, EffectWorld* dst, const HostRect* srcRect,
                      const HostRect* dstRect);
} WorldTransformSuite1;

typedef HostError (*IterateFunc8)(void* refcon, int32_t x, int32_t y, Pixel8* in, Pixel8* out);
typedef HostError (*IterateFunc16)(void* refcon, int32_t x, int32_t y, Pixel16* in, Pixel16* out);
typedef HostError (*IterateFuncFloat)(void* refcon, int32_t x, int32_t y, PixelFloat* in, PixelFloat* out);

#define kIterate8SuiteName "PF Iterate8 Suite"
#define kIterate8SuiteVersion 2
typedef struct Iterate8Suite2 {
    HostError (*iterate)(const InData* in, int32_t progressBase, int32_t progressFinal, EffectWorld* src,
                         const HostRect* area, void* refcon, IterateFunc8 fn, EffectWorld* dst);
} Iterate8Suite2;

#define kIterate16SuiteName "PF iterate16 Suite"
#define kIterate16SuiteVersion 1
typedef struct Iterate16Suite1 {
    HostError (*iterate)(const InData* in, int32_t progressBase, int32_t progressFinal, EffectWorld* src,
                         const HostRect* area, void* refcon, IterateFunc16 fn, EffectWorld* dst);
} Iterate16Suite1;

#define kIterateFloatSuiteName "PF iterateFloat Suite"
#define kIterateFloatSuiteVersion 1
typedef struct IterateFloatSuite1 {
    HostError (*iterate)(const InData* in, int32_t progressBase, int32_t progressFinal, EffectWorld* src,
                         const HostRect* area, void* refcon, IterateFuncFloat fn, EffectWorld* dst);
} IterateFloatSuite1;

/* Registration: PluginDataEntryFunction2 calls this once with the effect's identity. */
typedef HostError (*RegisterEffectFunc)(void* context, const char* name, const char* matchName,
                                        const char* category, const char* entryPointName, int32_t kind,
                                        int32_t apiMajor, int32_t apiMinor, int32_t reservedInfo,
                                        const char* supportUrl);

#ifdef __cplusplus
}
#endif

#endif
