/*
 * Turns option text into parameter values and describes the declared parameters for the user, both
 * driven by each ParamDef's type. What describeRange prints in the table is also what a refusal
 * quotes for sliders and popups, so a change to the accepted values has to be made in both places.
 * setParamValue stores a value only once the whole text is accepted; otherwise it throws a usage
 * error and leaves the definition as it was.
 */
#include "corvel/cli/params.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "corvel/cli/errors.h"

namespace corvel::cli {

namespace {

// tolower is undefined for negative values, which a plain char can hold, hence the cast.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// %g keeps six significant digits and drops trailing zeros: 100.0 prints as "100", 1234567 as
// "1.23457e+06".
std::string number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

std::string hexColor(const ColorArgb8& c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02X%02X%02X", c.red, c.green, c.blue);
    return buf;
}

// The name is a fixed-size array that may be full with no NUL, so the length is bounded by its
// size.
std::string declaredName(const ParamDef& def) {
    return std::string(def.name, strnlen(def.name, sizeof def.name));
}

// Being [[noreturn]], it can end a case of setParamValue without a break or return after it.
[[noreturn]] void refuse(const ParamDef& def, const std::string& text, const std::string& accepts) {
    throw usageError("--" + optionName(def) + " " + text + ": " + declaredName(def) + " takes " + accepts);
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string describeType(const ParamDef& def) {
    switch (def.paramType) {
        case kParamLayer: return "layer";
        case kParamCheckbox: return "checkbox";
        case kParamColor: return "colour";
        case kParamPopup: return "popup";
        case kParamFloatSlider: return "float slider";
        case kParamGroupStart: return "group start";
        case kParamGroupEnd: return "group end";
        default: return "type " + std::to_string(def.paramType);
    }
}

std::string describeRange(const ParamDef& def) {
    switch (def.paramType) {
        case kParamFloatSlider: return number(def.u.floatSlider.validMin) + " to " + number(def.u.floatSlider.validMax);
        case kParamPopup: {
            std::string s;
            for (const auto& c : popupChoices(def)) {
                if (!s.empty()) s += '|';
                s += lower(c);
            }
            return s;
        }
        case kParamCheckbox: return "on|off";
        case kParamColor: return "RRGGBB";
        default: return {};
    }
}

std::string describeDefault(const ParamDef& def) {
    switch (def.paramType) {
        case kParamFloatSlider: return number(def.u.floatSlider.defaultValue);
        case kParamPopup: {
            const auto choices = popupChoices(def);
            const int d = def.u.popup.defaultValue;
            // Popup values count from 1, so a default of 2 names choices[1]. A default outside the
            // list is shown as its number.
            return d >= 1 && d <= static_cast<int>(choices.size()) ? lower(choices[static_cast<std::size_t>(d - 1)])
                                                                     : std::to_string(d);
        }
        case kParamCheckbox: return def.u.checkbox.defaultValue ? "on" : "off";
        case kParamColor: return hexColor(def.u.color.defaultValue);
        default: return {};
    }
}

void setParamValue(ParamDef& def, const std::string& text) {
    switch (def.paramType) {
        case kParamFloatSlider: {
            const auto& s = def.u.floatSlider;
            const std::string accepts = "a number from " + describeRange(def);
            const char* begin = text.c_str();
            char* end = nullptr;
            const double v = std::strtod(begin, &end);
            // strtod alone is too lenient: it skips leading blanks, stops quietly at the "x" of
            // "1.5x" and reads "inf" and "nan". NaN needs the isfinite test, since both range
            // comparisons are false for it.
            if (text.empty() || end != begin + text.size() || std::isspace(static_cast<unsigned char>(text[0])) ||
                !std::isfinite(v) || v < s.validMin || v > s.validMax)
                refuse(def, text, accepts);
            def.u.floatSlider.value = v;
            return;
        }
        case kParamPopup: {
            const auto choices = popupChoices(def);
            for (std::size_t i = 0; i < choices.size(); ++i) {
                // Names match in any case. Numbers are compared as text, so "2" picks the second
                // choice but "02" is refused.
                if (lower(text) == lower(choices[i]) || text == std::to_string(i + 1)) {
                    def.u.popup.value = static_cast<int32_t>(i + 1);
                    return;
                }
            }
            refuse(def, text, "one of " + describeRange(def) + " (or 1 to " + std::to_string(choices.size()) + ")");
        }
        case kParamCheckbox: {
            const std::string t = lower(text);
            if (t == "on" || t == "1" || t == "true") def.u.checkbox.value = 1;
            else if (t == "off" || t == "0" || t == "false") def.u.checkbox.value = 0;
            else refuse(def, text, "on or off");
            return;
        }
        case kParamColor: {
            std::string hex = text;
            // One prefix is dropped, so "#FF8000", "0xff8000" and "FF8000" all give 255, 128, 0.
            if (!hex.empty() && hex[0] == '#') hex.erase(0, 1);
            else if (hex.size() > 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) hex.erase(0, 2);
            int bytes[3];
            bool ok = hex.size() == 6;
            // `ok` starts as the length check and is tested before each pass, so the indexing
            // stays within the six digits. A bad digit (-1) ends the loop, and its byte is never
            // stored.
            for (int i = 0; ok && i < 3; ++i) {
                const int hi = hexDigit(hex[2 * i]), lo = hexDigit(hex[2 * i + 1]);
                ok = hi >= 0 && lo >= 0;
                bytes[i] = hi * 16 + lo;
            }
            if (!ok) refuse(def, text, "a colour RRGGBB in hex, such as FF0000");
            def.u.color.value.red = static_cast<uint8_t>(bytes[0]);
            def.u.color.value.green = static_cast<uint8_t>(bytes[1]);
            def.u.color.value.blue = static_cast<uint8_t>(bytes[2]);
            return;
        }
        // Layers and group markers end up here.
        default: throw usageError(declaredName(def) + " takes no value");
    }
}

std::string paramTable(const std::vector<ParamDef>& declared) {
    std::string out;
    char line[256];
    // The rows below repeat these column widths, so the two formats must change together.
    std::snprintf(line, sizeof line, "%-3s %-20s %-13s %-25s %-8s %s\n", "id", "name", "type", "range", "default",
                  "option");
    out += line;
    for (const ParamDef& def : declared) {
        // A layer is a picture input, with no value to set from the command line.
        if (def.paramType == kParamLayer) continue;
        const std::string option = optionName(def);
        std::snprintf(line, sizeof line, "%-3d %-20s %-13s %-25s %-8s %s\n", def.id, declaredName(def).c_str(),
                      describeType(def).c_str(), describeRange(def).c_str(), describeDefault(def).c_str(),
                      option.empty() ? "" : ("--" + option).c_str());
        out += line;
    }
    return out;
}

}  // namespace corvel::cli
