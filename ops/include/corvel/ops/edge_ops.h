// The edge operators. Each is written once as a template over a depth traits type
// (Depth8, Depth16, DepthFloat) and instantiated for the three depths in ops/src.
//
// Common rules:
//  - Only pixels 0 <= x < width, 0 <= y < height are read or written; row padding is
//    never touched.
//  - Temporary arrays live on the heap for one call and are released on every way out;
//    std::bad_alloc is the only failure and leaves the world partly processed.
//  - No operator allocates a world or keeps state between calls.
//  - `bands` (optional) runs the passes' bands: rows for the row passes, strips of columns
//    for the column passes. Null, or a runner of one thread, runs everything in the
//    calling thread. The result has the same bits either way.
#pragma once

#include "corvel/ops/bands.h"
#include "corvel/ops/pixel_world.h"

namespace corvel {

// Box-blurs the alpha channel in place: along each line a clipped moving average of
// 2*radius+1 samples applied twice (rows first, then columns, as `direction` says).
// 8/16-bit: integer sums, truncating division; float: double sums, nearest-float
// quotient. radius <= 0 or an empty world: nothing is touched.
template <class D>
void blurAlpha(const PixelWorld& world, int32_t radius, int32_t direction, const BandRunner* bands = nullptr);

// Blurs red, green and blue in place with the same filter as blurAlpha, one channel at
// a time; alpha keeps its bits.
template <class D>
void blurColorChannels(const PixelWorld& world, int32_t radius, int32_t direction,
                       const BandRunner* bands = nullptr);

// Whether the blurs of this process run their kernels' AVX2 copy: where the processor has
// AVX2, unless CORVEL_BASELINE_KERNELS is set to something other than 0. Both copies give
// the same bits; this tells tests and benchmarks which one they measured.
bool blurUsesWideKernels();

// Writes into `dst` (distinct, at least as large) the source's colour channels and its
// alpha grown (max) or shrunk (min) over the square window of side 2*radius+1, clipped
// to the picture. radius <= 0: an exact copy. Float compares are ordered (NaN handling
// follows the sliding-queue definition).
template <class D>
void morphAlpha(const PixelWorld& src, const PixelWorld& dst, int32_t radius, bool grow,
                const BandRunner* bands = nullptr);

// Smallest power of two >= n, starting from 1 (1 for n <= 1). No int32 power of two
// reaches an n above 2^30; those get 2^30 instead of an overflow.
int32_t nextPowerOfTwo(int32_t n);

// Writes into `dst` an opaque copy of `src` whose transparent pixels take the colour of
// the nearest visible pixel to the left, else right, within `distance` along the row,
// else above, else below along the column (after the row sweeps). distance <= 0 fills
// nothing. Allocates nothing but, when `bands` spreads them, the bands' bookkeeping and each
// band's copy of the rows around it.
template <class D>
void extendEdgeColor(const PixelWorld& src, const PixelWorld& dst, int32_t distance,
                     const BandRunner* bands = nullptr);

// Writes into `dst` (distinct, at least as large) every pixel of `src` with its four
// channels in reverse order: BGRA in, ARGB out, and the other way. Bit for bit (float
// channels keep NaN payloads and signed zeros).
template <class D>
void reverseChannels(const PixelWorld& src, const PixelWorld& dst, const BandRunner* bands = nullptr);

}  // namespace corvel
