// Moving one channel of four consecutive pixels between a world and a vector, for the
// lane kernels of the edge operators.
#pragma once

#include <type_traits>

#include "corvel/ops/pixel_world.h"
#include "lanes.h"

namespace corvel {

using namespace lanes;

// Lane buffer element: integer samples widened to int32, floats as they are.
template <class D>
using Work = std::conditional_t<std::is_floating_point_v<typename D::Channel>, float, int32_t>;
template <class D>
using WorkV = std::conditional_t<std::is_floating_point_v<typename D::Channel>, F32x4, I32x4>;

// Channel C of the four consecutive pixels starting at p.
template <class D, int C>
inline WorkV<D> load4(const typename D::Channel* p) {
    if constexpr (std::is_same_v<D, Depth8>) {
        return (I32x4)((load<U32x4>(p) >> (8 * C)) & 0xFFu);
    } else if constexpr (std::is_same_v<D, Depth16>) {
        const U64x2 a = (load<U64x2>(p) >> (16 * C)) & 0xFFFFu;
        const U64x2 b = (load<U64x2>(p + 8) >> (16 * C)) & 0xFFFFu;
        return __builtin_shufflevector((I32x4)a, (I32x4)b, 0, 2, 4, 6);
    } else {
        const F32x4 a = load<F32x4>(p), b = load<F32x4>(p + 4);
        const F32x4 c = load<F32x4>(p + 8), d = load<F32x4>(p + 12);
        const F32x4 ab = __builtin_shufflevector(a, b, C, C + 4, C, C + 4);
        const F32x4 cd = __builtin_shufflevector(c, d, C, C + 4, C, C + 4);
        return __builtin_shufflevector(ab, cd, 0, 1, 4, 5);
    }
}

// Writes to `out` the four consecutive pixels starting at `in` with channel C replaced
// by v; the other channels keep their bits. Integer values are within the channel's range.
template <class D, int C>
inline void merge4(const typename D::Channel* in, typename D::Channel* out, WorkV<D> v) {
    if constexpr (std::is_same_v<D, Depth8>) {
        const U32x4 keep = splat<U32x4>(~(0xFFu << (8 * C)));
        store(out, (load<U32x4>(in) & keep) | ((U32x4)v << (8 * C)));
    } else if constexpr (std::is_same_v<D, Depth16>) {
        const I32x4 z = {};
        const U64x2 lo = (U64x2)__builtin_shufflevector(v, z, 0, 4, 1, 5);
        const U64x2 hi = (U64x2)__builtin_shufflevector(v, z, 2, 6, 3, 7);
        const U64x2 keep = splat<U64x2>(~(uint64_t{0xFFFF} << (16 * C)));
        store(out, (load<U64x2>(in) & keep) | (lo << (16 * C)));
        store(out + 8, (load<U64x2>(in + 8) & keep) | (hi << (16 * C)));
    } else {
        for (int k = 0; k < 4; ++k) {
            F32x4 px = load<F32x4>(in + 4 * k);
            px[C] = v[k];
            store(out + 4 * k, px);
        }
    }
}

// Writes channel C of the four consecutive pixels starting at p; other channels keep
// their bits. Integer values are within the channel's range.
template <class D, int C>
inline void store4(typename D::Channel* p, WorkV<D> v) {
    if constexpr (std::is_floating_point_v<typename D::Channel>) {
        for (int k = 0; k < 4; ++k) p[4 * k + C] = v[k];
    } else {
        merge4<D, C>(p, p, v);
    }
}

// Channel C of the eight consecutive pixels starting at p, for the integer depths (the
// AVX2 kernels).
template <class D, int C>
CORVEL_LANE_INLINE I32x8 load8(const typename D::Channel* p) {
    static_assert(std::is_integral_v<typename D::Channel>);
    if constexpr (std::is_same_v<D, Depth8>) {
        return (I32x8)((load<U32x8>(p) >> (8 * C)) & 0xFFu);
    } else {
        const U64x4 a = (load<U64x4>(p) >> (16 * C)) & 0xFFFFu;
        const U64x4 b = (load<U64x4>(p + 16) >> (16 * C)) & 0xFFFFu;
        return __builtin_shufflevector((I32x8)a, (I32x8)b, 0, 2, 4, 6, 8, 10, 12, 14);
    }
}

// Writes channel C of the eight consecutive pixels starting at p; other channels keep
// their bits. Values are within the channel's range.
template <class D, int C>
CORVEL_LANE_INLINE void store8(typename D::Channel* p, I32x8 v) {
    static_assert(std::is_integral_v<typename D::Channel>);
    if constexpr (std::is_same_v<D, Depth8>) {
        const U32x8 keep = splat<U32x8>(~(0xFFu << (8 * C)));
        store(p, (load<U32x8>(p) & keep) | ((U32x8)v << (8 * C)));
    } else {
        const I32x8 z = {};
        const U64x4 lo = (U64x4)__builtin_shufflevector(v, z, 0, 8, 1, 9, 2, 10, 3, 11);
        const U64x4 hi = (U64x4)__builtin_shufflevector(v, z, 4, 12, 5, 13, 6, 14, 7, 15);
        const U64x4 keep = splat<U64x4>(~(uint64_t{0xFFFF} << (16 * C)));
        store(p, (load<U64x4>(p) & keep) | (lo << (16 * C)));
        store(p + 16, (load<U64x4>(p + 16) & keep) | (hi << (16 * C)));
    }
}

// Sixteen lane values (four vectors) stored as / loaded from 16 samples of the channel
// type. Integer values are within the channel's range.
template <class D>
inline void narrow16(const WorkV<D> v[4], typename D::Channel* out) {
    if constexpr (std::is_same_v<D, Depth8>) {
        store(out, narrowBytes(v[0], v[1], v[2], v[3]));
    } else if constexpr (std::is_same_v<D, Depth16>) {
        store(out, narrowHalves(v[0], v[1]));
        store(out + 8, narrowHalves(v[2], v[3]));
    } else {
        for (int k = 0; k < 4; ++k) store(out + 4 * k, v[k]);
    }
}

template <class D>
inline void widen16(const typename D::Channel* in, WorkV<D> v[4]) {
    if constexpr (std::is_same_v<D, Depth8>) {
        widenBytes(load<U8x16>(in), v);
    } else if constexpr (std::is_same_v<D, Depth16>) {
        widenHalves(load<U16x8>(in), v);
        widenHalves(load<U16x8>(in + 8), v + 2);
    } else {
        for (int k = 0; k < 4; ++k) v[k] = load<F32x4>(in + 4 * k);
    }
}

}  // namespace corvel
