// The parameter values one render reads, in whole pixels of the frame as the host hands
// it over, and how far an output pixel reaches into the input.
#pragma once

#include <cstdint>

#include "corvel/host/host_api.h"
#include "corvel/ops/pixel_world.h"

namespace corvel {

// Sliders clamped to their valid range 0..100, scaled by the host's downsample factor of
// their axis and truncated toward zero. At full resolution, and whenever both factors are
// equal, each amount is one number; with unequal factors the blurs (Edge Blur, Inner
// Feather) take each axis's own amount, and the square operators (the dilate or erode and
// the edge-colour spread) take the larger of the two, which keeps the edge colour under
// the grown edge in both directions.
struct EdgeSettings {
    int32_t blurRadius = 0;             // Edge Blur along rows
    int32_t blurDirection = kBlurBoth;  // Blur Direction, passed on unchanged
    int32_t dilateRadius = 0;           // Edge Dilate
    bool grow = true;                   // Invert Dilate off
    bool customColorOn = false;         // Custom Dilate Color
    uint8_t customColor[3] = {255, 0, 0};  // Dilate Color red, green, blue; its alpha is ignored
    int32_t featherRadius = 0;          // Inner Feather along rows
    int32_t blurRadiusY = 0;            // Edge Blur along columns
    int32_t featherRadiusY = 0;         // Inner Feather along columns

    // The custom colour only acts with dilation.
    bool useCustomColor() const { return customColorOn && dilateRadius >= 1; }
    // The inner mask is the input alpha blurred by the feather radius.
    bool featherActive() const { return dilateRadius >= 1 && (featherRadius >= 1 || featherRadiusY >= 1); }
    // An inner-mask world is needed (otherwise the input itself is the mask).
    bool needInnerMask() const { return featherActive() || dilateRadius == 0; }
    // Neither blur nor dilation: the output is the input.
    bool copiesInput() const { return dilateRadius == 0 && blurRadius == 0 && blurRadiusY == 0; }
    // The Edge Blur amount of the square erode that makes the inner mask without dilation.
    int32_t erodeRadius() const { return blurRadius > blurRadiusY ? blurRadius : blurRadiusY; }
    // How far the edge colours are spread into the transparent surround.
    int32_t extendDistance() const { return 2 * erodeRadius() + dilateRadius + 5; }
};

// Reads positions 1 to 8 of the parameter array (the group markers are not read) at the
// given downsample factors (a zero denominator counts as 1/1).
EdgeSettings readEdgeSettings(ParamDef* const params[], HostRatio downsampleX = {1, 1},
                              HostRatio downsampleY = {1, 1});

// How many pixels of the input, along rows (x) and columns (y), an output pixel depends
// on: the spread distance plus the colour blur, the dilate plus the alpha blur, the
// feather or the inner mask's erode and blur; 0 when the input is copied.
struct RenderReach {
    int32_t x = 0;
    int32_t y = 0;
};
RenderReach renderReach(const EdgeSettings& s);

// The part of the input (in layer pixels) a render of `request` needs at any depth: the
// request grown by the reach and clipped to `layer` (every result, float ones too, depends
// only on the samples within its reach). An empty request needs nothing.
HostRect inputRectFor(const HostRect& request, const HostRect& layer, const EdgeSettings& s);

// Rectangle helpers, right and bottom exclusive.
bool rectEmpty(const HostRect& r);
HostRect intersect(const HostRect& a, const HostRect& b);
bool contains(const HostRect& outer, const HostRect& inner);
inline bool operator==(const HostRect& a, const HostRect& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

}  // namespace corvel
