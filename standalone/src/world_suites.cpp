// "PF World Suite" 1 and 2, "PF Pixel Format Suite" 1 (the editing host) and "PF World
// Transform Suite" 1: worlds made, disposed of, described and copied for the effect.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <string>

#include "suites.h"
#include "traps.h"

namespace corvel::standalone::detail {

namespace {

// Shared by the entries that make worlds. It takes impl->mu itself, so callers enter without the
// lock and take it again only afterwards. On failure an error code comes back and no world is
// added to impl->worlds.
HostError allocateWorld(Host::Impl* impl, const std::string& op, WorldDepth depth, int32_t width, int32_t height,
                        bool clear, const std::string& detail, EffectWorld* world) {
    std::lock_guard lock(impl->mu);
    if (!world || width < 0 || height < 0) return impl->bad(op + " arguments");
    // Counted from 1 and only for calls with acceptable arguments, so a refused call does not
    // shift which allocation failWorldAllocation hits.
    const int call = ++impl->accounts.worldAllocationCalls;
    const std::string size = sizeText(width, height);
    if (impl->faults.failWorldAllocation == call) {
        impl->note(op, " ", size, " ", detail, " -> ", std::to_string(impl->faults.worldAllocationError));
        return impl->faults.worldAllocationError;
    }
    std::unique_ptr<WorldBuffer> buffer;
    try {
        // Memory comes from impl->spare, where disposeWorld puts it back, so a world of the same
        // byte size can reuse the block.
        buffer = std::make_unique<WorldBuffer>(depth, width, height, impl->workingPadding, clear, &impl->spare,
                                               &impl->workers, impl->iterateThreads);
        buffer->working = true;
        // The counter itself goes up only on success, so a failed allocation uses up no name and
        // the next world still gets this number.
        buffer->name = worldName('w', impl->workingWorlds + 1);
    } catch (const std::bad_alloc&) {
        impl->note(op, " ", size, " ", detail, " -> ", std::to_string(kErrOutOfMemory));
        return kErrOutOfMemory;
    }
    // Built before the world is added: composing the text can run out of memory, and then
    // impl->worlds and the counters are still untouched.
    std::string line = op + " " + buffer->name + " " + size + " " + detail + " -> 0";
    *world = buffer->record();
    impl->worlds.push_back(std::move(buffer));
    // Nothing below throws.
    ++impl->workingWorlds;
    ++impl->accounts.worldsAllocated;
    ++impl->accounts.worldsAlive;
    impl->note(std::move(line));
    return kErrNone;
}

HostError newWorld1(void* effectRef, int32_t width, int32_t height, int32_t flags, EffectWorld* world) {
    return newWorldOfFlags("newWorld1", effectRef, width, height, flags, world);
}

HostError disposeWorld1(void* effectRef, EffectWorld* world) { return disposeWorld("disposeWorld1", effectRef, world); }

HostError newWorld2(void* effectRef, int32_t width, int32_t height, uint8_t clear, uint32_t pixelFormat,
                    EffectWorld* world) {
    Host::Impl* impl = hostFor(effectRef);
    if (!impl) return kErrBadCallbackParam;
    WorldDepth depth;
    std::string format;
    // These three formats are accepted from either kind of host; the names chosen here only end up
    // in the call log.
    if (pixelFormat == kPixelFormatArgb32) {
        depth = WorldDepth::k8;
        format = "argb";
    } else if (pixelFormat == kPixelFormatArgb64) {
        depth = WorldDepth::k16;
        format = "ae16";
    } else if (pixelFormat == kPixelFormatArgb128) {
        depth = WorldDepth::kFloat;
        format = "ae32";
    } else if (const char* own = impl->kind == HostKind::kEditing ? editingFormatName(pixelFormat, &depth) : nullptr) {
        format = own;  // the editing host makes worlds of its own formats here too
    } else {
        std::lock_guard lock(impl->mu);
        return impl->bad("newWorld2 pixel format");
    }
    // Any non-zero `clear` clears the world, while the log shows the value as it was passed.
    const HostError err = allocateWorld(impl, "newWorld2", depth, width, height, clear != 0,
                                        "clear=" + std::to_string(clear) + " " + format, world);
    if (err == kErrNone) {
        std::lock_guard lock(impl->mu);
        // The constructor derived the code from the depth alone, which cannot tell two formats of
        // one depth apart: a bgra world would otherwise report the 8-bit depth's code. The lock is
        // taken here because allocateWorld has released its own.
        impl->find(world)->reportedFormat = pixelFormat;
    }
    return err;
}

HostError disposeWorld2(void* effectRef, EffectWorld* world) { return disposeWorld("disposeWorld2", effectRef, world); }

// Registration belongs in global set-up: a call in any other command is a bad call.
HostError registerFormat(void* effectRef, const uint32_t* format) {
    // A null `format` means clear the list, any other pointer means add the format it points to;
    // both suite entries come through here.
    Host::Impl* impl = hostFor(effectRef);
    if (!impl) return kErrBadCallbackParam;
    std::lock_guard lock(impl->mu);
    const std::string op = format ? "addSupportedFormat" : "clearSupportedFormats";
    if (impl->currentCommand != kCmdGlobalSetup)
        return impl->bad(op + " in command " + std::to_string(impl->currentCommand));
    WorldDepth depth;
    // The lookup only checks that the format is known; the depth it stores is not used. Clearing
    // skips it.
    const char* name = format ? editingFormatName(*format, &depth) : "";
    if (!name) return impl->bad(op + " of an unknown format");
    if (format) {
        // Stored by value, in call order and without a check for duplicates, so registering a
        // format twice lists it twice.
        impl->registeredFormats.push_back(*format);
    } else {
        impl->registeredFormats.clear();
    }
    impl->note(op, format ? " " : "", name, " -> 0");
    return kErrNone;
}

HostError newWorldOfFormat(void* effectRef, uint32_t width, uint32_t height, int32_t flags, uint32_t format,
                           EffectWorld* world) {
    Host::Impl* impl = hostFor(effectRef);
    if (!impl) return kErrBadCallbackParam;
    WorldDepth depth;
    const char* name = editingFormatName(format, &depth);
    // The size is tested while still unsigned, before the casts below: a width of 4294967295 would
    // otherwise turn into -1. A flag other than kNewWorldClear is refused, as the depth follows
    // from the format here.
    if (!name || (flags & ~kNewWorldClear) != 0 || width > INT32_MAX || height > INT32_MAX) {
        std::lock_guard lock(impl->mu);
        return impl->bad("pfNewWorld arguments");
    }
    const HostError err =
        allocateWorld(impl, "pfNewWorld", depth, static_cast<int32_t>(width), static_cast<int32_t>(height),
                      (flags & kNewWorldClear) != 0, "flags=" + std::to_string(flags) + " " + name, world);
    if (err == kErrNone) {
        std::lock_guard lock(impl->mu);
        // Needed for the same reason as in newWorld2: bgra and argb share a depth, so only the
        // requested code tells them apart.
        impl->find(world)->reportedFormat = format;
    }
    return err;
}

HostError getPixelFormat(const EffectWorld* world, uint32_t* pixelFormat) {
    // The query carries no effect reference, so the host is found through the calling thread's
    // tlsCurrent rather than hostFor.
    Host::Impl* impl = tlsCurrent;
    if (!impl) return kErrBadCallbackParam;
    std::lock_guard lock(impl->mu);
    if (!world || !pixelFormat) return impl->bad("getPixelFormat arguments");
    // A planned error comes after the argument check but before the world is looked up, and it
    // leaves *pixelFormat unwritten.
    if (impl->faults.pixelFormatQueryError != kErrNone) return impl->faults.pixelFormatQueryError;
    const WorldBuffer* b = impl->find(world);
    if (!b) return impl->bad("getPixelFormat of an unknown world");
    *pixelFormat = b->reportedFormat;
    return kErrNone;
}

}  // namespace

// Common end of a world for each dispose entry; `op` only changes the log text. The order is
// fixed: check the guards, hand the memory over, drop the buffer, then clear the caller's record.
HostError disposeWorld(const std::string& op, void* effectRef, EffectWorld* world) {
    Host::Impl* impl = hostFor(effectRef);
    if (!impl) return kErrBadCallbackParam;
    std::lock_guard lock(impl->mu);
    WorldBuffer* b = impl->find(world);
    // The caller's own worlds do not have `working` set, so an effect cannot dispose of them.
    if (!b || !b->working) return impl->bad(op + " of a world the effect did not allocate");
    // Nothing from here on throws: a disposal always frees the world.
    const std::string name = std::move(b->name);
    // Has to run while the buffer still owns its memory. Damage is counted and logged, but the
    // disposal goes on and still returns success.
    if (!b->guardsIntact()) {
        ++impl->accounts.guardFaults;
        impl->note("guard bytes damaged: ", name);
    }
    // Before the erase, since destroying the buffer first would free the block instead of keeping
    // it for the next world.
    b->recycleInto(impl->spare);
    impl->worlds.erase(std::find_if(impl->worlds.begin(), impl->worlds.end(),
                                    [b](const auto& p) { return p.get() == b; }));
    --impl->accounts.worldsAlive;
    // Later uses of this record no longer carry the address of a block that may already belong to
    // another world.
    world->data = nullptr;
    impl->note(op, " ", name, " -> 0");
    return kErrNone;
}

HostError newWorldOfFlags(const std::string& op, void* effectRef, int32_t width, int32_t height, int32_t flags,
                          EffectWorld* world) {
    Host::Impl* impl = hostFor(effectRef);
    if (!impl) return kErrBadCallbackParam;
    // Refuses a call with any bit besides these two, before anything is allocated or counted as an
    // allocation.
    if ((flags & ~(kNewWorldClear | kNewWorldDeep)) != 0) {
        std::lock_guard lock(impl->mu);
        return impl->bad(op + " flags " + std::to_string(flags));
    }
    // Only the 8-bit and 16-bit depths can be asked for by flags. The format code set by the
    // constructor already fits them, so it is not overwritten here.
    const WorldDepth depth = (flags & kNewWorldDeep) ? WorldDepth::k16 : WorldDepth::k8;
    return allocateWorld(impl, op, depth, width, height, (flags & kNewWorldClear) != 0,
                         "flags=" + std::to_string(flags), world);
}

// Returns the log name and stores the depth through the comma expression; `depth` must not be
// null. For an unknown format it returns null and leaves *depth as it was, so callers test the
// name before using the depth.
const char* editingFormatName(uint32_t format, WorldDepth* depth) {
    if (format == kPixelFormatBgra32) return *depth = WorldDepth::k8, "bgra";
    if (format == kPixelFormatArgb32) return *depth = WorldDepth::k8, "argb";
    if (format == kPixelFormatBgra128) return *depth = WorldDepth::kFloat, "BGra";
    return nullptr;
}

HostError copyWorld(const char* op, void* effectRef, EffectWorld* src, EffectWorld* dst, const HostRect* srcRect,
                    const HostRect* dstRect) {
    Host::Impl* impl = hostFor(effectRef);
    if (!impl) return kErrBadCallbackParam;
    std::lock_guard lock(impl->mu);
    // Counted before any check, unlike allocations, so a refused copy also moves the count that
    // failCopy is compared with.
    const int call = ++impl->accounts.copies;
    WorldBuffer* s = impl->find(src);
    WorldBuffer* d = impl->find(dst);
    if (!s || !d) return impl->bad("copy of an unknown world");
    if (s->depth() != d->depth()) return impl->bad("copy between worlds of different depth");
    // Rectangles pick the parts; this host copies, it does not scale, so both must be
    // the same size and lie inside their worlds.
    const HostRect from = srcRect ? *srcRect : HostRect{0, 0, s->width(), s->height()};
    const HostRect to = dstRect ? *dstRect : HostRect{0, 0, d->width(), d->height()};
    // Together these tests keep all four edges within the world. Empty rectangles, with left ==
    // right or top == bottom, are allowed and copy nothing.
    auto inside = [](const HostRect& r, const WorldBuffer* b) {
        return r.left >= 0 && r.top >= 0 && r.left <= r.right && r.top <= r.bottom && r.right <= b->width() &&
               r.bottom <= b->height();
    };
    if (!inside(from, s) || !inside(to, d)) return impl->bad("copy rectangle outside its world");
    // The edges were checked above to be ordered and non-negative, so these differences cannot
    // overflow.
    if (from.right - from.left != to.right - to.left || from.bottom - from.top != to.bottom - to.top)
        return impl->bad("copy between parts of different size");
    std::string head = std::string(op) + " " + s->name + " -> " + d->name;
    if (srcRect || dstRect) head += " part";
    // The planned error strikes only a copy that passed the checks, and before a pixel is written.
    if (impl->faults.failCopy == call) {
        impl->note(head, " -> ", std::to_string(impl->faults.copyError));
        return impl->faults.copyError;
    }
    const int32_t pixel = pixelSize(s->depth());
    const auto bytes = static_cast<std::size_t>(from.right - from.left) * static_cast<std::size_t>(pixel);
    const int32_t rows = from.bottom - from.top;
    // A copy of a part onto itself changes nothing, so it is skipped but still logged as done.
    if (s != d || from.left != to.left || from.top != to.top) {
        // A large world goes row by row past the caches (streamed), in bands on the host's
        // threads; a small one in the C library's own copy. A copy within one world
        // (parts that may overlap) keeps to one thread, in order.
        const std::size_t total = bytes * static_cast<std::size_t>(rows);
        // Judged by the whole copy although streamCopy then runs per row. Two worlds own separate
        // blocks, which meets streamCopy's demand that they do not overlap.
        const bool large = total >= kStreamBytes && s != d;
        // A null pool makes inBands call the lambda once, on this thread, for all rows.
        detail::inBands(s != d ? &impl->workers : nullptr, impl->iterateThreads, total, rows,
                        [&](int64_t first, int64_t last) {
        for (auto y = static_cast<int32_t>(first); y < last; ++y) {
            // `y` counts within the rectangle. With to.top = 2, rowbytes 64, to.left = 3 and
            // 4-byte pixels, row 0 starts at 2 * 64 + 3 * 4 = 140. The products are taken as
            // ptrdiff_t since a large world can pass 32 bits.
            unsigned char* into = d->data() + static_cast<std::ptrdiff_t>(to.top + y) * d->rowbytes() +
                                  static_cast<std::ptrdiff_t>(to.left) * pixel;
            const unsigned char* out = s->data() + static_cast<std::ptrdiff_t>(from.top + y) * s->rowbytes() +
                                       static_cast<std::ptrdiff_t>(from.left) * pixel;
            if (large)
                streamCopy(into, out, bytes);
            else
                std::memmove(into, out, bytes);
        }
                        });
    }
    impl->note(head, " -> 0");
    return kErrNone;
}

// The tables handed to the effect. Every entry that can meet an exhausted heap runs its
// body behind guarded().
const WorldSuite1 kWorldSuite1{
    [](void* ref, int32_t w, int32_t h, int32_t flags, EffectWorld* world) {
        return guarded([&] { return newWorld1(ref, w, h, flags, world); });
    },
    [](void* ref, EffectWorld* world) { return guarded([&] { return disposeWorld1(ref, world); }); }};

const WorldSuite2 kWorldSuite2{
    [](void* ref, int32_t w, int32_t h, uint8_t clear, uint32_t format, EffectWorld* world) {
        return guarded([&] { return newWorld2(ref, w, h, clear, format, world); });
    },
    [](void* ref, EffectWorld* world) { return guarded([&] { return disposeWorld2(ref, world); }); },
    [](const EffectWorld* world, uint32_t* format) { return guarded([&] { return getPixelFormat(world, format); }); }};

const WorldTransformSuite1 kTransformSuite = [] {
    // Starts out zeroed, so an entry left unassigned would be a null pointer.
    WorldTransformSuite1 s{};
    fillTraps<kTrapTransform, 0>(s.reserved0);
    s.copy = [](void* ref, EffectWorld* src, EffectWorld* dst, const HostRect* srcRect, const HostRect* dstRect) {
        return guarded([&] { return copyWorld("copy", ref, src, dst, srcRect, dstRect); });
    };
    fillTraps<kTrapTransform, 4>(s.reserved4);
    return s;
}();

const PixelFormatSuite1 kPixelFormatSuite = [] {
    PixelFormatSuite1 s{};
    // The address of the by-value parameter lasts only for this call, which is enough because
    // registerFormat copies the value.
    s.addSupportedFormat = [](void* ref, uint32_t format) { return guarded([&] { return registerFormat(ref, &format); }); };
    s.clearSupportedFormats = [](void* ref) { return guarded([&] { return registerFormat(ref, nullptr); }); };
    s.newWorld = [](void* ref, uint32_t w, uint32_t h, int32_t flags, uint32_t format, EffectWorld* world) {
        return guarded([&] { return newWorldOfFormat(ref, w, h, flags, format, world); });
    };
    // The same path as the other suites' disposal, so a world can be made through one suite and
    // disposed of through another.
    s.disposeWorld = [](void* ref, EffectWorld* world) {
        return guarded([&] { return disposeWorld("pfDisposeWorld", ref, world); });
    };
    s.getPixelFormat = [](EffectWorld* world, uint32_t* format) {
        return guarded([&] { return getPixelFormat(world, format); });
    };
    fillTraps<kTrapPixelFormat, 5>(s.reserved5);
    return s;
}();

}  // namespace corvel::standalone::detail
