// The three iterate suites ("PF Iterate8 Suite" 2, "PF iterate16 Suite" 1, "PF iterateFloat
// Suite" 1) and generic iteration: the effect's callbacks run over rows or iterations on the
// host's threads.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <numeric>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "suites.h"
#include "traps.h"

namespace corvel::standalone::detail {

namespace {

// Runs the effect's callback over the pixels of two worlds, or over a plain number of iterations,
// split between the host's worker threads. Both functions take impl->mu to check the arguments and
// copy the settings, let go of it while the callbacks run, and take it again to update the
// accounts. The mutex is not recursive, so a callback that calls back into a suite would deadlock
// if the lock were still held. While running, the threads share only atomics: counters, a stop
// flag and the first error. The suite tables at the end wrap both functions in guarded().
template <class Pixel>
struct PixelDepthOf;

// The primary template has no definition, so a pixel type without a specialization fails to
// compile. op starts the log line of each iterate and its error texts.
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

}  // namespace

// Source and destination are walked with the same coordinates. A refused call returns before any
// callback has run; after that, the first error a callback gives ends the run and becomes the
// result.
template <class Pixel>
HostError iterate(const std::string& op, const InData* in, int32_t progressBase, int32_t progressFinal,
                  EffectWorld* src, const HostRect* area, void* refcon,
                  HostError (*fn)(void*, int32_t, int32_t, Pixel*, Pixel*), EffectWorld* dst) {
    // A null InData gives a null effect reference, which hostFor() refuses as foreign when a host
    // is current.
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
        // No area means the whole destination. A given one is clipped to it: (-5,0)-(50,20) on a
        // 40x30 destination becomes (0,0)-(40,20).
        r = area ? *area : HostRect{0, 0, d->width(), d->height()};
        r.left = std::max(r.left, 0);
        r.top = std::max(r.top, 0);
        r.right = std::min(r.right, d->width());
        r.bottom = std::min(r.bottom, d->height());
        // The source may be larger than the area but not smaller, because the loop below reads it
        // without further bounds checks.
        if (r.right > s->width() || r.bottom > s->height()) return impl->bad(op + " source smaller than the area");
        threads = impl->iterateThreads;
        failAfterRows = impl->faults.failIterateAfterRows;
        faultError = impl->faults.iterateError;
    }

    // An area that is empty or inverted in height gives no rows; one thread then runs an empty
    // band and the call succeeds.
    const int32_t rows = std::max(0, r.bottom - r.top);
    // Never more threads than rows, so with any rows at all each band gets at least one.
    threads = std::max(1, std::min(threads, rows));

    std::atomic<int64_t> rowsClaimed{0};
    std::atomic<int64_t> pixels{0};
    std::atomic<bool> stop{false};
    std::atomic<HostError> error{kErrNone};
    // The exchange succeeds only while no error is stored, so when several threads fail, the first
    // one's code is kept.
    auto fail = [&](HostError e) {
        HostError none = kErrNone;
        error.compare_exchange_strong(none, e);
        stop.store(true);
    };
    auto band = [&](int32_t first, int32_t last) {
        int64_t done = 0;
        // The flag is looked at once per row: after a failure the other threads still finish the
        // row they are on.
        for (int32_t y = first; y < last && !stop.load(std::memory_order_relaxed); ++y) {
            // A negative limit turns this fault off. Otherwise rows are counted over all threads:
            // with a limit of 3, the claims numbered 0, 1 and 2 run and the next one fails.
            if (failAfterRows >= 0 && rowsClaimed.fetch_add(1) >= failAfterRows) {
                fail(faultError);
                break;
            }
            // y is widened before the multiplication, so that on a 64-bit build the offset into a
            // large world does not overflow 32 bits.
            auto* srcRow = reinterpret_cast<Pixel*>(s->data() + static_cast<std::ptrdiff_t>(y) * s->rowbytes());
            auto* dstRow = reinterpret_cast<Pixel*>(d->data() + static_cast<std::ptrdiff_t>(y) * d->rowbytes());
            for (int32_t x = r.left; x < r.right; ++x) {
                // Counted before the call, so the pixel whose callback fails is included in the
                // accounts.
                ++done;
                const HostError e = fn(refcon, x, y, srcRow + x, dstRow + x);
                if (e != kErrNone) {
                    // The break leaves only this row; the stop flag set by fail() ends the loop
                    // over the rows.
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
            // Neighbouring bands share their boundary, so no row is missed or done twice: 10 rows
            // on 4 threads give 0-2, 2-5, 5-7 and 7-10, the end excluded. The product is 64-bit so
            // that rows times t cannot overflow.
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

// There is no InData here, so the host comes from the thread's current command. Threads claim one
// iteration at a time instead of fixed bands, which evens out iterations of unequal cost.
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
        // Each accepted call uses up one seed, whatever the order, so successive shuffled calls
        // differ while setting the same seed again repeats the sequence.
        seed = impl->iterationSeed++;
        refusal = impl->faults.genericIterationError;
    }
    if (refusal != kErrNone) return refusal;
    // Once per processor means as many iterations as there are iterate threads: with 4 threads the
    // callback sees a count of 4 and the indices 0 to 3.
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
        // The shared counter gives each list position to one thread only. A position claimed after
        // a stop is dropped without a call.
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

// The template's body is in this source file, so these instantiations are what callers elsewhere
// link against.
template HostError iterate<Pixel8>(const std::string& op, const InData* in, int32_t progressBase, int32_t progressFinal,
                  EffectWorld* src, const HostRect* area, void* refcon,
                  HostError (*fn)(void*, int32_t, int32_t, Pixel8*, Pixel8*), EffectWorld* dst);
template HostError iterate<Pixel16>(const std::string& op, const InData* in, int32_t progressBase, int32_t progressFinal,
                  EffectWorld* src, const HostRect* area, void* refcon,
                  HostError (*fn)(void*, int32_t, int32_t, Pixel16*, Pixel16*), EffectWorld* dst);
template HostError iterate<PixelFloat>(const std::string& op, const InData* in, int32_t progressBase, int32_t progressFinal,
                  EffectWorld* src, const HostRect* area, void* refcon,
                  HostError (*fn)(void*, int32_t, int32_t, PixelFloat*, PixelFloat*), EffectWorld* dst);

namespace {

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
    // The other two suite types need no iterateGeneric member, because the branch is discarded for
    // them at compile time.
    if constexpr (std::is_same_v<Suite, Iterate8Suite2>) {
        s.iterateGeneric = [](int32_t iterations, void* refcon, GenericIterateFunc fn) {
            return guarded([&] { return iterateGeneric(iterations, refcon, fn); });
        };
    }
    return s;
}

}  // namespace

const Iterate8Suite2 kIterate8Suite = iterateSuite<Iterate8Suite2, Pixel8, kTrapIterate8>();

const Iterate16Suite1 kIterate16Suite = iterateSuite<Iterate16Suite1, Pixel16, kTrapIterate16>();

const IterateFloatSuite1 kIterateFloatSuite = iterateSuite<IterateFloatSuite1, PixelFloat, kTrapIterateFloat>();

}  // namespace corvel::standalone::detail
