// Times each edge operator per depth on a UHD frame, single thread, wall-clock time, and at
// radius 8 also in bands on two threads (`/threads:2`, Linux build), as a host that lends
// two threads runs them. memcpy/<depth> is one copy of the frame: the yardstick for
// memory-bound operators.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>
#if !defined(_WIN32)
#include <thread>
#endif

#include "corvel/ops/edge_ops.h"
#include "frames.h"

namespace corvel::bench {
namespace {

constexpr int32_t kRadii[] = {1, 8, 50};

// Bands on `threads` threads taking them in order from one counter, the calling thread
// among them (null on the Windows build, whose C++ library has no threads).
#if !defined(_WIN32)
class ThreadBands final : public BandRunner {
public:
    explicit ThreadBands(int32_t threads) : threads_(threads) {}
    int32_t threads() const override { return threads_; }
    void run(int32_t count, void* context, Task task) const override {
        std::atomic<int32_t> next{0};
        auto work = [&] {
            for (int32_t b = next++; b < count; b = next++) task(context, b);
        };
        std::vector<std::thread> pool;
        for (int32_t t = 1; t < threads_; ++t) pool.emplace_back(work);
        work();
        for (auto& t : pool) t.join();
    }

private:
    int32_t threads_;
};
constexpr int32_t kThreadRows[] = {1, 2};
#else
constexpr int32_t kThreadRows[] = {1};
#endif

// The runner of a row: null (the calling thread) for one thread.
struct Runner {
    explicit Runner(int32_t threads) {
#if !defined(_WIN32)
        if (threads > 1) bands = std::make_unique<ThreadBands>(threads);
#else
        (void)threads;
#endif
    }
    std::unique_ptr<BandRunner> bands;
    const BandRunner* get() const { return bands.get(); }
};

// The blurs work in place; each timed call starts from the same picture (a blur of its own
// output, over and over, would drift into ever fainter tails unlike any frame a host sends).
void fresh(benchmark::State& st, const Frame& src, Frame& f) {
    st.PauseTiming();
    std::memcpy(f.bytes.data(), src.bytes.data(), src.bytes.size());
    st.ResumeTiming();
}

template <class D>
int64_t frameBytes() {
    // Kept in 64 bits because callers multiply it by the iteration count: at 4 bytes a pixel a
    // frame is 33,177,600 bytes, and 65 iterations already exceed the int32_t range.
    return static_cast<int64_t>(kFrameWidth) * kFrameHeight * static_cast<int64_t>(kPixelSize<D>);
}

// The two blurs, timed alike.
struct BlurOp {
    const char* name;
    void (*fn)(const PixelWorld&, int32_t, int32_t, const BandRunner*);
};
template <class D>
const BlurOp kBlurs[] = {{"blurAlpha", &blurAlpha<D>}, {"blurColorChannels", &blurColorChannels<D>}};

template <class D>
void registerDepth(const std::string& d) {
    auto add = [](const std::string& name, auto fn) {
        benchmark::RegisterBenchmark(name.c_str(), fn)->UseRealTime()->Unit(benchmark::kMillisecond);
    };
    add("memcpy/" + d, [](benchmark::State& st) {
        Frame src = subjectFrame<D>();
        Frame dst = blankFrame<D>();
        for (auto _ : st) {
            std::memcpy(dst.bytes.data(), src.bytes.data(), src.bytes.size());
            benchmark::ClobberMemory();
        }
        st.SetBytesProcessed(st.iterations() * frameBytes<D>());
    });
    for (int32_t r : kRadii) for (int32_t threads : kThreadRows) {
        if (threads > 1 && r != 8) continue;
        const std::string suffix = d + "/" + std::to_string(r) + (threads > 1 ? "/threads:" + std::to_string(threads) : "");
        for (const BlurOp& blur : kBlurs<D>) {
            add(std::string(blur.name) + "/" + suffix, [r, threads, fn = blur.fn](benchmark::State& st) {
                const Frame src = subjectFrame<D>();
                Frame f = subjectFrame<D>();
                const Runner bands(threads);
                for (auto _ : st) {
                    fresh(st, src, f);
                    fn(f.world, r, kBlurBoth, bands.get());
                    benchmark::ClobberMemory();
                }
                st.SetBytesProcessed(st.iterations() * frameBytes<D>());
            });
        }
        for (bool grow : {true, false}) {
            add(std::string("morphAlpha/") + (grow ? "grow/" : "shrink/") + suffix,
                [r, grow, threads](benchmark::State& st) {
                    Frame src = subjectFrame<D>();
                    Frame dst = blankFrame<D>();
                    const Runner bands(threads);
                    for (auto _ : st) {
                        morphAlpha<D>(src.world, dst.world, r, grow, bands.get());
                        benchmark::ClobberMemory();
                    }
                    st.SetBytesProcessed(st.iterations() * frameBytes<D>());
                });
        }
        // The worst case of the float blur: a firefly (1e30) in every channel on every
        // 61st diagonal, so that every row and every column holds some and every line's
        // windows are summed exactly, without the double fast paths.
        if constexpr (std::is_floating_point_v<typename D::Channel>) {
            if (threads == 1) {
                auto fireflies = [] {
                    Frame f = subjectFrame<D>();
                    for (int32_t y = 0; y < f.world.height; ++y)
                        for (int32_t x = (61 - y % 61) % 61; x < f.world.width; x += 61)
                            for (int c = 0; c < 4; ++c) pixelAt<D>(f.world, x, y)[c] = 1e30f;
                    return f;
                };
                for (const BlurOp& blur : kBlurs<D>) {
                    add(std::string(blur.name) + "/" + suffix + "/fireflies",
                        [r, fireflies, fn = blur.fn](benchmark::State& st) {
                            const Frame src = fireflies();
                            Frame f = fireflies();
                            for (auto _ : st) {
                                fresh(st, src, f);
                                fn(f.world, r, kBlurBoth, nullptr);
                                benchmark::ClobberMemory();
                            }
                            st.SetBytesProcessed(st.iterations() * frameBytes<D>());
                        });
                }
            }
        }
        add("extendEdgeColor/" + suffix, [r, threads](benchmark::State& st) {
            Frame src = subjectFrame<D>();
            Frame dst = blankFrame<D>();
            const Runner bands(threads);
            for (auto _ : st) {
                extendEdgeColor<D>(src.world, dst.world, r, bands.get());
                benchmark::ClobberMemory();
            }
            st.SetBytesProcessed(st.iterations() * frameBytes<D>());
        });
    }
    // The editing host's BGRA input reversed into a working world, next to memcpy above.
    for (int threads : {1, 2}) {
        const std::string suffix = d + (threads == 1 ? "" : "/threads:" + std::to_string(threads));
        add("reverseChannels/" + suffix, [threads](benchmark::State& st) {
            Frame src = subjectFrame<D>();
            Frame dst = blankFrame<D>();
            const Runner bands(threads);
            for (auto _ : st) {
                reverseChannels<D>(src.world, dst.world, bands.get());
                benchmark::ClobberMemory();
            }
            st.SetBytesProcessed(st.iterations() * frameBytes<D>());
        });
    }
}

}  // namespace
}  // namespace corvel::bench

// Registration has to come before RunSpecifiedBenchmarks, which selects from what is registered by
// then. Initialize takes the flags it knows out of argv, so the check after it sees just the
// leftovers.
int main(int argc, char** argv) {
    corvel::bench::registerDepth<corvel::Depth8>("8");
    corvel::bench::registerDepth<corvel::Depth16>("16");
    corvel::bench::registerDepth<corvel::DepthFloat>("float");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
