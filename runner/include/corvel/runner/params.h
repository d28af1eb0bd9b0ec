// Names of the effect's parameters for the fronts that set them by name (the command's
// options, the Python module's keywords), from the records the effect declares.
#pragma once

#include <string>
#include <vector>

#include "corvel/host/host_api.h"

namespace corvel::runner {

// The name that sets a parameter: its declared name lowercased with spaces as dashes
// ("Edge Blur" -> "edge-blur"), "Custom Dilate Color" shortened to "custom-color".
// Empty for positions that take no value (layer, group markers).
std::string optionName(const ParamDef& def);

// The popup's choices, as declared ("Both|Horizontal|Vertical" -> 3 names).
std::vector<std::string> popupChoices(const ParamDef& def);

}  // namespace corvel::runner
