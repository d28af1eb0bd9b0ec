// The frei0r interface header (Debian's frei0r-plugins-dev), which declares the plug-in's
// functions without C linkage when read as C++.
#pragma once

extern "C" {
#include <frei0r.h>
}
