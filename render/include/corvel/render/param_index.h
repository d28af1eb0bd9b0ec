// Positions in the parameter array the host hands to every render; also the order in
// which the parameters are added at parameter set-up.
#pragma once

#include <cstdint>

namespace corvel {

enum ParamIndex : int32_t {
    ParamInput = 0,  // the input layer, supplied by the host
    ParamEdgeBlur = 1,
    ParamBlurDirection = 2,
    ParamEdgeDilate = 3,
    ParamInvertDilate = 4,
    ParamCustomColorGroup = 5,
    ParamCustomDilateColor = 6,
    ParamDilateColor = 7,
    ParamInnerFeather = 8,
    ParamCustomColorGroupEnd = 9,
    ParamCount = 10
};

// The valid range of the three pixel sliders (Edge Blur, Edge Dilate, Inner Feather):
// declared at parameter set-up and enforced again when a render reads them.
inline constexpr float kSliderValidMin = 0.0f;
inline constexpr float kSliderValidMax = 100.0f;

}  // namespace corvel
