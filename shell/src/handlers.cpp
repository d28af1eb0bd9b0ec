#include "corvel/shell/handlers.h"

#include "corvel/host/host_services.h"
#include "corvel/host/suite_cache.h"
#include "corvel/render/param_index.h"
#include "corvel/shell/identity.h"

namespace corvel {

const EffectStringEntry EffectStrings[kStringCount] = {
    {kStringNone, ""},
    {kStringName, "Corvel"},
    {kStringDescription, "Fast edge blur, dilate / erode and custom edge color."},
};

const char* effectString(int32_t id) {
    if (id < 0 || id >= kStringCount) return EffectStrings[kStringNone].text;
    return EffectStrings[id].text;
}

HostError handleAbout(const InData* inData, OutData* outData) {
    SuiteCache suites(inData->basicSuite);
    const AnsiSuite1& ansi = suites.ansi();
    // The print's result is of no use: the text is constant and fits the buffer.
    ansi.sprintf(outData->message, "%s v%d.%d\r%s", effectString(kStringName), static_cast<int>(kMajorVersion),
                 static_cast<int>(kMinorVersion), effectString(kStringDescription));
    return kErrNone;
}

void registerPixelFormats(const InData* inData) {
    if (!isEditingHost(inData) || inData->basicSuite == nullptr) return;
    SuiteCache suites(inData->basicSuite);
    const PixelFormatSuite1* formats = suites.findPixelFormat();
    if (formats == nullptr || formats->clearSupportedFormats == nullptr || formats->addSupportedFormat == nullptr) {
        return;  // the host then sends 8-bit ARGB, which needs no registration
    }
    // Each format added is one the render takes, so a refused one leaves nothing wrong.
    formats->clearSupportedFormats(inData->effectRef);
    for (uint32_t format : kEditingHostFormats) formats->addSupportedFormat(inData->effectRef, format);
}

HostError handleGlobalSetup(const InData* inData, OutData* outData) {
    outData->version = static_cast<uint32_t>(kVersionWord);
    outData->outFlags = kOutFlags;
    outData->outFlags2 = kOutFlags2;
    registerPixelFormats(inData);
    return kErrNone;
}

HostError handleUserChangedParam(OutData* outData, const UserChangedParamExtra* changed) {
    // Dilate Color is supervised: its new value must reach the frames already rendered.
    if (changed != nullptr && changed->paramIndex == ParamDilateColor) outData->outFlags |= kOutFlagForceRerender;
    return kErrNone;
}

}  // namespace corvel
