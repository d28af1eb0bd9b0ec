/*
 * Turns the effect's declared parameters into frei0r parameter descriptions and converts values
 * between the two. frei0rParams builds the list once from the declarations; the converters below
 * then work from a Param's range or choices. NaN, or a text that matches no choice, comes back as
 * nullopt, so the caller decides what to do with it.
 */
#include "corvel/frei0r/params.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "corvel/runner/params.h"

namespace corvel::frei0r {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // tolower is undefined for negative values, which a plain char above 127 can be.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The popup's declared choices lowercased: {"both", "horizontal", "vertical"}.
std::vector<std::string> choicesOf(const ParamDef& def) {
    std::vector<std::string> choices = runner::popupChoices(def);
    for (std::string& c : choices) c = lower(c);
    return choices;
}

std::string number(double v) {
    std::string s = std::to_string(v);
    // Stops at the decimal point, so 100.000000 becomes "100." and then "100", while 0.500000
    // becomes "0.5".
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.') s.pop_back();
    return s;
}

}  // namespace

std::vector<Param> frei0rParams(const std::vector<ParamDef>& declared) {
    std::vector<Param> params;
    for (std::size_t i = 1; i < declared.size(); ++i) {
        const ParamDef& def = declared[i];
        Param p;
        // The index in the declared array, which runs ahead of the index in the result once a
        // group entry is skipped.
        p.position = static_cast<int>(i);
        p.name = def.name;
        switch (def.paramType) {
            case kParamFloatSlider:
                p.type = F0R_PARAM_DOUBLE;
                p.minimum = def.u.floatSlider.validMin;
                p.maximum = def.u.floatSlider.validMax;
                p.explanation = "pixels, " + number(p.minimum) + " to " + number(p.maximum) + " as 0 to 1";
                break;
            case kParamPopup: {
                p.type = F0R_PARAM_STRING;
                p.choices = choicesOf(def);
                std::string list;
                for (std::size_t c = 0; c < p.choices.size(); ++c)
                    list += (c == 0 ? "" : c + 1 == p.choices.size() ? " or " : ", ") + p.choices[c];
                p.explanation = list;
                break;
            }
            case kParamCheckbox:
                p.type = F0R_PARAM_BOOL;
                p.explanation = def.u.checkbox.label && *def.u.checkbox.label ? def.u.checkbox.label : p.name;
                break;
            case kParamColor:
                p.type = F0R_PARAM_COLOR;
                p.explanation = "the custom edge colour";
                break;
            // Continues the for loop, so push_back is not reached.
            default: continue;  // the input layer, group starts and ends
        }
        params.push_back(std::move(p));
    }
    return params;
}

std::optional<double> sliderAmount(double x, double minimum, double maximum) {
    // Tested first because clamp would let NaN through.
    if (std::isnan(x)) return std::nullopt;
    const double amount = minimum + std::clamp(x, 0.0, 1.0) * (maximum - minimum);
    // 0.29 of 0 to 100 comes out just under 29; rounding to six decimals restores 29, and the
    // second clamp keeps rounding from leaving the range.
    return std::clamp(std::round(amount * 1e6) / 1e6, minimum, maximum);
}

double sliderFraction(double amount, double minimum, double maximum) {
    // An empty range gives 0 instead of dividing by zero.
    return maximum > minimum ? (amount - minimum) / (maximum - minimum) : 0.0;
}

std::optional<uint8_t> colorChannel(float c) {
    if (std::isnan(c)) return std::nullopt;
    // lround rounds halves up here: 0.5 gives 127.5, stored as 128.
    return static_cast<uint8_t>(std::lround(std::clamp(c, 0.0f, 1.0f) * 255.0f));
}

std::optional<bool> boolValue(double x) {
    if (std::isnan(x)) return std::nullopt;
    return x >= 0.5;
}

std::optional<int32_t> popupValue(const Param& param, std::string_view text) {
    const auto it = std::find(param.choices.begin(), param.choices.end(), lower(text));
    if (it == param.choices.end()) return std::nullopt;
    // Popup values count from 1, so "Vertical" as the third choice gives 3.
    return static_cast<int32_t>(it - param.choices.begin()) + 1;
}

}  // namespace corvel::frei0r
