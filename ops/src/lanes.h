// Small fixed-width vectors (GCC/Clang vector extensions) for the lane kernels. At the
// baseline x86-64 target they compile to SSE2; elsewhere to whatever the target has, or
// to plain scalar code. Only exact operations are used, so results never depend on how
// a vector op is lowered.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// 32-byte vectors passed by value between these helpers: GCC and Clang note that their
// ABI would differ with AVX. The helpers are always inlined, so no such call remains.
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace corvel::lanes {

// Always inlined: the blur also runs from a copy compiled for AVX2, and a 32-byte vector
// passed by value between that code and baseline code travels differently on each side.
#define CORVEL_LANE_INLINE inline __attribute__((always_inline))
// The same for a lambda (after its parameter list).
#define CORVEL_LAMBDA_INLINE __attribute__((always_inline))

using I32x4 = int32_t __attribute__((vector_size(16)));
using U32x4 = uint32_t __attribute__((vector_size(16)));
using U16x8 = uint16_t __attribute__((vector_size(16)));
using U16x4 = uint16_t __attribute__((vector_size(8)));
using U64x2 = uint64_t __attribute__((vector_size(16)));
using U8x16 = uint8_t __attribute__((vector_size(16)));
using I64x4 = int64_t __attribute__((vector_size(32)));
using F32x4 = float __attribute__((vector_size(16)));
using F64x4 = double __attribute__((vector_size(32)));
using F64x2 = double __attribute__((vector_size(16)));
using F32x2 = float __attribute__((vector_size(8)));
using I32x8 = int32_t __attribute__((vector_size(32)));
using U32x8 = uint32_t __attribute__((vector_size(32)));
using U64x4 = uint64_t __attribute__((vector_size(32)));
using F32x8 = float __attribute__((vector_size(32)));

template <class V, class T>
CORVEL_LANE_INLINE V load(const T* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class V, class T>
CORVEL_LANE_INLINE void store(T* p, V v) {
    std::memcpy(p, &v, sizeof v);
}

template <class To, class From>
CORVEL_LANE_INLINE To convert(From v) {
    return __builtin_convertvector(v, To);
}

// Same value in every lane, built lane by lane (a scalar stored and reloaded as a vector
// stalls store forwarding).
template <class V, class T>
CORVEL_LANE_INLINE V splat(T x) {
    if constexpr (sizeof(V) / sizeof(T) == 2)
        return V{x, x};
    else if constexpr (sizeof(V) / sizeof(T) == 4)
        return V{x, x, x, x};
    else
        return V{x, x, x, x, x, x, x, x};
}

// Calls f(std::integral_constant<int, C>{}) for C = C0 .. C0 + NC - 1, in that order.
template <int C0, int NC, class F>
CORVEL_LANE_INLINE void forChannels(F&& f) {
    [&]<int... I>(std::integer_sequence<int, I...>) CORVEL_LAMBDA_INLINE {
        (f(std::integral_constant<int, C0 + I>{}), ...);
    }(std::make_integer_sequence<int, NC>{});
}

// Sixteen int32 lanes holding 0..255 narrowed to bytes, and back.
inline U8x16 narrowBytes(I32x4 a, I32x4 b, I32x4 c, I32x4 d) {
    const U16x8 ab = __builtin_shufflevector((U16x8)a, (U16x8)b, 0, 2, 4, 6, 8, 10, 12, 14);
    const U16x8 cd = __builtin_shufflevector((U16x8)c, (U16x8)d, 0, 2, 4, 6, 8, 10, 12, 14);
    return __builtin_shufflevector((U8x16)ab, (U8x16)cd, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26,
                                   28, 30);
}
inline void widenBytes(U8x16 x, I32x4 out[4]) {
    const U8x16 z = {};
    const U16x8 z16 = {};
    const U8x16 lo = __builtin_shufflevector(x, z, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const U8x16 hi =
        __builtin_shufflevector(x, z, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    out[0] = (I32x4)__builtin_shufflevector((U16x8)lo, z16, 0, 8, 1, 9, 2, 10, 3, 11);
    out[1] = (I32x4)__builtin_shufflevector((U16x8)lo, z16, 4, 12, 5, 13, 6, 14, 7, 15);
    out[2] = (I32x4)__builtin_shufflevector((U16x8)hi, z16, 0, 8, 1, 9, 2, 10, 3, 11);
    out[3] = (I32x4)__builtin_shufflevector((U16x8)hi, z16, 4, 12, 5, 13, 6, 14, 7, 15);
}

// Eight int32 lanes holding 0..65535 narrowed to 16 bits, and back.
inline U16x8 narrowHalves(I32x4 a, I32x4 b) {
    return __builtin_shufflevector((U16x8)a, (U16x8)b, 0, 2, 4, 6, 8, 10, 12, 14);
}
inline void widenHalves(U16x8 x, I32x4 out[2]) {
    const U16x8 z = {};
    out[0] = (I32x4)__builtin_shufflevector(x, z, 0, 8, 1, 9, 2, 10, 3, 11);
    out[1] = (I32x4)__builtin_shufflevector(x, z, 4, 12, 5, 13, 6, 14, 7, 15);
}

// Bit k set where lane k of a lane mask (all ones / all zeros per lane) is set.
inline int maskBits(I32x4 m) {
#if defined(__SSE2__)
    return _mm_movemask_ps(_mm_castsi128_ps(reinterpret_cast<__m128i>(m)));
#else
    return (m[0] & 1) | (m[1] & 2) | (m[2] & 4) | (m[3] & 8);
#endif
}

// Four floats widened to two pairs of doubles (exact), and two pairs of doubles rounded
// to the nearest floats.
inline void widenToDoubles(F32x4 v, F64x2& lo, F64x2& hi) {
#if defined(__SSE2__)
    const __m128 x = reinterpret_cast<__m128>(v);
    lo = reinterpret_cast<F64x2>(_mm_cvtps_pd(x));
    hi = reinterpret_cast<F64x2>(_mm_cvtps_pd(_mm_movehl_ps(x, x)));
#else
    lo = __builtin_convertvector(__builtin_shufflevector(v, v, 0, 1), F64x2);
    hi = __builtin_convertvector(__builtin_shufflevector(v, v, 2, 3), F64x2);
#endif
}
inline F32x4 roundToFloats(F64x2 lo, F64x2 hi) {
#if defined(__SSE2__)
    return reinterpret_cast<F32x4>(_mm_movelh_ps(_mm_cvtpd_ps(reinterpret_cast<__m128d>(lo)),
                                                 _mm_cvtpd_ps(reinterpret_cast<__m128d>(hi))));
#else
    const F32x2 a = __builtin_convertvector(lo, F32x2), b = __builtin_convertvector(hi, F32x2);
    return __builtin_shufflevector(a, b, 0, 1, 2, 3);
#endif
}

// Bit k set where byte k is zero.
inline int zeroByteBits(U8x16 v) {
#if defined(__SSE2__)
    return _mm_movemask_epi8(_mm_cmpeq_epi8(reinterpret_cast<__m128i>(v), _mm_setzero_si128()));
#else
    int bits = 0;
    for (int k = 0; k < 16; ++k) bits |= (v[k] == 0) << k;
    return bits;
#endif
}

// 4x4 transpose of rows a, b, c, d.
template <class V>
inline void transpose(V& a, V& b, V& c, V& d) {
    const V t0 = __builtin_shufflevector(a, b, 0, 4, 1, 5);
    const V t1 = __builtin_shufflevector(a, b, 2, 6, 3, 7);
    const V t2 = __builtin_shufflevector(c, d, 0, 4, 1, 5);
    const V t3 = __builtin_shufflevector(c, d, 2, 6, 3, 7);
    a = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    b = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    c = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    d = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

}  // namespace corvel::lanes
