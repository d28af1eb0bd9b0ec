/*
 * Supplies fixed inputs and a printable fingerprint for comparing effect renders between builds.
 * Case settings go into a parameter array through applyCase, and fillFrame paints a synthetic
 * picture into a world at one of three depths. After a render, digestPixels reduces a world to 64
 * bits and digestLine labels that number with depth and case name. The picture is a pure function
 * of pixel position, so a changed formula, case value or depth name changes the printed lines.
 */
#include "render_cases.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "corvel/render/param_index.h"

namespace corvel::check {

using standalone::WorldDepth;

// Built on the first call and kept until the program ends, so references to the cases stay valid.
const std::vector<RenderCase>& renderCases() {
    // Radii below 1 truncate to 0, so "copy" takes the copy path; the rest cover each way
    // the inner mask and edge colour are made, each blur direction and padded rows.
    static const std::vector<RenderCase> cases = {
        // name           blur dir dilate invert custom colour (a,r,g,b)   feather pad threads
        {"copy",            0.9, 1, 0.5, false, false, {255, 255, 0, 0},   10.0,  0, 1},
        {"blur-only",       4.0, 1, 0.0, false, false, {255, 255, 0, 0},   10.0,  0, 1},
        {"dilate-only",     0.0, 1, 3.0, false, false, {255, 255, 0, 0},    0.0,  0, 1},
        {"dilate-feather",  2.0, 1, 3.0, false, false, {255, 255, 0, 0},    4.0,  0, 1},
        {"invert",          1.0, 1, 5.0, true,  false, {255, 255, 0, 0},    0.0,  0, 1},
        {"custom-color",    3.0, 1, 2.0, false, true,  {7, 200, 40, 90},    2.0,  0, 1},
        {"horizontal",      5.0, 2, 1.0, false, false, {255, 255, 0, 0},    3.0,  0, 1},
        {"vertical",        5.0, 3, 1.0, false, false, {255, 255, 0, 0},    3.0,  0, 1},
        {"padded-rows",     3.0, 1, 2.0, false, false, {255, 255, 0, 0},    1.0, 40, 1},
        {"threaded",        2.7, 1, 2.0, false, false, {255, 255, 0, 0},   10.0,  0, 3},
    };
    return cases;
}

const std::vector<WorldDepth>& allDepths() {
    static const std::vector<WorldDepth> depths = {WorldDepth::k8, WorldDepth::k16, WorldDepth::kFloat};
    return depths;
}

const char* depthName(WorldDepth depth) {
    switch (depth) {
        case WorldDepth::k8: return "8bit";
        case WorldDepth::k16: return "16bit";
        case WorldDepth::kFloat: return "float";
    }
    // Reached only by a value outside the three enumerators; there is no default label.
    return "?";
}

namespace {

struct Argb {
    int alpha, red, green, blue;  // 0 to 255
};

// The picture on the 8-bit scale; integer arithmetic only, so every platform agrees.
Argb framePixel(int32_t x, int32_t y) {
    const int dx = std::abs(x - kFrameWidth / 2);
    const int dy = std::abs(y - kFrameHeight / 2);
    const int distance = dx + dy;  // diamond-shaped shape
    // Full inside, then a ramp of 48 per step: distance 9 gives 288, clamped to 255, distance 10
    // gives 240, 14 gives 48 and 15 gives 0. The overrides below must follow, since they replace
    // this result.
    int alpha = std::clamp((15 - distance) * 48, 0, 255);
    if (std::abs(x - 22) <= 1 && std::abs(y - 15) <= 1) alpha = 0;  // hole inside the shape
    if (x == 4 && y == 5) alpha = 255;                                // stray opaque pixel
    if (x == 35 && y == 27) alpha = 128;                              // stray half-opaque pixel
    // Dividing by size minus one makes the ramps end exactly at 255, at x = 40 and y = 32.
    return {alpha, x * 255 / (kFrameWidth - 1), y * 255 / (kFrameHeight - 1), (x * 37 + y * 11) % 256};
}

// rowbytes counts bytes and may include padding, so the step is taken on a byte pointer before the
// cast to T.
template <typename T>
T* rowAt(const EffectWorld& world, int32_t y) {
    return reinterpret_cast<T*>(static_cast<uint8_t*>(world.data) + static_cast<std::ptrdiff_t>(y) * world.rowbytes);
}

// Full scale is 32768, not 65535. Adding 127 rounds to nearest: 255 gives 32768 and 128 gives
// 16448.
uint16_t to16(int value) { return static_cast<uint16_t>((value * 32768 + 127) / 255); }

}  // namespace

// The world must be kFrameWidth by kFrameHeight, because framePixel scales by those constants: at
// x = 41 red would be 261, which the 8-bit cast wraps to 5.
void fillFrame(EffectWorld& world, WorldDepth depth) {
    for (int32_t y = 0; y < world.height; ++y) {
        for (int32_t x = 0; x < world.width; ++x) {
            const Argb p = framePixel(x, y);
            switch (depth) {
                case WorldDepth::k8:
                    rowAt<Pixel8>(world, y)[x] = {static_cast<uint8_t>(p.alpha), static_cast<uint8_t>(p.red),
                                                  static_cast<uint8_t>(p.green), static_cast<uint8_t>(p.blue)};
                    break;
                case WorldDepth::k16:
                    rowAt<Pixel16>(world, y)[x] = {to16(p.alpha), to16(p.red), to16(p.green), to16(p.blue)};
                    break;
                case WorldDepth::kFloat: {
                    PixelFloat f{p.alpha / 255.0f, p.red / 255.0f, p.green / 255.0f, p.blue / 255.0f};
                    // Float layers carry values outside 0 to 1; they pass through unclamped.
                    if (x % 7 == 3 && y % 5 == 1) f.red = 1.25f + static_cast<float>(x) / 64.0f;
                    // Both out-of-range rules can hit one pixel, such as (38, 11), with red
                    // 1.84375 and blue -0.25.
                    if (x % 6 == 2 && y % 4 == 3) f.blue = -0.25f;
                    rowAt<PixelFloat>(world, y)[x] = f;
                    break;
                }
            }
        }
    }
}

// Sets seven values and leaves other parameters as they were. Indexing is unchecked, so params
// must already hold these entries. Padding and thread count are left to the caller.
void applyCase(const RenderCase& c, std::vector<ParamDef>& params) {
    params[ParamEdgeBlur].u.floatSlider.value = c.edgeBlur;
    params[ParamBlurDirection].u.popup.value = c.blurDirection;
    params[ParamEdgeDilate].u.floatSlider.value = c.edgeDilate;
    params[ParamInvertDilate].u.checkbox.value = c.invertDilate ? 1 : 0;
    params[ParamCustomDilateColor].u.checkbox.value = c.customColor ? 1 : 0;
    params[ParamDilateColor].u.color.value = c.dilateColor;
    params[ParamInnerFeather].u.floatSlider.value = c.innerFeather;
}

uint64_t digestPixels(const EffectWorld& world, WorldDepth depth) {
    uint64_t hash = 0xcbf29ce484222325ull;
    // Counts pixel bytes only, so a padded and a packed world with the same pixels give the same
    // digest.
    const size_t rowBytes = static_cast<size_t>(world.width) * static_cast<size_t>(standalone::pixelSize(depth));
    for (int32_t y = 0; y < world.height; ++y) {
        const uint8_t* row = rowAt<uint8_t>(world, y);
        for (size_t i = 0; i < rowBytes; ++i) {
            // Bytes are hashed as stored, so 16-bit and float digests depend on byte order, and
            // 0.0 and -0.0 differ.
            hash ^= row[i];
            hash *= 0x100000001b3ull;
        }
    }
    return hash;
}

std::string digestLine(WorldDepth depth, const RenderCase& renderCase, uint64_t digest) {
    // Sixteen digits and the terminator; zero padding keeps the width fixed for small digests.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(digest));
    return std::string("digest ") + depthName(depth) + "/" + renderCase.name + " " + hex;
}

}  // namespace corvel::check
