// The effect's seven controls as host parameters: names kept for ever (hosts save them in
// projects), labels, ranges and defaults taken from the effect's own parameter set-up.
#pragma once

#include <vector>

#include "corvel/host/host_api.h"
#include "corvel/ofx/ofx_api.h"
#include "corvel/render/param_index.h"

namespace corvel::ofx {

// Defines the parameters on a descriptor's parameter set, from `declared` (the records the
// effect fills at its parameter set-up, position 0 the input layer).
Status describeParams(ParamSet set, const std::vector<ParamDef>& declared);

// The parameter handles of one instance, by effect position (null for positions that are
// not host parameters).
struct ParamHandles {
    Param byPosition[ParamCount] = {};
};
Status fetchParams(ParamSet set, ParamHandles& handles);

// Fills the values of positions 1 onwards of `frame` (a copy of `declared`) as the host
// holds them at `time`; pixel amounts are scaled by `scale` (1 at full resolution), so
// the effect takes trunc(value * scale) whole pixels.
Status readParams(const ParamHandles& handles, Time time, double scale, std::vector<ParamDef>& frame);

}  // namespace corvel::ofx
