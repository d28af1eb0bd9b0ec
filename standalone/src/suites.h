// The tables the standalone host hands the effect, and the suite functions one file's
// tables share with another's (the utility block and the interaction callbacks).
#pragma once

#include <cstdint>
#include <string>

#include "host_impl.h"

namespace corvel::standalone::detail {

// The basic suite and the suites it hands out (basic_suite.cpp, world_suites.cpp,
// iterate_suites.cpp).
extern const BasicSuite kBasicSuite;
extern const AnsiSuite1 kAnsiSuite;
extern const WorldSuite1 kWorldSuite1;
extern const WorldSuite2 kWorldSuite2;
extern const WorldTransformSuite1 kTransformSuite;
extern const PixelFormatSuite1 kPixelFormatSuite;
extern const Iterate8Suite2 kIterate8Suite;
extern const Iterate16Suite1 kIterate16Suite;
extern const IterateFloatSuite1 kIterateFloatSuite;

// The editing host's utility block (utility_callbacks.cpp).
extern const UtilityCallbacks kUtilityCallbacks;

// The smart commands' callbacks (smart_callbacks.cpp).
extern const PreRenderCallbacks kPreRenderCallbacks;
extern const SmartRenderCallbacks kSmartRenderCallbacks;

// ---- worlds (world_suites.cpp) ----

// Disposes of a world the effect allocated (`op` names the call in the log).
HostError disposeWorld(const std::string& op, void* effectRef, EffectWorld* world);

// "PF World Suite" 1 and the utility block's new world: flags 1 clear, 2 deep.
HostError newWorldOfFlags(const std::string& op, void* effectRef, int32_t width, int32_t height, int32_t flags,
                          EffectWorld* world);

// The editing host's formats this host makes worlds of: its 8-bit BGRA and ARGB and its
// BGRA float. Null for another code.
const char* editingFormatName(uint32_t format, WorldDepth* depth);

// Copies the part `srcRect` of `src` into the part `dstRect` of `dst` (whole worlds without
// them): the transform suite's and the utility block's copy.
HostError copyWorld(const char* op, void* effectRef, EffectWorld* src, EffectWorld* dst, const HostRect* srcRect,
                    const HostRect* dstRect);

// ---- iteration (iterate_suites.cpp), instantiated for Pixel8, Pixel16 and PixelFloat ----

// Runs fn over every pixel of the area, rows split into one contiguous band per thread.
// The first non-zero callback result, or the injected fault once the given number of
// rows has been done, stops every band and becomes the result.
template <class Pixel>
HostError iterate(const std::string& op, const InData* in, int32_t progressBase, int32_t progressFinal,
                  EffectWorld* src, const HostRect* area, void* refcon,
                  HostError (*fn)(void*, int32_t, int32_t, Pixel*, Pixel*), EffectWorld* dst);

// Calls fn for every i on the host's iterate threads: the calling thread is thread index 0
// and the others take the iterations from one list, in the host's order. "Once per
// processor" is once per thread. The first non-zero result is returned; iterations not yet
// begun are then skipped.
HostError iterateGeneric(int32_t iterations, void* refcon, GenericIterateFunc fn);

// ---- parameter check-out and the smart commands (smart_callbacks.cpp) ----

// The interaction callbacks' parameter check-out and check-in, for the smart commands.
HostError checkoutParam(void* effectRef, int32_t index, int32_t time, int32_t timeStep, uint32_t timeScale,
                        ParamDef* param);

HostError checkinParam(void* effectRef, ParamDef* param);

// Whether `inner` lies inside `outer`.
bool within(const HostRect& inner, const HostRect& outer);

}  // namespace corvel::standalone::detail
