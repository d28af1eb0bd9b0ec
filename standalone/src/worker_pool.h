// The threads a standalone host lends, kept from call to call: starting a thread per call
// costs more than a band of a small pass, and a real host keeps its render threads too.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace corvel::standalone::detail {

// Runs `start` with every signal that can be blocked held, so that a thread it starts
// takes none of the process's signals: they go to the program's own threads, which handle
// them in order (a second stop signal that landed on a helper thread while the first was
// being handled could lose the race with the program's exit).
template <class F>
auto withSignalsHeld(F&& start);

class WorkerPool {
public:
    WorkerPool() = default;
    // Ends every thread: each finishes the call it is in (none is, between calls) and exits.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Calls work(t) exactly once for every t in 0 .. count - 1 and returns when every call
    // has returned: t = 0 on the calling thread, the others on the pool's threads (started
    // on first need). Parts that find no thread (none could be started, or the pool is
    // already running a call, as when a part itself calls run) run on the calling thread,
    // after its own. `work` must not throw.
    void run(int count, const std::function<void(int)>& work);

    // Threads started and alive.
    int threads() const;

    // Threads of the program around the host, used by run in place of the pool's own:
    // lender(n, part) runs part(i) for i = 0 .. n - 1 at once, or fewer of them, or none.
    // Each part takes the calls of run's work from one counter, and the calling thread
    // takes what is left, so every work(t) is still made exactly once. Set between runs.
    using Lender = std::function<void(int, const std::function<void(int)>&)>;
    void setLender(Lender lender) { lender_ = std::move(lender); }

private:
    // The state the threads share. A process forked while it lived keeps a copy whose
    // threads do not exist in the child: the child leaves it (and them) alone for good and
    // starts afresh.
    struct Shared {
        std::mutex mu;
        std::condition_variable wake;  // a new call, or the end
        std::condition_variable done;  // a part finished
        const std::function<void(int)>* work = nullptr;
        int count = 0;          // parts of the call being run
        uint64_t generation = 0;  // calls run so far
        int pending = 0;        // parts handed to threads and not yet finished
        bool ending = false;
    };
    static void loop(Shared* shared, int index);
    void abandonIfForked();

    std::unique_ptr<Shared> shared_ = std::make_unique<Shared>();
    std::vector<std::thread> threads_;  // thread i runs part i + 1
    std::mutex runMu_;                  // one call at a time; a nested call runs in place
    Lender lender_;
    long owner_ = 0;                    // the process that started the threads
};

#if defined(_WIN32)
template <class F>
auto withSignalsHeld(F&& start) {
    return start();
}
#else
void holdSignals(void* saved);
void restoreSignals(const void* saved);
template <class F>
auto withSignalsHeld(F&& start) {
    alignas(16) unsigned char saved[256];
    holdSignals(saved);
    struct Restore {
        const void* saved;
        ~Restore() { restoreSignals(saved); }
    } restore{saved};
    return start();
}
#endif

}  // namespace corvel::standalone::detail
