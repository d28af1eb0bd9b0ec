// Two-pass box blur of one channel, radius-independent.
//
// Every line (a row, then a column) gets two clipped moving averages in a row. Lines are
// filtered kLanes at a time: the samples of kLanes neighbouring lines are gathered into a
// small buffer laid out [position][lane], so the per-position work (sums, divisions)
// runs over contiguous lanes in vector registers. The column phase gathers its lanes
// straight from a strip of kLanes neighbouring pixels of each row, so memory is walked
// row by row and no copy of the channel plane is needed; the row phase gathers four
// pixels of four rows at a time and transposes them.
//
// Each lane still gets exactly the arithmetic of the plain one-line definition:
//   8/16-bit: integer window sums, quotient truncated toward zero, first-pass results
//             kept as (already truncated) integers;
//   float:    the exact sum of each window rounded to the nearest double, divided by the
//             count in double, rounded to the nearest float. Exact prefix sums of split
//             samples give it (FloatGrid); lines the split cannot hold (a far wider
//             dynamic range, NaN, infinities) are summed exactly in wide fixed point, so a
//             result depends only on the samples in its window.
//
// The filter kernels also exist in a copy compiled for AVX2, chosen at run time where the
// processor has it: it handles four doubles per instruction instead of two, which is what
// the float divisions and the 16-bit quotients spend their time on, and eight lanes of the
// 8-bit row filter instead of four. Both copies do the same IEEE operations on the same
// values in the same order, so they give the same bits.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>

#include "corvel/ops/edge_ops.h"
#include "corvel/ops/scratch.h"
#include "exact_sum.h"
#include "lanes.h"
#include "pixel_lanes.h"
#include "spread.h"

namespace corvel {
namespace {

using namespace lanes;

// Lines filtered together (a multiple of 4). The float kernel keeps a double prefix sum
// per lane and position, so it takes fewer lanes to stay in cache.
template <class D>
inline constexpr int kLanes = std::is_floating_point_v<typename D::Channel> ? 8 : 16;

// Largest value a channel of this depth can hold (16-bit samples above 32768 are
// averaged as they are).
template <class D>
inline constexpr int64_t kMaxSample = std::is_integral_v<typename D::Channel>
                                          ? std::numeric_limits<typename D::Channel>::max()
                                          : 0;

// Windows of up to this many samples divide in single precision (twice the lanes per
// op of double): 8-bit windows of up to 8192 samples, 16-bit ones of up to 63 (radius up
// to 31). The quotient note below says why those bounds keep the results exact.
template <class D>
inline constexpr int32_t kFloatQuotientMaxCount = std::is_same_v<D, Depth8>    ? 8192
                                                  : std::is_same_v<D, Depth16> ? 63
                                                                               : 0;

// Larger 16-bit windows of up to this many samples divide in single precision by a true
// division (slower than the multiplication, still twice the lanes per op of double): the
// quotient note below says why that is exact up to 256 samples (radius up to 127).
template <class D>
inline constexpr int32_t kFloatDivisionMaxCount = std::is_same_v<D, Depth16> ? 256 : 0;

// ---- the kernels: bodies always inlined into a baseline and an AVX2 copy ----

// Windows builds too: cmake/CorvelFlags.cmake gives them the two options the Windows x64
// convention needs for 32-byte vectors with GCC (unaligned moves for stack slots that are
// only 16-byte aligned; no interprocedural register allocation, which lost the upper halves
// of ymm6-ymm15 across calls).
#if defined(__x86_64__) || defined(__i386__)
#define CORVEL_WIDE_KERNELS 1
#else
#define CORVEL_WIDE_KERNELS 0
#endif

// Whether the kernels run their AVX2 copy: when the processor and the system
// support it, unless CORVEL_BASELINE_KERNELS is set to something other than 0 (a switch
// for tests and for ruling the wide copy out).
bool wideKernels() {
#if CORVEL_WIDE_KERNELS
    static const bool wide = [] {
        const char* off = std::getenv("CORVEL_BASELINE_KERNELS");
        if (off != nullptr && off[0] != '\0' && std::strcmp(off, "0") != 0) return false;
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return wide;
#else
    return false;
#endif
}

// The two builds of a kernel, as the tag a kernel lambda receives: the vector of doubles
// it works in and the lanes of its 32-bit integer vectors.
struct BaselineCopy {
    using Doubles = F64x2;
    static constexpr int kIntLanes = 4;
};
struct WideCopy {
    using Doubles = F64x4;
    static constexpr int kIntLanes = 8;
};

template <class Kernel>
void runBaseline(Kernel& kernel) {
    kernel(BaselineCopy{});
}
#if CORVEL_WIDE_KERNELS
template <class Kernel>
__attribute__((target("avx2"))) void runWide(Kernel& kernel) {
    kernel(WideCopy{});
}
#endif

// Runs kernel(copy) from the AVX2 build when `wide`, else from the baseline build. The
// kernel is a lambda marked CORVEL_LAMBDA_INLINE whose body calls only always-inlined
// code, so all of it is compiled into each build.
template <class Kernel>
void runKernel(bool wide, Kernel&& kernel) {
#if CORVEL_WIDE_KERNELS
    if (wide) return runWide(kernel);
#endif
    (void)wide;
    runBaseline(kernel);
}

// Integer quotients: trunc((sum + 0.5) * inv[count]) equals sum / count exactly. The
// value lies at least 0.5 / count away from every integer, and the two roundings move it
// by less than that (double: below 65536 * 2^-52; float: below (maxSample + 0.5) * 2^-23
// * (1 + 2^-24), with sum + 0.5 exact as sum < 2^23; 8-bit, count <= 8192: below
// 3.05e-5 < 0.5 / 8192 = 6.1e-5; 16-bit, count <= 63: below 0.0078126 < 0.5 / 63 = 0.0079).
// With Divide, `inv` holds the counts themselves and trunc(sum / count) is taken in single
// precision: 16-bit sums of up to 256 samples are below 2^24, so they and the count are
// exact floats and the one rounding moves the quotient (below 2^16) by at most 2^-9, less
// than its distance 1 / count >= 2^-8 from the next integer above, whenever it is not an
// integer itself.
//
// Both integer passes over L lines of n samples in place, radius r (0 <= r <= n - 1):
// the second pass runs r positions behind the first, whose results wait in `ring`
// (2r + 1 positions, or n). Position j of the line is overwritten right after its
// original value was subtracted from the first-pass sums for the last time. Same sums
// and quotients as two separate box passes.
// VW is the lanes per vector: 4, or 8 (32-bit sums, float quotients, AVX2 copy only).
template <bool Divide, class IV, class QV>
CORVEL_LANE_INLINE IV quotient(QV sum, QV inv, QV half) {
    if constexpr (Divide)
        return convert<IV>(sum / inv);
    else
        return convert<IV>((sum + half) * inv);
}

template <class Acc, class Q, int L, int VW, bool Divide>
CORVEL_LANE_INLINE void boxFilterInt(int32_t* line, int32_t* ring, int32_t n, int32_t r, const Q* inv) {
    static_assert(VW == 4 || (VW == 8 && std::is_same_v<Acc, int32_t> && std::is_same_v<Q, float>));
    using IV = std::conditional_t<VW == 8, I32x8, I32x4>;
    using AccV = std::conditional_t<VW == 8, I32x8, std::conditional_t<std::is_same_v<Acc, int32_t>, I32x4, I64x4>>;
    using QV = std::conditional_t<VW == 8, F32x8, std::conditional_t<std::is_same_v<Q, float>, F32x4, F64x4>>;
    constexpr int G = L / VW;
    const int32_t slots = std::min(2 * r + 1, n);
    auto at = [](int32_t* base, int32_t p) { return base + static_cast<std::ptrdiff_t>(p) * L; };
    AccV acc1[G] = {};
    AccV acc2[G] = {};
    for (int32_t k = 0; k <= r; ++k)
        for (int g = 0; g < G; ++g) acc1[g] += convert<AccV>(load<IV>(at(line, k) + VW * g));
    const QV half = splat<QV>(Q(0.5));
    int32_t slotNew = 0;  // i % slots
    int32_t slotOld = 0;  // (j - r) % slots, once j - r >= 0
    for (int32_t i = 0; i < n + r; ++i) {
        const int32_t j = i - r;
        if (i < n) {
            const QV iv = splat<QV>(inv[std::min(n - 1, i + r) - std::max(0, i - r) + 1]);
            int32_t* q1 = at(ring, slotNew);
            for (int g = 0; g < G; ++g) {
                const IV q = quotient<Divide, IV>(convert<QV>(acc1[g]), iv, half);
                store(q1 + VW * g, q);
                acc2[g] += convert<AccV>(q);
            }
            slotNew = slotNew + 1 == slots ? 0 : slotNew + 1;
            if (i + r + 1 < n)
                for (int g = 0; g < G; ++g)
                    acc1[g] += convert<AccV>(load<IV>(at(line, i + r + 1) + VW * g));
            if (i - r >= 0)
                for (int g = 0; g < G; ++g) acc1[g] -= convert<AccV>(load<IV>(at(line, i - r) + VW * g));
        }
        if (j >= 0) {
            const QV iv = splat<QV>(inv[std::min(n - 1, j + r) - std::max(0, j - r) + 1]);
            for (int g = 0; g < G; ++g)
                store(at(line, j) + VW * g, quotient<Divide, IV>(convert<QV>(acc2[g]), iv, half));
            if (j - r >= 0) {
                for (int g = 0; g < G; ++g) acc2[g] -= convert<AccV>(load<IV>(at(ring, slotOld) + VW * g));
                slotOld = slotOld + 1 == slots ? 0 : slotOld + 1;
            }
        }
    }
}


// ---- the float kernels ----

// Float windows are exact sums rounded once. Each sample x is split into a high part on a
// grid of 2^c and the rest: xh = (x + K) - K, lo = x - xh, both exact. A window's sums of
// the high parts and of the low parts are sums of whole multiples of their grids small
// enough for a double, so they are exact however they were reached: they slide along the
// line, each sample added as it enters the window and subtracted as it leaves, without
// drift, and a window's exact sum (high + low) is rounded by that one last addition. Where
// double prefix sums of the samples from the line's start are exact, that is the same
// double as their difference. The grids hold for samples of magnitude up to 2^12 whose
// low parts lie on the grid of 2^d; a line with any other sample (a far wider dynamic
// range, NaN, infinity) is marked and summed exactly instead (exact_sum.h).
struct FloatGrid {
    static constexpr double kBound = 4096.0;  // 2^12
    double k;   // 1.5 * 2^(c + 52): adding and subtracting it rounds to the grid of 2^c
    double k2;  // 1.5 * 2^(d + 52), the same for the low parts' grid 2^d

    // For sums of up to m >= 1 samples: with m < 2^b (b >= 4), c = b + 12 - 52 keeps the
    // high sums (below m * (2^12 + 2^(c-1)) < 2^(c+53)) exact, and d = c - 1 + b - 53 the
    // low ones (below m * 2^(c-1) < 2^(d+53)).
    explicit FloatGrid(int32_t m) {
        int b = 4;
        while (b < 31 && (int64_t{1} << b) <= m) ++b;
        const int c = b + 12 - 52;
        const int d = c - 1 + b - 53;
        k = 1.5 * std::ldexp(1.0, c + 52);
        k2 = 1.5 * std::ldexp(1.0, d + 52);
    }
};

// The most samples a sliding window of radius r over n samples holds at once: the window
// and the sample about to leave it.
inline int32_t slidingSamples(int32_t n, int32_t r) { return std::min<int64_t>(2 * int64_t{r} + 2, n); }

// V is the vector of doubles a kernel works in: F64x2 for the baseline copy, F64x4 for
// the AVX2 copy. Four floats fill kPerFour<V> of them; N below is doubles per vector.
template <class V>
inline constexpr int kPerFour = 4 / (sizeof(V) / sizeof(double));
template <class V>
using MaskOf = std::conditional_t<sizeof(V) == 32, U64x4, U64x2>;

// Four floats widened to doubles (exact), and back rounded to the nearest floats.
template <class V>
CORVEL_LANE_INLINE void widen(F32x4 f, V* out) {
    if constexpr (sizeof(V) == 32)
        out[0] = V{f[0], f[1], f[2], f[3]};  // one instruction (GCC 12 splits the vector conversion in two)
    else
        widenToDoubles(f, out[0], out[1]);
}
template <class V>
CORVEL_LANE_INLINE F32x4 narrow(const V* v) {
    if constexpr (sizeof(V) == 32)
        return convert<F32x4>(v[0]);
    else
        return roundToFloats(v[0], v[1]);
}

// The grid constants of a line, in vectors.
template <class V>
struct GridV {
    explicit GridV(const FloatGrid& g) : k(splat<V>(g.k)), k2(splat<V>(g.k2)), bound(splat<V>(FloatGrid::kBound)) {}
    V k, k2, bound;
};

// The window sums of four lanes: high parts, then low parts, kPerFour<V> vectors each.
template <class V>
struct WindowSums {
    V high[kPerFour<V>] = {};
    V low[kPerFour<V>] = {};
};

// Four samples enter the window; `bad` gets the lanes whose sample the grids do not hold
// (the low part off its grid, NaN included, or a magnitude above the bound).
template <class V>
CORVEL_LANE_INLINE void enter(WindowSums<V>& s, F32x4 x, const GridV<V>& g, MaskOf<V>* bad) {
    using M = MaskOf<V>;
    V v[kPerFour<V>];
    widen(x, v);
    for (int k = 0; k < kPerFour<V>; ++k) {
        const V high = (v[k] + g.k) - g.k;
        const V low = v[k] - high;
        const V onGrid = (low + g.k2) - g.k2;
        const V magnitude = (V)((M)v[k] & splat<M>(uint64_t{0x7FFFFFFFFFFFFFFF}));
        bad[k] |= (M)(onGrid != low) | (M)(magnitude > g.bound);
        s.high[k] += high;
        s.low[k] += low;
    }
}
// Four samples that entered before leave it.
template <class V>
CORVEL_LANE_INLINE void leave(WindowSums<V>& s, F32x4 x, const GridV<V>& g) {
    V v[kPerFour<V>];
    widen(x, v);
    for (int k = 0; k < kPerFour<V>; ++k) {
        const V high = (v[k] + g.k) - g.k;
        s.high[k] -= high;
        s.low[k] -= v[k] - high;
    }
}
// The window's exact sums rounded once, divided by count, rounded to floats.
template <class V>
CORVEL_LANE_INLINE F32x4 windowMean(const WindowSums<V>& s, double count) {
    const V c = splat<V>(count);
    V q[kPerFour<V>];
    for (int k = 0; k < kPerFour<V>; ++k) q[k] = (s.high[k] + s.low[k]) / c;
    return narrow(q);
}
// Whether any lane of a lane mask (all ones or all zeros per lane) is set: its sign bits.
template <class V>
CORVEL_LANE_INLINE bool anyLane(MaskOf<V> m) {
#if defined(__SSE2__)
    if constexpr (sizeof(V) == 32) {
        const U64x2 halves = __builtin_shufflevector(m, m, 0, 1) | __builtin_shufflevector(m, m, 2, 3);
        return _mm_movemask_pd(reinterpret_cast<__m128d>(halves)) != 0;
    } else {
        return _mm_movemask_pd(reinterpret_cast<__m128d>(m)) != 0;
    }
#else
    bool any = false;
    for (int k = 0; k < 4 / kPerFour<V>; ++k) any |= m[k] != 0;
    return any;
#endif
}

// Lane l (0 .. 3) of a mask of four lanes.
template <class V>
CORVEL_LANE_INLINE bool laneBad(const MaskOf<V>* bad, int l) {
    constexpr int N = 4 / kPerFour<V>;
    return bad[l / N][l % N] != 0;
}
template <class V>
CORVEL_LANE_INLINE bool anyBad(const MaskOf<V>* bad) {
    MaskOf<V> any = bad[0];
    for (int k = 1; k < kPerFour<V>; ++k) any |= bad[k];
    return anyLane<V>(any);
}

// One sliding sum per lane at an offset (see boxPassFloatOneSum): four lanes' sums, kPerFour<V>
// vectors. Whether a sample keeps the sums exact depends on the sample alone (on the grid,
// small enough), so it is proven for whole runs of samples at once (provenOnGrid), and
// sample by sample (offGrid) only where that fails.
template <class V>
struct OneSum {
    explicit OneSum(int32_t m) {
        int b = 4;
        while (b < 31 && (int64_t{1} << b) <= m) ++b;
        offset = splat<V>(1.5 * std::ldexp(1.0, b + 2));
        // Every float of magnitude 2^(b-27) = 2^(c+23) or more is a whole multiple of 2^c.
        gridFloor = static_cast<uint32_t>(b - 27 + 127) << 23;
    }
    V offset;
    V bound = splat<V>(2.0);
    uint32_t gridFloor;  // the bits of the smallest magnitude on the grid by its exponent alone

    CORVEL_LANE_INLINE void start(V* s) const {
        for (int j = 0; j < kPerFour<V>; ++j) s[j] = offset;
    }
    // Samples enter and leave; where they are on the grid, nothing is rounded.
    CORVEL_LANE_INLINE void enter(V* s, F32x4 in) const {
        V x[kPerFour<V>];
        widen(in, x);
        for (int j = 0; j < kPerFour<V>; ++j) s[j] += x[j];
    }
    CORVEL_LANE_INLINE void leave(V* s, F32x4 in) const {
        V y[kPerFour<V>];
        widen(in, y);
        for (int j = 0; j < kPerFour<V>; ++j) s[j] -= y[j];
    }
    // Marks in `bad` the lanes whose sample would round the sums: off the grid 2^c (NaN
    // included) or of magnitude above the bound. The same test as a sample entering a sum
    // s (B + s keeps the binade of B, so s + x is exact exactly when B + x is).
    CORVEL_LANE_INLINE void offGrid(F32x4 in, MaskOf<V>& bad) const {
        using M = MaskOf<V>;
        V x[kPerFour<V>];
        widen(in, x);
        for (int j = 0; j < kPerFour<V>; ++j) {
            const V magnitude = (V)((M)x[j] & splat<M>(uint64_t{0x7FFFFFFFFFFFFFFF}));
            bad |= (M)(((x[j] + offset) - offset) != x[j]) | (M)(magnitude > bound);
        }
    }
    // True when every float of p[0 .. count) (count a multiple of 4) is zero or of
    // magnitude in [2^(c+23), 2): then every one is on the grid and within the bound. A
    // false answer proves nothing (offGrid then tells).
    template <class U>
    CORVEL_LANE_INLINE bool provenOnGrid(const float* p, std::size_t count) const {
        constexpr std::size_t N = sizeof(U) / sizeof(uint32_t);
        // The magnitude's bits less one (zero wraps to the largest) below the floor's.
        const U floor = splat<U>(gridFloor - 1);
        const U32x4 floor4 = splat<U32x4>(gridFloor - 1);
        U any{}, small{};  // the samples' bits or'ed (bit 30 clear when all are below 2); small ones
        U32x4 any4{}, small4{};
        std::size_t k = 0;
        for (; k + N <= count; k += N) {
            const U u = load<U>(p + k);
            any |= u;
            small |= (U)(((u & 0x7FFFFFFFu) - 1u) < floor);
        }
        for (; k < count; k += 4) {
            const U32x4 u = load<U32x4>(p + k);
            any4 |= u;
            small4 |= (U32x4)(((u & 0x7FFFFFFFu) - 1u) < floor4);
        }
        uint32_t all = 0;
        for (std::size_t l = 0; l < N; ++l) all |= (any[l] & 0x40000000u) | small[l];
        for (int l = 0; l < 4; ++l) all |= (any4[l] & 0x40000000u) | small4[l];
        return all == 0;
    }
    CORVEL_LANE_INLINE F32x4 mean(const V* s, V count) const {
        V q[kPerFour<V>];
        for (int j = 0; j < kPerFour<V>; ++j) q[j] = (s[j] - offset) / count;
        return narrow(q);
    }
};

// The 32-bit integer vector as wide as a kernel copy's vector of doubles.
template <class V>
using BitsOf = std::conditional_t<sizeof(V) == 32, U32x8, U32x4>;

// Float box pass over L lines of n samples, radius r (0 <= r <= n - 1), with one sliding
// sum per lane held at an offset B = 1.5 * 2^(c + 52): while a window's sum stays within
// 2^(c + 51) of zero, B + sum keeps the binade of B, so each sample entering or leaving is
// rounded to the grid 2^c or not at all. With c = b - 50 for windows of up to m < 2^b
// samples, samples of magnitude up to 2 and on the grid 2^(b-50) (every sample of
// magnitude 2^(b-27) and more, and most below) keep every sum exact; the window's sum is
// then (B + sum) - B exactly. The samples are checked before the pass, the whole lines at
// once by their magnitudes and sample by sample only where that fails. Returns false,
// with `out` untouched, where a lane's sum would not be exact.
template <int L, class V>
CORVEL_LANE_INLINE bool boxPassFloatOneSum(const float* in, float* out, int32_t n, int32_t r) {
    constexpr int G = L / 4;
    constexpr int K = kPerFour<V>;
    const OneSum<V> one(slidingSamples(n, r));
    const std::size_t samples = static_cast<std::size_t>(n) * L;
    if (!one.template provenOnGrid<BitsOf<V>>(in, samples)) {
        MaskOf<V> bad{};
        for (std::size_t k = 0; k < samples; k += 4) one.offGrid(load<F32x4>(in + k), bad);
        if (anyLane<V>(bad)) return false;
    }
    auto at = [](const float* base, int32_t k) { return base + static_cast<std::ptrdiff_t>(k) * L; };
    V sums[G * K];
    for (int g = 0; g < G; ++g) one.start(sums + g * K);
    for (int32_t k = 0; k <= r; ++k)
        for (int g = 0; g < G; ++g) one.enter(sums + g * K, load<F32x4>(at(in, k) + 4 * g));
    // Result i, then sample i + r + 1 enters (if any) and sample i - r leaves (if any);
    // the line's middle, where both do and the count is 2r + 1, runs without tests.
    auto step = [&](int32_t i, V count, bool enters, bool leaves) CORVEL_LAMBDA_INLINE {
        float* o = out + static_cast<std::ptrdiff_t>(i) * L;
        for (int g = 0; g < G; ++g) store(o + 4 * g, one.mean(sums + g * K, count));
        if (enters)
            for (int g = 0; g < G; ++g) one.enter(sums + g * K, load<F32x4>(at(in, i + r + 1) + 4 * g));
        if (leaves)
            for (int g = 0; g < G; ++g) one.leave(sums + g * K, load<F32x4>(at(in, i - r) + 4 * g));
    };
    auto countAt = [&](int32_t i) CORVEL_LAMBDA_INLINE {
        return splat<V>(static_cast<double>(std::min(n - 1, i + r) - std::max(0, i - r) + 1));
    };
    const int32_t head = std::min(r, n);                 // i < head: nothing leaves
    const int32_t body = std::max(head, n - r - 1);      // i < body: something enters
    int32_t i = 0;
    for (; i < head; ++i) step(i, countAt(i), i + r + 1 < n, false);
    const V full = splat<V>(static_cast<double>(2 * r + 1));
    for (; i < body; ++i) step(i, full, true, true);
    for (; i < n; ++i) step(i, countAt(i), false, true);
    return true;
}

// Float box pass over L lines of n samples, radius r (0 <= r <= n - 1): one sliding sum
// per lane where that is exact, else the split window sums; lanes the grids do not hold
// either are then summed exactly.
template <int L, class V>
CORVEL_LANE_INLINE void boxPassFloat(const float* in, float* out, int32_t n, int32_t r) {
    if (boxPassFloatOneSum<L, V>(in, out, n, r)) return;
    constexpr int G = L / 4;
    constexpr int K = kPerFour<V>;
    const GridV<V> grid{FloatGrid(slidingSamples(n, r))};
    auto at = [](const float* base, int32_t k) { return base + static_cast<std::ptrdiff_t>(k) * L; };
    WindowSums<V> sums[G];
    MaskOf<V> bad[G * K] = {};
    for (int32_t k = 0; k <= r; ++k)
        for (int g = 0; g < G; ++g) enter(sums[g], load<F32x4>(at(in, k) + 4 * g), grid, bad + g * K);
    for (int32_t i = 0; i < n; ++i) {
        const int32_t lo = std::max(0, i - r);
        const int32_t hi = std::min(n - 1, i + r);
        const double count = static_cast<double>(hi - lo + 1);
        float* o = out + static_cast<std::ptrdiff_t>(i) * L;
        for (int g = 0; g < G; ++g) store(o + 4 * g, windowMean(sums[g], count));
        if (i + r + 1 < n)
            for (int g = 0; g < G; ++g) enter(sums[g], load<F32x4>(at(in, i + r + 1) + 4 * g), grid, bad + g * K);
        if (i - r >= 0)
            for (int g = 0; g < G; ++g) leave(sums[g], load<F32x4>(at(in, i - r) + 4 * g), grid);
    }
    for (int g = 0; g < G; ++g)
        if (anyBad<V>(bad + g * K))
            for (int l = 0; l < 4; ++l)
                if (laneBad<V>(bad + g * K, l)) exactBoxPass(in + 4 * g + l, out + 4 * g + l, n, r, L);
}

// Temporaries of one call, shared by the row and column phases (and by the three colour
// channels of blurColorChannels).
template <class D>
struct BlurScratch {
    using T = typename D::Channel;
    using W = Work<D>;
    static constexpr int L = kLanes<D>;

    BlurScratch(int32_t width, int32_t height) {
        const std::size_t n = static_cast<std::size_t>(std::max(width, height));
        lines.reset(n * L);
        firstPass.reset(n * L);
        if constexpr (!std::is_floating_point_v<T>) {
            invD.reset(n + 1);
            for (std::size_t c = 1; c <= n; ++c) invD[c] = 1.0 / static_cast<double>(c);
            if constexpr (kFloatQuotientMaxCount<D> > 0) {
                const std::size_t m = std::min<std::size_t>(n, kFloatQuotientMaxCount<D>);
                invF.reset(m + 1);
                for (std::size_t c = 1; c <= m; ++c) invF[c] = 1.0f / static_cast<float>(c);
            }
            if constexpr (kFloatDivisionMaxCount<D> > 0) {
                const std::size_t m = std::min<std::size_t>(n, kFloatDivisionMaxCount<D>);
                countF.reset(m + 1);
                for (std::size_t c = 0; c <= m; ++c) countF[c] = static_cast<float>(c);
            }
        }
    }

    // Both passes over the L lines held in `lines` (n samples each), in place.
    void filter(int32_t n, int32_t radius) {
        const int32_t r = std::min(radius, n - 1);
        W* a = lines.get();
        W* b = firstPass.get();
        if constexpr (std::is_floating_point_v<T>) {
            runKernel(wide, [&](auto copy) CORVEL_LAMBDA_INLINE {
                using V = typename decltype(copy)::Doubles;
                boxPassFloat<L, V>(a, b, n, r);
                boxPassFloat<L, V>(b, a, n, r);
            });
        } else {
            withQuotients(n, r, [&](auto acc, const auto* inv, auto divide) {
                using Acc = decltype(acc);
                using Q = std::remove_const_t<std::remove_pointer_t<decltype(inv)>>;
                runKernel(wide, [&](auto copy) CORVEL_LAMBDA_INLINE {
                    // Eight lanes a vector where the build has them and they fit: 32-bit sums
                    // with float quotients.
                    constexpr bool fits = std::is_same_v<Acc, int32_t> && std::is_same_v<Q, float>;
                    constexpr int lanes = fits ? decltype(copy)::kIntLanes : 4;
                    boxFilterInt<Acc, Q, L, lanes, decltype(divide)::value>(a, b, n, r, inv);
                });
            });
        }
    }

    // For integer lines of n samples filtered with radius r (0 <= r <= n - 1), calls
    // f(accumulator, table, divide) with how their quotients are taken, by the largest
    // window, min(2r + 1, n) samples: single precision by the reciprocal (invF) or by a
    // true division (countF, divide true) within the bounds above, else double (invD),
    // with 64-bit sums once the line's sums no longer fit 32 bits.
    template <class F>
    void withQuotients(int32_t n, int32_t r, F&& f) {
        const int64_t window = std::min<int64_t>(2 * int64_t{r} + 1, n);
        if (window <= kFloatQuotientMaxCount<D>)
            f(int32_t{}, invF.get(), std::false_type{});
        else if (window <= kFloatDivisionMaxCount<D>)
            f(int32_t{}, countF.get(), std::true_type{});
        else if (static_cast<int64_t>(n) * kMaxSample<D> <= std::numeric_limits<int32_t>::max())
            f(int32_t{}, invD.get(), std::false_type{});
        else
            f(int64_t{}, invD.get(), std::false_type{});
    }

    Scratch<W> lines;      // [position][lane]
    Scratch<W> firstPass;  // [position][lane]; the first-pass ring for integers
    Scratch<double> invD;  // invD[c] = 1 / c
    Scratch<float> invF;
    Scratch<float> countF;  // countF[c] = c
    const bool wide = wideKernels();

    // The float column walk's rings and window sums, taken once and used by every channel
    // of the call (scratch memory, kept from call to call).
    float* walkRings(std::size_t floats) {
        if (ringsSize < floats) {
            rings.reset(floats);
            ringsSize = floats;
        }
        return rings.get();
    }
    F64x4* walkSums(std::size_t vectors) {
        if (sumsSize < vectors) {
            sums.reset(vectors);
            sumsSize = vectors;
        }
        return sums.get();
    }
    Scratch<float> rings;
    std::size_t ringsSize = 0;
    Scratch<F64x4> sums;
    std::size_t sumsSize = 0;
    // The float column walk's columns on the exact path (memory only when one appears).
    ExactColumns exactColumns;
};

// Row phase: rows y0 .. y0 + L - 1 (rows past the last are stand-ins, never written).
template <class D, int C>
void blurRows(const PixelWorld& world, int32_t y0, int32_t radius, BlurScratch<D>& sc) {
    using T = typename D::Channel;
    using W = Work<D>;
    constexpr int L = kLanes<D>;
    const int32_t w = world.width;
    const int lanes = std::min<int32_t>(L, world.height - y0);
    T* row[L];
    for (int s = 0; s < L; ++s) row[s] = pixelAt<D>(world, 0, y0 + std::min(s, lanes - 1));
    W* const lines = sc.lines.get();
    const int32_t w4 = w & ~3;

    for (int32_t x = 0; x < w4; x += 4) {
        W* l = lines + static_cast<std::ptrdiff_t>(x) * L;
        for (int g = 0; g < L; g += 4) {
            auto a = load4<D, C>(row[g] + x * 4), b = load4<D, C>(row[g + 1] + x * 4);
            auto c = load4<D, C>(row[g + 2] + x * 4), d = load4<D, C>(row[g + 3] + x * 4);
            transpose(a, b, c, d);
            store(l + g, a);
            store(l + L + g, b);
            store(l + 2 * L + g, c);
            store(l + 3 * L + g, d);
        }
    }
    for (int32_t x = w4; x < w; ++x)
        for (int s = 0; s < L; ++s)
            lines[static_cast<std::ptrdiff_t>(x) * L + s] = static_cast<W>(row[s][x * 4 + C]);

    sc.filter(w, radius);

    for (int32_t x = 0; x < w4; x += 4) {
        const W* l = lines + static_cast<std::ptrdiff_t>(x) * L;
        for (int g = 0; g < L; g += 4) {
            auto a = load<WorkV<D>>(l + g), b = load<WorkV<D>>(l + L + g);
            auto c = load<WorkV<D>>(l + 2 * L + g), d = load<WorkV<D>>(l + 3 * L + g);
            transpose(a, b, c, d);
            const WorkV<D> v[4] = {a, b, c, d};
            for (int k = 0; k < 4 && g + k < lanes; ++k) store4<D, C>(row[g + k] + x * 4, v[k]);
        }
    }
    for (int32_t x = w4; x < w; ++x)
        for (int s = 0; s < lanes; ++s)
            row[s][x * 4 + C] = static_cast<T>(lines[static_cast<std::ptrdiff_t>(x) * L + s]);
}

// Column phase: columns x0 .. x0 + L - 1 (columns past the last are stand-ins).
template <class D, int C>
void blurColumns(const PixelWorld& world, int32_t x0, int32_t radius, BlurScratch<D>& sc) {
    using T = typename D::Channel;
    using W = Work<D>;
    constexpr int L = kLanes<D>;
    const int32_t h = world.height;
    const int lanes = std::min<int32_t>(L, world.width - x0);
    W* const lines = sc.lines.get();

    constexpr int kAhead = 16;  // rows prefetched ahead: each row of the strip is a new page
    for (int32_t y = 0; y < h; ++y) {
        const T* p = pixelAt<D>(world, x0, y);
        W* l = lines + static_cast<std::ptrdiff_t>(y) * L;
        if (lanes == L && y + kAhead < h) {
            const char* ahead = reinterpret_cast<const char*>(pixelAt<D>(world, x0, y + kAhead));
            for (std::size_t b = 0; b < L * kPixelSize<D>; b += 64) __builtin_prefetch(ahead + b);
        }
        if (lanes == L)
            for (int g = 0; g < L; g += 4) store(l + g, load4<D, C>(p + g * 4));
        else
            for (int s = 0; s < L; ++s) l[s] = static_cast<W>(p[std::min(s, lanes - 1) * 4 + C]);
    }

    sc.filter(h, radius);

    for (int32_t y = 0; y < h; ++y) {
        T* p = pixelAt<D>(world, x0, y);
        const W* l = lines + static_cast<std::ptrdiff_t>(y) * L;
        if (lanes == L)
            for (int g = 0; g < L; g += 4) store4<D, C>(p + g * 4, load<WorkV<D>>(l + g));
        else
            for (int s = 0; s < lanes; ++s) p[s * 4 + C] = static_cast<T>(l[s]);
    }
}

// Column phase for integer depths, all columns at once, walking the rows top to bottom.
// Per column it keeps the running window sum of the original samples (first pass) and of
// the first-pass results (second pass); the first-pass rows still needed by the second
// pass, at most 2r + 1 of them, wait in a ring of rows in the channel type. Row j is
// rewritten at step j + r, just after its original values were subtracted from the
// first-pass sums for the last time. Sums and truncating quotients are those of the
// per-column definition. Columns go in blocks of 16; the block past the last full one is
// padded with zeros that are never written back. Channels C0 .. C0 + NC - 1 are filtered
// side by side, each with sums and ring entries of its own, so the colour channels cost
// one walk over the world instead of three. `prepare(y)` is called before row y is first
// read (it runs the row phase just ahead, while those rows are still in cache). `rows`
// says where each row is read and written (WalkRows).
// VW is the lanes per vector: 4, or 8 (32-bit sums, float quotients, AVX2 copy only).
template <class D, int C0, int NC, class Acc, class Q, int VW, bool Divide, class Prepare, class Rows>
CORVEL_LANE_INLINE void blurColumnsStreaming(const PixelWorld& world, int32_t radius, const Q* inv,
                                             Prepare& prepare, const Rows& rows) {
    static_assert(VW == 4 || (VW == 8 && std::is_same_v<Acc, int32_t> && std::is_same_v<Q, float>));
    using T = typename D::Channel;
    using IV = std::conditional_t<VW == 8, I32x8, I32x4>;
    using AccV = std::conditional_t<VW == 8, I32x8, std::conditional_t<std::is_same_v<Acc, int32_t>, I32x4, I64x4>>;
    using QV = std::conditional_t<VW == 8, F32x8, std::conditional_t<std::is_same_v<Q, float>, F32x4, F64x4>>;
    constexpr int B = 16;       // columns per block
    constexpr int K = B / VW;   // vectors per block and channel
    const int32_t w = world.width;
    const int32_t h = world.height;
    const int32_t r = std::min(radius, h - 1);
    const int32_t ringRows = std::min(2 * r + 1, h);
    const int32_t blocks = (w + B - 1) / B;
    const int32_t fullBlocks = w / B;
    // Sums and ring entries of block b, channel C0 + c, sit at index b * NC + c.
    const std::size_t entries = static_cast<std::size_t>(blocks) * NC;
    const std::size_t ringStride = entries * B;

    const Scratch<AccV> sum1 = Scratch<AccV>::zeroed(entries * K);
    const Scratch<AccV> sum2 = Scratch<AccV>::zeroed(entries * K);
    const Scratch<T> ring(ringStride * static_cast<std::size_t>(ringRows));

    auto read = [&](auto channel, const T* row, int32_t b, IV v[K]) CORVEL_LAMBDA_INLINE {
        constexpr int C = decltype(channel)::value;
        const T* p = row + static_cast<std::ptrdiff_t>(b) * B * 4;
        if (b < fullBlocks) {
            for (int k = 0; k < K; ++k) {
                if constexpr (VW == 8)
                    v[k] = load8<D, C>(p + 32 * k);
                else
                    v[k] = load4<D, C>(p + 16 * k);
            }
        } else {
            for (int k = 0; k < K; ++k) v[k] = IV{};
            for (int32_t x = 0; x < w - b * B; ++x) v[x / VW][x % VW] = static_cast<int32_t>(p[4 * x + C]);
        }
    };
    auto write = [&](auto channel, T* row, int32_t b, const IV v[K]) CORVEL_LAMBDA_INLINE {
        constexpr int C = decltype(channel)::value;
        T* p = row + static_cast<std::ptrdiff_t>(b) * B * 4;
        if (b < fullBlocks) {
            for (int k = 0; k < K; ++k) {
                if constexpr (VW == 8)
                    store8<D, C>(p + 32 * k, v[k]);
                else
                    store4<D, C>(p + 16 * k, v[k]);
            }
        } else {
            for (int32_t x = 0; x < w - b * B; ++x) p[4 * x + C] = static_cast<T>(v[x / VW][x % VW]);
        }
    };
    // Ring entries of 8-bit rows pack the block's vectors into the bytes of one vector's
    // lanes; the loader undoes it, and nothing else reads the ring.
    auto ringStore = [](T* p, const IV v[K]) CORVEL_LAMBDA_INLINE {
        if constexpr (VW == 8) {
            if constexpr (std::is_same_v<T, uint8_t>) {
                store(p, __builtin_convertvector((U32x8)v[0] | ((U32x8)v[1] << 8), U16x8));
            } else {
                store(p, __builtin_convertvector(v[0], U16x8));
                store(p + 8, __builtin_convertvector(v[1], U16x8));
            }
        } else if constexpr (std::is_same_v<T, uint8_t>) {
            store(p, (U32x4)v[0] | ((U32x4)v[1] << 8) | ((U32x4)v[2] << 16) | ((U32x4)v[3] << 24));
        } else {
            store(p, narrowHalves(v[0], v[1]));
            store(p + 8, narrowHalves(v[2], v[3]));
        }
    };
    auto ringLoad = [](const T* p, IV v[K]) CORVEL_LAMBDA_INLINE {
        if constexpr (VW == 8) {
            if constexpr (std::is_same_v<T, uint8_t>) {
                const I32x8 q = __builtin_convertvector(load<U16x8>(p), I32x8);
                v[0] = q & 0xFF;
                v[1] = q >> 8;
            } else {
                v[0] = __builtin_convertvector(load<U16x8>(p), I32x8);
                v[1] = __builtin_convertvector(load<U16x8>(p + 8), I32x8);
            }
        } else if constexpr (std::is_same_v<T, uint8_t>) {
            const U32x4 q = load<U32x4>(p);
            for (int k = 0; k < 4; ++k) v[k] = (I32x4)((q >> (8 * k)) & 0xFFu);
        } else {
            widenHalves(load<U16x8>(p), v);
            widenHalves(load<U16x8>(p + 8), v + 2);
        }
    };
    auto ringRow = [&](int32_t y) {
        return ring.get() + ringStride * static_cast<std::size_t>(y % ringRows);
    };
    auto entry = [](int32_t b, auto channel) {
        return static_cast<std::size_t>(b) * NC + static_cast<std::size_t>(decltype(channel)::value - C0);
    };
    const QV half = splat<QV>(Q(0.5));

    IV v[K];
    prepare(r);
    for (int32_t k = 0; k <= r; ++k)
        for (int32_t b = 0; b < blocks; ++b)
            forChannels<C0, NC>([&](auto c) CORVEL_LAMBDA_INLINE {
                read(c, rows.in(k), b, v);
                AccV* s1 = &sum1[K * entry(b, c)];
                for (int g = 0; g < K; ++g) s1[g] += convert<AccV>(v[g]);
            });

    for (int32_t i = 0; i < h + r; ++i) {
        const int32_t j = i - r;  // the row the second pass finishes at this step
        if (i < h) {
            const QV iv = splat<QV>(inv[std::min(h - 1, i + r) - std::max(0, i - r) + 1]);
            T* p1 = ringRow(i);
            if (i + r + 1 < h) prepare(i + r + 1);
            const T* entering = i + r + 1 < h ? rows.in(i + r + 1) : nullptr;
            const T* leaving = i - r >= 0 ? rows.in(i - r) : nullptr;
            for (int32_t b = 0; b < blocks; ++b) {
                forChannels<C0, NC>([&](auto c) CORVEL_LAMBDA_INLINE {
                    const std::size_t e = entry(b, c);
                    AccV* s1 = &sum1[K * e];
                    AccV* s2 = &sum2[K * e];
                    IV q[K];
                    for (int g = 0; g < K; ++g) {
                        q[g] = quotient<Divide, IV>(convert<QV>(s1[g]), iv, half);
                        s2[g] += convert<AccV>(q[g]);
                    }
                    ringStore(p1 + e * B, q);
                    if (i + r + 1 < h) {
                        read(c, entering, b, v);
                        for (int g = 0; g < K; ++g) s1[g] += convert<AccV>(v[g]);
                    }
                    if (i - r >= 0) {
                        read(c, leaving, b, v);
                        for (int g = 0; g < K; ++g) s1[g] -= convert<AccV>(v[g]);
                    }
                });
            }
        }
        if (j >= rows.end) break;
        if (j >= 0) {
            const QV iv = splat<QV>(inv[std::min(h - 1, j + r) - std::max(0, j - r) + 1]);
            const T* old = j - r >= 0 ? ringRow(j - r) : nullptr;
            T* const out = rows.out(j);
            for (int32_t b = 0; b < blocks; ++b) {
                forChannels<C0, NC>([&](auto c) CORVEL_LAMBDA_INLINE {
                    const std::size_t e = entry(b, c);
                    AccV* s2 = &sum2[K * e];
                    if (out) {
                        IV q[K];
                        for (int g = 0; g < K; ++g) q[g] = quotient<Divide, IV>(convert<QV>(s2[g]), iv, half);
                        write(c, out, b, q);
                    }
                    if (old) {
                        ringLoad(old + e * B, v);
                        for (int g = 0; g < K; ++g) s2[g] -= convert<AccV>(v[g]);
                    }
                });
            }
        }
    }
}

// Column phase for float, all columns at once, walking the rows top to bottom. Per column
// it keeps the sliding window sums of the samples (first pass) and of the first-pass
// results (second pass); the samples and the first-pass results still to leave a window
// wait in two rings of ringRows = min(2r + 3, h + 1) rows of floats. At step t, row t
// enters the first sums; first-pass row i = t - r is formed and enters the second; output
// row j = t - 2r is formed and written (row j was read at step j). Channels C0 .. C0 + NC
// - 1 go side by side, each with sums of its own, so the colour channels cost one walk
// over the world instead of three: a ring row holds, per group of four columns, four
// floats of each channel in turn. Each group of four columns and channel starts with one
// sum per lane (OneSum); where a sum is not exact it goes on from that step with the split
// sums (WindowSums), and a column the split does not hold goes on exactly (ExactColumns),
// its windows so far taken from the rings in both cases. `prepare(y)` is called before
// row y is read. `rings` holds the two rings (2 * ringRows * ringStride(width) * NC
// floats), `sums` the window sums (kWalkSums * groups * NC vectors of four doubles, with
// groups = ceil(width / 4)), their contents free to overwrite.
inline std::size_t ringStride(int32_t width) { return static_cast<std::size_t>((width + 3) / 4) * 4; }
inline constexpr std::size_t kWalkSums = 7;

template <int C0, int NC, class V, class Prepare, class Rows>
CORVEL_LANE_INLINE void blurColumnsStreamingFloat(const PixelWorld& world, int32_t radius, int32_t ringRows,
                                                  float* rings, F64x4* sums, ExactColumns& exact,
                                                  Prepare& prepare, const Rows& rows) {
    using D = DepthFloat;
    using M = MaskOf<V>;
    constexpr int K = kPerFour<V>;
    const int32_t w = world.width;
    const int32_t h = world.height;
    const int32_t r = std::min(radius, h - 1);
    const int32_t groups = (w + 3) / 4;
    const int32_t full = w / 4;
    const std::size_t stride = ringStride(w) * NC;  // floats per ring row
    const OneSum<V> one(slidingSamples(h, r));
    const GridV<V> grid{FloatGrid(slidingSamples(h, r))};
    float* const xRing = rings;
    float* const qRing = xRing + stride * static_cast<std::size_t>(ringRows);
    // Per group g and channel c, entry e = g * NC + c: the one-sum pair (first, second: K
    // vectors each), the split pair, and whether the split sums are in use, each kind in
    // an array of its own (the one sums, used throughout, packed together).
    static_assert(K * sizeof(V) == sizeof(F64x4) && sizeof(WindowSums<V>) == 2 * sizeof(F64x4));
    struct OnePair {
        V one1[K], one2[K];
    };
    struct SplitPair {
        WindowSums<V> split1, split2;
    };
    static_assert(sizeof(OnePair) + sizeof(SplitPair) + sizeof(uint64_t) <= kWalkSums * sizeof(F64x4));
    const std::size_t entryCount = static_cast<std::size_t>(groups) * NC;
    OnePair* const ones = reinterpret_cast<OnePair*>(sums);
    SplitPair* const splits = reinterpret_cast<SplitPair*>(ones + entryCount);
    uint64_t* const splitOn = reinterpret_cast<uint64_t*>(splits + entryCount);
    struct Entry {
        V* one1;
        V* one2;
        WindowSums<V>& split1;
        WindowSums<V>& split2;
        uint64_t& split;
    };
    auto entry = [&](std::size_t e) CORVEL_LAMBDA_INLINE {
        return Entry{ones[e].one1, ones[e].one2, splits[e].split1, splits[e].split2, splitOn[e]};
    };
    for (std::size_t e = 0; e < entryCount; ++e) {
        one.start(ones[e].one1);
        one.start(ones[e].one2);
        splitOn[e] = 0;
    }
    auto slot = [&](float* ring, int32_t k) { return ring + stride * static_cast<std::size_t>(k % ringRows); };
    // Channels C0 .. C0 + NC - 1 of the four pixels of group g in row y.
    auto read = [&](const float* row, int32_t g, F32x4 v[NC]) CORVEL_LAMBDA_INLINE {
        const float* p = row + static_cast<std::ptrdiff_t>(16) * g;
        if (g < full) {
            if constexpr (NC == 1) {
                v[0] = load4<D, C0>(p);
            } else {
                F32x4 px[4] = {load<F32x4>(p), load<F32x4>(p + 4), load<F32x4>(p + 8), load<F32x4>(p + 12)};
                transpose(px[0], px[1], px[2], px[3]);
                for (int c = 0; c < NC; ++c) v[c] = px[C0 + c];
            }
            return;
        }
        for (int c = 0; c < NC; ++c) {
            v[c] = F32x4{};
            for (int k = 0; k < w - 4 * g; ++k) v[c][k] = p[4 * k + C0 + c];
        }
    };
    // Writes them; the other channels keep their bits.
    auto write = [&](float* row, int32_t g, const F32x4 v[NC]) CORVEL_LAMBDA_INLINE {
        float* p = row + static_cast<std::ptrdiff_t>(16) * g;
        if (g < full) {
            if constexpr (NC == 1) {
                store4<D, C0>(p, v[0]);
            } else {
                F32x4 px[4] = {load<F32x4>(p), load<F32x4>(p + 4), load<F32x4>(p + 8), load<F32x4>(p + 12)};
                transpose(px[0], px[1], px[2], px[3]);
                for (int c = 0; c < NC; ++c) px[C0 + c] = v[c];
                transpose(px[0], px[1], px[2], px[3]);
                for (int k = 0; k < 4; ++k) store(p + 4 * k, px[k]);
            }
            return;
        }
        for (int c = 0; c < NC; ++c)
            for (int k = 0; k < w - 4 * g; ++k) p[4 * k + C0 + c] = v[c][k];
    };
    auto lo = [&](int32_t i) { return std::max(0, i - r); };
    auto count = [&](int32_t i) { return std::min(h - 1, i + r) - lo(i) + 1; };
    auto at = [](int32_t g, int c) { return static_cast<std::size_t>(4 * (g * NC + c)); };
    // Columns of the exact path are numbered x * NC + c; their samples in the rings:
    auto ringSample = [&](float* ring, int32_t column, int32_t k) -> float& {
        const int32_t x = column / NC;
        return slot(ring, k)[at(x / 4, column % NC) + static_cast<std::size_t>(x % 4)];
    };
    auto flagBad = [&](int32_t g, int c, const M* bad) {
        for (int l = 0; l < 4 && 4 * g + l < w; ++l)
            if (laneBad<V>(bad, l)) exact.flag((4 * g + l) * NC + c);
    };
    // Group g, channel c goes over to the split sums: the first sums take ring rows
    // [x0, x1] of samples, the second [q0, q1] of first-pass results.
    auto toSplit = [&](int32_t g, int c, int32_t x0, int32_t x1, int32_t q0, int32_t q1) {
        Entry en = entry(g * NC + c);
        en.split = 1;
        en.split1 = WindowSums<V>{};
        en.split2 = WindowSums<V>{};
        M bad[K] = {};
        for (int32_t k = std::max(0, x0); k <= x1; ++k) enter(en.split1, load<F32x4>(slot(xRing, k) + at(g, c)), grid, bad);
        for (int32_t k = std::max(0, q0); k <= q1; ++k) enter(en.split2, load<F32x4>(slot(qRing, k) + at(g, c)), grid, bad);
        if (anyBad<V>(bad)) flagBad(g, c, bad);
    };

    // A ring row (NC floats of each group of four columns) proven on the one sums' grid
    // all at once; where it is not, each group still on its one sums is tested alone, and
    // f(g, c) called for those that left the grid.
    auto provenOnGrid = [&](const float* row) CORVEL_LAMBDA_INLINE {
        return one.template provenOnGrid<BitsOf<V>>(row, static_cast<std::size_t>(groups) * 4 * NC);
    };
    auto toSplitWhereOffGrid = [&](const float* row, auto&& f) {
        for (int32_t g = 0; g < groups; ++g)
            for (int c = 0; c < NC; ++c) {
                if (entry(g * NC + c).split != 0) continue;
                M bad{};
                one.offGrid(load<F32x4>(row + at(g, c)), bad);
                if (anyLane<V>(bad)) f(g, c);
            }
    };

    exact.begin(w * NC);
    for (int32_t t = 0; t < h + 2 * r; ++t) {
        const int32_t i = t - r;
        const int32_t j = t - 2 * r;
        if (t < h) {
            prepare(t);
            float* in = slot(xRing, t);
            const float* const row = rows.in(t);
            for (int32_t g = 0; g < groups; ++g) {
                F32x4 x[NC];
                read(row, g, x);
                for (int c = 0; c < NC; ++c) {
                    store(in + at(g, c), x[c]);
                    Entry en = entry(g * NC + c);
                    if (en.split == 0) [[likely]] {
                        one.enter(en.one1, x[c]);
                    } else {
                        M bad[K] = {};
                        enter(en.split1, x[c], grid, bad);
                        if (anyBad<V>(bad)) [[unlikely]]
                            flagBad(g, c, bad);
                    }
                }
            }
            // Groups whose one sum the row did not keep exact go over to the split sums.
            if (!provenOnGrid(in)) [[unlikely]]
                toSplitWhereOffGrid(in, [&](int32_t g, int c) { toSplit(g, c, t - 2 * r - 1, t, i - 2 * r - 1, i - 1); });
            // Row t enters the exact columns' first windows; a column new to the exact path
            // takes its windows so far from the rings.
            exact.forEach([&](ExactColumns::Column& col, bool fresh) {
                if (fresh) {
                    for (int32_t k = std::max(0, t - 2 * r - 1); k < t; ++k) col.x.add(ringSample(xRing, col.index, k));
                    for (int32_t k = std::max(0, i - 2 * r - 1); k < i; ++k) col.q.add(ringSample(qRing, col.index, k));
                }
                col.x.add(ringSample(xRing, col.index, t));
            });
        }
        if (i >= 0 && i < h) {
            const float* old = t - 2 * r - 1 >= 0 ? slot(xRing, t - 2 * r - 1) : nullptr;
            float* first = slot(qRing, i);
            const V n1 = splat<V>(static_cast<double>(count(i)));
            for (int32_t g = 0; g < groups; ++g)
                for (int c = 0; c < NC; ++c) {
                    Entry en = entry(g * NC + c);
                    if (en.split == 0) [[likely]] {
                        if (old) one.leave(en.one1, load<F32x4>(old + at(g, c)));
                        const F32x4 q = one.mean(en.one1, n1);
                        store(first + at(g, c), q);
                        one.enter(en.one2, q);
                    } else {
                        M bad[K] = {};
                        if (old) leave(en.split1, load<F32x4>(old + at(g, c)), grid);
                        const F32x4 q = windowMean(en.split1, static_cast<double>(count(i)));
                        store(first + at(g, c), q);
                        enter(en.split2, q, grid, bad);
                        if (anyBad<V>(bad)) [[unlikely]]
                            flagBad(g, c, bad);
                    }
                }
            // Groups whose one second sum this row's results did not keep exact go over to
            // the split sums, this row's results (exact) in their second sums.
            if (!provenOnGrid(first)) [[unlikely]]
                toSplitWhereOffGrid(first, [&](int32_t g, int c) {
                    toSplit(g, c, lo(i), std::min(h - 1, t), i - 2 * r - 1, i);
                });
            // First-pass row i of the exact columns; a column new to the exact path (its
            // earlier first-pass results exact) takes its windows from the rings.
            exact.forEach([&](ExactColumns::Column& col, bool fresh) {
                if (fresh) {
                    for (int32_t k = lo(i); k < lo(i) + count(i); ++k) col.x.add(ringSample(xRing, col.index, k));
                    for (int32_t k = std::max(0, i - 2 * r - 1); k < i; ++k) col.q.add(ringSample(qRing, col.index, k));
                } else if (t - 2 * r - 1 >= 0) {
                    col.x.remove(ringSample(xRing, col.index, t - 2 * r - 1));
                }
                const float q = col.x.mean(count(i));
                ringSample(qRing, col.index, i) = q;
                col.q.add(q);
            });
        }
        if (j >= rows.end) break;
        if (j >= 0) {
            const float* old = j - r - 1 >= 0 ? slot(qRing, j - r - 1) : nullptr;
            const V n2 = splat<V>(static_cast<double>(count(j)));
            float* const out = rows.out(j);
            for (int32_t g = 0; g < groups; ++g) {
                F32x4 v[NC];
                for (int c = 0; c < NC; ++c) {
                    Entry en = entry(g * NC + c);
                    if (en.split == 0) [[likely]] {
                        if (old) one.leave(en.one2, load<F32x4>(old + at(g, c)));
                        v[c] = one.mean(en.one2, n2);
                        continue;
                    }
                    if (old) leave(en.split2, load<F32x4>(old + at(g, c)), grid);
                    v[c] = windowMean(en.split2, static_cast<double>(count(j)));
                }
                if (out) write(out, g, v);
            }
            // Output row j of the exact columns (none is flagged here).
            exact.forEach([&](ExactColumns::Column& col, bool) {
                if (j - r - 1 >= 0) col.q.remove(ringSample(qRing, col.index, j - r - 1));
                if (out) out[4 * (col.index / NC) + C0 + col.index % NC] = col.q.mean(count(j));
            });
        }
    }
}

// The row phase of channels C0 .. C0 + NC - 1, run in blocks of L rows as the column
// phase comes to them: the call for row y does every block not yet done up to the one
// holding y, while those rows are about to be read again. With `rows` false it does
// nothing (a vertical-only blur).
template <class D, int C0, int NC>
class RowsAhead {
public:
    RowsAhead(const PixelWorld& world, int32_t radius, bool rows, BlurScratch<D>& sc)
        : world_(world), radius_(radius), done_(rows ? 0 : world.height), sc_(sc) {}

    void operator()(int32_t y) {
        for (; done_ <= y && done_ < world_.height; done_ += kLanes<D>)
            forChannels<C0, NC>([&](auto c) { blurRows<D, decltype(c)::value>(world_, done_, radius_, sc_); });
    }

private:
    const PixelWorld& world_;
    int32_t radius_;
    int32_t done_;
    BlurScratch<D>& sc_;
};

// Where a column walk reads each row and writes its results: for the one-thread walk, the
// world's own rows, all of them written.
template <class D>
struct WorldRows {
    using T = typename D::Channel;
    const PixelWorld& world;
    int32_t end;  // rows [0, end) are written; the walk stops there
    T* in(int32_t y) const { return pixelAt<D>(world, 0, y); }
    T* out(int32_t y) const { return pixelAt<D>(world, 0, y); }
};

// The two rings of the float column walk: 2r + 3 rows each (fewer for a low picture).
inline int32_t floatRingRows(int32_t radius, int32_t height) {
    return std::min(2 * std::min(radius, height - 1) + 3, height + 1);
}

// The column walk of channels C0 .. C0 + NC - 1 down `world`, calling prepare(y) before
// row y is first read, reading and writing the rows where `rows` says.
template <class D, int C0, int NC, class Prepare, class Rows>
void walkColumns(const PixelWorld& world, int32_t radius, BlurScratch<D>& sc, Prepare& prepare, const Rows& rows) {
    if constexpr (std::is_floating_point_v<typename D::Channel>) {
        const int32_t ringRows = floatRingRows(radius, world.height);
        const std::size_t ringFloats = ringStride(world.width) * NC * static_cast<std::size_t>(ringRows);
        float* const rings = sc.walkRings(2 * ringFloats);
        F64x4* const sums = sc.walkSums(kWalkSums * static_cast<std::size_t>((world.width + 3) / 4) * NC);
        runKernel(sc.wide, [&](auto copy) CORVEL_LAMBDA_INLINE {
            using V = typename decltype(copy)::Doubles;
            blurColumnsStreamingFloat<C0, NC, V>(world, radius, ringRows, rings, sums, sc.exactColumns, prepare, rows);
        });
    } else {
        auto columns = [&](auto acc, const auto* inv, auto divide) {
            using Acc = decltype(acc);
            using Q = std::remove_const_t<std::remove_pointer_t<decltype(inv)>>;
            runKernel(sc.wide, [&](auto copy) CORVEL_LAMBDA_INLINE {
                // Eight lanes a vector where the build has them and the sums and quotients
                // fit them.
                constexpr bool fits = std::is_same_v<Acc, int32_t> && std::is_same_v<Q, float>;
                constexpr int lanes = fits ? decltype(copy)::kIntLanes : 4;
                blurColumnsStreaming<D, C0, NC, Acc, Q, lanes, decltype(divide)::value>(world, radius, inv, prepare,
                                                                                         rows);
            });
        };
        sc.withQuotients(world.height, std::min(radius, world.height - 1), columns);
    }
}

// Blurs channels C0 .. C0 + NC - 1 (0 alpha, 1 red, 2 green, 3 blue) of every float pixel
// in place.
template <int C0, int NC>
void blurChannelsFloat(const PixelWorld& world, int32_t radius, int32_t direction,
                       BlurScratch<DepthFloat>& sc) {
    using D = DepthFloat;
    constexpr int L = kLanes<D>;
    const bool rows = direction != kBlurVertical;
    const bool cols = direction != kBlurHorizontal;
    // The walk down the picture is used while its two rings (2r + 3 rows each) take at
    // most half a float plane per channel; the channels share one walk while they take at
    // most half a plane in all. Otherwise the columns go in strips.
    const int32_t ringRows = floatRingRows(radius, world.height);
    if (cols && static_cast<int64_t>(ringRows) * 4 * NC <= world.height) {
        RowsAhead<D, C0, NC> prepare(world, radius, rows, sc);
        walkColumns<D, C0, NC>(world, radius, sc, prepare, WorldRows<D>{world, world.height});
        return;
    }
    if constexpr (NC > 1) {
        forChannels<C0, NC>(
            [&](auto c) { blurChannelsFloat<decltype(c)::value, 1>(world, radius, direction, sc); });
    } else {
        if (rows)
            for (int32_t y0 = 0; y0 < world.height; y0 += L) blurRows<D, C0>(world, y0, radius, sc);
        if (cols)
            for (int32_t x0 = 0; x0 < world.width; x0 += L) blurColumns<D, C0>(world, x0, radius, sc);
    }
}

// Blurs channels C0 .. C0 + NC - 1 (0 alpha, 1 red, 2 green, 3 blue) of every pixel in
// place, each exactly as if it were blurred alone.
template <class D, int C0, int NC>
void blurChannels(const PixelWorld& world, int32_t radius, int32_t direction, BlurScratch<D>& sc) {
    if constexpr (std::is_floating_point_v<typename D::Channel>) {
        blurChannelsFloat<C0, NC>(world, radius, direction, sc);
    } else {
        RowsAhead<D, C0, NC> prepare(world, radius, direction != kBlurVertical, sc);
        if (direction == kBlurHorizontal) {
            prepare(world.height - 1);
            return;
        }
        walkColumns<D, C0, NC>(world, radius, sc, prepare, WorldRows<D>{world, world.height});
    }
}

// A blur by bands that walk rows and columns in one go, a band per thread. Band b's column
// walk needs the row results of the 2r rows above and below it (its halo), which belong to
// its neighbours, who blur them in place. So before a band writes any row, its first and
// last 2r rows are copied with their row results into memory of their own, its exports
// (BandOnce: by the band, or by a neighbour that gets there first); the band reads its own
// edge rows from there too, and its neighbours read only those. Each band then walks its
// rows and the halo and writes its own rows. No band needs another's rows beyond its
// exports, and every row and column is filtered as in the one-thread walk (a column's
// results depend only on the samples within 2r), so the bits are the same.
template <class D, int C0, int NC>
class FusedBlurBands {
public:
    using T = typename D::Channel;
    // The exports of all bands take at most this much and a third of the picture's bytes
    // (else the two walks): memory that a render's callers count on top of its worlds (the
    // command's estimate of a job), and that the scratch cache keeps from call to call.
    static constexpr std::size_t kMaxExportBytes = std::size_t{48} << 20;
    static constexpr std::size_t kExportShare = 3;
    // Bands are at least this many halos tall. A band's walk passes over its halo again
    // (about 1.5 halos of steps that write nothing), which the integer walks, bound by
    // memory, hardly feel; the float walk's exact sums do: measured, its bands gain on the
    // two walks from 4 halos up, and lose below.
    static constexpr int32_t kMinBandHalos = std::is_floating_point_v<T> ? 4 : 1;

    // The bands, when every one is at least as tall as the halo; else none (count 0).
    FusedBlurBands(const PixelWorld& world, int32_t radius, int32_t direction, const BandRunner* runner)
        : world_(world),
          r_(std::min(radius, world.height - 1)),
          halo_(2 * r_),
          rows_(direction != kBlurVertical),
          split_(runner, world.height, kLanes<D>),
          rowElems_(static_cast<std::size_t>(world.width) * 4),
          once_(std::max(split_.count, 1)) {
        if (split_.count < 2 || r_ < 1 || split_.lowest() < kMinBandHalos * halo_) {
            split_.count = 0;
            return;
        }
        if constexpr (std::is_floating_point_v<T>) {
            // The float walk's rings take at most half of a band's floats (the channels one
            // walk at a time if need be), or the bands take the two walks.
            int32_t low = world.height;
            for (int32_t b = 0; b < split_.count; ++b) low = std::min(low, window(b).second - window(b).first);
            const int64_t ringRows = floatRingRows(r_, low);
            sharedWalk_ = ringRows * NC <= low;
            if (ringRows > low) {
                split_.count = 0;
                return;
            }
        }
        const std::size_t exportElems =
            rowElems_ * static_cast<std::size_t>(halo_) * 2 * static_cast<std::size_t>(split_.count - 1);
        const std::size_t pictureBytes = rowElems_ * sizeof(T) * static_cast<std::size_t>(world.height);
        if (exportElems * sizeof(T) > std::min(kMaxExportBytes, pictureBytes / kExportShare)) {
            split_.count = 0;
            return;
        }
        exports_.reset(exportElems);
    }
    int32_t count() const { return split_.count; }

    void run(int32_t b) {
        const int32_t y0 = split_.first(b);
        const int32_t y1 = split_.end(b);
        const int32_t last = split_.count - 1;
        // Plain names, not a structured binding: clang 14 cannot capture one in a lambda.
        const std::pair<int32_t, int32_t> w = window(b);
        const int32_t a = w.first, e = w.second;
        const int32_t n = e - a;
        BlurScratch<D> sc(world_.width, n);
        once_.ensure(b, [&] { makeExports(b, sc); });
        if (b > 0) once_.ensure(b - 1, [&] { makeExports(b - 1, sc); });
        // Rows [m0, m1) are blurred in place along the rows as the walk comes to them.
        const int32_t m0 = b > 0 ? y0 + halo_ : y0;
        const int32_t m1 = std::max(m0, b < last ? y1 - halo_ : y1);
        const PixelWorld middle = rowsOf(world_, m0, m1 - m0);
        const PixelWorld walked = rowsOf(world_, a, n);
        bool belowReady = b == last;
        const Rows rows{*this, b, a, y0, y1, y1 - a};
        auto walk = [&](auto c0, auto nc) {
            constexpr int C = decltype(c0)::value;
            constexpr int N = decltype(nc)::value;
            RowsAhead<D, C, N> ahead(middle, r_, rows_, sc);
            auto prepare = [&](int32_t y) {
                y += a;
                if (y >= y1 && !belowReady) {
                    once_.ensure(b + 1, [&] { makeExports(b + 1, sc); });
                    belowReady = true;
                }
                // Every middle row up to y (the first call may come for a row past them).
                if (y >= m0 && m0 < m1) ahead(std::min(y, m1 - 1) - m0);
            };
            walkColumns<D, C, N>(walked, r_, sc, prepare, rows);
        };
        if (sharedWalk_) {
            walk(std::integral_constant<int, C0>{}, std::integral_constant<int, NC>{});
        } else if constexpr (NC > 1) {
            forChannels<C0, NC>([&](auto c) { walk(c, std::integral_constant<int, 1>{}); });
        }
    }

private:
    // The rows band b walks: its own and its halo.
    std::pair<int32_t, int32_t> window(int32_t b) const {
        return {std::max(0, split_.first(b) - halo_), std::min(world_.height, split_.end(b) + halo_)};
    }
    // Band b's exports: its first halo rows (b > 0) and its last (b < count - 1).
    T* top(int32_t b) const { return exports_.get() + rowElems_ * static_cast<std::size_t>(halo_) * (2 * (b - 1)); }
    T* bottom(int32_t b) const { return exports_.get() + rowElems_ * static_cast<std::size_t>(halo_) * (2 * b + 1); }

    void makeExports(int32_t b, BlurScratch<D>& sc) const {
        auto make = [&](T* to, int32_t y) {
            for (int32_t k = 0; k < halo_; ++k)
                std::memcpy(to + rowElems_ * static_cast<std::size_t>(k), pixelAt<D>(world_, 0, y + k),
                            rowElems_ * sizeof(T));
            if (!rows_) return;
            const PixelWorld copy{world_.width, halo_, static_cast<int32_t>(rowElems_ * sizeof(T)), to};
            for (int32_t k = 0; k < halo_; k += kLanes<D>)
                forChannels<C0, NC>([&](auto c) { blurRows<D, decltype(c)::value>(copy, k, r_, sc); });
        };
        if (b > 0) make(top(b), split_.first(b));
        if (b < split_.count - 1) make(bottom(b), split_.end(b) - halo_);
    }

    // Band b's rows as its walk sees them (row 0 is picture row a).
    struct Rows {
        const FusedBlurBands& bands;
        int32_t b, a, y0, y1;
        int32_t end;  // the walk's rows [y0 - a, end) are written
        T* in(int32_t y) const {
            y += a;
            const int32_t halo = bands.halo_;
            const std::size_t row = bands.rowElems_;
            if (y < y0) return bands.bottom(b - 1) + row * static_cast<std::size_t>(y - (y0 - halo));
            if (y >= y1) return bands.top(b + 1) + row * static_cast<std::size_t>(y - y1);
            if (b > 0 && y < y0 + halo) return bands.top(b) + row * static_cast<std::size_t>(y - y0);
            if (b < bands.split_.count - 1 && y >= y1 - halo)
                return bands.bottom(b) + row * static_cast<std::size_t>(y - (y1 - halo));
            return pixelAt<D>(bands.world_, 0, y);
        }
        T* out(int32_t y) const {
            y += a;
            return y >= y0 && y < y1 ? pixelAt<D>(bands.world_, 0, y) : nullptr;
        }
    };

    const PixelWorld& world_;
    int32_t r_, halo_;
    bool rows_;
    bool sharedWalk_ = true;
    RowBands split_;
    std::size_t rowElems_;  // channel values in a row
    Scratch<T> exports_;
    BandOnce once_;
};

bool nothingToDo(const PixelWorld& world, int32_t radius) {
    return radius <= 0 || world.width <= 0 || world.height <= 0;
}

// Channels C0 .. C0 + NC - 1 blurred by bands: the row phase in bands of whole blocks of
// rows, then the column phase in strips of columns, each strip walked as a world of its
// own. Every row and every column is filtered alone, so each band gives exactly the bits
// the one-thread walk gives it. Each band has its own temporaries.
template <class D, int C0, int NC>
void blurByBands(const PixelWorld& world, int32_t radius, int32_t direction, const BandRunner* bands) {
    if (direction != kBlurHorizontal) {
        FusedBlurBands<D, C0, NC> fused(world, radius, direction, bands);
        if (fused.count() > 0) {
            runBands(bands, fused.count(), [&](int32_t b) { fused.run(b); });
            return;
        }
    }
    if (direction != kBlurVertical) {
        spreadRows(bands, world.height, kLanes<D>, [&](int32_t y0, int32_t y1) {
            BlurScratch<D> sc(world.width, 1);
            for (int32_t y = y0; y < y1; y += kLanes<D>)
                forChannels<C0, NC>([&](auto c) { blurRows<D, decltype(c)::value>(world, y, radius, sc); });
        });
    }
    if (direction != kBlurHorizontal) {
        spreadColumns<D>(bands, world, 16, [&](const PixelWorld& strip) {
            BlurScratch<D> sc(strip.width, strip.height);
            blurChannels<D, C0, NC>(strip, radius, kBlurVertical, sc);
        });
    }
}

template <class D, int C0, int NC>
void blurWorld(const PixelWorld& world, int32_t radius, int32_t direction, const BandRunner* bands) {
    if (nothingToDo(world, radius)) return;
    if (spreads(bands)) return blurByBands<D, C0, NC>(world, radius, direction, bands);
    BlurScratch<D> sc(world.width, world.height);
    blurChannels<D, C0, NC>(world, radius, direction, sc);
}

}  // namespace

template <class D>
void blurAlpha(const PixelWorld& world, int32_t radius, int32_t direction, const BandRunner* bands) {
    blurWorld<D, 0, 1>(world, radius, direction, bands);
}

// Each colour channel gets exactly what blurAlpha would give it after swapping it into
// the alpha position; filtering them where they stand spares the swaps.
template <class D>
void blurColorChannels(const PixelWorld& world, int32_t radius, int32_t direction, const BandRunner* bands) {
    blurWorld<D, 1, 3>(world, radius, direction, bands);
}

bool blurUsesWideKernels() { return wideKernels(); }

template void blurAlpha<Depth8>(const PixelWorld&, int32_t, int32_t, const BandRunner*);
template void blurAlpha<Depth16>(const PixelWorld&, int32_t, int32_t, const BandRunner*);
template void blurAlpha<DepthFloat>(const PixelWorld&, int32_t, int32_t, const BandRunner*);
template void blurColorChannels<Depth8>(const PixelWorld&, int32_t, int32_t, const BandRunner*);
template void blurColorChannels<Depth16>(const PixelWorld&, int32_t, int32_t, const BandRunner*);
template void blurColorChannels<DepthFloat>(const PixelWorld&, int32_t, int32_t, const BandRunner*);

}  // namespace corvel
