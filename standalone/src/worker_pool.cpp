#include "worker_pool.h"

#include "process_id.h"

#include <atomic>

#if !defined(_WIN32)
#include <signal.h>
#endif

namespace corvel::standalone::detail {

#if !defined(_WIN32)
static_assert(sizeof(sigset_t) <= 256);
void holdSignals(void* saved) {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, static_cast<sigset_t*>(saved));
}
void restoreSignals(const void* saved) { ::pthread_sigmask(SIG_SETMASK, static_cast<const sigset_t*>(saved), nullptr); }
#endif

WorkerPool::~WorkerPool() {
    abandonIfForked();
    {
        std::lock_guard lock(shared_->mu);
        shared_->ending = true;
    }
    shared_->wake.notify_all();
    for (std::thread& t : threads_) t.join();
}

int WorkerPool::threads() const { return static_cast<int>(threads_.size()); }

void WorkerPool::abandonIfForked() {
    if (owner_ == 0 || owner_ == processId()) return;
    // The threads are the parent's; their records and the state they would wait on are
    // left as they are (never joined, never freed), and the child gets its own.
    (void)shared_.release();
    (void)new std::vector<std::thread>(std::move(threads_));
    threads_.clear();
    shared_ = std::make_unique<Shared>();
    owner_ = 0;
}

void WorkerPool::loop(Shared* shared, int index) {
    uint64_t seen = 0;
    std::unique_lock lock(shared->mu);
    {
        // A thread started for a call takes that call's part.
        seen = shared->generation - (shared->work && index + 1 < shared->count ? 1 : 0);
    }
    for (;;) {
        shared->wake.wait(lock, [&] { return shared->ending || shared->generation != seen; });
        if (shared->generation == seen) return;  // ending, and no call left to take part in
        seen = shared->generation;
        if (index + 1 >= shared->count) continue;
        const std::function<void(int)>* work = shared->work;
        lock.unlock();
        (*work)(index + 1);
        lock.lock();
        if (--shared->pending == 0) shared->done.notify_one();
    }
}

void WorkerPool::run(int count, const std::function<void(int)>& work) {
    if (count <= 0) return;
    std::unique_lock runLock(runMu_, std::try_to_lock);
    if (count == 1 || !runLock.owns_lock()) {
        for (int t = 0; t < count; ++t) work(t);
        return;
    }
    if (lender_) {
        std::atomic<int> next{0};
        const std::function<void(int)> part = [&](int) {
            for (int t = next++; t < count; t = next++) work(t);
        };
        try {
            lender_(count, part);
        } catch (...) {
        }
        part(0);  // whatever the lender's threads left
        return;
    }
    abandonIfForked();
    Shared& s = *shared_;
    int handed = 0;  // parts 1 .. handed go to threads
    {
        std::lock_guard lock(s.mu);
        s.work = &work;
        s.count = count;
        ++s.generation;
        handed = std::min(count - 1, static_cast<int>(threads_.size()));
        s.pending = handed;
    }
    s.wake.notify_all();
    // Threads still missing are started for this call and take their parts at once.
    while (static_cast<int>(threads_.size()) < count - 1) {
        const int index = static_cast<int>(threads_.size());
        try {
            {
                std::lock_guard lock(s.mu);
                ++s.pending;
            }
            withSignalsHeld([&] { threads_.emplace_back(&WorkerPool::loop, &s, index); });
        } catch (...) {
            std::lock_guard lock(s.mu);
            --s.pending;
            break;  // no thread to be had: the calling thread takes the rest
        }
        if (owner_ == 0) owner_ = processId();
        ++handed;
    }
    work(0);
    for (int t = handed + 1; t < count; ++t) work(t);
    std::unique_lock lock(s.mu);
    s.done.wait(lock, [&] { return s.pending == 0; });
    s.work = nullptr;
    s.count = 0;
}

}  // namespace corvel::standalone::detail
