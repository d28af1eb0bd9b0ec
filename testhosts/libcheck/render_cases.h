// The frames every build of the library check renders, and the digest printed for each.
// Linux and Windows builds share this file, so equal digests mean equal pixels.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "corvel/host/host_api.h"
#include "corvel/standalone/standalone_host.h"

namespace corvel::check {

// One set of parameter values and world layout.
struct RenderCase {
    const char* name;
    double edgeBlur;
    int32_t blurDirection;  // 1 both, 2 horizontal, 3 vertical
    double edgeDilate;
    bool invertDilate;
    bool customColor;
    ColorArgb8 dilateColor;
    double innerFeather;
    int32_t padding;   // extra bytes per row of the input and output worlds
    int iterateThreads;
};

const std::vector<RenderCase>& renderCases();

// Every depth, in the order the check walks them, and its name in digest lines.
const std::vector<standalone::WorldDepth>& allDepths();
const char* depthName(standalone::WorldDepth depth);

// Frame size of every render.
inline constexpr int32_t kFrameWidth = 41;
inline constexpr int32_t kFrameHeight = 33;

// Fills `world` with the test frame: a soft-edged opaque shape with a hole, a stray opaque
// pixel and colour ramps everywhere, the same picture at every depth; float frames also
// carry colour values above 1 and below 0.
void fillFrame(EffectWorld& world, standalone::WorldDepth depth);

// Writes the case's values into a parameter array made by Host::defaultParams.
void applyCase(const RenderCase& renderCase, std::vector<ParamDef>& params);

// FNV-1a 64 over the pixel bytes of every row (row padding excluded).
uint64_t digestPixels(const EffectWorld& world, standalone::WorldDepth depth);

// "digest <depth>/<case> <16 hex digits>"
std::string digestLine(standalone::WorldDepth depth, const RenderCase& renderCase, uint64_t digest);

}  // namespace corvel::check
