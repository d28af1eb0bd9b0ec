// Fuzz target: the edge operators on fuzzer-chosen geometry (row padding included),
// radius or distance, direction, depth and pixels, against the plain reference versions
// of the tests, with the row padding and the byte after the buffer as guards.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "corvel/ops/edge_ops.h"
#include "reference_ops.h"
#include "test_image.h"

namespace {

using corvel::PixelWorld;
using corvel::test::Image;

// kCount must stay last: run draws the operator from 0 to kCount - 1, so one added before it is
// drawn too, but needs its own case in the switch.
enum class Op : uint8_t { kBlurAlpha, kBlurColor, kMorph, kExtend, kCount };

// Aborting makes libFuzzer report a crash and keep the input; the geometry printed helps to
// rebuild the case by hand. For extendEdgeColor mismatches, the number after "radius" is the
// distance.
[[noreturn]] void fail(const char* what, const std::string& detail, int32_t w, int32_t h, int32_t pad, int32_t r) {
    std::fprintf(stderr, "%s %dx%d pad %d radius %d: %s\n", what, w, h, pad, r, detail.c_str());
    std::abort();
}

// Sets the pixels and leaves the row padding alone. Once the fuzzer's bytes run out the provider
// returns zeros, so a short input still gives a complete image whose remaining channels are 0.
template <class D>
void fillFrom(FuzzedDataProvider& fdp, Image<D>& img) {
    using T = typename D::Channel;
    for (int32_t y = 0; y < img.height; ++y)
        for (int32_t x = 0; x < img.width; ++x)
            for (int c = 0; c < 4; ++c) {
                T v{};
                if constexpr (sizeof(T) == 4) {
                    // Raw bits: NaN, infinities, -0.0 and denormals all come up.
                    const uint32_t bits = fdp.ConsumeIntegral<uint32_t>();
                    // Copies the bit pattern; converting the integer to float would only ever give
                    // whole, non-negative numbers.
                    std::memcpy(&v, &bits, sizeof v);
                } else {
                    v = fdp.ConsumeIntegral<T>();
                }
                img.at(x, y, c) = v;
            }
}

// Runs one operator on one image and its reference on the same data, then compares. The order of
// the draws is the input format: moving or adding one changes what saved inputs mean.
template <class D>
void run(FuzzedDataProvider& fdp) {
    const auto op = static_cast<Op>(fdp.ConsumeIntegralInRange<uint8_t>(0, static_cast<uint8_t>(Op::kCount) - 1));
    // Sides of 0 are drawn too, so the operators also meet empty images.
    const int32_t w = fdp.ConsumeIntegralInRange<int32_t>(0, 40);
    const int32_t h = fdp.ConsumeIntegralInRange<int32_t>(0, 40);
    const int32_t pad = fdp.ConsumeIntegralInRange<int32_t>(0, 9);  // channels, not always whole pixels
    const int32_t dstPad = fdp.ConsumeIntegralInRange<int32_t>(0, 9);
    // Goes from negative radii to three times the longest side, so windows that reach past both
    // edges of the image come up often.
    const int32_t radius = fdp.ConsumeIntegralInRange<int32_t>(-3, 120);
    const int32_t direction = fdp.ConsumeIntegralInRange<int32_t>(-1, 4);
    const bool grow = fdp.ConsumeBool();

    Image<D> src(w, h, pad);
    fillFrom(fdp, src);
    // Nothing may depend on what the destination held before.
    const unsigned char fillByte = fdp.ConsumeIntegral<unsigned char>();
    // Both destinations start from the same fill, so a pixel the operator fails to write shows up
    // as a difference unless the fill happens to match the expected value. Only pixel bytes are
    // set; the padding keeps what Image put there.
    auto blankLike = [&](int32_t padding) {
        Image<D> img(w, h, padding);
        for (int32_t y = 0; y < h; ++y)
            std::memset(img.px(0, y), fillByte, static_cast<std::size_t>(w) * corvel::kPixelSize<D>);
        return img;
    };

    switch (op) {
        case Op::kBlurAlpha:
        case Op::kBlurColor: {
            // The blurs work in place, so each version gets its own copy of the source.
            Image<D> got = src, want = src;
            if (op == Op::kBlurAlpha) {
                corvel::blurAlpha<D>(got.world(), radius, direction);
                corvel::ref::blurAlpha<D>(want.world(), radius, direction);
            } else {
                corvel::blurColorChannels<D>(got.world(), radius, direction);
                corvel::ref::blurColorChannels<D>(want.world(), radius, direction);
            }
            // The NaN payload a sum carries is not part of the result.
            const std::string diff = corvel::test::compareImages(got, want, true);
            if (!diff.empty()) fail(op == Op::kBlurAlpha ? "blurAlpha" : "blurColorChannels", diff, w, h, pad, radius);
            break;
        }
        case Op::kMorph: {
            // The destination has its own padding, so its row length can differ from the source's
            // and a mix-up of the two strides shows.
            Image<D> got = blankLike(dstPad), want = blankLike(dstPad);
            // Taken before the call, so that any write to the source, which both versions must
            // only read, is caught below.
            const Image<D> before = src;
            corvel::morphAlpha<D>(src.world(), got.world(), radius, grow);
            corvel::ref::morphAlphaQueue<D>(src.world(), want.world(), radius, grow);
            const std::string diff = corvel::test::compareImages(got, want);
            if (!diff.empty()) fail("morphAlpha", diff, w, h, dstPad, radius);
            if (src.bytes != before.bytes) fail("morphAlpha", "source written", w, h, pad, radius);
            break;
        }
        case Op::kExtend: {
            // Drawn after the pixels, and only for this operator. 300 is far beyond the diagonal
            // of a 40 x 40 image, about 57 pixels, so distances that cover the whole picture are
            // included.
            const int32_t distance = fdp.ConsumeIntegralInRange<int32_t>(-3, 300);
            Image<D> got = blankLike(dstPad), want = blankLike(dstPad);
            const Image<D> before = src;
            corvel::extendEdgeColor<D>(src.world(), got.world(), distance);
            corvel::ref::extendEdgeColor<D>(src.world(), want.world(), distance);
            const std::string diff = corvel::test::compareImages(got, want);
            if (!diff.empty()) fail("extendEdgeColor", diff, w, h, dstPad, distance);
            if (src.bytes != before.bytes) fail("extendEdgeColor", "source written", w, h, pad, distance);
            break;
        }
        // Never drawn, since the range above ends one below it; listed so that the switch names
        // every enumerator.
        case Op::kCount: break;
    }
    // Matters for the morph and extend cases, which hand `src` itself to the operators; the blurs
    // get copies.
    if (!src.guardsIntact()) fail("operator", "source padding written", w, h, pad, radius);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzedDataProvider fdp(data, size);
    // The first draw picks the channel type, so a single target covers all three depths and one
    // input exercises one of them.
    switch (fdp.ConsumeIntegralInRange<int>(0, 2)) {
        case 0: run<corvel::Depth8>(fdp); break;
        case 1: run<corvel::Depth16>(fdp); break;
        default: run<corvel::DepthFloat>(fdp); break;
    }
    // Mismatches abort in fail, so returning means the input passed; 0 lets libFuzzer add it to
    // the corpus.
    return 0;
}
