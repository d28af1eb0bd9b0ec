// The editing host's utility block: its replacements for the suites it lacks (copy, new and
// dispose world, iterate, generic iteration).
#include <cstddef>

#include "suites.h"
#include "traps.h"

namespace corvel::standalone::detail {

namespace {

// The editing host's utility block: its replacements for the suites it lacks.
template <int First, std::size_t N>
void fillUtilityTraps(HostUnusedFunc (&slots)[N]) {
    fillTraps<kTrapUtility, First>(slots);
}

}  // namespace

// Built once by a lambda run on the spot, so the table can be const though it is filled step by
// step.
const UtilityCallbacks kUtilityCallbacks = [] {
    UtilityCallbacks u{};
    fillUtilityTraps<0>(u.reserved0);
    // The callbacks capture nothing; all they work on comes through their arguments.
    u.copy = [](void* ref, EffectWorld* src, EffectWorld* dst, const HostRect* srcRect, const HostRect* dstRect) {
        return guarded([&] { return copyWorld("utilityCopy", ref, src, dst, srcRect, dstRect); });
    };
    fillUtilityTraps<9>(u.reserved9);
    // Rows are split among threads, so fn and whatever refcon points to must bear concurrent
    // calls. base and final become the progress range.
    u.iterate8 = [](const InData* in, int32_t base, int32_t final, EffectWorld* src, const HostRect* area,
                    void* refcon, IterateFunc8 fn, EffectWorld* dst) {
        return guarded([&] { return iterate<Pixel8>("utilityIterate8", in, base, final, src, area, refcon, fn, dst); });
    };
    fillUtilityTraps<12>(u.reserved12);
    u.newWorld = [](void* ref, int32_t w, int32_t h, int32_t flags, EffectWorld* world) {
        return guarded([&] { return newWorldOfFlags("utilityNewWorld", ref, w, h, flags, world); });
    };
    // The name passed on tells this call apart in the log from other callers of the shared
    // disposeWorld.
    u.disposeWorld = [](void* ref, EffectWorld* world) {
        return guarded([&] { return disposeWorld("utilityDisposeWorld", ref, world); });
    };
    fillUtilityTraps<16>(u.reserved16);
    // Takes neither InData nor an effect reference: fn gets its thread and iteration numbers, and
    // its first non-zero result is returned.
    u.iterateGeneric = [](int32_t iterations, void* refcon, GenericIterateFunc fn) {
        return guarded([&] { return iterateGeneric(iterations, refcon, fn); });
    };
    fillUtilityTraps<58>(u.reserved58);
    u.iterate16 = [](const InData* in, int32_t base, int32_t final, EffectWorld* src, const HostRect* area,
                     void* refcon, IterateFunc16 fn, EffectWorld* dst) {
        return guarded(
            [&] { return iterate<Pixel16>("utilityIterate16", in, base, final, src, area, refcon, fn, dst); });
    };
    fillUtilityTraps<64>(u.reserved64);
    return u;
}();

}  // namespace corvel::standalone::detail
