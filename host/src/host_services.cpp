/*
 * Picks, for each service a render needs, one of the ways the host offers, moving on when a way is
 * refused. HostServices takes the application id and the utility block once, at construction, and
 * its methods weigh them against what the suite cache can find. worldMaker turns its choice into a
 * WorldMaker, whose make and dispose then go to the same table. Copying can end in a plain row
 * copy that needs no host service, while format queries bypass the cache and hand each suite back
 * straight away.
 */
#include "corvel/host/host_services.h"

#include <cstddef>
#include <cstring>

#include "corvel/host/world_view.h"

namespace corvel {

// The BGRA codes are tested here because depthFromPixelFormat knows just the ARGB ones: the float
// BGRA code would come out of it as 8-bit. An unknown code is kept in the result as reported,
// though it reads as 8-bit ARGB.
WorldFormat worldFormatOf(uint32_t code) {
    if (code == kPixelFormatBgra32) return {code, PixelDepth::k8, ChannelOrder::kBgra};
    if (code == kPixelFormatBgra128) return {code, PixelDepth::kFloat, ChannelOrder::kBgra};
    return {code, depthFromPixelFormat(code), ChannelOrder::kArgb};
}

// way_ tells which type table_ really has, so the two must be set as a pair, as worldMaker does.
HostError WorldMaker::make(int32_t width, int32_t height, EffectWorld* world) const {
    switch (way_) {
        case Way::kWorldSuite1:
            return static_cast<const WorldSuite1*>(table_)->newWorld(effectRef_, width, height, flags_,
                                                                     world);
        case Way::kWorldSuite2:
            return static_cast<const WorldSuite2*>(table_)->newWorld(effectRef_, width, height, 1, format_,
                                                                     world);
        case Way::kUtility:
            return static_cast<const UtilityCallbacks*>(table_)->newWorld(effectRef_, width, height, flags_,
                                                                          world);
        // flags_ is 0 for this way, so the clear flag is passed outright. The sizes become
        // unsigned, so they must not be negative.
        case Way::kPixelFormatSuite:
            return static_cast<const PixelFormatSuite1*>(table_)->newWorld(
                effectRef_, static_cast<uint32_t>(width), static_cast<uint32_t>(height), kNewWorldClear,
                format_, world);
    }
    return kErrBadCallbackParam;
}

HostError WorldMaker::dispose(EffectWorld* world) const {
    switch (way_) {
        case Way::kWorldSuite1:
            return static_cast<const WorldSuite1*>(table_)->disposeWorld(effectRef_, world);
        case Way::kWorldSuite2:
            return static_cast<const WorldSuite2*>(table_)->disposeWorld(effectRef_, world);
        case Way::kUtility:
            return static_cast<const UtilityCallbacks*>(table_)->disposeWorld(effectRef_, world);
        case Way::kPixelFormatSuite:
            return static_cast<const PixelFormatSuite1*>(table_)->disposeWorld(effectRef_, world);
    }
    return kErrBadCallbackParam;
}

// `in` is dereferenced here and must not be null. It is kept as a pointer and the cache as a
// reference, so both must outlive this object.
HostServices::HostServices(const InData* in, SuiteCache& suites)
    : in_(in),
      suites_(suites),
      utility_(static_cast<const UtilityCallbacks*>(in->utilityCallbacks)),
      editing_(isEditingHost(in)) {}

namespace {

// The effect's own copy: rows of the part, pixel by pixel as bytes. The worlds are distinct
// or the parts coincide (then there is nothing to do).
void copyRows(const EffectWorld& src, const EffectWorld& dst, const HostRect& from, const HostRect& to,
              int32_t pixelBytes) {
    if (&src == &dst && from.left == to.left && from.top == to.top) return;
    const auto bytes =
        static_cast<std::size_t>(from.right - from.left) * static_cast<std::size_t>(pixelBytes);
    for (int32_t y = 0; y < from.bottom - from.top; ++y) {
        // The offsets are widened before multiplying, so a large world does not overflow 32 bits.
        // With top 2, y 0, rowbytes 64, left 3 and 4 bytes a pixel, the row starts at 128 + 12 =
        // 140.
        const auto* in = static_cast<const unsigned char*>(src.data) +
                         static_cast<std::ptrdiff_t>(from.top + y) * src.rowbytes +
                         static_cast<std::ptrdiff_t>(from.left) * pixelBytes;
        auto* out = static_cast<unsigned char*>(dst.data) +
                    static_cast<std::ptrdiff_t>(to.top + y) * dst.rowbytes +
                    static_cast<std::ptrdiff_t>(to.left) * pixelBytes;
        std::memmove(out, in, bytes);
    }
}

// Right and bottom are exclusive: in a world 10 wide, right may be 10 but not 11. Empty rectangles
// pass and copy nothing.
bool inside(const HostRect& r, const EffectWorld& w) {
    return r.left >= 0 && r.top >= 0 && r.left <= r.right && r.top <= r.bottom && r.right <= w.width &&
           r.bottom <= w.height;
}

}  // namespace

HostError HostServices::copy(EffectWorld* src, EffectWorld* dst, const HostRect* srcRect,
                             const HostRect* dstRect, int32_t pixelBytes) {
    // The utility block is read only where it is wanted: a host may leave InData 176 unset.
    auto viaUtility = [&] { return utility_ != nullptr && utility_->copy != nullptr; };
    // Once a host copy is found its result is final: an error from it does not lead to the next
    // way.
    if (editing_ && viaUtility()) return utility_->copy(in_->effectRef, src, dst, srcRect, dstRect);
    if (const WorldTransformSuite1* transform = suites_.findTransform()) {
        return transform->copy(in_->effectRef, src, dst, srcRect, dstRect);
    }
    if (!editing_ && viaUtility()) return utility_->copy(in_->effectRef, src, dst, srcRect, dstRect);

    const HostRect from = srcRect != nullptr ? *srcRect : HostRect{0, 0, src->width, src->height};
    const HostRect to = dstRect != nullptr ? *dstRect : HostRect{0, 0, dst->width, dst->height};
    // copyRows takes its size from `from` alone, so a 10x5 source part for a 10x4 target has to be
    // refused here or it would write one row too many.
    if (!inside(from, *src) || !inside(to, *dst) || from.right - from.left != to.right - to.left ||
        from.bottom - from.top != to.bottom - to.top) {
        return kErrBadCallbackParam;
    }
    copyRows(*src, *dst, from, to, pixelBytes);
    return kErrNone;
}

// The maker keeps a bare pointer to the chosen table, so it must not be used after the suite cache
// has released its suites.
WorldMaker HostServices::worldMaker(const WorldFormat& format) {
    void* const ref = in_->effectRef;
    // These two ways are told the depth by flags alone, which can ask for 8 or 16 bits, so float
    // goes straight to the suites that take a format code.
    if (format.depth != PixelDepth::kFloat) {
        const int32_t flags = kNewWorldClear | (format.depth == PixelDepth::k16 ? kNewWorldDeep : 0);
        if (const WorldSuite1* s = suites_.findWorld1())
            return {WorldMaker::Way::kWorldSuite1, s, ref, flags, 0};
        // Both slots are required, since a world made here has to be disposed here too.
        if (utility_ != nullptr && utility_->newWorld != nullptr && utility_->disposeWorld != nullptr) {
            return {WorldMaker::Way::kUtility, utility_, ref, flags, 0};
        }
    }
    if (const WorldSuite2* s = suites_.findWorld2())
        return {WorldMaker::Way::kWorldSuite2, s, ref, 0, format.code};
    if (const PixelFormatSuite1* s = suites_.findPixelFormat()) {
        return {WorldMaker::Way::kPixelFormatSuite, s, ref, 0, format.code};
    }
    throw HostErrorException{kErrMissingSuite};
}

Iterate8Func HostServices::iterate8() {
    if (const Iterate8Suite2* s = suites_.findIterate8()) return s->iterate;
    return utility_ != nullptr ? utility_->iterate8 : nullptr;
}

Iterate16Func HostServices::iterate16() {
    if (const Iterate16Suite1* s = suites_.findIterate16()) return s->iterate;
    return utility_ != nullptr ? utility_->iterate16 : nullptr;
}

// The utility block is not tried for float, so callers must be ready for null in either host.
IterateFloatFunc HostServices::iterateFloat() {
    if (editing_) return nullptr;  // the editing host has no float iterate
    const IterateFloatSuite1* s = suites_.findIterateFloat();
    return s != nullptr ? s->iterate : nullptr;
}

GenericIterationFunc HostServices::genericIteration() {
    if (GenericIterationFunc fn = suites_.genericIteration()) return fn;
    return utility_ != nullptr ? utility_->iterateGeneric : nullptr;
}

namespace {

// Asks one suite for the world's format, straight from the basic suite and handed back at
// once. False when the suite is refused or the query fails.
template <class Suite>
bool askFormat(const BasicSuite& basic, const char* name, int32_t version, EffectWorld* world,
               uint32_t* format) {
    const void* suite = nullptr;
    if (basic.acquireSuite(name, version, &suite) != kErrNone) return false;
    bool answered = false;
    if (suite != nullptr && static_cast<const Suite*>(suite)->getPixelFormat != nullptr) {
        // The answer goes into a local first, so a failed query cannot spoil the default that the
        // next suite starts from.
        uint32_t reported = *format;
        if (static_cast<const Suite*>(suite)->getPixelFormat(world, &reported) == kErrNone) {
            *format = reported;
            answered = true;
        }
    }
    // Runs after each successful acquire, even when the suite came back null or the query failed,
    // to keep the host's count balanced.
    basic.releaseSuite(name, version);
    return answered;
}

}  // namespace

WorldFormat HostServices::formatOf(EffectWorld* world) const {
    const BasicSuite& basic = *in_->basicSuite;
    uint32_t code = kPixelFormatArgb32;
    auto pixelFormatSuite = [&] {
        return askFormat<PixelFormatSuite1>(basic, kPixelFormatSuiteName, kPixelFormatSuiteVersion, world,
                                            &code);
    };
    auto worldSuite2 = [&] {
        return askFormat<WorldSuite2>(basic, kWorldSuiteName, kWorldSuiteVersion2, world, &code);
    };
    // The second suite is asked just when the first gives no answer. Its own result can be
    // ignored, because `code` still holds 8-bit ARGB if it fails as well.
    if (editing_) {
        if (!pixelFormatSuite()) worldSuite2();
    } else {
        if (!worldSuite2()) pixelFormatSuite();
    }
    return worldFormatOf(code);
}

}  // namespace corvel
