// The effect's parameters as frei0r parameters: which records become which frei0r type,
// and how a frei0r value (doubles and colour channels in [0, 1], bools, strings) becomes
// the record's value. Everything is derived from the records the effect declares, so
// names, ranges, defaults and popup choices have one source.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvel/frei0r/frei0r_api.h"
#include "corvel/host/host_api.h"

namespace corvel::frei0r {

struct Param {
    int position = 0;         // the record's position in the effect's parameter array
    int type = 0;             // F0R_PARAM_DOUBLE, _BOOL, _COLOR or _STRING
    std::string name;         // as the effect names it
    std::string explanation;  // what the host shows beside it
    // Sliders: the valid range that [0, 1] spans.
    double minimum = 0, maximum = 0;
    // Popups: the choices in lower case, choice i being popup value i + 1.
    std::vector<std::string> choices;
};

// The frei0r parameters in the order the effect declares them: sliders as doubles,
// popups as strings, checkboxes as bools, colours as colours; the input layer and the
// group records are none.
std::vector<Param> frei0rParams(const std::vector<ParamDef>& declared);

// The slider amount for frei0r value `x`: [0, 1] onto [minimum, maximum] linearly, values
// outside clamped. The product is snapped to a millionth of a pixel, so a value typed
// with a few decimals gives the amount it reads as (0.29 gives 29, where 0.29 * 100 is
// 28.999999999999996 in binary) before the effect takes whole pixels. Nothing for NaN.
std::optional<double> sliderAmount(double x, double minimum, double maximum);
// The frei0r value of slider amount `amount`.
double sliderFraction(double amount, double minimum, double maximum);

// A frei0r colour channel as an 8-bit channel: clamped to [0, 1], then the nearest of
// 0..255. Nothing for NaN.
std::optional<uint8_t> colorChannel(float c);

// A frei0r bool: [0, 0.5[ false, [0.5, 1] true, values outside clamped. Nothing for NaN.
std::optional<bool> boolValue(double x);

// The popup value (from 1) of the choice named `text`, in any case; nothing for a name
// that is no choice.
std::optional<int32_t> popupValue(const Param& param, std::string_view text);

}  // namespace corvel::frei0r
