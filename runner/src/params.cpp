/*
 * Derives text from parameter records: a lower-case, dash-separated name for four parameter kinds,
 * and a popup's choices split at each bar.
 */
#include "corvel/runner/params.h"

#include <cctype>
#include <cstring>
#include <string_view>

namespace corvel::runner {

std::string optionName(const ParamDef& def) {
    switch (def.paramType) {
        case kParamFloatSlider:
        case kParamPopup:
        case kParamCheckbox:
        case kParamColor: break;
        default: return {};
    }
    // The length is bounded because a name filling the whole array need not end in a zero byte.
    std::string name(def.name, strnlen(def.name, sizeof def.name));
    for (char& c : name) c = c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "custom-dilate-color") name = "custom-color";
    return name;
}

std::vector<std::string> popupChoices(const ParamDef& def) {
    std::vector<std::string> out;
    std::string_view rest = def.u.popup.choices ? def.u.popup.choices : "";
    // "A||B" yields A, an empty entry and B, while "A|" yields only A.
    while (!rest.empty()) {
        const std::size_t bar = rest.find('|');
        out.emplace_back(rest.substr(0, bar));
        rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    }
    return out;
}

}  // namespace corvel::runner
