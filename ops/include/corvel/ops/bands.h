// Independent bands of an operator's pass (rows, or strips of columns) and who runs them.
//
// An operator never starts threads of its own. It splits a pass into bands that touch
// disjoint pixels and hands them to a BandRunner: the host's render threads when the host
// lends them, the calling thread otherwise. Every band computes exactly what the one-thread
// pass computes for its pixels, so the result has the same bits whatever runs the bands, on
// how many threads and in what order.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>

namespace corvel {

class BandRunner {
public:
    using Task = void (*)(void* context, int32_t band);

    virtual ~BandRunner() = default;
    // Threads the bands may spread over; 1 means the calling thread alone, and the
    // operators then take their one-thread road (same bits, better use of the cache).
    virtual int32_t threads() const = 0;
    // Calls task(context, band) for bands 0 .. count - 1, in any order and on any threads,
    // and returns when every call it made has returned. It may leave bands out (a host that
    // refuses the work): runBands runs those in the calling thread afterwards.
    virtual void run(int32_t count, void* context, Task task) const = 0;
};

// Whether a pass should be split: a runner with more than one thread.
inline bool spreads(const BandRunner* runner) { return runner != nullptr && runner->threads() > 1; }

// Bands for `units` units of work (blocks of rows, groups of columns): `perThread` per
// thread, and never more than the units. Rows take a few per thread, so that uneven bands
// and busy threads even out; strips of columns take one, since each strip walks every row
// and narrower strips stream memory less well (measured: two strips on two threads beat
// eight).
inline int32_t bandCount(const BandRunner* runner, int32_t units, int32_t perThread) {
    if (units <= 0) return 0;
    if (!spreads(runner)) return 1;
    const int64_t wanted = int64_t{runner->threads()} * perThread;
    return static_cast<int32_t>(std::min<int64_t>(units, wanted));
}

// The units [first, last) of band b of `bands` over `units` units: nearly equal parts.
inline int32_t bandStart(int32_t b, int32_t bands, int32_t units) {
    return static_cast<int32_t>(int64_t{units} * b / bands);
}

// Calls f(band) for bands 0 .. count - 1 through `runner` (null: in the calling thread).
// An exception thrown by a band is kept (the first one), the bands not yet started are
// skipped, and it is rethrown here once the runner has returned. Bands the runner left out
// run here afterwards, in order.
template <class F>
void runBands(const BandRunner* runner, int32_t count, F&& f) {
    if (count <= 0) return;
    if (count == 1 || !spreads(runner)) {
        for (int32_t b = 0; b < count; ++b) f(b);
        return;
    }
    struct State {
        F* f;
        std::unique_ptr<std::atomic<bool>[]> done;
        std::atomic<bool> failed{false};
        std::atomic<bool> errorTaken{false};  // the first failing band keeps its exception
        std::exception_ptr error;
    } state{&f, std::unique_ptr<std::atomic<bool>[]>(new std::atomic<bool>[static_cast<std::size_t>(count)]), {}, {},
            {}};
    for (int32_t b = 0; b < count; ++b) state.done[static_cast<std::size_t>(b)].store(false);
    auto task = [](void* context, int32_t band) {
        auto& s = *static_cast<State*>(context);
        if (s.failed.load(std::memory_order_relaxed)) return;
        try {
            (*s.f)(band);
            s.done[static_cast<std::size_t>(band)].store(true, std::memory_order_release);
        } catch (...) {
            if (!s.errorTaken.exchange(true)) s.error = std::current_exception();
            s.failed.store(true);
        }
    };
    runner->run(count, &state, task);
    if (state.error) std::rethrow_exception(state.error);
    for (int32_t b = 0; b < count; ++b)
        if (!state.done[static_cast<std::size_t>(b)].load(std::memory_order_acquire)) f(b);
}

}  // namespace corvel
