// The effect's parameters as command-line options. Everything here comes from the
// records the effect fills in its parameter set-up: names, types, ranges, defaults.
#pragma once

#include <string>
#include <vector>

#include "corvel/host/host_api.h"
#include "corvel/runner/params.h"

namespace corvel::cli {

// The option that sets a parameter ("edge-blur", "custom-color"), and a popup's choices.
using runner::optionName;
using runner::popupChoices;

// Stores the value `text` in `def` as the host would hand it to a render: float sliders
// as a double within the valid range, popups as their 1-based choice (by name, any
// case, or number), checkboxes as 0 or 1, colours as RRGGBB hex bytes (alpha kept).
// Throws CliError (exit 2) naming the option, the parameter and what it accepts.
void setParamValue(ParamDef& def, const std::string& text);

// "0 to 100", "both|horizontal|vertical", "on|off", "RRGGBB".
std::string describeRange(const ParamDef& def);
// The declared default, in the option's own spelling: "0", "both", "off", "FF0000".
std::string describeDefault(const ParamDef& def);
// "float slider", "popup", ...
std::string describeType(const ParamDef& def);

// The table `corvel params` prints: one line per declared parameter.
std::string paramTable(const std::vector<ParamDef>& declared);

}  // namespace corvel::cli
