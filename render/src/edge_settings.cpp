#include "corvel/render/edge_settings.h"

#include <algorithm>
#include <limits>

#include "corvel/render/param_index.h"

namespace corvel {

namespace {

// A slider value outside its valid range (NaN, an infinity, a huge or negative number, as
// a damaged project or a careless host may hand over) would make the conversion to int
// undefined and overflow the sums of radii: it is clamped to the range first, NaN reading
// as 0.
double clampSlider(double value) {
    if (!(value > double{kSliderValidMin})) return kSliderValidMin;  // NaN too
    return std::min(value, double{kSliderValidMax});
}

// The slider's amount in whole pixels of a frame reduced by `factor`: the scaled value
// truncated toward zero, exactly as a full-size amount is. The product of a slider value
// and a small integer numerator is exact, and the one division rounds correctly, so a
// value that scales to a whole number gives that number.
int32_t scaledPixels(double slider, HostRatio factor) {
    double v = clampSlider(slider);
    if (factor.den != 0 && !(factor.num == 1 && factor.den == 1)) {
        v = v * static_cast<double>(factor.num) / static_cast<double>(factor.den);
        v = clampSlider(v);
    }
    return static_cast<int32_t>(v);
}

int32_t grownEdge(int64_t edge) {
    return static_cast<int32_t>(
        std::clamp<int64_t>(edge, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

}  // namespace

EdgeSettings readEdgeSettings(ParamDef* const params[], HostRatio downsampleX, HostRatio downsampleY) {
    EdgeSettings s;
    const double blur = params[ParamEdgeBlur]->u.floatSlider.value;
    const double dilate = params[ParamEdgeDilate]->u.floatSlider.value;
    const double feather = params[ParamInnerFeather]->u.floatSlider.value;
    s.blurRadius = scaledPixels(blur, downsampleX);
    s.blurRadiusY = scaledPixels(blur, downsampleY);
    s.dilateRadius = std::max(scaledPixels(dilate, downsampleX), scaledPixels(dilate, downsampleY));
    s.featherRadius = scaledPixels(feather, downsampleX);
    s.featherRadiusY = scaledPixels(feather, downsampleY);
    s.blurDirection = params[ParamBlurDirection]->u.popup.value;
    s.grow = params[ParamInvertDilate]->u.checkbox.value == 0;
    s.customColorOn = params[ParamCustomDilateColor]->u.checkbox.value != 0;
    const ColorArgb8& color = params[ParamDilateColor]->u.color.value;
    s.customColor[0] = color.red;
    s.customColor[1] = color.green;
    s.customColor[2] = color.blue;
    return s;
}

RenderReach renderReach(const EdgeSettings& s) {
    if (s.copiesInput()) return {};
    const bool rows = s.blurDirection != kBlurVertical;
    const bool columns = s.blurDirection != kBlurHorizontal;
    // Two box passes of radius r: an output sample depends on 2r samples to each side.
    const int32_t blurX = rows ? 2 * s.blurRadius : 0;
    const int32_t blurY = columns ? 2 * s.blurRadiusY : 0;
    const int32_t spread = s.extendDistance();
    RenderReach r;
    // The edge colour: the spread, then the colour blur unless the custom colour replaces it.
    r.x = spread + (s.useCustomColor() ? 0 : blurX);
    r.y = spread + (s.useCustomColor() ? 0 : blurY);
    // The alpha: the dilate, then the blur.
    r.x = std::max(r.x, s.dilateRadius + blurX);
    r.y = std::max(r.y, s.dilateRadius + blurY);
    // The inner mask: the feathered input, or without dilation the erode and the blur.
    if (s.featherActive()) {
        r.x = std::max(r.x, rows ? 2 * s.featherRadius : 0);
        r.y = std::max(r.y, columns ? 2 * s.featherRadiusY : 0);
    } else if (s.dilateRadius == 0) {
        r.x = std::max(r.x, s.erodeRadius() + blurX);
        r.y = std::max(r.y, s.erodeRadius() + blurY);
    }
    return r;
}

HostRect inputRectFor(const HostRect& request, const HostRect& layer, const EdgeSettings& s) {
    if (rectEmpty(request)) return HostRect{0, 0, 0, 0};
    const RenderReach reach = renderReach(s);
    HostRect grown{grownEdge(int64_t{request.left} - reach.x), grownEdge(int64_t{request.top} - reach.y),
                   grownEdge(int64_t{request.right} + reach.x), grownEdge(int64_t{request.bottom} + reach.y)};
    const HostRect needed = intersect(grown, layer);
    return rectEmpty(needed) ? HostRect{0, 0, 0, 0} : needed;
}

bool rectEmpty(const HostRect& r) { return r.left >= r.right || r.top >= r.bottom; }

HostRect intersect(const HostRect& a, const HostRect& b) {
    return HostRect{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                    std::min(a.bottom, b.bottom)};
}

bool contains(const HostRect& outer, const HostRect& inner) {
    return rectEmpty(inner) || (outer.left <= inner.left && outer.top <= inner.top && outer.right >= inner.right &&
                                outer.bottom >= inner.bottom);
}

}  // namespace corvel
