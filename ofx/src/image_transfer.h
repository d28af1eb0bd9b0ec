// Pixels between the host's images and the effect's worlds, with the command's exact
// conversions: host rows run bottom-up (and may be stored top-down, with a negative row
// step), effect rows top-down; host channels are R,G,B,A (or R,G,B, or A alone), effect
// channels A,R,G,B; 16-bit host values span 0..65535 and go through the command's 16-bit
// file conversion; premultiplied colour is divided by alpha on the way in and multiplied
// again on the way out, exactly as the command does for files that declare it.
#pragma once

#include <cstddef>
#include <functional>

#include "corvel/ofx/ofx_api.h"
#include "corvel/ops/pixel_world.h"
#include "corvel/runner/convert.h"

namespace corvel::ofx {

// A host image: `data` is pixel (bounds.x1, bounds.y1), the row above starts `rowBytes`
// further on (negative for top-down storage); 4, 3 or 1 channels of the depth's type.
struct ImageView {
    void* data = nullptr;
    RectI bounds{};
    std::ptrdiff_t rowBytes = 0;
    int components = 4;
};

// Polled every few rows; true stops the copy. With `bands` (the rows spread over threads,
// runner::Effect::rowBands) it is polled once, first, on the calling thread.
using AbortCheck = std::function<bool()>;

// Fills `world` (the pixels of `area`, its row 0 being the top row area.y2 - 1) from
// `source`; pixels of `area` the source does not hold are transparent black. An RGB source
// is opaque; an Alpha source has black colour. False when `aborted` said stop.
bool sourceToWorld(const ImageView& source, bool premultiplied, PixelDepth depth, const RectI& area,
                   const PixelWorld& world, const AbortCheck& aborted, const runner::RowBands& bands = {});

// Writes the pixels of `window` into `output`: those inside `area` (the pixels `world`
// holds, at least every pixel of the window that lies in `frame`, the effect's region of
// definition) from `world`, the others transparent black. Only the output's channels are
// written (RGB drops alpha, Alpha keeps alpha alone). Premultiplied, a pixel transparent in
// both `world` and `input` (the world it was rendered from, holding `inputArea`, which
// contains `area`) keeps the input's colour: light without coverage (a glow) passes through
// unchanged, as un-premultiplying kept it on the way in. False when `aborted` said stop.
bool worldToOutput(const PixelWorld& world, const RectI& area, const PixelWorld& input, const RectI& inputArea,
                   const RectI& frame, bool premultiplied, PixelDepth depth, const ImageView& output,
                   const RectI& window, const AbortCheck& aborted, const runner::RowBands& bands = {});

// What sourceToWorld then worldToOutput write when the effect copies its input world to
// its output world (runner::copiesInput), in one pass over the host's images and without
// the worlds: the window's pixels inside `frame` from `source`, the others transparent
// black. False when `aborted` said stop.
bool sourceToOutput(const ImageView& source, bool premultiplied, PixelDepth depth, const RectI& frame,
                    const ImageView& output, const RectI& window, const AbortCheck& aborted,
                    const runner::RowBands& bands = {});

// The overlap of two rectangles (empty: x2 <= x1 or y2 <= y1).
RectI intersect(const RectI& a, const RectI& b);
inline bool isEmpty(const RectI& r) { return r.x2 <= r.x1 || r.y2 <= r.y1; }
inline bool contains(const RectI& outer, const RectI& inner) {
    return isEmpty(inner) || (outer.x1 <= inner.x1 && outer.y1 <= inner.y1 && inner.x2 <= outer.x2 && inner.y2 <= outer.y2);
}

}  // namespace corvel::ofx
