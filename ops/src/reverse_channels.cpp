// Reverses the four channels of every pixel: blue, green, red, alpha becomes alpha, red,
// green, blue and back. A render of the editing host's own formats reads its input through
// this into a working world, so the operators see the order they are written for.
//
// Memory bound: one read and one write of each pixel, rows in bands when threads are lent.
#include <cstring>
#include <type_traits>

#include <emmintrin.h>  // SSE2, part of baseline x86-64

#include "corvel/ops/edge_ops.h"

namespace corvel {
namespace {

template <class D>
void reverseRow(const typename D::Channel* in, typename D::Channel* out, int32_t width) {
    using C = typename D::Channel;
    if constexpr (sizeof(C) == 1) {
        int32_t x = 0;
        // Four pixels at a time: swap the 16-bit halves of each pixel, then the bytes of each
        // half (SSE2 has no byte shuffle).
        for (; x + 4 <= width; x += 4) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * x));
            v = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xB1), 0xB1);
            v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x), v);
        }
        // One pixel is one 32-bit word: reversing its bytes reverses its channels.
        for (; x < width; ++x) {
            uint32_t p;
            std::memcpy(&p, in + 4 * x, sizeof p);
            p = __builtin_bswap32(p);
            std::memcpy(out + 4 * x, &p, sizeof p);
        }
    } else {
        // Channels moved as integers of their size: float bits pass untouched.
        using Bits = std::conditional_t<sizeof(C) == 2, uint16_t, uint32_t>;
        for (int32_t x = 0; x < width; ++x) {
            Bits p[4];
            std::memcpy(p, in + 4 * x, sizeof p);
            const Bits q[4] = {p[3], p[2], p[1], p[0]};
            std::memcpy(out + 4 * x, q, sizeof q);
        }
    }
}

}  // namespace

template <class D>
void reverseChannels(const PixelWorld& src, const PixelWorld& dst, const BandRunner* bands) {
    const int32_t w = src.width;
    const int32_t h = src.height;
    if (w <= 0 || h <= 0) return;
    const int32_t count = bandCount(bands, h, 4);
    runBands(bands, count, [&](int32_t b) {
        const int32_t last = bandStart(b + 1, count, h);
        for (int32_t y = bandStart(b, count, h); y < last; ++y)
            reverseRow<D>(pixelAt<D>(src, 0, y), pixelAt<D>(dst, 0, y), w);
    });
}

template void reverseChannels<Depth8>(const PixelWorld&, const PixelWorld&, const BandRunner*);
template void reverseChannels<Depth16>(const PixelWorld&, const PixelWorld&, const BandRunner*);
template void reverseChannels<DepthFloat>(const PixelWorld&, const PixelWorld&, const BandRunner*);

}  // namespace corvel
