// The row conversions of convert.h, four pixels at a time in SSE2 (baseline x86-64, so
// every build runs the same instructions) with the scalar mappings for the last few.
// Each vector step computes exactly what the scalar mapping computes:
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

// RGBA to ARGB and back: each pixel's channels rotated by one.
__m128i rgbaToArgb8(__m128i v) { return _mm_or_si128(_mm_slli_epi32(v, 8), _mm_srli_epi32(v, 24)); }
__m128i argbToRgba8(__m128i v) { return _mm_or_si128(_mm_srli_epi32(v, 8), _mm_slli_epi32(v, 24)); }
__m128i rgbaToArgb16(__m128i v) { return _mm_or_si128(_mm_slli_epi64(v, 16), _mm_srli_epi64(v, 48)); }
__m128i argbToRgba16(__m128i v) { return _mm_or_si128(_mm_srli_epi64(v, 16), _mm_slli_epi64(v, 48)); }
__m128i rgbaToArgb32(__m128i v) { return _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 1, 0, 3)); }
__m128i argbToRgba32(__m128i v) { return _mm_shuffle_epi32(v, _MM_SHUFFLE(0, 3, 2, 1)); }

// floor(n / 255) and floor(n / 65535) for the n below (32-bit lanes).
__m128i divide255(__m128i n) {
    return _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(n, _mm_srli_epi32(n, 8)), _mm_set1_epi32(1)), 8);
}
__m128i divide65535(__m128i n) {
    return _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(n, _mm_srli_epi32(n, 16)), _mm_set1_epi32(1)), 16);
}

// 8-bit file value to 16-bit: (c * 32768 + 127) / 255.
__m128i file8To16(__m128i c) { return divide255(_mm_add_epi32(_mm_slli_epi32(c, 15), _mm_set1_epi32(127))); }
// 16-bit file value to 8-bit: (c * 255 + 32767) / 65535.
__m128i file16To8(__m128i c) {
    return divide65535(_mm_add_epi32(_mm_sub_epi32(_mm_slli_epi32(c, 8), c), _mm_set1_epi32(32767)));
}

// Eight 32-bit lanes (each holding 0 .. 65535) into eight 16-bit values, low bits kept.
__m128i pack16(__m128i lo, __m128i hi) {
    return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(lo, 16), 16), _mm_srai_epi32(_mm_slli_epi32(hi, 16), 16));
}

// Four floats clamped to 0 .. 1 (NaN to 0) and mapped to round(v * full): four 32-bit lanes.
__m128i floatToSteps(__m128 v, double full) {
    v = _mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), _mm_set1_ps(1.0f));
    const __m128d scale = _mm_set1_pd(full), half = _mm_set1_pd(0.5);
    const __m128i lo = _mm_cvttpd_epi32(_mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(v), scale), half));
    const __m128i hi = _mm_cvttpd_epi32(_mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(v, v)), scale), half));
    return _mm_unpacklo_epi64(lo, hi);
}

template <class D, class T>
void scalarToWorld(const T* src, int32_t width, typename D::Channel* dst) {
    for (int32_t x = 0; x < width; ++x, src += 4, dst += 4) {
        dst[0] = fromFile<D>(src[3]);
        dst[1] = fromFile<D>(src[0]);
        dst[2] = fromFile<D>(src[1]);
        dst[3] = fromFile<D>(src[2]);
    }
}

template <class D>
void scalarToRgba(const typename D::Channel* src, int32_t width, FileChannel<D>* dst) {
    for (int32_t x = 0; x < width; ++x, src += 4, dst += 4) {
        dst[0] = toFile(src[1]);
        dst[1] = toFile(src[2]);
        dst[2] = toFile(src[3]);
        dst[3] = toFile(src[0]);
    }
}

}  // namespace

// ---- file to world: four pixels a step ----

void rgbaToArgbRow(const uint8_t* src, int32_t width, uint8_t* dst) {
    int32_t x = 0;
    for (; x + 4 <= width; x += 4) store(dst + 4 * x, rgbaToArgb8(load(src + 4 * x)));
    scalarToWorld<Depth8>(src + 4 * x, width - x, dst + 4 * x);
}

void rgbaToArgbRow(const uint8_t* src, int32_t width, uint16_t* dst) {
    const __m128i zero = _mm_setzero_si128();
    int32_t x = 0;
    for (; x + 4 <= width; x += 4) {
        const __m128i v = rgbaToArgb8(load(src + 4 * x));
        const __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
        store(dst + 4 * x, pack16(file8To16(_mm_unpacklo_epi16(lo, zero)), file8To16(_mm_unpackhi_epi16(lo, zero))));
        store(dst + 4 * x + 8, pack16(file8To16(_mm_unpacklo_epi16(hi, zero)), file8To16(_mm_unpackhi_epi16(hi, zero))));
    }
    scalarToWorld<Depth16>(src + 4 * x, width - x, dst + 4 * x);
}

void rgbaToArgbRow(const uint8_t* src, int32_t width, float* dst) {
    const __m128i zero = _mm_setzero_si128();
    const __m128 full = _mm_set1_ps(255.0f);
    int32_t x = 0;
    for (; x + 4 <= width; x += 4) {
        const __m128i v = rgbaToArgb8(load(src + 4 * x));
        const __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
        const __m128i q[4] = {_mm_unpacklo_epi16(lo, zero), _mm_unpackhi_epi16(lo, zero), _mm_unpacklo_epi16(hi, zero),
                              _mm_unpackhi_epi16(hi, zero)};
        for (int k = 0; k < 4; ++k) _mm_storeu_ps(dst + 4 * (x + k), _mm_div_ps(_mm_cvtepi32_ps(q[k]), full));
    }
    scalarToWorld<DepthFloat>(src + 4 * x, width - x, dst + 4 * x);
}

void rgbaToArgbRow(const uint16_t* src, int32_t width, uint8_t* dst) {
    const __m128i zero = _mm_setzero_si128();
    int32_t x = 0;
    for (; x + 4 <= width; x += 4) {
        const __m128i a = rgbaToArgb16(load(src + 4 * x)), b = rgbaToArgb16(load(src + 4 * x + 8));
        const __m128i wa = _mm_packs_epi32(file16To8(_mm_unpacklo_epi16(a, zero)), file16To8(_mm_unpackhi_epi16(a, zero)));
        const __m128i wb = _mm_packs_epi32(file16To8(_mm_unpacklo_epi16(b, zero)), file16To8(_mm_unpackhi_epi16(b, zero)));
        store(dst + 4 * x, _mm_packus_epi16(wa, wb));
    }
    scalarToWorld<Depth8>(src + 4 * x, width - x, dst + 4 * x);
}

void rgbaToArgbRow(const uint16_t* src, int32_t width, uint16_t* dst) {
    // (c * 32768 + 32767) / 65535 is (c + 1) >> 1 for every 16-bit c: c / 2 + c / 131070
    // + 32767 / 65535 reaches the next whole number exactly when c is odd.
    const __m128i zero = _mm_setzero_si128();
    int32_t x = 0;
    for (; x + 2 <= width; x += 2) store(dst + 4 * x, _mm_avg_epu16(rgbaToArgb16(load(src + 4 * x)), zero));
    scalarToWorld<Depth16>(src + 4 * x, width - x, dst + 4 * x);
}

void rgbaToArgbRow(const uint16_t* src, int32_t width, float* dst) {
    const __m128i zero = _mm_setzero_si128();
    const __m128 full = _mm_set1_ps(65535.0f);
    int32_t x = 0;
    for (; x + 2 <= width; x += 2) {
        const __m128i v = rgbaToArgb16(load(src + 4 * x));
        _mm_storeu_ps(dst + 4 * x, _mm_div_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(v, zero)), full));
        _mm_storeu_ps(dst + 4 * x + 4, _mm_div_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(v, zero)), full));
    }
    scalarToWorld<DepthFloat>(src + 4 * x, width - x, dst + 4 * x);
}

void rgbaToArgbRow(const float* src, int32_t width, uint8_t* dst) {
    int32_t x = 0;
    for (; x + 4 <= width; x += 4) {
        __m128i q[4];
        for (int k = 0; k < 4; ++k)
            q[k] = floatToSteps(_mm_castsi128_ps(rgbaToArgb32(load(src + 4 * (x + k)))), 255.0);
        const __m128i w = _mm_packus_epi16(_mm_packs_epi32(q[0], q[1]), _mm_packs_epi32(q[2], q[3]));
        store(dst + 4 * x, w);
    }
    scalarToWorld<Depth8>(src + 4 * x, width - x, dst + 4 * x);
}

void rgbaToArgbRow(const float* src, int32_t width, uint16_t* dst) {
    int32_t x = 0;
    for (; x + 2 <= width; x += 2) {
        const __m128i a = floatToSteps(_mm_castsi128_ps(rgbaToArgb32(load(src + 4 * x))), 32768.0);
        const __m128i b = floatToSteps(_mm_castsi128_ps(rgbaToArgb32(load(src + 4 * x + 4))), 32768.0);
        store(dst + 4 * x, pack16(a, b));
    }
    scalarToWorld<Depth16>(src + 4 * x, width - x, dst + 4 * x);
}

void rgbaToArgbRow(const float* src, int32_t width, float* dst) {
    // Bits moved as they are: NaN payloads and signed zeros kept.
    for (int32_t x = 0; x < width; ++x) store(dst + 4 * x, rgbaToArgb32(load(src + 4 * x)));
}

// ---- world to file ----

void argbToRgbaRow(const uint8_t* src, int32_t width, uint8_t* dst) {
    int32_t x = 0;
    for (; x + 4 <= width; x += 4) store(dst + 4 * x, argbToRgba8(load(src + 4 * x)));
    scalarToRgba<Depth8>(src + 4 * x, width - x, dst + 4 * x);
}

void argbToRgbaRowClearingTransparent(const uint8_t* src, int32_t width, uint8_t* dst) {
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    int32_t x = 0;
    for (; x + 4 <= width; x += 4) {
        const __m128i v = argbToRgba8(load(src + 4 * x));
        const __m128i clear = _mm_cmpeq_epi32(_mm_and_si128(v, alpha), _mm_setzero_si128());
        store(dst + 4 * x, _mm_andnot_si128(clear, v));
    }
    for (; x < width; ++x) {
        const uint8_t* p = src + 4 * x;
        uint8_t* q = dst + 4 * x;
        q[0] = p[0] ? p[1] : 0, q[1] = p[0] ? p[2] : 0, q[2] = p[0] ? p[3] : 0, q[3] = p[0];
    }
}

void argbToRgbaRow(const uint16_t* src, int32_t width, uint16_t* dst) {
    // min(65535, (v * 65535 + 16384) / 32768) is 2v up to 16384, 2v - 1 above it up to
    // 32768 (65535 at 32768) and 65535 beyond: a saturating 2v, less one where v lies in
    // 16385 .. 32767 (the values a signed compare finds above 16384).
    const __m128i quarter = _mm_set1_epi16(16384);
    int32_t x = 0;
    for (; x + 2 <= width; x += 2) {
        const __m128i v = argbToRgba16(load(src + 4 * x));
        store(dst + 4 * x, _mm_add_epi16(_mm_adds_epu16(v, v), _mm_cmpgt_epi16(v, quarter)));
    }
    scalarToRgba<Depth16>(src + 4 * x, width - x, dst + 4 * x);
}

void argbToRgbaRow(const float* src, int32_t width, float* dst) {
    for (int32_t x = 0; x < width; ++x) store(dst + 4 * x, argbToRgba32(load(src + 4 * x)));
}

}  // namespace corvel::runner::detail
