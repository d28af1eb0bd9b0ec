#include "corvel/standalone/standalone_host.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <type_traits>
#include <utility>
#include <mutex>
#include <new>
#include <numeric>
#include <random>
#include <stdexcept>
#include <thread>

#include "worker_pool.h"
#include "world_buffer.h"

namespace corvel::standalone {

using detail::kStreamBytes;
using detail::streamCopy;
using detail::WorldBuffer;

int32_t pixelSize(WorldDepth depth) {
    switch (depth) {
        case WorldDepth::k16: return 8;
        case WorldDepth::kFloat: return 16;
        case WorldDepth::k8: break;
    }
    return 4;
}

uint32_t pixelFormatCode(WorldDepth depth) {
    switch (depth) {
        case WorldDepth::k16: return kPixelFormatArgb64;
        case WorldDepth::kFloat: return kPixelFormatArgb128;
        case WorldDepth::k8: break;
    }
    return kPixelFormatArgb32;
}

struct Host::Impl {
    EffectMainFunc effectMain = nullptr;
    PluginDataEntryFunction2Func registration = nullptr;

    // Guards everything below: suites may in principle be called from any thread of a
    // command, and the iterate's workers update the accounts when they finish.
    mutable std::mutex mu;
    std::vector<std::unique_ptr<WorldBuffer>> worlds;
    detail::StoragePool spare;  // memory of disposed worlds, reused by the next ones
    detail::WorkerPool workers;  // the threads lent to iterates, generic iteration, clears and copies
    Faults faults;
    Accounts accounts;
    std::vector<std::string> log;
    bool logging = true;
    std::vector<AddParamCall> addParams;
    int held[8] = {};  // acquired minus released, per entry of kSuites
    HostKind kind = HostKind::kCompositing;
    int32_t currentCommand = -1;          // of the EffectMain call in progress
    std::vector<uint32_t> registeredFormats;  // through "PF Pixel Format Suite" 1
    int iterateThreads = 1;
    IterationOrder iterationOrder = IterationOrder::kForward;
    uint32_t iterationSeed = 1;
    int32_t workingPadding = 32;
    int callerWorlds = 0;
    int workingWorlds = 0;

    std::vector<ParamDef>* recording = nullptr;
    Registration* registrationOut = nullptr;

    HostRatio downsampleX{1, 1};
    HostRatio downsampleY{1, 1};

    // What the smart commands hand out and get back, for one pre-render and render.
    struct Smart {
        bool active = false;
        std::vector<ParamDef> values;             // check-out's answers, by index
        std::vector<const ParamDef*> paramsOut;   // records the effect holds
        WorldBuffer* layer = nullptr;             // the caller's layer world
        EffectWorld layerRecord{};
        WorldBuffer* output = nullptr;            // the caller's output world
        EffectWorld* outputRecord = nullptr;
        HostRect extent{};                        // the layer, in its own pixels
        HostRect layerPlace{}, outputPlace{};     // what the two worlds hold of it
        std::map<int32_t, HostRect> checkouts;    // id -> the part of the layer asked for
        std::map<int32_t, bool> pixelsOut;        // id -> checked in again
        bool inRender = false;
        HostRect resultRect{};
        bool outputOut = false;
        WorldBuffer* regionOutput = nullptr;      // a world of its own when the result is a part
        std::vector<std::unique_ptr<EffectWorld>> records;  // records handed out, kept alive
        std::vector<WorldBuffer*> made;           // worlds made for checkouts, freed afterwards
        int32_t currentTime = 0, timeStep = 1;
        uint32_t timeScale = 1;
    } smart;

    // The effect reference handed to the effect: this record's address.
    void* effectRef() { return this; }

    WorldBuffer* find(const EffectWorld* w) const {
        if (!w) return nullptr;
        for (const auto& b : worlds)
            if (b->matches(*w)) return b.get();
        return nullptr;
    }

    // Appends the parts as one line to the call log; an exhausted heap only loses the line.
    template <class... Parts>
    void note(const Parts&... parts) noexcept {
        if (!logging) return;
        try {
            std::string line;
            ((line += parts), ...);
            log.push_back(std::move(line));
        } catch (...) {
        }
    }

    HostError bad(const std::string& what) {
        ++accounts.badCalls;
        note("bad call: " + what);
        return kErrBadCallbackParam;
    }
};

namespace {

// The Host whose command is running on this thread; the basic suite and the suites
// without an effect reference reach their Host through it.
thread_local Host::Impl* tlsCurrent = nullptr;

class CurrentHost {
public:
    explicit CurrentHost(Host::Impl* impl) : previous_(tlsCurrent) { tlsCurrent = impl; }
    ~CurrentHost() { tlsCurrent = previous_; }
    CurrentHost(const CurrentHost&) = delete;
    CurrentHost& operator=(const CurrentHost&) = delete;

private:
    Host::Impl* previous_;
};

// The current Host, when the effect reference (if the call carries one) is its own.
Host::Impl* hostFor(const void* effectRef) {
    Host::Impl* impl = tlsCurrent;
    if (impl && effectRef != impl->effectRef()) {
        std::lock_guard lock(impl->mu);
        impl->bad("foreign effect reference");
        return nullptr;
    }
    return impl;
}

// The suites are C functions: no exception may leave them. An exhausted heap inside the
// host becomes its out-of-memory code; every state change comes after the last step that
// can throw, so a failed call leaves the accounts as they were.
template <class F>
HostError guarded(F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return kErrOutOfMemory;
    } catch (...) {
        return kErrInternalStructDamaged;
    }
}

// Formatted with snprintf: GCC 12 at -O3 warns falsely (-Wrestrict) on short string
// concatenations such as "c" + std::to_string(n).
std::string worldName(char prefix, int n) {
    char text[16];
    std::snprintf(text, sizeof text, "%c%d", prefix, n);
    return text;
}

std::string sizeText(int32_t w, int32_t h) { return std::to_string(w) + "x" + std::to_string(h); }

// ---- "PF World Suite" 1 and 2 ----

HostError allocateWorld(Host::Impl* impl, const std::string& op, WorldDepth depth, int32_t width, int32_t height,
                        bool clear, const std::string& detail, EffectWorld* world) {
    std::lock_guard lock(impl->mu);
    if (!world || width < 0 || height < 0) return impl->bad(op + " arguments");
    const int call = ++impl->accounts.worldAllocationCalls;
    const std::string size = sizeText(width, height);
    if (impl->faults.failWorldAllocation == call) {
        impl->note(op, " ", size, " ", detail, " -> ", std::to_string(impl->faults.worldAllocationError));
        return impl->faults.worldAllocationError;
    }
    std::unique_ptr<WorldBuffer> buffer;
    try {
        buffer = std::make_unique<WorldBuffer>(depth, width, height, impl->workingPadding, clear, &impl->spare,
                                               &impl->workers, impl->iterateThreads);
        buffer->working = true;
        buffer->name = worldName('w', impl->workingWorlds + 1);
    } catch (const std::bad_alloc&) {
        impl->note(op, " ", size, " ", detail, " -> ", std::to_string(kErrOutOfMemory));
        return kErrOutOfMemory;
    }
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

HostError disposeWorld(const std::string& op, void* effectRef, EffectWorld* world) {
    Host::Impl* impl = hostFor(effectRef);
    if (!impl) return kErrBadCallbackParam;
    std::lock_guard lock(impl->mu);
    WorldBuffer* b = impl->find(world);
    if (!b || !b->working) return impl->bad(op + " of a world the effect did not allocate");
    // Nothing from here on throws: a disposal always frees the world.
    const std::string name = std::move(b->name);
    if (!b->guardsIntact()) {
        ++impl->accounts.guardFaults;
        impl->note("guard bytes damaged: ", name);
    }
    b->recycleInto(impl->spare);
    impl->worlds.erase(std::find_if(impl->worlds.begin(), impl->worlds.end(),
                                    [b](const auto& p) { return p.get() == b; }));
    --impl->accounts.worldsAlive;
    world->data = nullptr;
    impl->note(op, " ", name, " -> 0");
    return kErrNone;
}

// "PF World Suite" 1 and the utility block's new world: flags 1 clear, 2 deep.
HostError newWorldOfFlags(const std::string& op, void* effectRef, int32_t width, int32_t height, int32_t flags,
                          EffectWorld* world) {
    Host::Impl* impl = hostFor(effectRef);
    if (!impl) return kErrBadCallbackParam;
    if ((flags & ~(kNewWorldClear | kNewWorldDeep)) != 0) {
        std::lock_guard lock(impl->mu);
        return impl->bad(op + " flags " + std::to_string(flags));
    }
    const WorldDepth depth = (flags & kNewWorldDeep) ? WorldDepth::k16 : WorldDepth::k8;
    return allocateWorld(impl, op, depth, width, height, (flags & kNewWorldClear) != 0,
                         "flags=" + std::to_string(flags), world);
}

HostError newWorld1(void* effectRef, int32_t width, int32_t height, int32_t flags, EffectWorld* world) {
    return newWorldOfFlags("newWorld1", effectRef, width, height, flags, world);
}

HostError disposeWorld1(void* effectRef, EffectWorld* world) { return disposeWorld("disposeWorld1", effectRef, world); }

// The editing host's formats this host makes worlds of: its 8-bit BGRA and ARGB and its
// BGRA float. Null for another code.
const char* editingFormatName(uint32_t format, WorldDepth* depth) {
    if (format == kPixelFormatBgra32) return *depth = WorldDepth::k8, "bgra";
    if (format == kPixelFormatArgb32) return *depth = WorldDepth::k8, "argb";
    if (format == kPixelFormatBgra128) return *depth = WorldDepth::kFloat, "BGra";
    return nullptr;
}

HostError newWorld2(void* effectRef, int32_t width, int32_t height, uint8_t clear, uint32_t pixelFormat,
                    EffectWorld* world) {
    Host::Impl* impl = hostFor(effectRef);
    if (!impl) return kErrBadCallbackParam;
    WorldDepth depth;
    std::string format;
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
    const HostError err = allocateWorld(impl, "newWorld2", depth, width, height, clear != 0,
                                        "clear=" + std::to_string(clear) + " " + format, world);
    if (err == kErrNone) {
        std::lock_guard lock(impl->mu);
        impl->find(world)->reportedFormat = pixelFormat;
    }
    return err;
}

HostError disposeWorld2(void* effectRef, EffectWorld* world) { return disposeWorld("disposeWorld2", effectRef, world); }

// ---- "PF Pixel Format Suite" 1 (the editing host) ----

// Registration belongs in global set-up: a call in any other command is a bad call.
HostError registerFormat(void* effectRef, const uint32_t* format) {
    Host::Impl* impl = hostFor(effectRef);
    if (!impl) return kErrBadCallbackParam;
    std::lock_guard lock(impl->mu);
    const std::string op = format ? "addSupportedFormat" : "clearSupportedFormats";
    if (impl->currentCommand != kCmdGlobalSetup)
        return impl->bad(op + " in command " + std::to_string(impl->currentCommand));
    WorldDepth depth;
    const char* name = format ? editingFormatName(*format, &depth) : "";
    if (!name) return impl->bad(op + " of an unknown format");
    if (format) {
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
    if (!name || (flags & ~kNewWorldClear) != 0 || width > INT32_MAX || height > INT32_MAX) {
        std::lock_guard lock(impl->mu);
        return impl->bad("pfNewWorld arguments");
    }
    const HostError err =
        allocateWorld(impl, "pfNewWorld", depth, static_cast<int32_t>(width), static_cast<int32_t>(height),
                      (flags & kNewWorldClear) != 0, "flags=" + std::to_string(flags) + " " + name, world);
    if (err == kErrNone) {
        std::lock_guard lock(impl->mu);
        impl->find(world)->reportedFormat = format;
    }
    return err;
}

HostError getPixelFormat(const EffectWorld* world, uint32_t* pixelFormat) {
    Host::Impl* impl = tlsCurrent;
    if (!impl) return kErrBadCallbackParam;
    std::lock_guard lock(impl->mu);
    if (!world || !pixelFormat) return impl->bad("getPixelFormat arguments");
    if (impl->faults.pixelFormatQueryError != kErrNone) return impl->faults.pixelFormatQueryError;
    const WorldBuffer* b = impl->find(world);
    if (!b) return impl->bad("getPixelFormat of an unknown world");
    *pixelFormat = b->reportedFormat;
    return kErrNone;
}

// ---- "PF World Transform Suite" 1 ----

HostError copyWorld(const char* op, void* effectRef, EffectWorld* src, EffectWorld* dst, const HostRect* srcRect,
                    const HostRect* dstRect) {
    Host::Impl* impl = hostFor(effectRef);
    if (!impl) return kErrBadCallbackParam;
    std::lock_guard lock(impl->mu);
    const int call = ++impl->accounts.copies;
    WorldBuffer* s = impl->find(src);
    WorldBuffer* d = impl->find(dst);
    if (!s || !d) return impl->bad("copy of an unknown world");
    if (s->depth() != d->depth()) return impl->bad("copy between worlds of different depth");
    // Rectangles pick the parts; this host copies, it does not scale, so both must be
    // the same size and lie inside their worlds.
    const HostRect from = srcRect ? *srcRect : HostRect{0, 0, s->width(), s->height()};
    const HostRect to = dstRect ? *dstRect : HostRect{0, 0, d->width(), d->height()};
    auto inside = [](const HostRect& r, const WorldBuffer* b) {
        return r.left >= 0 && r.top >= 0 && r.left <= r.right && r.top <= r.bottom && r.right <= b->width() &&
               r.bottom <= b->height();
    };
    if (!inside(from, s) || !inside(to, d)) return impl->bad("copy rectangle outside its world");
    if (from.right - from.left != to.right - to.left || from.bottom - from.top != to.bottom - to.top)
        return impl->bad("copy between parts of different size");
    std::string head = std::string(op) + " " + s->name + " -> " + d->name;
    if (srcRect || dstRect) head += " part";
    if (impl->faults.failCopy == call) {
        impl->note(head, " -> ", std::to_string(impl->faults.copyError));
        return impl->faults.copyError;
    }
    const int32_t pixel = pixelSize(s->depth());
    const auto bytes = static_cast<std::size_t>(from.right - from.left) * static_cast<std::size_t>(pixel);
    const int32_t rows = from.bottom - from.top;
    if (s != d || from.left != to.left || from.top != to.top) {
        // A large world goes row by row past the caches (streamed), in bands on the host's
        // threads; a small one in the C library's own copy. A copy within one world
        // (parts that may overlap) keeps to one thread, in order.
        const std::size_t total = bytes * static_cast<std::size_t>(rows);
        const bool large = total >= kStreamBytes && s != d;
        detail::inBands(s != d ? &impl->workers : nullptr, impl->iterateThreads, total, rows,
                        [&](int64_t first, int64_t last) {
        for (auto y = static_cast<int32_t>(first); y < last; ++y) {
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

// ---- the three iterates ----

template <class Pixel>
struct PixelDepthOf;
template <>
struct PixelDepthOf<Pixel8> {
    static constexpr WorldDepth depth = WorldDepth::k8;
    static constexpr const char* op = "iterate8";
};
template <>
struct PixelDepthOf<Pixel16> {
    static constexpr WorldDepth depth = WorldDepth::k16;
    static constexpr const char* op = "iterate16";
};
template <>
struct PixelDepthOf<PixelFloat> {
    static constexpr WorldDepth depth = WorldDepth::kFloat;
    static constexpr const char* op = "iterateFloat";
};

// Runs fn over every pixel of the area, rows split into one contiguous band per thread.
// The first non-zero callback result, or the injected fault once the given number of
// rows has been done, stops every band and becomes the result.
template <class Pixel>
HostError iterate(const std::string& op, const InData* in, int32_t progressBase, int32_t progressFinal,
                  EffectWorld* src, const HostRect* area, void* refcon,
                  HostError (*fn)(void*, int32_t, int32_t, Pixel*, Pixel*), EffectWorld* dst) {
    Host::Impl* impl = hostFor(in ? in->effectRef : nullptr);
    if (!impl) return kErrBadCallbackParam;

    WorldBuffer* s = nullptr;
    WorldBuffer* d = nullptr;
    HostRect r{};
    int threads = 1;
    int64_t failAfterRows = -1;
    HostError faultError = kErrNone;
    {
        std::lock_guard lock(impl->mu);
        ++impl->accounts.iterates;
        s = impl->find(src);
        d = impl->find(dst);
        if (!fn || !s || !d) return impl->bad(op + " arguments");
        if (s->depth() != PixelDepthOf<Pixel>::depth || d->depth() != PixelDepthOf<Pixel>::depth)
            return impl->bad(op + " on worlds of another depth");
        r = area ? *area : HostRect{0, 0, d->width(), d->height()};
        r.left = std::max(r.left, 0);
        r.top = std::max(r.top, 0);
        r.right = std::min(r.right, d->width());
        r.bottom = std::min(r.bottom, d->height());
        if (r.right > s->width() || r.bottom > s->height()) return impl->bad(op + " source smaller than the area");
        threads = impl->iterateThreads;
        failAfterRows = impl->faults.failIterateAfterRows;
        faultError = impl->faults.iterateError;
    }

    const int32_t rows = std::max(0, r.bottom - r.top);
    threads = std::max(1, std::min(threads, rows));

    std::atomic<int64_t> rowsClaimed{0};
    std::atomic<int64_t> pixels{0};
    std::atomic<bool> stop{false};
    std::atomic<HostError> error{kErrNone};
    auto fail = [&](HostError e) {
        HostError none = kErrNone;
        error.compare_exchange_strong(none, e);
        stop.store(true);
    };
    auto band = [&](int32_t first, int32_t last) {
        int64_t done = 0;
        for (int32_t y = first; y < last && !stop.load(std::memory_order_relaxed); ++y) {
            if (failAfterRows >= 0 && rowsClaimed.fetch_add(1) >= failAfterRows) {
                fail(faultError);
                break;
            }
            auto* srcRow = reinterpret_cast<Pixel*>(s->data() + static_cast<std::ptrdiff_t>(y) * s->rowbytes());
            auto* dstRow = reinterpret_cast<Pixel*>(d->data() + static_cast<std::ptrdiff_t>(y) * d->rowbytes());
            for (int32_t x = r.left; x < r.right; ++x) {
                ++done;
                const HostError e = fn(refcon, x, y, srcRow + x, dstRow + x);
                if (e != kErrNone) {
                    fail(e);
                    break;
                }
            }
        }
        pixels.fetch_add(done);
    };

    if (threads == 1) {
        band(r.top, r.top + rows);
    } else {
        impl->workers.run(threads, [&](int t) {
            const int32_t first = r.top + static_cast<int32_t>(static_cast<int64_t>(rows) * t / threads);
            const int32_t last = r.top + static_cast<int32_t>(static_cast<int64_t>(rows) * (t + 1) / threads);
            band(first, last);
        });
    }

    std::lock_guard lock(impl->mu);
    impl->accounts.pixelsIterated += pixels.load();
    impl->note(op, " ", s->name, " -> ", d->name, " progress=", std::to_string(progressBase), "..",
               std::to_string(progressFinal), area ? " area" : " whole", " -> ", std::to_string(error.load()));
    return error.load();
}

// ---- generic iteration ("PF Iterate8 Suite" 2, slot 4) ----

// Calls fn for every i on the host's iterate threads: the calling thread is thread index 0
// and the others take the iterations from one list, in the host's order. "Once per
// processor" is once per thread. The first non-zero result is returned; iterations not yet
// begun are then skipped.
HostError iterateGeneric(int32_t iterations, void* refcon, GenericIterateFunc fn) {
    Host::Impl* impl = tlsCurrent;
    if (!impl) return kErrBadCallbackParam;
    int threads = 1;
    IterationOrder order = IterationOrder::kForward;
    uint32_t seed = 1;
    HostError refusal = kErrNone;
    {
        std::lock_guard lock(impl->mu);
        ++impl->accounts.genericIterations;
        if (!fn || iterations < kIterateOncePerProcessor) return impl->bad("generic iteration arguments");
        threads = impl->iterateThreads;
        order = impl->iterationOrder;
        seed = impl->iterationSeed++;
        refusal = impl->faults.genericIterationError;
    }
    if (refusal != kErrNone) return refusal;
    const int32_t count = iterations == kIterateOncePerProcessor ? threads : iterations;
    threads = std::max(1, std::min(threads, count));

    std::vector<int32_t> list(static_cast<std::size_t>(std::max(count, 0)));
    std::iota(list.begin(), list.end(), 0);
    if (order == IterationOrder::kReverse) std::reverse(list.begin(), list.end());
    if (order == IterationOrder::kShuffled) std::shuffle(list.begin(), list.end(), std::mt19937(seed));

    std::atomic<std::size_t> next{0};
    std::atomic<int64_t> called{0};
    std::atomic<bool> stop{false};
    std::atomic<HostError> error{kErrNone};
    auto work = [&](int32_t threadIndex) {
        for (std::size_t k = next++; k < list.size() && !stop.load(std::memory_order_relaxed); k = next++) {
            called.fetch_add(1, std::memory_order_relaxed);
            const HostError e = fn(refcon, threadIndex, list[k], count);
            if (e != kErrNone) {
                HostError none = kErrNone;
                error.compare_exchange_strong(none, e);
                stop.store(true);
            }
        }
    };
    if (threads == 1)
        work(0);
    else
        impl->workers.run(threads, work);

    std::lock_guard lock(impl->mu);
    impl->accounts.iterationsCalled += called.load();
    return error.load();
}

// ---- "PF ANSI Suite" 1 ----

// The host's message buffers are 256 bytes; the print never writes past them.
int ansiSprintf(char* buffer, const char* format, ...) {
    if (Host::Impl* impl = tlsCurrent) {
        std::lock_guard lock(impl->mu);
        ++impl->accounts.sprintfs;
    }
    if (!buffer || !format) return -1;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, 256, format, args);
    va_end(args);
    return n;
}

// ---- traps in the slots the effect must never call ----

// The tables a trap can sit in, for its message.
enum TrapTable : int { kTrapInteract, kTrapBasic, kTrapAnsi, kTrapTransform, kTrapIterate8, kTrapIterate16,
                       kTrapIterateFloat, kTrapPreRender, kTrapUtility, kTrapPixelFormat };
constexpr const char* kTrapTableNames[] = {
    "InData's interaction callbacks", "the basic suite", "\"PF ANSI Suite\" 1", "\"PF World Transform Suite\" 1",
    "\"PF Iterate8 Suite\" 2", "\"PF iterate16 Suite\" 1", "\"PF iterateFloat Suite\" 1",
    "the pre-render callbacks", "the utility callbacks", "\"PF Pixel Format Suite\" 1"};

// The real host keeps other functions in these slots: an effect that calls one would do
// something else entirely there, so the call is a fault in the effect, reported at once.
[[noreturn]] void forbiddenCall(int table, int slot) noexcept {
    std::fprintf(stderr, "standalone host: the effect called slot %d of %s, which it must never use\n", slot,
                 kTrapTableNames[table]);
    std::fflush(stderr);
    std::abort();
}

template <int Table, int Slot>
HostError trap() {
    forbiddenCall(Table, Slot);
}

// Fills `slots` (the slots first..first+N-1 of table Table) with their traps.
template <int Table, int First, std::size_t N, std::size_t... I>
void fillTraps(HostUnusedFunc (&slots)[N], std::index_sequence<I...>) {
    ((slots[I] = &trap<Table, First + static_cast<int>(I)>), ...);
}
template <int Table, int First, std::size_t N>
void fillTraps(HostUnusedFunc (&slots)[N]) {
    fillTraps<Table, First>(slots, std::make_index_sequence<N>{});
}

// The tables handed to the effect. Every entry that can meet an exhausted heap runs its
// body behind guarded(); the print allocates nothing.
const AnsiSuite1 kAnsiSuite = [] {
    AnsiSuite1 s{};
    fillTraps<kTrapAnsi, 0>(s.reserved0);
    s.sprintf = &ansiSprintf;
    fillTraps<kTrapAnsi, 16>(s.reserved16);
    return s;
}();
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
    WorldTransformSuite1 s{};
    fillTraps<kTrapTransform, 0>(s.reserved0);
    s.copy = [](void* ref, EffectWorld* src, EffectWorld* dst, const HostRect* srcRect, const HostRect* dstRect) {
        return guarded([&] { return copyWorld("copy", ref, src, dst, srcRect, dstRect); });
    };
    fillTraps<kTrapTransform, 4>(s.reserved4);
    return s;
}();
// The three iterate suites differ only in their pixel type and their size.
template <class Suite, class Pixel, int Table>
Suite iterateSuite() {
    Suite s{};
    s.iterate = [](const InData* in, int32_t base, int32_t final, EffectWorld* src, const HostRect* area,
                   void* refcon, HostError (*fn)(void*, int32_t, int32_t, Pixel*, Pixel*), EffectWorld* dst) {
        return guarded(
            [&] { return iterate<Pixel>(PixelDepthOf<Pixel>::op, in, base, final, src, area, refcon, fn, dst); });
    };
    fillTraps<Table, 1>(s.reserved1);
    if constexpr (std::is_same_v<Suite, Iterate8Suite2>) {
        s.iterateGeneric = [](int32_t iterations, void* refcon, GenericIterateFunc fn) {
            return guarded([&] { return iterateGeneric(iterations, refcon, fn); });
        };
    }
    return s;
}
const Iterate8Suite2 kIterate8Suite = iterateSuite<Iterate8Suite2, Pixel8, kTrapIterate8>();
const Iterate16Suite1 kIterate16Suite = iterateSuite<Iterate16Suite1, Pixel16, kTrapIterate16>();
const IterateFloatSuite1 kIterateFloatSuite = iterateSuite<IterateFloatSuite1, PixelFloat, kTrapIterateFloat>();

const PixelFormatSuite1 kPixelFormatSuite = [] {
    PixelFormatSuite1 s{};
    s.addSupportedFormat = [](void* ref, uint32_t format) { return guarded([&] { return registerFormat(ref, &format); }); };
    s.clearSupportedFormats = [](void* ref) { return guarded([&] { return registerFormat(ref, nullptr); }); };
    s.newWorld = [](void* ref, uint32_t w, uint32_t h, int32_t flags, uint32_t format, EffectWorld* world) {
        return guarded([&] { return newWorldOfFormat(ref, w, h, flags, format, world); });
    };
    s.disposeWorld = [](void* ref, EffectWorld* world) {
        return guarded([&] { return disposeWorld("pfDisposeWorld", ref, world); });
    };
    s.getPixelFormat = [](EffectWorld* world, uint32_t* format) {
        return guarded([&] { return getPixelFormat(world, format); });
    };
    fillTraps<kTrapPixelFormat, 5>(s.reserved5);
    return s;
}();

// The editing host's utility block: its replacements for the suites it lacks.
template <int First, std::size_t N>
void fillUtilityTraps(HostUnusedFunc (&slots)[N]) {
    fillTraps<kTrapUtility, First>(slots);
}
const UtilityCallbacks kUtilityCallbacks = [] {
    UtilityCallbacks u{};
    fillUtilityTraps<0>(u.reserved0);
    u.copy = [](void* ref, EffectWorld* src, EffectWorld* dst, const HostRect* srcRect, const HostRect* dstRect) {
        return guarded([&] { return copyWorld("utilityCopy", ref, src, dst, srcRect, dstRect); });
    };
    fillUtilityTraps<9>(u.reserved9);
    u.iterate8 = [](const InData* in, int32_t base, int32_t final, EffectWorld* src, const HostRect* area,
                    void* refcon, IterateFunc8 fn, EffectWorld* dst) {
        return guarded([&] { return iterate<Pixel8>("utilityIterate8", in, base, final, src, area, refcon, fn, dst); });
    };
    fillUtilityTraps<12>(u.reserved12);
    u.newWorld = [](void* ref, int32_t w, int32_t h, int32_t flags, EffectWorld* world) {
        return guarded([&] { return newWorldOfFlags("utilityNewWorld", ref, w, h, flags, world); });
    };
    u.disposeWorld = [](void* ref, EffectWorld* world) {
        return guarded([&] { return disposeWorld("utilityDisposeWorld", ref, world); });
    };
    fillUtilityTraps<16>(u.reserved16);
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

struct SuiteEntry {
    const char* name;
    int32_t version;
    const void* suite;
};
const SuiteEntry kSuites[] = {
    {kAnsiSuiteName, kAnsiSuiteVersion, &kAnsiSuite},
    {kWorldSuiteName, kWorldSuiteVersion1, &kWorldSuite1},
    {kWorldSuiteName, kWorldSuiteVersion2, &kWorldSuite2},
    {kWorldTransformSuiteName, kWorldTransformSuiteVersion, &kTransformSuite},
    {kIterate8SuiteName, kIterate8SuiteVersion, &kIterate8Suite},
    {kIterate16SuiteName, kIterate16SuiteVersion, &kIterate16Suite},
    {kIterateFloatSuiteName, kIterateFloatSuiteVersion, &kIterateFloatSuite},
    {kPixelFormatSuiteName, kPixelFormatSuiteVersion, &kPixelFormatSuite},  // the editing host's only
};

// What each application hands out: the compositing host no pixel-format suite, the editing
// host none of the suites its guide lists as missing.
bool offeredBy(HostKind kind, const char* name) {
    if (kind == HostKind::kCompositing) return std::strcmp(name, kPixelFormatSuiteName) != 0;
    for (const char* missing :
         {kWorldTransformSuiteName, kIterateFloatSuiteName, "PF Fill Matte Suite", "PF Pixel Data Suite"})
        if (std::strcmp(name, missing) == 0) return false;
    return true;
}
static_assert(std::size(kSuites) == std::extent_v<decltype(Host::Impl::held)>);

// Index into kSuites, or -1. Allocates nothing, so a release always gets through.
int findSuite(const char* name, int32_t version) {
    for (std::size_t i = 0; i < std::size(kSuites); ++i)
        if (version == kSuites[i].version && std::strcmp(name, kSuites[i].name) == 0) return static_cast<int>(i);
    return -1;
}

// ---- the basic suite ----

HostError acquireSuite(const char* name, int32_t version, const void** suite) {
    if (suite) *suite = nullptr;
    Host::Impl* impl = tlsCurrent;
    if (!impl) return kErrBadCallbackParam;
    std::lock_guard lock(impl->mu);
    if (!name || !suite) return impl->bad("acquire arguments");
    const std::string v = std::to_string(version);
    bool refused = impl->faults.noPixelFormatSuite && std::strcmp(name, kWorldSuiteName) == 0 &&
                   version == kWorldSuiteVersion2;
    for (const auto& [rn, rv] : impl->faults.refusedSuites)
        if (rn == name && (rv == -1 || rv == version)) refused = true;
    if (!offeredBy(impl->kind, name)) refused = true;
    const int index = refused ? -1 : findSuite(name, version);
    if (index < 0) {
        impl->note("acquire ", name, " ", v, " -> ", std::to_string(kErrMissingSuite));
        return kErrMissingSuite;
    }
    *suite = kSuites[index].suite;
    ++impl->held[index];
    ++impl->accounts.suitesHeld;
    ++impl->accounts.suitesAcquired;
    impl->note("acquire ", name, " ", v, " -> 0");
    return kErrNone;
}

HostError releaseSuite(const char* name, int32_t version) {
    Host::Impl* impl = tlsCurrent;
    if (!impl) return kErrBadCallbackParam;
    std::lock_guard lock(impl->mu);
    const int index = name ? findSuite(name, version) : -1;
    if (index < 0 || impl->held[index] == 0) {
        ++impl->accounts.releaseMismatches;
        impl->note("release ", name ? name : "(null)", " ", std::to_string(version), " -> mismatch");
        return kErrBadCallbackParam;
    }
    --impl->held[index];
    --impl->accounts.suitesHeld;
    impl->note("release ", name, " ", std::to_string(version));
    return kErrNone;
}

const BasicSuite kBasicSuite = [] {
    BasicSuite s{};
    s.acquireSuite = [](const char* name, int32_t version, const void** suite) {
        if (suite) *suite = nullptr;
        return guarded([&] { return acquireSuite(name, version, suite); });
    };
    s.releaseSuite = [](const char* name, int32_t version) {
        return guarded([&] { return releaseSuite(name, version); });
    };
    fillTraps<kTrapBasic, 2>(s.reserved2);
    return s;
}();

// ---- parameter check-out and the smart commands' callbacks ----

bool sameTime(const Host::Impl* impl, int32_t time, int32_t step, uint32_t scale) {
    return time == impl->smart.currentTime && step == impl->smart.timeStep && scale == impl->smart.timeScale;
}

HostError checkoutParam(void* effectRef, int32_t index, int32_t time, int32_t timeStep, uint32_t timeScale,
                        ParamDef* param) {
    Host::Impl* impl = hostFor(effectRef);
    if (!impl) return kErrBadCallbackParam;
    std::lock_guard lock(impl->mu);
    if (!param) return impl->bad("checkoutParam without a record");
    if (!impl->smart.active) return impl->bad("checkoutParam outside a smart command");
    if (index < 1 || static_cast<std::size_t>(index) >= impl->smart.values.size()) {
        impl->bad("checkoutParam of index " + std::to_string(index));
        return kErrInvalidIndex;
    }
    if (!sameTime(impl, time, timeStep, timeScale)) return impl->bad("checkoutParam at another time");
    for (const ParamDef* held : impl->smart.paramsOut)
        if (held == param) return impl->bad("checkoutParam into a record already checked out");
    impl->smart.paramsOut.push_back(param);
    *param = impl->smart.values[static_cast<std::size_t>(index)];
    ++impl->accounts.paramsCheckedOut;
    impl->note("checkoutParam ", std::to_string(index), " -> 0");
    return kErrNone;
}

HostError checkinParam(void* effectRef, ParamDef* param) {
    Host::Impl* impl = hostFor(effectRef);
    if (!impl) return kErrBadCallbackParam;
    std::lock_guard lock(impl->mu);
    auto& out = impl->smart.paramsOut;
    const auto it = std::find(out.begin(), out.end(), param);
    if (it == out.end()) return impl->bad("checkinParam of a record not checked out");
    out.erase(it);
    impl->note("checkinParam -> 0");
    return kErrNone;
}

HostRect clipped(const HostRect& a, const HostRect& b) {
    HostRect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
               std::min(a.bottom, b.bottom)};
    if (r.left >= r.right || r.top >= r.bottom) r = HostRect{0, 0, 0, 0};
    return r;
}

std::string rectText(const HostRect& r) {
    return "(" + std::to_string(r.left) + "," + std::to_string(r.top) + ")-(" + std::to_string(r.right) + "," +
           std::to_string(r.bottom) + ")";
}

HostError checkoutLayer(void* effectRef, int32_t index, int32_t checkoutId, const RenderRequest* request,
                        int32_t time, int32_t timeStep, uint32_t timeScale, CheckoutResult* result) {
    Host::Impl* impl = hostFor(effectRef);
    if (!impl) return kErrBadCallbackParam;
    std::lock_guard lock(impl->mu);
    auto& sm = impl->smart;
    if (!sm.active || sm.inRender) return impl->bad("checkoutLayer outside pre-render");
    if (index != 0 || checkoutId < 0 || !request || !result) return impl->bad("checkoutLayer arguments");
    if (!sameTime(impl, time, timeStep, timeScale)) return impl->bad("checkoutLayer at another time");
    if (request->channelMask != kChannelArgb) return impl->bad("checkoutLayer without all four channels");
    const HostRect layer = sm.extent;
    const HostRect part = clipped(request->rect, layer);
    sm.checkouts[checkoutId] = part;
    *result = CheckoutResult{};
    result->resultRect = part;
    result->maxResultRect = layer;
    result->pixelAspect = HostRatio{1, 1};
    result->referenceWidth = layer.right;
    result->referenceHeight = layer.bottom;
    ++impl->accounts.layerCheckouts;
    impl->note("checkoutLayer ", std::to_string(checkoutId), " ", rectText(request->rect), " -> ", rectText(part));
    return kErrNone;
}

bool sameRect(const HostRect& a, const HostRect& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
bool within(const HostRect& inner, const HostRect& outer) {
    return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
           inner.bottom <= outer.bottom;
}

// A world of its own covering `part` of the layer (pixels copied in from `from`, which holds
// `fromPlace` of the layer, when it is given), with its origin at the part's place; freed
// when the smart commands end.
EffectWorld* partWorld(Host::Impl* impl, const HostRect& part, const WorldBuffer* from, const HostRect& fromPlace,
                       bool writeable, WorldBuffer** made) {
    auto& sm = impl->smart;
    auto buffer = std::make_unique<WorldBuffer>(sm.layer->depth(), part.right - part.left, part.bottom - part.top,
                                                impl->workingPadding, false, &impl->spare, &impl->workers,
                                                impl->iterateThreads);
    buffer->name = from ? "layer part" : "output part";
    if (from) {
        const int32_t pixel = pixelSize(from->depth());
        const auto bytes = static_cast<std::size_t>(buffer->width()) * static_cast<std::size_t>(pixel);
        WorldBuffer* into = buffer.get();
        detail::inBands(&impl->workers, impl->iterateThreads, bytes * static_cast<std::size_t>(into->height()),
                        into->height(), [&](int64_t first, int64_t last) {
                            for (auto y = static_cast<int32_t>(first); y < last; ++y) {
                                std::memcpy(into->data() + static_cast<std::ptrdiff_t>(y) * into->rowbytes(),
                                            from->data() +
                                                static_cast<std::ptrdiff_t>(part.top - fromPlace.top + y) * from->rowbytes() +
                                                static_cast<std::ptrdiff_t>(part.left - fromPlace.left) * pixel,
                                            bytes);
                            }
                        });
    }
    auto record = std::make_unique<EffectWorld>(buffer->record());
    record->originX = part.left;
    record->originY = part.top;
    if (writeable) record->worldFlags |= kWorldFlagWriteable;
    EffectWorld* handed = record.get();
    sm.records.push_back(std::move(record));
    sm.made.push_back(buffer.get());
    if (made) *made = buffer.get();
    impl->worlds.push_back(std::move(buffer));
    return handed;
}

HostError checkoutLayerPixels(void* effectRef, int32_t checkoutId, EffectWorld** pixels) {
    Host::Impl* impl = hostFor(effectRef);
    if (!impl) return kErrBadCallbackParam;
    std::lock_guard lock(impl->mu);
    auto& sm = impl->smart;
    if (pixels) *pixels = nullptr;
    if (!sm.inRender || !pixels) return impl->bad("checkoutLayerPixels arguments");
    const auto it = sm.checkouts.find(checkoutId);
    if (it == sm.checkouts.end()) return impl->bad("checkoutLayerPixels of an id not checked out in pre-render");
    if (sm.pixelsOut.count(checkoutId)) return impl->bad("checkoutLayerPixels twice for one id");
    if (sm.outputOut) return impl->bad("checkoutLayerPixels after the output");
    const HostRect part = it->second;
    if (part.left >= part.right) {
        *pixels = nullptr;  // nothing of the layer was asked for
    } else if (!within(part, sm.layerPlace)) {
        return impl->bad("checkoutLayerPixels of pixels the caller's layer world does not hold");
    } else if (sameRect(part, sm.layerPlace)) {
        *pixels = &sm.layerRecord;  // all the caller holds: the world itself
    } else {
        *pixels = partWorld(impl, part, sm.layer, sm.layerPlace, false, nullptr);
    }
    sm.pixelsOut[checkoutId] = false;
    impl->note("checkoutLayerPixels ", std::to_string(checkoutId), " ", rectText(part), " -> 0");
    return kErrNone;
}

HostError checkinLayerPixels(void* effectRef, int32_t checkoutId) {
    Host::Impl* impl = hostFor(effectRef);
    if (!impl) return kErrBadCallbackParam;
    std::lock_guard lock(impl->mu);
    const auto it = impl->smart.pixelsOut.find(checkoutId);
    if (!impl->smart.inRender || it == impl->smart.pixelsOut.end() || it->second)
        return impl->bad("checkinLayerPixels of an id not checked out");
    it->second = true;
    impl->note("checkinLayerPixels ", std::to_string(checkoutId), " -> 0");
    return kErrNone;
}

HostError checkoutOutput(void* effectRef, EffectWorld** output) {
    Host::Impl* impl = hostFor(effectRef);
    if (!impl) return kErrBadCallbackParam;
    std::lock_guard lock(impl->mu);
    auto& sm = impl->smart;
    if (output) *output = nullptr;
    if (!sm.inRender || !output) return impl->bad("checkoutOutput arguments");
    if (sm.outputOut) return impl->bad("checkoutOutput twice");
    if (sm.pixelsOut.empty()) return impl->bad("checkoutOutput before the input pixels");
    sm.outputOut = true;
    const HostRect r = sm.resultRect;
    if (r.left >= r.right || r.top >= r.bottom) {
        *output = nullptr;
    } else if (!within(r, sm.outputPlace)) {
        return impl->bad("checkoutOutput of a result the caller's output world does not hold");
    } else if (sameRect(r, sm.outputPlace) && r.left == 0 && r.top == 0) {
        sm.outputRecord->worldFlags |= kWorldFlagWriteable;
        *output = sm.outputRecord;
    } else if (sameRect(r, sm.outputPlace)) {
        // The caller's world itself, in a record of its own that gives its place.
        auto record = std::make_unique<EffectWorld>(*sm.outputRecord);
        record->originX = r.left;
        record->originY = r.top;
        record->worldFlags |= kWorldFlagWriteable;
        *output = record.get();
        sm.records.push_back(std::move(record));
    } else {
        *output = partWorld(impl, r, nullptr, HostRect{}, true, &sm.regionOutput);
    }
    impl->note("checkoutOutput ", rectText(r), " -> 0");
    return kErrNone;
}

const PreRenderCallbacks kPreRenderCallbacks = [] {
    PreRenderCallbacks c{};
    c.checkoutLayer = [](void* ref, int32_t index, int32_t id, const RenderRequest* request, int32_t time,
                         int32_t step, uint32_t scale, CheckoutResult* result) {
        return guarded([&] { return checkoutLayer(ref, index, id, request, time, step, scale, result); });
    };
    c.reserved8 = &trap<kTrapPreRender, 1>;
    return c;
}();
const SmartRenderCallbacks kSmartRenderCallbacks{
    [](void* ref, int32_t id, EffectWorld** pixels) {
        return guarded([&] { return checkoutLayerPixels(ref, id, pixels); });
    },
    [](void* ref, int32_t id) { return guarded([&] { return checkinLayerPixels(ref, id); }); },
    [](void* ref, EffectWorld** output) { return guarded([&] { return checkoutOutput(ref, output); }); }};

// ---- recorders ----

HostError addParamRecorder(void* effectRef, int32_t index, ParamDef* def) {
    Host::Impl* impl = tlsCurrent;
    if (!impl) return kErrBadCallbackParam;
    std::lock_guard lock(impl->mu);
    AddParamCall call;
    call.effectRefMatched = effectRef == impl->effectRef();
    call.index = index;
    if (def) call.def = *def;
    impl->addParams.push_back(call);
    if (!def) return impl->bad("addParam without a record");
    if (impl->recording) impl->recording->push_back(*def);
    if (impl->faults.failAddParam == static_cast<int>(impl->addParams.size())) return impl->faults.addParamError;
    return kErrNone;
}

HostError registerCallback(void* context, const char* name, const char* matchName, const char* category,
                           const char* entryPointName, int32_t kind, int32_t apiMajor, int32_t apiMinor,
                           int32_t reservedInfo, const char* supportUrl) {
    Host::Impl* impl = tlsCurrent;
    if (!impl) return kErrBadCallbackParam;
    std::lock_guard lock(impl->mu);
    ++impl->accounts.registrations;
    if (Registration* out = impl->registrationOut) {
        auto text = [](const char* p) { return std::string(p ? p : ""); };
        out->name = text(name);
        out->matchName = text(matchName);
        out->category = text(category);
        out->entryPoint = text(entryPointName);
        out->supportUrl = text(supportUrl);
        out->supportUrlNull = supportUrl == nullptr;
        out->kind = kind;
        out->apiMajor = apiMajor;
        out->apiMinor = apiMinor;
        out->reservedInfo = reservedInfo;
        out->contextMatched = context == impl->effectRef();
    }
    return impl->faults.registrationResult;
}

HostError guardedRegisterCallback(void* context, const char* name, const char* matchName, const char* category,
                                  const char* entryPointName, int32_t kind, int32_t apiMajor, int32_t apiMinor,
                                  int32_t reservedInfo, const char* supportUrl) {
    return guarded([&] {
        return registerCallback(context, name, matchName, category, entryPointName, kind, apiMajor, apiMinor,
                                reservedInfo, supportUrl);
    });
}

}  // namespace

Host::Host(EffectMainFunc effectMain, PluginDataEntryFunction2Func registration) : impl_(std::make_unique<Impl>()) {
    impl_->effectMain = effectMain;
    impl_->registration = registration;
}

Host::~Host() = default;

EffectWorld* Host::newWorldOfFormat(uint32_t format, int32_t width, int32_t height, int32_t padding) {
    WorldDepth depth = WorldDepth::k8;
    if (format == kPixelFormatArgb64) {
        depth = WorldDepth::k16;
    } else if (format == kPixelFormatArgb128) {
        depth = WorldDepth::kFloat;
    } else if (!editingFormatName(format, &depth)) {
        throw std::invalid_argument("newWorldOfFormat: a format neither host has");
    }
    EffectWorld* world = newWorld(depth, width, height, padding);
    std::lock_guard lock(impl_->mu);
    impl_->find(world)->reportedFormat = format;
    return world;
}

EffectWorld* Host::newWorld(WorldDepth depth, int32_t width, int32_t height, int32_t padding) {
    std::lock_guard lock(impl_->mu);
    auto buffer = std::make_unique<WorldBuffer>(depth, width, height, padding, true, &impl_->spare, &impl_->workers,
                                                impl_->iterateThreads);
    buffer->name = worldName('c', ++impl_->callerWorlds);
    buffer->callerRecord = buffer->record();
    EffectWorld* record = &buffer->callerRecord;
    impl_->worlds.push_back(std::move(buffer));
    return record;
}

bool Host::disposeWorld(const EffectWorld* world) {
    std::lock_guard lock(impl_->mu);
    const auto it = std::find_if(impl_->worlds.begin(), impl_->worlds.end(), [&](const auto& b) {
        return !b->working && world == &b->callerRecord;
    });
    if (it == impl_->worlds.end()) return false;
    (*it)->recycleInto(impl_->spare);
    impl_->worlds.erase(it);
    return true;
}

void Host::releaseSpareMemory() { impl_->spare.release(); }

std::size_t Host::worldsHeld() const {
    std::lock_guard lock(impl_->mu);
    return impl_->worlds.size();
}

bool Host::setReportedPixelFormat(const EffectWorld* world, uint32_t format) {
    std::lock_guard lock(impl_->mu);
    WorldBuffer* b = impl_->find(world);
    if (b) b->reportedFormat = format;
    return b != nullptr;
}

bool Host::guardsIntact(const EffectWorld* world) const {
    std::lock_guard lock(impl_->mu);
    const WorldBuffer* b = impl_->find(world);
    return b && b->guardsIntact();
}

bool Host::allGuardsIntact() const {
    std::lock_guard lock(impl_->mu);
    return std::all_of(impl_->worlds.begin(), impl_->worlds.end(), [](const auto& b) { return b->guardsIntact(); });
}

void Host::setThreadLender(ThreadLender lender) { impl_->workers.setLender(std::move(lender)); }

void Host::setIterateThreads(int threads) {
    std::lock_guard lock(impl_->mu);
    impl_->iterateThreads = std::max(1, threads);
}

void Host::runInBands(int threads, int64_t units, std::size_t bytes,
                      const std::function<void(int64_t first, int64_t last)>& part) {
    detail::inBands(&impl_->workers, threads, bytes, units, part);
}

void Host::setIterationOrder(IterationOrder order, uint32_t seed) {
    std::lock_guard lock(impl_->mu);
    impl_->iterationOrder = order;
    impl_->iterationSeed = seed;
}

void Host::setDownsample(HostRatio x, HostRatio y) {
    std::lock_guard lock(impl_->mu);
    impl_->downsampleX = x;
    impl_->downsampleY = y;
}

void Host::setWorkingWorldPadding(int32_t padding) {
    std::lock_guard lock(impl_->mu);
    impl_->workingPadding = std::max(0, padding);
}

Faults& Host::faults() { return impl_->faults; }
const Accounts& Host::accounts() const { return impl_->accounts; }

void Host::resetAccounts() {
    std::lock_guard lock(impl_->mu);
    const int alive = impl_->accounts.worldsAlive;
    const int held = impl_->accounts.suitesHeld;
    impl_->accounts = Accounts{};
    impl_->accounts.worldsAlive = alive;
    impl_->accounts.suitesHeld = held;
    impl_->log.clear();
    impl_->addParams.clear();
}

const std::vector<std::string>& Host::callLog() const { return impl_->log; }

void Host::setCallLog(bool on) {
    std::lock_guard lock(impl_->mu);
    impl_->logging = on;
}
const std::vector<AddParamCall>& Host::addParamCalls() const { return impl_->addParams; }

HostError Host::command(int32_t cmd, OutData* out, ParamDef* params[], EffectWorld* output, void* extra) {
    InData in{};
    in.interact.checkoutParam = [](void* ref, int32_t index, int32_t time, int32_t step, uint32_t scale,
                                   ParamDef* param) {
        return guarded([&] { return checkoutParam(ref, index, time, step, scale, param); });
    };
    in.interact.checkinParam = [](void* ref, ParamDef* param) {
        return guarded([&] { return checkinParam(ref, param); });
    };
    in.interact.addParam = [](void* ref, int32_t index, ParamDef* def) {
        return guarded([&] { return addParamRecorder(ref, index, def); });
    };
    fillTraps<kTrapInteract, 3>(in.interact.reserved3);
    in.effectRef = impl_->effectRef();
    in.quality = 1;  // high quality, as for a final render
    in.currentTime = impl_->smart.currentTime;
    in.timeStep = impl_->smart.timeStep;
    in.timeScale = impl_->smart.timeScale;
    if (output) {
        in.width = output->width;
        in.height = output->height;
        in.extent = HostRect{0, 0, output->width, output->height};
    }
    in.downsampleX = impl_->downsampleX;
    in.downsampleY = impl_->downsampleY;
    in.pixelAspectRatio = HostRatio{1, 1};
    in.basicSuite = impl_->faults.nullBasicSuite ? nullptr : &kBasicSuite;
    impl_->spare.nextCommand();
    const bool editing = impl_->kind == HostKind::kEditing;
    in.appId = editing ? kAppIdEditingHost : kAppIdCompositingHost;
    if (editing && !impl_->faults.noUtilityBlock) in.utilityCallbacks = const_cast<UtilityCallbacks*>(&kUtilityCallbacks);
    CurrentHost current(impl_.get());
    struct Command {
        Host::Impl* impl;
        int32_t previous;
        ~Command() { impl->currentCommand = previous; }
    } running{impl_.get(), impl_->currentCommand};
    impl_->currentCommand = cmd;
    return impl_->effectMain(cmd, &in, out, params, output, extra);
}

void Host::setHostKind(HostKind kind) {
    std::lock_guard lock(impl_->mu);
    impl_->kind = kind;
}

HostKind Host::hostKind() const { return impl_->kind; }

std::vector<uint32_t> Host::registeredFormats() const {
    std::lock_guard lock(impl_->mu);
    return impl_->registeredFormats;
}

HostError Host::registerEffect(Registration* out) {
    CurrentHost current(impl_.get());
    impl_->registrationOut = out;
    const HostError result =
        impl_->registration(impl_->effectRef(), &guardedRegisterCallback, nullptr, "Corvel standalone host", "1.0");
    impl_->registrationOut = nullptr;
    return result;
}

HostError Host::globalSetup(OutData* out) { return command(kCmdGlobalSetup, out, nullptr, nullptr, nullptr); }

HostError Host::paramsSetup(OutData* out, std::vector<ParamDef>* recorded) {
    impl_->recording = recorded;
    const HostError result = command(kCmdParamsSetup, out, nullptr, nullptr, nullptr);
    impl_->recording = nullptr;
    return result;
}

HostError Host::about(OutData* out) { return command(kCmdAbout, out, nullptr, nullptr, nullptr); }

HostError Host::userChangedParam(OutData* out, const UserChangedParamExtra* extra) {
    return command(kCmdUserChangedParam, out, nullptr, nullptr, const_cast<UserChangedParamExtra*>(extra));
}

HostError Host::render(ParamDef* params[], EffectWorld* output) {
    if (output) output->worldFlags |= kWorldFlagWriteable;
    OutData out{};
    return command(kCmdRender, &out, params, output, nullptr);
}

HostError Host::render(std::vector<ParamDef>& params, EffectWorld* output) {
    std::vector<ParamDef*> pointers;
    pointers.reserve(params.size());
    for (auto& p : params) pointers.push_back(&p);
    return render(pointers.data(), output);
}

HostError Host::smartRender(std::vector<ParamDef>& params, EffectWorld* output, const SmartRequest& request,
                            SmartReport* report) {
    if (impl_->kind == HostKind::kEditing) throw std::logic_error("the editing host sends render (11) only");
    SmartReport local;
    SmartReport& r = report ? *report : local;
    r = SmartReport{};
    auto& sm = impl_->smart;
    int16_t bitDepth = 8;
    {
        std::lock_guard lock(impl_->mu);
        if (params.empty()) throw std::invalid_argument("smartRender without a layer");
        WorldBuffer* layer = impl_->find(&params[0].u.layer);
        WorldBuffer* out = impl_->find(output);
        if (!layer || !out || layer->depth() != out->depth()) {
            throw std::invalid_argument("smartRender needs a layer and an output of this host, of one depth");
        }
        if (request.layerWidth > 0 || request.layerHeight > 0) {
            const HostRect extent{0, 0, request.layerWidth, request.layerHeight};
            const HostRect& lp = request.layerPart;
            const HostRect& op = request.outputPart;
            if (!within(lp, extent) || !within(op, extent) || lp.right - lp.left != layer->width() ||
                lp.bottom - lp.top != layer->height() || op.right - op.left != out->width() ||
                op.bottom - op.top != out->height()) {
                throw std::invalid_argument("smartRender: the worlds are not the parts of the layer they are said to be");
            }
            sm.extent = extent;
            sm.layerPlace = lp;
            sm.outputPlace = op;
        } else {
            if (layer->width() != out->width() || layer->height() != out->height())
                throw std::invalid_argument("smartRender needs a layer and an output of this host, alike");
            sm.extent = sm.layerPlace = sm.outputPlace = HostRect{0, 0, layer->width(), layer->height()};
        }
        sm.active = true;
        sm.inRender = false;
        sm.values = params;
        sm.paramsOut.clear();
        sm.layer = layer;
        sm.layerRecord = layer->record();
        sm.layerRecord.originX = sm.layerPlace.left;
        sm.layerRecord.originY = sm.layerPlace.top;
        sm.output = out;
        sm.outputRecord = output;
        sm.checkouts.clear();
        sm.pixelsOut.clear();
        sm.outputOut = false;
        sm.regionOutput = nullptr;
        bitDepth = layer->depth() == WorldDepth::kFloat ? 32 : layer->depth() == WorldDepth::k16 ? 16 : 8;
    }
    // Whatever happens, the worlds made for the checkouts go and the state is cleared.
    struct Cleanup {
        Host::Impl* impl;
        ~Cleanup() {
            std::lock_guard lock(impl->mu);
            auto& sm = impl->smart;
            for (WorldBuffer* made : sm.made) {
                if (!made->guardsIntact()) {
                    ++impl->accounts.guardFaults;
                    impl->note("guard bytes damaged: ", made->name);
                }
                made->recycleInto(impl->spare);
                impl->worlds.erase(std::find_if(impl->worlds.begin(), impl->worlds.end(),
                                                [made](const auto& p) { return p.get() == made; }));
            }
            sm.made.clear();
            sm.records.clear();
            sm.active = sm.inRender = false;
            sm.values.clear();
        }
    } cleanup{impl_.get()};
    auto countParamsOut = [&] {
        std::lock_guard lock(impl_->mu);
        impl_->accounts.paramsNotCheckedIn += static_cast<int>(sm.paramsOut.size());
        sm.paramsOut.clear();
    };

    PreRenderInput preIn{};
    preIn.outputRequest.rect = request.rect;
    preIn.outputRequest.field = request.field;
    preIn.outputRequest.channelMask = kChannelArgb;
    preIn.bitDepth = bitDepth;
    PreRenderOutput preOut{};
    PreRenderExtra preExtra{&preIn, &preOut, &kPreRenderCallbacks};
    OutData outData{};
    r.preRender = command(kCmdSmartPreRender, &outData, nullptr, nullptr, &preExtra);
    countParamsOut();
    r.preRenderOutput = preOut;
    {
        std::lock_guard lock(impl_->mu);
        for (const auto& [id, part] : sm.checkouts) r.layerCheckouts.emplace_back(id, part);
    }
    auto freeData = [&] {
        if (preOut.preRenderData && preOut.deletePreRenderData) {
            preOut.deletePreRenderData(preOut.preRenderData);
            std::lock_guard lock(impl_->mu);
            ++impl_->accounts.preRenderDataDeleted;
        }
    };
    if (r.preRender != kErrNone) {
        freeData();
        return r.preRender;
    }

    SmartRenderInput renderIn{};
    renderIn.outputRequest = preIn.outputRequest;
    renderIn.bitDepth = bitDepth;
    renderIn.preRenderData = preOut.preRenderData;
    SmartRenderExtra renderExtra{&renderIn, &kSmartRenderCallbacks};
    {
        std::lock_guard lock(impl_->mu);
        sm.inRender = true;
        sm.resultRect = preOut.resultRect;
    }
    r.render = command(kCmdSmartRender, &outData, nullptr, nullptr, &renderExtra);
    r.rendered = true;
    countParamsOut();
    freeData();
    {
        // A part rendered into a world of its own goes to its place in the caller's output.
        std::lock_guard lock(impl_->mu);
        if (r.render == kErrNone && sm.regionOutput) {
            const WorldBuffer* from = sm.regionOutput;
            const int32_t pixel = pixelSize(from->depth());
            const HostRect at = sm.resultRect;
            const HostRect& place = sm.outputPlace;
            const auto bytes = static_cast<std::size_t>(from->rowPixelBytes());
            detail::inBands(&impl_->workers, impl_->iterateThreads, bytes * static_cast<std::size_t>(from->height()),
                            from->height(), [&](int64_t first, int64_t last) {
                                for (auto y = static_cast<int32_t>(first); y < last; ++y) {
                                    std::memcpy(sm.output->data() +
                                                    static_cast<std::ptrdiff_t>(at.top - place.top + y) * sm.output->rowbytes() +
                                                    static_cast<std::ptrdiff_t>(at.left - place.left) * pixel,
                                                from->data() + static_cast<std::ptrdiff_t>(y) * from->rowbytes(), bytes);
                                }
                            });
        }
    }
    return r.render;
}

std::vector<ParamDef> Host::defaultParams(const EffectWorld& input) {
    OutData out{};
    std::vector<ParamDef> defs;
    paramsSetup(&out, &defs);
    std::vector<ParamDef> params(1);
    params[0].paramType = kParamLayer;
    params[0].u.layer = input;
    params.insert(params.end(), defs.begin(), defs.end());
    return params;
}

}  // namespace corvel::standalone
