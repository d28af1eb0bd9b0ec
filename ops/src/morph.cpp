// Separable running maximum (grow) or minimum (shrink) of alpha over a square window.
//
// The result is defined by a sliding monotonic queue run along every row of the source
// and then down every column of the row result. Lines are handled kLanes at a time in a
// [position][lane] buffer of alpha samples: the row pass gathers four pixels of four rows
// at a time and transposes them; the column pass gathers a strip of kLanes neighbouring
// pixels from each row, so memory is walked row by row.
//
// Where the queue's result is simply the clipped window's extreme (every integer line,
// and float lines holding neither NaN nor -0.0, where samples that compare equal have
// equal bits) the van Herk/Gil-Werman block scheme computes it: three comparisons per
// sample whatever the radius, on whole vectors of lanes. A float line with a NaN or a
// -0.0 goes through the queue itself, because there the kept sample's identity shows in
// the output (a NaN sticks at the front until it leaves the window; of +0.0 and -0.0 the
// newer one is kept).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>

#include "corvel/ops/edge_ops.h"
#include "corvel/ops/scratch.h"
#include "lanes.h"
#include "pixel_lanes.h"
#include "spread.h"

namespace corvel {

int32_t nextPowerOfTwo(int32_t n) {
    // Stops at 2^30, the largest power of two an int32 holds, instead of overflowing.
    int32_t p = 1;
    while (p < n && p < (int32_t{1} << 30)) p *= 2;
    return p;
}

namespace {

constexpr int kLanes = 16;

// One 16-byte vector of alpha samples; kLanes samples take sizeof(T) of them.
template <class D>
using SampleV = std::conditional_t<std::is_same_v<D, Depth8>, U8x16,
                                   std::conditional_t<std::is_same_v<D, Depth16>, U16x8, F32x4>>;

template <bool Grow, class V>
inline V pick(V a, V b) {
    if constexpr (Grow)
        return b > a ? b : a;
    else
        return b < a ? b : a;
}

// Value that never wins against a real sample (pads the window past the line's ends).
template <class T, bool Grow>
constexpr T neutral() {
    if constexpr (std::is_floating_point_v<T>)
        return Grow ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::infinity();
    else
        return Grow ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
}

// The queue definition over one line of n samples read at in[k * stride], written to
// out[k * stride]; r >= 1. ring has mask + 1 slots, at least 2r + 2.
template <class T, bool Grow>
void queueLine(const T* in, T* out, std::ptrdiff_t stride, int32_t n, int32_t r, int32_t* ring,
               int32_t mask) {
    int32_t front = 0;
    int32_t back = 0;
    for (int32_t j = -r; j < n; ++j) {
        const int32_t m = j + r;
        if (m < n) {
            const T v = in[m * stride];
            while (back != front) {
                const T b = in[ring[(back - 1) & mask] * stride];
                // A newer sample equal to the one at the back replaces it.
                const bool drop = Grow ? (v >= b) : (b >= v);
                if (!drop) break;
                --back;
            }
            ring[back & mask] = m;
            ++back;
        }
        while (back != front && ring[front & mask] < j - r) ++front;
        if (j >= 0) out[j * stride] = in[ring[front & mask] * stride];
    }
}

template <class D>
struct MorphScratch {
    using T = typename D::Channel;
    using V = SampleV<D>;
    static constexpr int L = kLanes;
    static constexpr int G = L * static_cast<int>(sizeof(T)) / 16;  // vectors per position

    MorphScratch(int32_t width, int32_t height, int32_t radius) {
        const int32_t rw = std::min(radius, width - 1);
        const int32_t rh = std::min(radius, height - 1);
        const std::size_t len = static_cast<std::size_t>(
            std::max(int64_t{width} + 2 * int64_t{rw}, int64_t{height} + 2 * int64_t{rh}));
        ext.reset(len * L);
        fwd.reset(len * L);
        bwd.reset(len * L);
        const int32_t slots = nextPowerOfTwo(2 * std::max(rw, rh) + 2);
        ring.reset(static_cast<std::size_t>(slots));
        mask = slots - 1;
    }

    T* at(const Scratch<T>& a, int32_t p) { return a.get() + static_cast<std::ptrdiff_t>(p) * L; }

    // ext holds kLanes lines of n samples at positions r .. r + n - 1. Leaves each line's
    // result at bwd positions 0 .. n - 1.
    template <bool Grow>
    void run(int32_t n, int32_t r) {
        const int32_t k = 2 * r + 1;
        const int32_t len = n + 2 * r;
        const V pad = V{} + neutral<T, Grow>();
        for (int32_t p = 0; p < r; ++p)
            for (int g = 0; g < G; ++g) {
                store(at(ext, p) + 16 / sizeof(T) * g, pad);
                store(at(ext, n + r + p) + 16 / sizeof(T) * g, pad);
            }
        constexpr int W = 16 / sizeof(T);  // samples per vector

        // Lanes that the block scheme cannot stand for: NaN or -0.0 somewhere in the line.
        bool anyLiteral = false;
        I32x4 odd[G] = {};
        if constexpr (std::is_floating_point_v<T>) {
            for (int32_t p = r; p < n + r; ++p)
                for (int g = 0; g < G; ++g) {
                    const F32x4 v = load<F32x4>(at(ext, p) + W * g);
                    odd[g] |= (v != v) | ((U32x4)v == 0x80000000u);
                }
            for (int g = 0; g < G; ++g)
                for (int s = 0; s < 4; ++s) anyLiteral |= odd[g][s] != 0;
            sawNaNOrMinusZero |= anyLiteral;
        }

        // Running extreme from each block's start (fwd) and towards each block's end (bwd).
        for (int32_t b0 = 0; b0 < len; b0 += k) {
            const int32_t b1 = std::min(b0 + k, len);
            for (int g = 0; g < G; ++g) {
                V acc = load<V>(at(ext, b0) + W * g);
                store(at(fwd, b0) + W * g, acc);
                for (int32_t p = b0 + 1; p < b1; ++p) {
                    acc = pick<Grow>(acc, load<V>(at(ext, p) + W * g));
                    store(at(fwd, p) + W * g, acc);
                }
                acc = load<V>(at(ext, b1 - 1) + W * g);
                store(at(bwd, b1 - 1) + W * g, acc);
                for (int32_t p = b1 - 2; p >= b0; --p) {
                    acc = pick<Grow>(acc, load<V>(at(ext, p) + W * g));
                    store(at(bwd, p) + W * g, acc);
                }
            }
        }
        // Window [i, i + 2r] of the padded line = tail of one block + head of the next.
        for (int32_t i = 0; i < n; ++i)
            for (int g = 0; g < G; ++g)
                store(at(bwd, i) + W * g,
                      pick<Grow>(load<V>(at(bwd, i) + W * g), load<V>(at(fwd, i + 2 * r) + W * g)));

        if constexpr (std::is_floating_point_v<T>) {
            if (anyLiteral)
                for (int s = 0; s < L; ++s)
                    if (odd[s / 4][s % 4])
                        queueLine<T, Grow>(at(ext, r) + s, bwd.get() + s, L, n, r, ring.get(), mask);
        }
    }

    Scratch<T> ext;  // padded input lines, [position][lane]
    Scratch<T> fwd;
    Scratch<T> bwd;  // also the result
    Scratch<int32_t> ring;
    int32_t mask = 0;
    // Some line run so far held a NaN or -0.0. Extremes of lines without them hold none
    // either, so when no row did, the row result has none.
    bool sawNaNOrMinusZero = false;
};

// Hands put(s, x, v) the results of row s (0 .. kLanes - 1) at positions x .. x + 3, for
// every x < w4 in steps of 4, from the row pass's [position][row] buffer (16-bit and float).
template <class D, class Put>
void forResultRows(MorphScratch<D>& sc, int32_t w4, Put&& put) {
    for (int32_t x = 0; x < w4; x += 4) {
        WorkV<D> u[4][4];  // [position][row group]
        for (int k = 0; k < 4; ++k) widen16<D>(sc.at(sc.bwd, x + k), u[k]);
        for (int g = 0; g < 4; ++g) {
            WorkV<D> a = u[0][g], b = u[1][g], c = u[2][g], d = u[3][g];
            transpose(a, b, c, d);
            const WorkV<D> rows[4] = {a, b, c, d};
            for (int k = 0; k < 4; ++k) put(4 * g + k, x, rows[k]);
        }
    }
}

// Row pass over rows y0 .. y0 + kLanes - 1 (rows past the last are stand-ins). Writes
// the rows into dst (colour channels and the new alpha), or, when Packed, only the new
// alpha into `packed`: row y0 + s at packed + s * stride, its first w samples, the rest
// of the stride filled with the last one (needs r >= 1).
template <class D, bool Grow, bool Packed = false>
void morphRows(const PixelWorld& src, const PixelWorld& dst, int32_t y0, int32_t r, MorphScratch<D>& sc,
               typename D::Channel* packed = nullptr, std::size_t stride = 0) {
    using T = typename D::Channel;
    constexpr int L = kLanes;
    const int32_t w = src.width;
    const int lanes = std::min<int32_t>(L, src.height - y0);
    const T* in[L];
    T* out[L];
    for (int s = 0; s < L; ++s) {
        in[s] = pixelAt<D>(src, 0, y0 + std::min(s, lanes - 1));
        out[s] = Packed ? nullptr : pixelAt<D>(dst, 0, y0 + std::min(s, lanes - 1));
    }
    if (!Packed && r == 0) {  // one pixel wide: each row window is the pixel itself
        for (int s = 0; s < lanes; ++s)
            std::memcpy(out[s], in[s], static_cast<std::size_t>(w) * kPixelSize<D>);
        return;
    }
    const int32_t w4 = w & ~3;
    if constexpr (std::is_same_v<D, Depth8>) {
        // Four rows' alpha bytes share one 32-bit lane, so a single 4x4 transpose of
        // 32-bit lanes turns four pixels of sixteen rows into sixteen rows per pixel.
        for (int32_t x = 0; x < w4; x += 4) {
            U32x4 q[4];
            for (int g = 0; g < 4; ++g) {
                q[g] = U32x4{};
                for (int k = 0; k < 4; ++k) q[g] |= (load<U32x4>(in[4 * g + k] + x * 4) & 0xFFu) << (8 * k);
            }
            transpose(q[0], q[1], q[2], q[3]);
            for (int j = 0; j < 4; ++j) store(sc.at(sc.ext, x + j + r), q[j]);
        }
    } else {
        for (int32_t x = 0; x < w4; x += 4) {
            WorkV<D> t[4][4];  // [row group][position]
            for (int g = 0; g < 4; ++g) {
                for (int k = 0; k < 4; ++k) t[g][k] = load4<D, 0>(in[4 * g + k] + x * 4);
                transpose(t[g][0], t[g][1], t[g][2], t[g][3]);
            }
            for (int k = 0; k < 4; ++k) {
                const WorkV<D> v[4] = {t[0][k], t[1][k], t[2][k], t[3][k]};
                narrow16<D>(v, sc.at(sc.ext, x + k + r));
            }
        }
    }
    for (int32_t x = w4; x < w; ++x)
        for (int s = 0; s < L; ++s) sc.at(sc.ext, x + r)[s] = in[s][x * 4];

    sc.template run<Grow>(w, r);

    if constexpr (Packed) {
        static_assert(!std::is_same_v<D, Depth8>);
        forResultRows(sc, w4, [&](int s, int32_t x, WorkV<D> v) {
            T* p = packed + static_cast<std::size_t>(s) * stride + x;
            if constexpr (std::is_floating_point_v<T>)
                store(p, v);
            else
                store(p, __builtin_convertvector(v, U16x4));
        });
        for (int s = 0; s < L; ++s) {
            T* p = packed + static_cast<std::size_t>(s) * stride;
            for (int32_t x = w4; x < w; ++x) p[x] = sc.at(sc.bwd, x)[s];
            std::fill(p + w, p + stride, p[w - 1]);
        }
        return;
    }

    if constexpr (std::is_same_v<D, Depth8>) {
        // Every pixel is copied with its new alpha in one store; no separate row copy.
        for (int32_t x = 0; x < w4; x += 4) {
            U32x4 q[4];
            for (int j = 0; j < 4; ++j) q[j] = load<U32x4>(sc.at(sc.bwd, x + j));
            transpose(q[0], q[1], q[2], q[3]);
            for (int g = 0; g < 4; ++g)
                for (int k = 0; k < 4 && 4 * g + k < lanes; ++k) {
                    const U32x4 alpha = (q[g] >> (8 * k)) & 0xFFu;
                    store(out[4 * g + k] + x * 4, (load<U32x4>(in[4 * g + k] + x * 4) & ~0xFFu) | alpha);
                }
        }
        for (int s = 0; s < lanes; ++s)
            std::memcpy(out[s] + w4 * 4, in[s] + w4 * 4, static_cast<std::size_t>(w - w4) * kPixelSize<D>);
    } else {
        for (int s = 0; s < lanes; ++s)
            std::memcpy(out[s], in[s], static_cast<std::size_t>(w) * kPixelSize<D>);
        forResultRows(sc, w4, [&](int s, int32_t x, WorkV<D> v) {
            if (s < lanes) store4<D, 0>(out[s] + x * 4, v);
        });
    }
    for (int32_t x = w4; x < w; ++x)
        for (int s = 0; s < lanes; ++s) out[s][x * 4] = sc.at(sc.bwd, x)[s];
}

// Column pass over columns x0 .. x0 + kLanes - 1 of the row result in dst.
template <class D, bool Grow>
void morphColumns(const PixelWorld& dst, int32_t w, int32_t h, int32_t x0, int32_t r, MorphScratch<D>& sc) {
    using T = typename D::Channel;
    constexpr int L = kLanes;
    constexpr int kAhead = 16;  // rows prefetched ahead: each row of the strip is a new page
    const int lanes = std::min<int32_t>(L, w - x0);
    for (int32_t y = 0; y < h; ++y) {
        const T* p = pixelAt<D>(dst, x0, y);
        T* l = sc.at(sc.ext, y + r);
        if (lanes == L) {
            if (y + kAhead < h) {
                const char* ahead = reinterpret_cast<const char*>(pixelAt<D>(dst, x0, y + kAhead));
                for (std::size_t b = 0; b < L * kPixelSize<D>; b += 64) __builtin_prefetch(ahead + b);
            }
            WorkV<D> v[4];
            for (int k = 0; k < 4; ++k) v[k] = load4<D, 0>(p + 16 * k);
            narrow16<D>(v, l);
        } else {
            for (int s = 0; s < L; ++s) l[s] = p[std::min(s, lanes - 1) * 4];
        }
    }

    sc.template run<Grow>(h, r);

    for (int32_t y = 0; y < h; ++y) {
        T* p = pixelAt<D>(dst, x0, y);
        const T* l = sc.at(sc.bwd, y);
        if (lanes == L) {
            WorkV<D> v[4];
            widen16<D>(l, v);
            for (int k = 0; k < 4; ++k) store4<D, 0>(p + 16 * k, v[k]);
        } else {
            for (int s = 0; s < lanes; ++s) p[s * 4] = l[s];
        }
    }
}

// Column pass over all columns at once, walking the rows top to bottom: the van
// Herk/Gil-Werman scheme along each column of the padded line E (r neutral rows, the
// h rows of the row result, r neutral rows). A ring of k = 2r + 1 rows holds, per offset
// within a block, first the block's samples, then (once the block is complete) its
// backward running extremes, until the output that needs them is written; `fwdRow` is
// the forward running extreme of the current block. Output row i = p - 2r is written at
// step p, after row i was read (at step i + r). Needs k <= h.
// Without Fused, the row result is read from the pixel row rowIn(y) (`prepare(y)` is
// called before row y is first read) and only the alpha of dst is written. Fused,
// `prepare(y)` returns row y of the row result as a packed line of `stride` samples (see
// morphRows), and each output row is written whole: the colour channels of src with the
// new alpha. A null line from `prepare` stops the walk, and the result is false. Only the
// output rows [o0, o1) are written (a band's own rows; the others are its halo).
template <class D, bool Grow, bool Fused, class Prepare, class RowIn>
bool morphColumnsStreaming(const PixelWorld& src, const PixelWorld& dst, int32_t w, int32_t h, int32_t r,
                           Prepare&& prepare, RowIn&& rowIn, int32_t o0, int32_t o1) {
    using T = typename D::Channel;
    using V = SampleV<D>;
    constexpr int B = kLanes;          // columns per block of samples
    constexpr int W = 16 / sizeof(T);  // samples per vector
    constexpr int G = B / W;           // vectors per block
    const int32_t k = 2 * r + 1;
    const int32_t len = h + 2 * r;
    const int32_t blocks = (w + B - 1) / B;
    const int32_t fullBlocks = w / B;
    const std::size_t stride = static_cast<std::size_t>(blocks) * B;
    const Scratch<T> ring(stride * static_cast<std::size_t>(k));
    const Scratch<T> fwdRow(stride);
    const V pad = V{} + neutral<T, Grow>();
    auto slot = [&](int32_t o) { return ring.get() + stride * static_cast<std::size_t>(o); };

    int32_t o = 0;  // p % k
    for (int32_t p = 0; p < len; ++p) {
        T* e = slot(o);
        const int32_t y = p - r;
        if (y >= 0 && y < h) {
            if constexpr (Fused) {
                const T* line = prepare(y);
                if (line == nullptr) return false;
                std::memcpy(e, line, stride * sizeof(T));
            } else {
                prepare(y);
                const T* in = rowIn(y);
                for (int32_t b = 0; b < blocks; ++b) {
                    const T* px = in + static_cast<std::ptrdiff_t>(b) * B * 4;
                    T* l = e + b * B;
                    if (b < fullBlocks) {
                        if constexpr (std::is_same_v<D, Depth8>) {
                            // Byte m of lane j holds pixel 4m + j: the block's own order, undone
                            // by the matching store below.
                            U32x4 q = U32x4{};
                            for (int m = 0; m < 4; ++m) q |= (load<U32x4>(px + 16 * m) & 0xFFu) << (8 * m);
                            store(l, q);
                        } else {
                            WorkV<D> v[4];
                            for (int q = 0; q < 4; ++q) v[q] = load4<D, 0>(px + 16 * q);
                            narrow16<D>(v, l);
                        }
                    } else {
                        for (int s = 0; s < B; ++s) l[s] = px[std::min(s, w - 1 - b * B) * 4];
                    }
                }
            }
        } else {
            for (std::size_t c = 0; c < stride; c += W) store(e + c, pad);
        }
        if (o == 0) {
            std::memcpy(fwdRow.get(), e, stride * sizeof(T));
        } else {
            for (std::size_t c = 0; c < stride; c += W)
                store(fwdRow.get() + c, pick<Grow>(load<V>(fwdRow.get() + c), load<V>(e + c)));
        }
        if (o == k - 1 || p == len - 1) {
            // Block complete: backward running extremes, in place.
            for (int32_t q = o - 1; q >= 0; --q) {
                T* cur = slot(q);
                const T* next = slot(q + 1);
                for (std::size_t c = 0; c < stride; c += W)
                    store(cur + c, pick<Grow>(load<V>(cur + c), load<V>(next + c)));
            }
        }
        if (p >= 2 * r && p - 2 * r >= o0) {
            const int32_t i = p - 2 * r;
            if (i >= o1) return true;
            const T* hq = slot(o == k - 1 ? 0 : o + 1);
            for (int32_t b = 0; b < blocks; ++b) {
                T res[B];
                for (int g = 0; g < G; ++g)
                    store(res + W * g,
                          pick<Grow>(load<V>(hq + b * B + W * g), load<V>(fwdRow.get() + b * B + W * g)));
                T* px = pixelAt<D>(dst, b * B, i);
                if constexpr (Fused) {
                    const T* sp = pixelAt<D>(src, b * B, i);
                    if (b < fullBlocks) {
                        WorkV<D> v[4];
                        widen16<D>(res, v);
                        for (int q = 0; q < 4; ++q) merge4<D, 0>(sp + 16 * q, px + 16 * q, v[q]);
                    } else {
                        const int32_t n = w - b * B;
                        std::memcpy(px, sp, static_cast<std::size_t>(n) * kPixelSize<D>);
                        for (int s = 0; s < n; ++s) px[s * 4] = res[s];
                    }
                } else if (b < fullBlocks) {
                    if constexpr (std::is_same_v<D, Depth8>) {
                        const U32x4 q = load<U32x4>(res);
                        for (int m = 0; m < 4; ++m)
                            store(px + 16 * m,
                                  (load<U32x4>(px + 16 * m) & ~0xFFu) | ((q >> (8 * m)) & 0xFFu));
                    } else {
                        WorkV<D> v[4];
                        widen16<D>(res, v);
                        for (int q = 0; q < 4; ++q) store4<D, 0>(px + 16 * q, v[q]);
                    }
                } else {
                    for (int s = 0; s < w - b * B; ++s) px[s * 4] = res[s];
                }
            }
        }
        o = o == k - 1 ? 0 : o + 1;
    }
    return true;
}

template <class D, bool Grow>
void morph(const PixelWorld& src, const PixelWorld& dst, int32_t radius) {
    const int32_t w = src.width;
    const int32_t h = src.height;
    if (w <= 0 || h <= 0) return;
    if (radius <= 0) {
        for (int32_t y = 0; y < h; ++y)
            std::memcpy(pixelAt<D>(dst, 0, y), pixelAt<D>(src, 0, y),
                        static_cast<std::size_t>(w) * kPixelSize<D>);
        return;
    }
    MorphScratch<D> sc(w, h, radius);
    const int32_t rw = std::min(radius, w - 1);
    const int32_t rh = std::min(radius, h - 1);
    if constexpr (!std::is_same_v<D, Depth8>) {
        using T = typename D::Channel;
        // Rows and columns in one walk: the row pass leaves only alpha, in a packed buffer
        // of kLanes rows, and the column pass writes each pixel once, colours from src. The
        // pixels cross memory once each way instead of three times.
        if (rw >= 1 && rh >= 1 && 2 * rh + 1 <= h) {
            const std::size_t stride = static_cast<std::size_t>((w + kLanes - 1) / kLanes) * kLanes;
            const Scratch<T> packed(stride * kLanes);
            int32_t batch = -kLanes;
            auto rowOf = [&](int32_t y) -> const T* {
                if (y >= batch + kLanes) {
                    batch = y;  // rows are asked for in order, so y is a multiple of kLanes
                    morphRows<D, Grow, true>(src, dst, batch, rw, sc, packed.get(), stride);
                    if (sc.sawNaNOrMinusZero) return nullptr;
                }
                return packed.get() + static_cast<std::size_t>(y - batch) * stride;
            };
            if (morphColumnsStreaming<D, Grow, true>(src, dst, w, h, rh, rowOf, nullptr, 0, h)) return;
            // A float row held a NaN or -0.0: its columns need the queue, so everything
            // is done again below, from the rows on.
        }
    }
    int32_t rowsDone = 0;
    auto prepare = [&](int32_t y) {
        for (; rowsDone <= y && rowsDone < h; rowsDone += kLanes)
            morphRows<D, Grow>(src, dst, rowsDone, rw, sc);
    };
    // Streaming needs a ring of 2r + 1 rows, and a float column holding NaN or -0.0 needs
    // the queue over the whole column: those cases take column strips after all rows.
    // Every float frame that gets here does (a one-pixel-wide row pass looks at no sample,
    // so it proves nothing).
    constexpr bool isFloat = std::is_floating_point_v<typename D::Channel>;
    if (rh == 0 || 2 * rh + 1 > h || sc.sawNaNOrMinusZero || (isFloat && rw == 0)) {
        prepare(h - 1);
        if (rh == 0) return;  // one pixel high
        for (int32_t x0 = 0; x0 < w; x0 += kLanes) morphColumns<D, Grow>(dst, w, h, x0, rh, sc);
        return;
    }
    morphColumnsStreaming<D, Grow, false>(
        src, dst, w, h, rh, prepare, [&](int32_t y) { return pixelAt<D>(dst, 0, y); }, 0, h);
}

// One band of the walk in bands: output rows [y0, y1) of dst, from the row pass over them
// and over the rh rows above and below (the band's halo, read from src, which nobody
// writes, and passed over again by the neighbouring bands). The halo's row results stay
// in the band's own memory, so a band writes only its own rows. Max and min over a window
// depend on the window alone, so the band's rows get the one-thread bits.
template <class D, bool Grow>
void morphBand(const PixelWorld& src, const PixelWorld& dst, int32_t y0, int32_t y1, int32_t radius) {
    using T = typename D::Channel;
    const int32_t w = src.width;
    const int32_t h = src.height;
    const int32_t rw = std::min(radius, w - 1);
    const int32_t rh = std::min(radius, h - 1);
    const int32_t a = std::max(0, y0 - rh);
    const int32_t n = std::min(h, y1 + rh) - a;
    const PixelWorld in = rowsOf(src, a, n);
    const PixelWorld out = rowsOf(dst, a, n);
    const int32_t o0 = y0 - a;
    const int32_t o1 = y1 - a;
    if (rw >= 1 && rh >= 1 && 2 * rh + 1 <= n) {
        MorphScratch<D> sc(w, 1, radius);
        if constexpr (!std::is_same_v<D, Depth8>) {
            const std::size_t stride = static_cast<std::size_t>((w + kLanes - 1) / kLanes) * kLanes;
            const Scratch<T> packed(stride * kLanes);
            int32_t batch = -kLanes;
            auto rowOf = [&](int32_t y) -> const T* {
                if (y >= batch + kLanes) {
                    batch = y;
                    morphRows<D, Grow, true>(in, out, batch, rw, sc, packed.get(), stride);
                    if (sc.sawNaNOrMinusZero) return nullptr;
                }
                return packed.get() + static_cast<std::size_t>(y - batch) * stride;
            };
            if (morphColumnsStreaming<D, Grow, true>(in, out, w, n, rh, rowOf, nullptr, o0, o1)) return;
        } else {
            // The row results of the halo go to rows of the band's own; its own rows' to dst,
            // where the column pass reads them.
            const std::size_t rowBytes = static_cast<std::size_t>(w) * kPixelSize<D>;
            const int32_t haloRows = o0 + (n - o1);
            const Scratch<unsigned char> halo(rowBytes * static_cast<std::size_t>(std::max(haloRows, 1)));
            struct Part {
                PixelWorld src, dst;
                int32_t first, done;
            };
            Part parts[3] = {
                {rowsOf(in, 0, o0),
                 PixelWorld{w, o0, static_cast<int32_t>(rowBytes), halo.get()}, 0, 0},
                {rowsOf(in, o0, o1 - o0), rowsOf(out, o0, o1 - o0), o0, 0},
                {rowsOf(in, o1, n - o1),
                 PixelWorld{w, n - o1, static_cast<int32_t>(rowBytes), halo.get() + rowBytes * static_cast<std::size_t>(o0)},
                 o1, 0},
            };
            auto partOf = [&](int32_t y) -> Part& { return parts[y < o0 ? 0 : y < o1 ? 1 : 2]; };
            auto prepare = [&](int32_t y) {
                Part& part = partOf(y);
                for (; part.done <= y - part.first; part.done += kLanes)
                    morphRows<D, Grow>(part.src, part.dst, part.done, rw, sc);
            };
            auto rowIn = [&](int32_t y) -> const T* {
                const Part& part = partOf(y);
                return pixelAt<D>(part.dst, 0, y - part.first);
            };
            morphColumnsStreaming<D, Grow, false>(in, out, w, n, rh, prepare, rowIn, o0, o1);
            return;
        }
    }
    // The rest (a float row holding NaN or -0.0, one pixel wide, a band too low for the
    // walk): the one-thread road over the band and its halo in memory of the band's own,
    // then its own rows into dst.
    const std::size_t rowBytes = static_cast<std::size_t>(w) * kPixelSize<D>;
    const Scratch<unsigned char> own(rowBytes * static_cast<std::size_t>(n));
    const PixelWorld whole{w, n, static_cast<int32_t>(rowBytes), own.get()};
    morph<D, Grow>(in, whole, radius);
    for (int32_t y = o0; y < o1; ++y) std::memcpy(pixelAt<D>(out, 0, y), pixelAt<D>(whole, 0, y), rowBytes);
}

// Bands of rows taller than this many times the halo walk rows and columns in one go
// (morphBand); lower ones would pass over too much halo, and take the two walks below.
constexpr int32_t kFusedBandHalos = 4;

// The same result by bands: the row pass in bands of whole blocks of rows into dst, then
// the column pass in strips of columns of dst, each strip a world of its own. Rows and
// columns are each filtered alone, and the choice between the block scheme and the queue
// for the columns is made for the whole picture, as the one-thread road makes it.
template <class D, bool Grow>
void morphByBands(const PixelWorld& src, const PixelWorld& dst, int32_t radius, const BandRunner* bands) {
    const int32_t w = src.width;
    const int32_t h = src.height;
    if (radius <= 0) {
        spreadRows(bands, h, kLanes, [&](int32_t y0, int32_t y1) {
            for (int32_t y = y0; y < y1; ++y)
                std::memcpy(pixelAt<D>(dst, 0, y), pixelAt<D>(src, 0, y),
                            static_cast<std::size_t>(w) * kPixelSize<D>);
        });
        return;
    }
    const int32_t rw = std::min(radius, w - 1);
    const int32_t rh = std::min(radius, h - 1);
    {
        const int32_t units = (h + kLanes - 1) / kLanes;
        const int32_t count = bandCount(bands, units, 1);
        const int32_t lowest = units / count * kLanes;  // rows of the lowest band but the last
        if (rh >= 1 && count > 1 && lowest >= kFusedBandHalos * rh) {
            runBands(bands, count, [&](int32_t b) {
                const int32_t y0 = bandStart(b, count, units) * kLanes;
                const int32_t y1 = std::min(h, bandStart(b + 1, count, units) * kLanes);
                if (y0 < y1) morphBand<D, Grow>(src, dst, y0, y1, radius);
            });
            return;
        }
    }
    std::atomic<bool> sawNaNOrMinusZero{false};
    spreadRows(bands, h, kLanes, [&](int32_t y0, int32_t y1) {
        MorphScratch<D> sc(w, 1, radius);
        for (int32_t y = y0; y < y1; y += kLanes) morphRows<D, Grow>(src, dst, y, rw, sc);
        if (sc.sawNaNOrMinusZero) sawNaNOrMinusZero.store(true, std::memory_order_relaxed);
    });
    if (rh == 0) return;  // one pixel high
    constexpr bool isFloat = std::is_floating_point_v<typename D::Channel>;
    const bool queue = 2 * rh + 1 > h || sawNaNOrMinusZero.load() || (isFloat && rw == 0);
    spreadColumns<D>(bands, dst, kLanes, [&](const PixelWorld& strip) {
        if (queue) {
            MorphScratch<D> sc(strip.width, h, radius);
            for (int32_t x0 = 0; x0 < strip.width; x0 += kLanes)
                morphColumns<D, Grow>(strip, strip.width, h, x0, rh, sc);
        } else {
            morphColumnsStreaming<D, Grow, false>(
                strip, strip, strip.width, h, rh, [](int32_t) {},
                [&](int32_t y) { return pixelAt<D>(strip, 0, y); }, 0, h);
        }
    });
}

template <class D, bool Grow>
void morphWorld(const PixelWorld& src, const PixelWorld& dst, int32_t radius, const BandRunner* bands) {
    if (src.width <= 0 || src.height <= 0) return;
    if (spreads(bands)) return morphByBands<D, Grow>(src, dst, radius, bands);
    morph<D, Grow>(src, dst, radius);
}

}  // namespace

template <class D>
void morphAlpha(const PixelWorld& src, const PixelWorld& dst, int32_t radius, bool grow, const BandRunner* bands) {
    if (grow)
        morphWorld<D, true>(src, dst, radius, bands);
    else
        morphWorld<D, false>(src, dst, radius, bands);
}

template void morphAlpha<Depth8>(const PixelWorld&, const PixelWorld&, int32_t, bool, const BandRunner*);
template void morphAlpha<Depth16>(const PixelWorld&, const PixelWorld&, int32_t, bool, const BandRunner*);
template void morphAlpha<DepthFloat>(const PixelWorld&, const PixelWorld&, int32_t, bool, const BandRunner*);

}  // namespace corvel
