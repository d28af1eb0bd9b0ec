// The host services one render uses, each through the first way the host offers it. The
// compositing host hands out every suite; the editing host lacks the copy and float-iterate
// suites, perhaps the world suites too, and offers replacements in its utility block
// (InData 176). A render fails for want of a service only when no way is left.
#pragma once

#include <cstdint>

#include "corvel/host/host_api.h"
#include "corvel/host/suite_cache.h"
#include "corvel/ops/pixel_world.h"

namespace corvel {

// Whether InData's application id names the editing host.
inline bool isEditingHost(const InData* in) { return in != nullptr && in->appId == kAppIdEditingHost; }

// A world's pixel format as the render reads it: the code the host reported, the depth and
// the channel order. Codes of neither host read as 8-bit ARGB.
struct WorldFormat {
    uint32_t code = kPixelFormatArgb32;
    PixelDepth depth = PixelDepth::k8;
    ChannelOrder order = ChannelOrder::kArgb;
};
WorldFormat worldFormatOf(uint32_t code);

// How one render makes and disposes its working worlds: a single way for all of them, so
// each world goes back to the service that made it. The worlds are cleared, of the
// render's depth; 8- and 16-bit worlds may be ARGB whatever the output's order (their
// contents are the effect's own), float and editing-host worlds take the output's code.
class WorldMaker {
public:
    enum class Way { kWorldSuite1, kWorldSuite2, kUtility, kPixelFormatSuite };
    WorldMaker(Way way, const void* table, void* effectRef, int32_t flags, uint32_t format)
        : way_(way), table_(table), effectRef_(effectRef), flags_(flags), format_(format) {}

    HostError make(int32_t width, int32_t height, EffectWorld* world) const;
    HostError dispose(EffectWorld* world) const;
    Way way() const { return way_; }

private:
    Way way_;
    const void* table_;
    void* effectRef_;
    int32_t flags_;    // kNewWorld... for version 1 and the utility block
    uint32_t format_;  // the pixel format for version 2 and the pixel-format suite
};

using Iterate8Func = HostError (*)(const InData*, int32_t, int32_t, EffectWorld*, const HostRect*, void*,
                                   IterateFunc8, EffectWorld*);
using Iterate16Func = HostError (*)(const InData*, int32_t, int32_t, EffectWorld*, const HostRect*, void*,
                                    IterateFunc16, EffectWorld*);
using IterateFloatFunc = HostError (*)(const InData*, int32_t, int32_t, EffectWorld*, const HostRect*, void*,
                                       IterateFuncFloat, EffectWorld*);

class HostServices {
public:
    HostServices(const InData* in, SuiteCache& suites);

    bool editingHost() const { return editing_; }

    // Copies src into dst (whole worlds, or the parts of equal size the rectangles name):
    // the utility block's copy first in the editing host, "PF World Transform Suite" 1 first
    // elsewhere, else the effect's own copy of the rows (`pixelBytes` a pixel). Returns the
    // host copy's result.
    HostError copy(EffectWorld* src, EffectWorld* dst, const HostRect* srcRect, const HostRect* dstRect,
                   int32_t pixelBytes);

    // The first way to working worlds of `format`: "PF World Suite" 1 (8/16-bit), the
    // utility block's new world (8/16-bit), "PF World Suite" 2, "PF Pixel Format Suite" 1.
    // Throws HostErrorException{kErrMissingSuite} when the host offers none.
    WorldMaker worldMaker(const WorldFormat& format);

    // The host's per-pixel iterate of a depth, from its suite or the utility block (8 and
    // 16 bits); null when there is none.
    Iterate8Func iterate8();
    Iterate16Func iterate16();
    IterateFloatFunc iterateFloat();

    // Generic iteration from "PF Iterate8 Suite" 2 or the utility block; null without.
    GenericIterationFunc genericIteration();

    // The pixel format the host reports for `world`: the editing host's "PF Pixel Format
    // Suite" 1 and "PF World Suite" 2, the compositing host's order first; each acquired and
    // released at once. 8-bit ARGB when neither answers.
    WorldFormat formatOf(EffectWorld* world) const;

private:
    const InData* in_;
    SuiteCache& suites_;
    const UtilityCallbacks* utility_;
    bool editing_;
};

}  // namespace corvel
