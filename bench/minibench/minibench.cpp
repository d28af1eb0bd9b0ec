// The runner of the Google Benchmark stand-in (benchmark/benchmark.h): flags, the
// iteration count of each benchmark, repetitions (shuffled across benchmarks on request),
// one console line per run and the JSON file. Wall-clock time only, which is what every
// benchmark of corvel-bench asks for.
#include "benchmark/benchmark.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <vector>

namespace benchmark {
namespace {

// Google Benchmark's limits: at most this many iterations per run, and a run's count at
// most ten times the previous one's.
constexpr IterationCount kMaxIterations = 1000000000;

struct Flags {
    // "." matches any character, so every benchmark with a non-empty name is selected by default.
    std::string filter = ".";
    int repetitions = 1;
    bool interleave = false;
    double minTime = 0.5;  // seconds
    std::string out;
    std::string outFormat = "json";
    bool list = false;
};

Flags& flags() {
    static Flags f;
    return f;
}

// A function-local static is built on first use. That matters because other source files register
// from their own static initialisers, before main() and in no fixed order between files. Holding
// the benchmarks by unique_ptr keeps the address handed out by RegisterBenchmark valid when the
// vector grows.
std::vector<std::unique_ptr<Benchmark>>& registry() {
    static std::vector<std::unique_ptr<Benchmark>> benchmarks;
    return benchmarks;
}

// "--name=value": the value, or nullptr when the argument is another flag.
const char* flagValue(const char* arg, const char* name) {
    const std::size_t n = std::strlen(name);
    // The '=' test tells benchmark_out from benchmark_out_format. The tests run left to right, so
    // the character after the name is read only once the name has matched, and is at worst the
    // terminator.
    if (std::strncmp(arg, "--", 2) != 0 || std::strncmp(arg + 2, name, n) != 0 || arg[2 + n] != '=') return nullptr;
    return arg + 3 + n;
}

// Any other spelling, "TRUE" and the empty string included, counts as false.
bool parseBool(const char* v) {
    return std::strcmp(v, "true") == 0 || std::strcmp(v, "1") == 0 || std::strcmp(v, "yes") == 0;
}

double unitPerSecond(TimeUnit unit) {
    switch (unit) {
        case kNanosecond: return 1e9;
        case kMicrosecond: return 1e6;
        case kMillisecond: return 1e3;
        case kSecond: return 1.0;
    }
    return 1e9;
}

const char* unitName(TimeUnit unit) {
    switch (unit) {
        case kNanosecond: return "ns";
        case kMicrosecond: return "us";
        case kMillisecond: return "ms";
        case kSecond: return "s";
    }
    return "ns";
}

// The name a run is reported under, as Google Benchmark writes it.
std::string runName(const Benchmark& b) { return b.realTime() ? b.name() + "/real_time" : b.name(); }

struct Run {
    // Borrowed from the registry, so a Run must not be used after Shutdown().
    const Benchmark* benchmark;
    int repetition;
    IterationCount iterations;
    double seconds;
    bool error;
    std::string message;
    int64_t bytes;
    int64_t items;
};

// One benchmark: the iteration count once the first repetition has found it.
struct Runner {
    const Benchmark* benchmark;
    // 0 means that no count has been found yet; repetition() takes it as the sign of the first
    // repetition.
    IterationCount iterations = 0;
    int done = 0;

    // The first call tries growing counts, starting at 1, until a run is long enough, and stores
    // that count; later calls run once with it. Only the accepted run is returned, the shorter
    // trials are discarded.
    Run repetition() {
        const bool first = iterations == 0;
        IterationCount iters = first ? 1 : iterations;
        for (;;) {
            // Each trial gets a fresh State and calls the whole benchmark function again, set-up
            // included.
            State state(iters);
            benchmark->run(state);
            const double seconds = state.seconds();
            // An error or a missing loop ends the search at once: the measured time could stay 0,
            // and the count would climb to the limit for nothing. With a minimum time of 0 the
            // first trial is accepted, so the divisions by minTime below are not reached.
            const bool significant = !first || state.error() || !state.ran() || iters >= kMaxIterations ||
                                     seconds >= flags().minTime;
            if (significant) {
                iterations = iters;
                // done counts per benchmark, so the repetition index stays 0, 1, 2 even when the
                // runs are shuffled.
                return Run{benchmark, done++, iters, seconds, state.error() || !state.ran(),
                           state.error() ? state.message() : state.ran() ? "" : "the benchmark ran no loop",
                           state.bytes(), state.items()};
            }
            // Google Benchmark's prediction: aim 40 % past the minimum time, at most ten
            // times as many iterations, at least one more.
            double multiplier = flags().minTime * 1.4 / std::max(seconds, 1e-9);
            // With the default 0.5 s, one iteration of 0.1 s gives 0.7 / 0.1 = 7 iterations next.
            // One of 0.04 s is below a tenth of the target, so 10 is used instead of 17.5.
            if (seconds / flags().minTime <= 0.1) multiplier = 10.0;
            // The "one more" guarantees progress: a factor of 1.45 on a single iteration would
            // round back to 1 and repeat the same trial.
            const double next = std::max(multiplier * static_cast<double>(iters), static_cast<double>(iters) + 1.0);
            iters = std::min<IterationCount>(std::llround(next), kMaxIterations);
        }
    }
};

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

void writeJson(const std::vector<Run>& runs, std::ostream& os) {
    os << "{\n  \"context\": {\n    \"library\": \"corvel minibench\",\n    \"library_build_type\": "
#ifdef NDEBUG
          "\"release\""
#else
          "\"debug\""
#endif
          "\n  },\n  \"benchmarks\": [";
    for (std::size_t k = 0; k < runs.size(); ++k) {
        const Run& r = runs[k];
        const Benchmark& b = *r.benchmark;
        // The floor of 1 rules out a division by zero.
        const double perIteration = r.seconds / static_cast<double>(std::max<IterationCount>(r.iterations, 1));
        const double t = perIteration * unitPerSecond(b.unit());
        // The comma is written before each entry except the first, so none trails the last.
        os << (k ? ",\n" : "\n") << "    {\n";
        os << "      \"name\": " << jsonString(runName(b)) << ",\n";
        os << "      \"run_name\": " << jsonString(runName(b)) << ",\n";
        os << "      \"run_type\": \"iteration\",\n";
        os << "      \"repetitions\": " << flags().repetitions << ",\n";
        os << "      \"repetition_index\": " << r.repetition << ",\n";
        os << "      \"threads\": 1,\n";
        os << "      \"iterations\": " << r.iterations << ",\n";
        if (r.error) {
            os << "      \"error_occurred\": true,\n";
            os << "      \"error_message\": " << jsonString(r.message) << ",\n";
        }
        char num[64];
        // 17 significant digits are enough to read the same double back.
        std::snprintf(num, sizeof num, "%.17g", t);
        os << "      \"real_time\": " << num << ",\n";
        // No CPU time is measured; the wall-clock figure is repeated to fill the field.
        os << "      \"cpu_time\": " << num << ",\n";
        os << "      \"time_unit\": \"" << unitName(b.unit()) << "\"";
        // bytes is the total over all iterations, hence the division by the time of the whole run.
        // Skipping zero seconds keeps infinity, which JSON cannot express, out of the file.
        if (r.bytes > 0 && r.seconds > 0) {
            std::snprintf(num, sizeof num, "%.17g", static_cast<double>(r.bytes) / r.seconds);
            os << ",\n      \"bytes_per_second\": " << num;
        }
        if (r.items > 0 && r.seconds > 0) {
            std::snprintf(num, sizeof num, "%.17g", static_cast<double>(r.items) / r.seconds);
            os << ",\n      \"items_per_second\": " << num;
        }
        os << "\n    }";
    }
    os << "\n  ]\n}\n";
}

}  // namespace

// The returned pointer is for chaining UseRealTime() and Unit(); the registry keeps ownership.
Benchmark* RegisterBenchmark(const char* name, std::function<void(State&)> fn) {
    registry().push_back(std::make_unique<Benchmark>(name, std::move(fn)));
    return registry().back().get();
}

// Recognised flags are stored and removed; the rest are moved down behind argv[0] and *argc is
// shortened to match. kept never passes k, so no argument is overwritten before it has been read.
void Initialize(int* argc, char** argv) {
    Flags& f = flags();
    int kept = 1;
    for (int k = 1; k < *argc; ++k) {
        const char* a = argv[k];
        const char* v;
        if ((v = flagValue(a, "benchmark_filter"))) {
            f.filter = v;
        } else if ((v = flagValue(a, "benchmark_repetitions"))) {
            // atoi gives 0 for text that is not a number, which becomes one repetition.
            f.repetitions = std::max(1, std::atoi(v));
        } else if ((v = flagValue(a, "benchmark_enable_random_interleaving"))) {
            f.interleave = parseBool(v);
        } else if ((v = flagValue(a, "benchmark_min_time"))) {
            f.minTime = std::max(0.0, std::atof(v));
        } else if ((v = flagValue(a, "benchmark_out"))) {
            f.out = v;
        } else if ((v = flagValue(a, "benchmark_out_format"))) {
            f.outFormat = v;
        } else if ((v = flagValue(a, "benchmark_list_tests"))) {
            f.list = parseBool(v);
        } else {
            argv[kept++] = argv[k];
        }
    }
    *argc = kept;
}

// Expects the argc and argv that Initialize has already reduced. An unsupported output format is
// reported here too, before any time is spent on running.
bool ReportUnrecognizedArguments(int argc, char** argv) {
    for (int k = 1; k < argc; ++k) std::fprintf(stderr, "%s: error: unrecognized command-line flag: %s\n", argv[0], argv[k]);
    if (flags().outFormat != "json") {
        std::fprintf(stderr, "%s: error: only --benchmark_out_format=json is supported\n", argv[0]);
        return true;
    }
    return argc > 1;
}

// Returns the number of benchmarks selected, not the number of runs.
size_t RunSpecifiedBenchmarks() {
    const Flags& f = flags();
    // A leading '-' keeps the benchmarks the rest does not match, as in Google Benchmark.
    const bool negative = !f.filter.empty() && f.filter[0] == '-';
    // The pattern is searched in the bare name, without the "/real_time" that reports append, so
    // an expression ending in $ must leave that suffix out.
    const std::regex pattern(negative ? f.filter.substr(1) : f.filter, std::regex::extended);
    std::vector<Runner> runners;
    for (const auto& b : registry())
        if (std::regex_search(b->name(), pattern) != negative) runners.push_back(Runner{b.get()});
    if (f.list) {
        for (const Runner& r : runners) std::printf("%s\n", r.benchmark->name().c_str());
        return runners.size();
    }

    // Holds one index into runners per run. Two benchmarks with three repetitions give 0 1 0 1 0
    // 1, which the stable sort turns into 0 0 0 1 1 1; interleaving shuffles the whole list
    // instead.
    std::vector<std::size_t> order;
    for (int rep = 0; rep < f.repetitions; ++rep)
        for (std::size_t k = 0; k < runners.size(); ++k) order.push_back(k);
    if (f.interleave) {
        std::random_device seed;
        std::shuffle(order.begin(), order.end(), std::mt19937_64(seed()));
    } else {
        std::stable_sort(order.begin(), order.end());
    }

    std::printf("%-40s %15s %12s\n", "Benchmark", "Time", "Iterations");
    std::vector<Run> runs;
    for (std::size_t k : order) {
        // Called on the element itself, not on a copy, so that the iteration count found first is
        // there for the later repetitions.
        const Run run = runners[k].repetition();
        const Benchmark& b = *run.benchmark;
        if (run.error) {
            std::printf("%-40s ERROR OCCURRED: '%s'\n", runName(b).c_str(), run.message.c_str());
        } else {
            const double t = run.seconds / static_cast<double>(run.iterations) * unitPerSecond(b.unit());
            std::printf("%-40s %12.3f %-2s %12lld\n", runName(b).c_str(), t, unitName(b.unit()),
                        static_cast<long long>(run.iterations));
        }
        // Shows each result as it comes, also when stdout is a pipe or a file and therefore
        // buffered.
        std::fflush(stdout);
        runs.push_back(run);
    }
    if (!f.out.empty()) {
        // Binary mode keeps the line ends as \n on Windows too.
        std::ofstream os(f.out, std::ios::binary);
        writeJson(runs, os);
        // Testing the stream after writing catches a failed open as well as a failed write. The
        // return value does not reflect either.
        if (!os) std::fprintf(stderr, "cannot write %s\n", f.out.c_str());
    }
    return runners.size();
}

// Destroys the benchmarks, so pointers from RegisterBenchmark are invalid from here on.
void Shutdown() { registry().clear(); }

}  // namespace benchmark
