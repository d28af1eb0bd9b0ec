#include "corvel/render/composite.h"

#include <array>
#include <cstring>

#include <emmintrin.h>  // SSE2, part of baseline x86-64

#include "corvel/host/world_view.h"

namespace corvel {

namespace {

// Four channels of one pixel, blended in one go; the alpha lane is computed along and
// dropped. Each lane does the same single-precision operations, in the same order, as a
// channel-by-channel version would, so the results are the same bits.
using F32x4 = float __attribute__((vector_size(16)));
using I32x4 = int32_t __attribute__((vector_size(16)));

// A 256-entry table of f(byte), filled at compile time. Constant evaluation rounds each
// operation to single precision exactly as the run-time instructions do.
template <class F>
constexpr std::array<float, 256> byteTable(F f) {
    std::array<float, 256> table{};
    for (int i = 0; i < 256; ++i) table[static_cast<std::size_t>(i)] = f(static_cast<float>(i));
    return table;
}

// The 8-bit mask weight a / 255 without a division per pixel.
constexpr auto kWeight8 = byteTable([](float a) { return a / 255.0f; });
// Custom colour bytes on the 16-bit and float scales.
constexpr auto kCustom16 = byteTable([](float b) { return b * 32768.0f / 255.0f; });
constexpr auto kCustomFloat = byteTable([](float b) { return b / 255.0f; });

// The weight of the unblurred colour from the mask alpha, on the depth's full scale.
template <class D>
float maskWeight(typename D::Channel a) {
    if constexpr (D::depth == PixelDepth::k8) {
        return kWeight8[a];
    } else if constexpr (D::depth == PixelDepth::k16) {
        return static_cast<float>(a) * 0x1p-15f;  // exactly a / 32768
    } else {
        return a;
    }
}

// The custom colour on the depth's full scale, in the colour lanes.
template <class D>
F32x4 customEdge(const CompositeSources& s) {
    if constexpr (D::depth == PixelDepth::k8) {
        return F32x4{0.0f, static_cast<float>(s.customRed), static_cast<float>(s.customGreen),
                     static_cast<float>(s.customBlue)};
    } else if constexpr (D::depth == PixelDepth::k16) {
        return F32x4{0.0f, kCustom16[s.customRed], kCustom16[s.customGreen], kCustom16[s.customBlue]};
    } else {
        return F32x4{0.0f, kCustomFloat[s.customRed], kCustomFloat[s.customGreen], kCustomFloat[s.customBlue]};
    }
}

// The four channels of a pixel converted to float: one load, widened in registers.
template <class D>
F32x4 channels(const typename D::Channel* p) {
    if constexpr (D::depth == PixelDepth::kFloat) {
        return (F32x4)_mm_loadu_ps(p);
    } else {
        const __m128i zero = _mm_setzero_si128();
        __m128i v;
        if constexpr (D::depth == PixelDepth::k16) {
            v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
        } else {
            int32_t bits;
            std::memcpy(&bits, p, sizeof bits);
            v = _mm_unpacklo_epi8(_mm_cvtsi32_si128(bits), zero);
        }
        return (F32x4)_mm_cvtepi32_ps(_mm_unpacklo_epi16(v, zero));
    }
}

// Stores the low 8 or 16 bits of the colour lanes and `alpha` as the pixel's four
// channels, in one store.
//   8-bit: every lane is within 0 .. 255 (w and v lie in 0 .. 1 and the colours in
//   0 .. 255, so (U * w + E * v) + 0.5 stays below 255.5 + 2^-14), and the saturating packs
//   keep it unchanged.
//   16-bit: each lane is first sign-extended from its low 16 bits, so the saturating
//   pack keeps those bits.
//   BGRA: the colour lanes are reversed first and alpha goes last.
template <class D, ChannelOrder Order>
void storeLowBits(I32x4 lanes, typename D::Channel alpha, typename D::Channel* p) {
    constexpr bool kReversed = Order == ChannelOrder::kBgra;
    if constexpr (kReversed) lanes = __builtin_shufflevector(lanes, lanes, 3, 2, 1, 0);
    if constexpr (D::depth == PixelDepth::k16) {
        const __m128i low = _mm_srai_epi32(_mm_slli_epi32((__m128i)lanes, 16), 16);
        const __m128i words = _mm_insert_epi16(_mm_packs_epi32(low, low), alpha, kReversed ? 3 : 0);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), words);
    } else {
        const __m128i words = _mm_packs_epi32((__m128i)lanes, (__m128i)lanes);
        const uint32_t colour = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(words, words)));
        // Alpha is the first byte in memory, or the last.
        const uint32_t bits = kReversed ? (colour & 0x00FFFFFFu) | (uint32_t{alpha} << 24)
                                        : (colour & ~uint32_t{0xFF}) | alpha;
        std::memcpy(p, &bits, sizeof bits);
    }
}

}  // namespace

// The blend, lane by lane:
//   8/16-bit: s = (U * w + E * v) + 0.5, truncated toward zero to int32, low bits stored;
//   float:    w * U + E * v, stored as it is.
//   The output takes the host's channel order: BGRA stores the lanes reversed.
template <class D, ChannelOrder Order, class Pixel>
HostError compositePixel(void* refcon, int32_t x, int32_t y, Pixel* in, Pixel* out) {
    const auto& sources = *static_cast<const CompositeSources*>(refcon);

    const float w = maskWeight<D>(pixelAt<D>(*sources.innerMask, x, y)[0]);
    const float v = 1.0f - w;
    const F32x4 edge =
        sources.useCustomColor != 0 ? customEdge<D>(sources) : channels<D>(pixelAt<D>(*sources.edgeColor, x, y));
    const F32x4 unblurred = channels<D>(pixelAt<D>(*sources.unblurredColor, x, y));

    // The whole pixel in one store: the blend's colour lanes and the input's alpha, moved
    // bit for bit (float alphas keep NaN payloads and signed zeros).
    // The input pixel is the effect's own alpha world: alpha first whatever the order.
    if constexpr (D::depth == PixelDepth::kFloat) {
        const F32x4 blend = w * unblurred + edge * v;
        __m128 pixel = _mm_move_ss((__m128)blend, _mm_load_ss(&in->alpha));
        if constexpr (Order == ChannelOrder::kBgra) pixel = _mm_shuffle_ps(pixel, pixel, _MM_SHUFFLE(0, 1, 2, 3));
        _mm_storeu_ps(&out->alpha, pixel);
    } else {
        const I32x4 blend = __builtin_convertvector((unblurred * w + edge * v) + 0.5f, I32x4);
        storeLowBits<D, Order>(blend, in->alpha, &out->alpha);
    }
    return kErrNone;
}

#define CORVEL_COMPOSITE(D, Order, Pixel) \
    template HostError compositePixel<D, Order, Pixel>(void*, int32_t, int32_t, Pixel*, Pixel*);
CORVEL_COMPOSITE(Depth8, ChannelOrder::kArgb, Pixel8)
CORVEL_COMPOSITE(Depth16, ChannelOrder::kArgb, Pixel16)
CORVEL_COMPOSITE(DepthFloat, ChannelOrder::kArgb, PixelFloat)
CORVEL_COMPOSITE(Depth8, ChannelOrder::kBgra, Pixel8)
CORVEL_COMPOSITE(Depth16, ChannelOrder::kBgra, Pixel16)
CORVEL_COMPOSITE(DepthFloat, ChannelOrder::kBgra, PixelFloat)
#undef CORVEL_COMPOSITE

HostError compositePixel8(void* refcon, int32_t x, int32_t y, Pixel8* in, Pixel8* out) {
    return compositePixel<Depth8, ChannelOrder::kArgb>(refcon, x, y, in, out);
}
HostError compositePixel16(void* refcon, int32_t x, int32_t y, Pixel16* in, Pixel16* out) {
    return compositePixel<Depth16, ChannelOrder::kArgb>(refcon, x, y, in, out);
}
HostError compositePixelFloat(void* refcon, int32_t x, int32_t y, PixelFloat* in, PixelFloat* out) {
    return compositePixel<DepthFloat, ChannelOrder::kArgb>(refcon, x, y, in, out);
}

}  // namespace corvel
