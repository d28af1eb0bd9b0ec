// Times each edge operator per depth on a UHD frame, single thread, wall-clock time.
// memcpy/<depth> is one copy of the frame: the yardstick for memory-bound operators.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "corvel/ops/edge_ops.h"
#include "frames.h"

namespace corvel::bench {
namespace {

// The same radii as kRadii in bench_opencv.cpp, so that blurAlpha/8/50 can be set against
// opencv/blur2/8/50. Change the two lists together.
constexpr int32_t kRadii[] = {1, 8, 50};

template <class D>
int64_t frameBytes() {
    // Kept in 64 bits because callers multiply it by the iteration count: at 4 bytes a pixel a
    // frame is 33,177,600 bytes, and 65 iterations already exceed the int32_t range.
    return static_cast<int64_t>(kFrameWidth) * kFrameHeight * static_cast<int64_t>(kPixelSize<D>);
}

template <class D>
void registerDepth(const std::string& d) {
    auto add = [](const std::string& name, auto fn) {
        benchmark::RegisterBenchmark(name.c_str(), fn)->UseRealTime()->Unit(benchmark::kMillisecond);
    };
    add("memcpy/" + d, [](benchmark::State& st) {
        Frame src = subjectFrame<D>();
        Frame dst = blankFrame<D>();
        for (auto _ : st) {
            // Both frames have packed rows and the same size, so one call covers the whole
            // picture.
            std::memcpy(dst.bytes.data(), src.bytes.data(), src.bytes.size());
            // dst is never read, so without this barrier the compiler could drop the copies.
            benchmark::ClobberMemory();
        }
        st.SetBytesProcessed(st.iterations() * frameBytes<D>());
    });
    for (int32_t r : kRadii) {
        const std::string suffix = d + "/" + std::to_string(r);
        // r is captured by value: the closure runs from RunSpecifiedBenchmarks, long after this
        // loop has ended.
        add("blurAlpha/" + suffix, [r](benchmark::State& st) {
            Frame f = subjectFrame<D>();
            // The clock starts when this loop begins, which keeps the building of the frame out of
            // the timing. The frame is not refilled between iterations, so each one starts from
            // what the previous call left in it.
            for (auto _ : st) {
                blurAlpha<D>(f.world, r, kBlurBoth);
                benchmark::ClobberMemory();
            }
            st.SetBytesProcessed(st.iterations() * frameBytes<D>());
        });
        add("blurColorChannels/" + suffix, [r](benchmark::State& st) {
            Frame f = subjectFrame<D>();
            for (auto _ : st) {
                blurColorChannels<D>(f.world, r, kBlurBoth);
                benchmark::ClobberMemory();
            }
            st.SetBytesProcessed(st.iterations() * frameBytes<D>());
        });
        for (bool grow : {true, false}) {
            add(std::string("morphAlpha/") + (grow ? "grow/" : "shrink/") + suffix,
                [r, grow](benchmark::State& st) {
                    Frame src = subjectFrame<D>();
                    Frame dst = blankFrame<D>();
                    for (auto _ : st) {
                        morphAlpha<D>(src.world, dst.world, r, grow);
                        benchmark::ClobberMemory();
                    }
                    st.SetBytesProcessed(st.iterations() * frameBytes<D>());
                });
        }
        add("extendEdgeColor/" + suffix, [r](benchmark::State& st) {
            Frame src = subjectFrame<D>();
            Frame dst = blankFrame<D>();
            for (auto _ : st) {
                extendEdgeColor<D>(src.world, dst.world, r);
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
