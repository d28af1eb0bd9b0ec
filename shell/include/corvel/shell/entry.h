/* The library's two exports. */
#ifndef CORVEL_SHELL_ENTRY_H
#define CORVEL_SHELL_ENTRY_H

#include "corvel/host/host_api.h"

#if defined(_WIN32) && defined(CORVEL_BUILDING_EFFECT)
#define CORVEL_EXPORT __declspec(dllexport)
#elif defined(_WIN32)
#define CORVEL_EXPORT
#else
#define CORVEL_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Registration: calls `registerFunc` once with the effect's identity and returns its
 * result. The trailing arguments are the host's and ignored. */
CORVEL_EXPORT HostError PluginDataEntryFunction2(void* context, RegisterEffectFunc registerFunc, void* hostApi,
                                                 const char* hostName, const char* hostVersion);

/* Every command. No exception leaves it. */
CORVEL_EXPORT HostError EffectMain(int32_t command, const InData* inData, OutData* outData, ParamDef* params[],
                                   EffectWorld* output, void* extra);

typedef HostError (*PluginDataEntryFunction2Func)(void*, RegisterEffectFunc, void*, const char*, const char*);
typedef HostError (*EffectMainFunc)(int32_t, const InData*, OutData*, ParamDef**, EffectWorld*, void*);

#ifdef __cplusplus
}
#endif

#endif
