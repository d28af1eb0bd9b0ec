// The row conversions of convert.h, four pixels at a time in SSE2 (baseline x86-64, so
// every build runs the same instructions) with the scalar mappings for the last few.
// One template per direction; a pair of file type and channel type picks its widening,
// mapping and narrowing of sixteen values below. Each vector step computes exactly what
// the scalar mapping computes:
//   - channel order: RGBA and ARGB differ by a rotation of each pixel's channels, done on
//     whole pixels (32-bit, 64-bit or 128-bit) before or after the values are mapped;
//   - integer divisions by 255 and 65535 of the values the mappings meet are
//     q = (n + (n >> k) + 1) >> k with k = 8 or 16 (checked for every input in the tests);
//   - float to integer: NaN and values below 0 become 0 (a NaN operand makes maxps
//     return its second operand), values above 1 become 1, then v * full + 0.5 in double
//     (exact) truncated, which is its floor for these non-negative values;
//   - integer to float: exact conversion, then the IEEE division the scalar code does.
#include "corvel/runner/convert.h"

#include <emmintrin.h>

namespace corvel::runner::detail {

namespace {

__m128i load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
void store(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

template <class C>
using DepthOf = std::conditional_t<std::is_same_v<C, uint8_t>, Depth8,
                                   std::conditional_t<std::is_same_v<C, uint16_t>, Depth16, DepthFloat>>;

// Four pixels (sixteen values) of channel type T: one vector of uint8, two of uint16,
// four of float.
template <class T>
struct Quad {
    __m128i v[sizeof(T)];
};

template <class T>
Quad<T> loadQuad(const T* p) {
    Quad<T> q;
    for (std::size_t k = 0; k < sizeof(T); ++k) q.v[k] = load(p + k * (16 / sizeof(T)));
    return q;
}
template <class T>
void storeQuad(T* p, const Quad<T>& q) {
    for (std::size_t k = 0; k < sizeof(T); ++k) store(p + k * (16 / sizeof(T)), q.v[k]);
}

// RGBA to ARGB (`ToArgb`) and back: each pixel's channels rotated by one, on whole pixels
// of T (a left rotation of the pixel's bits by one channel, or by all but one).
template <bool ToArgb, class T>
Quad<T> rotateChannels(Quad<T> q) {
    constexpr int kPixelBits = 32 * sizeof(T);
    constexpr int kBy = ToArgb ? 8 * sizeof(T) : kPixelBits - 8 * sizeof(T);
    for (__m128i& v : q.v) {
        if constexpr (sizeof(T) == 1) v = _mm_or_si128(_mm_slli_epi32(v, kBy), _mm_srli_epi32(v, kPixelBits - kBy));
        else if constexpr (sizeof(T) == 2) v = _mm_or_si128(_mm_slli_epi64(v, kBy), _mm_srli_epi64(v, kPixelBits - kBy));
        else v = _mm_shuffle_epi32(v, ToArgb ? _MM_SHUFFLE(2, 1, 0, 3) : _MM_SHUFFLE(0, 3, 2, 1));
    }
    return q;
}

// Sixteen values as four vectors of 32-bit lanes: integers zero-extended, float bits as
// they are; and back, for lanes holding values of C's range.
struct Lanes {
    __m128i v[4];
};

template <class T>
Lanes widen(const Quad<T>& q) {
    const __m128i zero = _mm_setzero_si128();
    if constexpr (sizeof(T) == 1) {
        const __m128i lo = _mm_unpacklo_epi8(q.v[0], zero), hi = _mm_unpackhi_epi8(q.v[0], zero);
        return {{_mm_unpacklo_epi16(lo, zero), _mm_unpackhi_epi16(lo, zero), _mm_unpacklo_epi16(hi, zero),
                 _mm_unpackhi_epi16(hi, zero)}};
    } else if constexpr (sizeof(T) == 2) {
        return {{_mm_unpacklo_epi16(q.v[0], zero), _mm_unpackhi_epi16(q.v[0], zero),
                 _mm_unpacklo_epi16(q.v[1], zero), _mm_unpackhi_epi16(q.v[1], zero)}};
    } else {
        return {{q.v[0], q.v[1], q.v[2], q.v[3]}};
    }
}

// Eight 32-bit lanes (each holding 0 .. 65535) into eight 16-bit values, low bits kept
// (packs alone would saturate above 32767).
__m128i pack16(__m128i lo, __m128i hi) {
    return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(lo, 16), 16), _mm_srai_epi32(_mm_slli_epi32(hi, 16), 16));
}

template <class C>
Quad<C> narrow(const Lanes& l) {
    const __m128i* w = l.v;
    if constexpr (sizeof(C) == 1) {
        return {{_mm_packus_epi16(_mm_packs_epi32(w[0], w[1]), _mm_packs_epi32(w[2], w[3]))}};
    } else if constexpr (sizeof(C) == 2) {
        return {{pack16(w[0], w[1]), pack16(w[2], w[3])}};
    } else {
        return {{w[0], w[1], w[2], w[3]}};
    }
}

// floor(n / 255) and floor(n / 65535) for the n below (32-bit lanes).
__m128i divide255(__m128i n) {
    return _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(n, _mm_srli_epi32(n, 8)), _mm_set1_epi32(1)), 8);
}
__m128i divide65535(__m128i n) {
    return _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(n, _mm_srli_epi32(n, 16)), _mm_set1_epi32(1)), 16);
}

// Four floats clamped to 0 .. 1 (NaN to 0) and mapped to round(v * full): four 32-bit lanes.
__m128i floatToSteps(__m128 v, double full) {
    v = _mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), _mm_set1_ps(1.0f));
    const __m128d scale = _mm_set1_pd(full), half = _mm_set1_pd(0.5);
    const __m128i lo = _mm_cvttpd_epi32(_mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(v), scale), half));
    const __m128i hi = _mm_cvttpd_epi32(_mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(v, v)), scale), half));
    return _mm_unpacklo_epi64(lo, hi);
}

// Four file values of T (widened lanes) into four channel values of C, T and C differing.
template <class C, class T>
__m128i fromFileLanes(__m128i c) {
    if constexpr (std::is_same_v<T, uint8_t> && std::is_same_v<C, uint16_t>) {
        // (c * 32768 + 127) / 255
        return divide255(_mm_add_epi32(_mm_slli_epi32(c, 15), _mm_set1_epi32(127)));
    } else if constexpr (std::is_same_v<T, uint16_t> && std::is_same_v<C, uint8_t>) {
        // (c * 255 + 32767) / 65535
        return divide65535(_mm_add_epi32(_mm_sub_epi32(_mm_slli_epi32(c, 8), c), _mm_set1_epi32(32767)));
    } else if constexpr (std::is_same_v<C, float>) {
        return _mm_castps_si128(_mm_div_ps(_mm_cvtepi32_ps(c), _mm_set1_ps(static_cast<float>(kFileFull<T>))));
    } else {
        static_assert(std::is_same_v<T, float>);
        return floatToSteps(_mm_castsi128_ps(c), DepthOf<C>::fullScale);
    }
}

// Sixteen file values of T into sixteen channel values of C.
template <class C, class T>
Quad<C> fromFileQuad(const Quad<T>& q) {
    if constexpr (std::is_same_v<T, C>) {
        if constexpr (std::is_same_v<C, uint16_t>) {
            // (c * 32768 + 32767) / 65535 is (c + 1) >> 1 for every 16-bit c: c / 2 + c / 131070
            // + 32767 / 65535 reaches the next whole number exactly when c is odd.
            return {{_mm_avg_epu16(q.v[0], _mm_setzero_si128()), _mm_avg_epu16(q.v[1], _mm_setzero_si128())}};
        } else {
            return q;  // 8-bit values as they are; float bits moved as they are (NaN payloads, signed zeros)
        }
    } else {
        Lanes w = widen(q);
        for (__m128i& v : w.v) v = fromFileLanes<C, T>(v);
        return narrow<C>(w);
    }
}

// Sixteen channel values of C into the file values its depth writes.
template <class C>
Quad<C> toFileQuad(const Quad<C>& q) {
    if constexpr (std::is_same_v<C, uint16_t>) {
        // min(65535, (v * 65535 + 16384) / 32768) is 2v up to 16384, 2v - 1 above it up to
        // 32768 (65535 at 32768) and 65535 beyond: a saturating 2v, less one where v lies in
        // 16385 .. 32767 (the values a signed compare finds above 16384).
        const __m128i quarter = _mm_set1_epi16(16384);
        Quad<C> r;
        for (std::size_t k = 0; k < 2; ++k)
            r.v[k] = _mm_add_epi16(_mm_adds_epu16(q.v[k], q.v[k]), _mm_cmpgt_epi16(q.v[k], quarter));
        return r;
    } else {
        return q;
    }
}

}  // namespace

template <class T, class C>
void rgbaToArgbRow(const T* src, int32_t width, C* dst) {
    using D = DepthOf<C>;
    int32_t x = 0;
    for (; x + 4 <= width; x += 4) storeQuad(dst + 4 * x, fromFileQuad<C>(rotateChannels<true>(loadQuad(src + 4 * x))));
    for (src += 4 * x, dst += 4 * x; x < width; ++x, src += 4, dst += 4) {
        dst[0] = fromFile<D>(src[3]);
        dst[1] = fromFile<D>(src[0]);
        dst[2] = fromFile<D>(src[1]);
        dst[3] = fromFile<D>(src[2]);
    }
}

template <class C>
void argbToRgbaRow(const C* src, int32_t width, C* dst) {
    int32_t x = 0;
    for (; x + 4 <= width; x += 4) storeQuad(dst + 4 * x, rotateChannels<false>(toFileQuad(loadQuad(src + 4 * x))));
    for (src += 4 * x, dst += 4 * x; x < width; ++x, src += 4, dst += 4) {
        dst[0] = toFile(src[1]);
        dst[1] = toFile(src[2]);
        dst[2] = toFile(src[3]);
        dst[3] = toFile(src[0]);
    }
}

#define CORVEL_ROWS_FOR_FILE(T)                                            \
    template void rgbaToArgbRow(const T* src, int32_t width, uint8_t* dst);  \
    template void rgbaToArgbRow(const T* src, int32_t width, uint16_t* dst); \
    template void rgbaToArgbRow(const T* src, int32_t width, float* dst);    \
    template void argbToRgbaRow(const T* src, int32_t width, T* dst);
CORVEL_ROWS_FOR_FILE(uint8_t)
CORVEL_ROWS_FOR_FILE(uint16_t)
CORVEL_ROWS_FOR_FILE(float)
#undef CORVEL_ROWS_FOR_FILE

void argbToRgbaRowClearingTransparent(const uint8_t* src, int32_t width, uint8_t* dst) {
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    int32_t x = 0;
    for (; x + 4 <= width; x += 4) {
        const __m128i v = rotateChannels<false>(loadQuad(src + 4 * x)).v[0];
        const __m128i clear = _mm_cmpeq_epi32(_mm_and_si128(v, alpha), _mm_setzero_si128());
        store(dst + 4 * x, _mm_andnot_si128(clear, v));
    }
    for (; x < width; ++x) {
        const uint8_t* p = src + 4 * x;
        uint8_t* q = dst + 4 * x;
        q[0] = p[0] ? p[1] : 0, q[1] = p[0] ? p[2] : 0, q[2] = p[0] ? p[3] : 0, q[3] = p[0];
    }
}

}  // namespace corvel::runner::detail
