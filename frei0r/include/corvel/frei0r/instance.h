// One frei0r instance: its own effect on its own standalone host, its worlds kept from
// frame to frame, and its parameter values. Instances share nothing but the constant
// parameter table, so hosts may use several at once from several threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "corvel/frei0r/frei0r_api.h"
#include "corvel/frei0r/params.h"
#include "corvel/runner/effect.h"

namespace corvel::frei0r {

// The frei0r parameters of the effect, made once from the records it declares. Throws
// runner::SetupError when the effect cannot be set up.
const std::vector<Param>& paramTable();

class Instance {
public:
    // Sets the effect up with its defaults and takes the worlds of a `width` x `height`
    // frame. Throws std::bad_alloc, runner::SetupError or std::invalid_argument (a size
    // of 0 or one whose rows do not fit in the host's records).
    Instance(unsigned width, unsigned height);

    // frei0r parameter `index` from the value at `value` (a double, f0r_param_color_t or
    // char* as its type says). Out-of-range numbers are clamped; NaN, a null string and
    // a string that names no choice leave the value as it was, as does an unknown index.
    void set(int index, const void* value);
    // The current value of parameter `index` into `value` (strings: a pointer to this
    // instance's copy, valid until the next set).
    void get(int index, void* value) const;

    // Renders one RGBA8888 frame of the instance's size (rows packed, `in` and `out` may
    // be the same buffer). When the effect cannot render it (memory ran out), the frame
    // passes through. Either way every pixel of alpha 0 leaves with colour 0. Throws
    // nothing.
    void update(const uint32_t* in, uint32_t* out);

private:
    const std::vector<Param>& params_;
    runner::Effect effect_;
    std::vector<ParamDef> records_;  // the declared records with this instance's values
    // What each frei0r parameter was last set to (clamped), for get.
    std::vector<double> numbers_;
    std::vector<f0r_param_color_t> colors_;
    std::vector<std::string> texts_;
    int32_t width_ = 0, height_ = 0;
    int threads_ = 1;
};

}  // namespace corvel::frei0r
