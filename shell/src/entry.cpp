/*
 * Carries the host's calls into the effect and turns exceptions into error codes before they reach
 * the host. Registration hands the identity constants to the host's callback and returns its
 * result. A command enters through EffectMain, which checks the out record where it is needed,
 * then goes to dispatch, which picks the handler by command number and passes its code back.
 */
#include "corvel/shell/entry.h"

#include <new>

#include "corvel/host/suite_cache.h"
#include "corvel/render/render_frame.h"
#include "corvel/render/smart_render.h"
#include "corvel/shell/handlers.h"
#include "corvel/shell/identity.h"

using namespace corvel;

namespace {

HostError dispatch(uint32_t command, const InData* inData, OutData* outData, ParamDef* params[],
                   EffectWorld* output, void* extra) {
    switch (command) {
        case kCmdAbout: return handleAbout(inData, outData);
        case kCmdGlobalSetup: return handleGlobalSetup(inData, outData);
        case kCmdParamsSetup: return handleParamsSetup(inData, outData);
        case kCmdRender: return renderFrame(inData, params, output);
        case kCmdUserChangedParam:
            // What extra points to depends on the command, so each cast holds only under its own
            // case label.
            return handleUserChangedParam(outData, static_cast<const UserChangedParamExtra*>(extra));
        case kCmdSmartPreRender: return handleSmartPreRender(inData, static_cast<PreRenderExtra*>(extra));
        case kCmdSmartRender: return handleSmartRender(inData, static_cast<SmartRenderExtra*>(extra));
        default: return kErrNone;  // commands the effect has no work for
    }
}

// Lists the commands whose handlers write through outData without a null check of their own; a new
// one must be added here too.
bool writesOutData(uint32_t command) {
    return command == kCmdAbout || command == kCmdGlobalSetup || command == kCmdParamsSetup ||
           command == kCmdUserChangedParam;
}

}  // namespace

HostError PluginDataEntryFunction2(void* context, RegisterEffectFunc registerFunc, void* /*hostApi*/,
                                   const char* /*hostName*/, const char* /*hostVersion*/) {
    try {
        return registerFunc(context, kEffectName, kMatchName, kCategory, kEntryPointName, kEffectKind,
                            kApiMajorVersion, kApiMinorVersion, kRegistrationReservedInfo, kRegistrationSupportUrl);
    } catch (...) {
        return kErrInternalStructDamaged;  // a C++ host's callback threw: it must not cross the library boundary
    }
}

HostError EffectMain(int32_t command, const InData* inData, OutData* outData, ParamDef* params[],
                     EffectWorld* output, void* extra) {
    const auto code = static_cast<uint32_t>(command);
    if (outData == nullptr && writesOutData(code)) return kErrBadCallbackParam;
    try {
        return dispatch(code, inData, outData, params, output, extra);
    } catch (const HostErrorException& e) {
        // Keeps the thrower's code, such as 516 from about when the ANSI suite is missing.
        return e.code;
    } catch (const std::bad_alloc&) {
        return kErrOutOfMemory;
    } catch (...) {
        return kErrInternalStructDamaged;
    }
}
