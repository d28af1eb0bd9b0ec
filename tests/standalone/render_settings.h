// The parameter values of one render as a user sets them, and how they go into the
// parameter records the standalone host hands the effect.
#pragma once

#include <cstdint>
#include <vector>

#include "corvel/host/host_api.h"

namespace corvel::testing {

struct Settings {
    double blur = 0.0;
    int32_t direction = 1;
    double dilate = 0.0;
    bool invert = false;
    bool custom = false;
    ColorArgb8 color{255, 255, 0, 0};
    double feather = 10.0;
};

inline void applySettings(std::vector<ParamDef>& params, const Settings& s) {
    params[1].u.floatSlider.value = s.blur;
    params[2].u.popup.value = s.direction;
    params[3].u.floatSlider.value = s.dilate;
    params[4].u.checkbox.value = s.invert ? 1 : 0;
    params[6].u.checkbox.value = s.custom ? 1 : 0;
    params[7].u.color.value = s.color;
    params[8].u.floatSlider.value = s.feather;
}

}  // namespace corvel::testing
