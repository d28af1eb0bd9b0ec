// A small stand-in for the part of Google Benchmark's interface that corvel-bench uses, so
// the same benchmark sources build where that library is not at hand (the Windows cross
// build). It times the same way: each repetition runs a benchmark for an iteration count
// grown until the run lasts --benchmark_min_time (later repetitions reuse the first one's
// count), and reports the mean time per iteration; the JSON output has the fields
// scripts/bench-table.py reads. Flags: --benchmark_filter, --benchmark_repetitions,
// --benchmark_enable_random_interleaving, --benchmark_min_time, --benchmark_out,
// --benchmark_out_format (json only), --benchmark_list_tests. PauseTiming and ResumeTiming
// leave the time between them out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace benchmark {

using IterationCount = int64_t;

enum TimeUnit { kNanosecond, kMicrosecond, kMillisecond, kSecond };

class State {
public:
    // What a range-for over the state yields; nothing to use.
    struct __attribute__((unused)) Value {};

    class Iterator {
    public:
        Value operator*() const { return {}; }
        Iterator& operator++() {
            --left_;
            return *this;
        }
        bool operator!=(const Iterator&) const {
            if (left_ > 0) [[likely]]
                return true;
            parent_->stopTimer();
            return false;
        }

    private:
        friend class State;
        Iterator(State* parent, IterationCount left) : parent_(parent), left_(left) {}
        State* parent_;
        IterationCount left_;
    };

    explicit State(IterationCount iterations) : iterations_(iterations) {}

    Iterator begin() {
        started_ = true;
        start_ = std::chrono::steady_clock::now();
        return Iterator(this, error_ ? 0 : iterations_);
    }
    Iterator end() { return Iterator(this, 0); }

    IterationCount iterations() const { return iterations_; }
    void SkipWithError(const char* message) {
        error_ = true;
        message_ = message;
    }
    // Time between the two is left out.
    void PauseTiming() { paused_ = std::chrono::steady_clock::now(); }
    void ResumeTiming() { start_ += std::chrono::steady_clock::now() - paused_; }
    void SetBytesProcessed(int64_t bytes) { bytes_ = bytes; }
    void SetItemsProcessed(int64_t items) { items_ = items; }

    // For the runner.
    bool error() const { return error_; }
    bool ran() const { return started_; }
    const std::string& message() const { return message_; }
    double seconds() const { return seconds_; }
    int64_t bytes() const { return bytes_; }
    int64_t items() const { return items_; }

private:
    void stopTimer() {
        seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

    IterationCount iterations_;
    bool started_ = false;
    bool error_ = false;
    std::string message_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point paused_;
    double seconds_ = 0.0;
    int64_t bytes_ = 0;
    int64_t items_ = 0;
};

class Benchmark {
public:
    Benchmark(std::string name, std::function<void(State&)> fn) : name_(std::move(name)), fn_(std::move(fn)) {}
    Benchmark* UseRealTime() {
        realTime_ = true;
        return this;
    }
    Benchmark* Unit(TimeUnit unit) {
        unit_ = unit;
        return this;
    }

    // For the runner.
    const std::string& name() const { return name_; }
    bool realTime() const { return realTime_; }
    TimeUnit unit() const { return unit_; }
    void run(State& state) const { fn_(state); }

private:
    std::string name_;
    std::function<void(State&)> fn_;
    bool realTime_ = false;
    TimeUnit unit_ = kNanosecond;
};

Benchmark* RegisterBenchmark(const char* name, std::function<void(State&)> fn);

template <class T>
inline void DoNotOptimize(const T& value) {
    asm volatile("" : : "r,m"(value) : "memory");
}
inline void ClobberMemory() { asm volatile("" : : : "memory"); }

void Initialize(int* argc, char** argv);
bool ReportUnrecognizedArguments(int argc, char** argv);
size_t RunSpecifiedBenchmarks();
void Shutdown();

}  // namespace benchmark
