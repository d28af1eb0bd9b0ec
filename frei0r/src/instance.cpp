#include "corvel/frei0r/instance.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>

#include "corvel/runner/convert.h"

namespace corvel::frei0r {

// The effect made here is discarded once its records are read. C++ runs the initialisation of a
// local static once even when several threads arrive together.
const std::vector<Param>& paramTable() {
    static const std::vector<Param> table = frei0rParams(runner::Effect().declared());
    return table;
}

namespace {

// 8-bit worlds of four bytes a pixel; rows must fit the host records' 32-bit rowbytes.
int32_t frameSide(unsigned side) {
    // The limit is 2147483647 / 4 = 536870911 pixels, whose row of 2147483644 bytes still fits in
    // int32_t.
    if (side == 0 || side > static_cast<unsigned>(std::numeric_limits<int32_t>::max() / 4))
        throw std::invalid_argument("frame size out of range");
    return static_cast<int32_t>(side);
}

// frei0r frames are straight RGBA, so the colour of a pixel of alpha 0 means nothing to the
// host; but hosts that drop alpha without compositing (previews, exports to formats without
// alpha) show it, and there the spread edge colour would look like a grown matte. Such
// pixels get colour 0, which shows as black.
void clearUnderTransparent(uint8_t* rgba, std::size_t pixels) {
    for (std::size_t i = 0; i < pixels * 4; i += 4)
        if (rgba[i + 3] == 0) rgba[i] = rgba[i + 1] = rgba[i + 2] = 0;
}

}  // namespace

// Members are initialised in the order the class declares them, so effect_ must stay declared
// before records_, which copies its records. hardware_concurrency may return 0 when the count is
// unknown, hence the minimum of one thread.
Instance::Instance(unsigned width, unsigned height)
    : params_(paramTable()),
      records_(effect_.declared()),
      numbers_(params_.size(), 0.0),
      colors_(params_.size(), f0r_param_color_t{0, 0, 0}),
      texts_(params_.size()),
      width_(frameSide(width)),
      height_(frameSide(height)),
      threads_(std::max(1, static_cast<int>(std::thread::hardware_concurrency()))) {
    // A host may read a parameter before setting it, so the values for get start from the
    // defaults.
    for (std::size_t i = 0; i < params_.size(); ++i) {
        const Param& p = params_[i];
        const ParamDef& def = records_[static_cast<std::size_t>(p.position)];
        switch (p.type) {
            case F0R_PARAM_DOUBLE: numbers_[i] = sliderFraction(def.u.floatSlider.value, p.minimum, p.maximum); break;
            case F0R_PARAM_BOOL: numbers_[i] = def.u.checkbox.value ? 1.0 : 0.0; break;
            case F0R_PARAM_COLOR: {
                const ColorArgb8 c = def.u.color.value;
                colors_[i] = f0r_param_color_t{c.red / 255.0f, c.green / 255.0f, c.blue / 255.0f};
                break;
            }
            case F0R_PARAM_STRING:
                // Popup values count from 1, so value 1 is choices[0]; a default outside the list
                // makes at throw and the construction fail.
                texts_[i] = p.choices.at(static_cast<std::size_t>(def.u.popup.value - 1));
                break;
        }
    }
    // Taking the worlds now makes a shortage of memory fail the construction, where the host can
    // be told.
    effect_.prepare(width_, height_, PixelDepth::k8);
}

void Instance::set(int index, const void* value) {
    if (index < 0 || static_cast<std::size_t>(index) >= params_.size() || !value) return;
    const auto i = static_cast<std::size_t>(index);
    const Param& p = params_[i];
    ParamDef& def = records_[static_cast<std::size_t>(p.position)];
    switch (p.type) {
        case F0R_PARAM_DOUBLE: {
            const double x = *static_cast<const f0r_param_double*>(value);
            if (const auto amount = sliderAmount(x, p.minimum, p.maximum)) {
                def.u.floatSlider.value = *amount;
                // Keeps the host's own number, clamped, so get does not return a fraction worked
                // back from the snapped amount.
                numbers_[i] = std::clamp(x, 0.0, 1.0);
            }
            break;
        }
        case F0R_PARAM_BOOL:
            if (const auto on = boolValue(*static_cast<const f0r_param_bool*>(value))) {
                def.u.checkbox.value = *on ? 1 : 0;
                numbers_[i] = *on ? 1.0 : 0.0;
            }
            break;
        case F0R_PARAM_COLOR: {
            const auto& c = *static_cast<const f0r_param_color_t*>(value);
            const auto r = colorChannel(c.r), g = colorChannel(c.g), b = colorChannel(c.b);
            // One NaN channel rejects the whole colour, so record and stored colour never mix old
            // and new channels.
            if (r && g && b) {
                def.u.color.value = ColorArgb8{255, *r, *g, *b};
                // Stored as floats: 0.5 becomes 128 in the record, yet get still returns 0.5.
                colors_[i] = f0r_param_color_t{std::clamp(c.r, 0.0f, 1.0f), std::clamp(c.g, 0.0f, 1.0f),
                                               std::clamp(c.b, 0.0f, 1.0f)};
            }
            break;
        }
        case F0R_PARAM_STRING: {
            // A string parameter arrives as the address of a char*, so it is dereferenced once
            // before the null check.
            const char* text = *static_cast<const f0r_param_string*>(value);
            if (!text) break;
            if (const auto choice = popupValue(p, text)) {
                def.u.popup.value = *choice;
                texts_[i] = p.choices[static_cast<std::size_t>(*choice - 1)];
            }
            break;
        }
    }
}

void Instance::get(int index, void* value) const {
    if (index < 0 || static_cast<std::size_t>(index) >= params_.size() || !value) return;
    const auto i = static_cast<std::size_t>(index);
    switch (params_[i].type) {
        case F0R_PARAM_DOUBLE:
        case F0R_PARAM_BOOL: *static_cast<f0r_param_double*>(value) = numbers_[i]; break;
        case F0R_PARAM_COLOR: *static_cast<f0r_param_color_t*>(value) = colors_[i]; break;
        case F0R_PARAM_STRING: *static_cast<f0r_param_string*>(value) = const_cast<char*>(texts_[i].c_str()); break;
    }
}

void Instance::update(const uint32_t* in, uint32_t* out) {
    const auto* src = reinterpret_cast<const uint8_t*>(in);
    auto* dst = reinterpret_cast<uint8_t*>(out);
    const std::size_t stride = static_cast<std::size_t>(width_) * 4;
    const std::size_t pixels = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
    try {
        // The frame straight into the input world and the output world straight into the
        // host's frame (its colour cleared under alpha 0 on the way), in bands on the
        // host's threads.
        const runner::RowBands bands = effect_.rowBands(threads_);
        if (runner::copiesInput(records_, runner::RenderRegion{HostRect{0, 0, width_, height_}})) {
            // Nothing to do: each row from the host's frame to its output in one pass, the
            // colour cleared under alpha 0, no world touched.
            runner::forRows(bands, height_, pixels * 8, [&](int32_t first, int32_t last) {
                constexpr int32_t kRun = 256;
                uint8_t run[kRun * 4];
                for (int32_t y = first; y < last; ++y) {
                    const std::size_t row = static_cast<std::size_t>(y) * stride;
                    for (int32_t x = 0; x < width_; x += kRun) {
                        const int32_t n = std::min(kRun, width_ - x);
                        runner::rgbaRowToWorld<Depth8>(src + row + 4 * static_cast<std::size_t>(x), n, run);
                        runner::worldRowToRgbaClearingTransparent(run, n, dst + row + 4 * static_cast<std::size_t>(x));
                    }
                }
            });
            return;
        }
        runner::rgbaToWorld<Depth8>(src, stride, effect_.prepare(width_, height_, PixelDepth::k8), bands);
        if (effect_.renderPrepared(records_, threads_) == kErrNone) {
            const PixelWorld world = effect_.output();
            runner::forRows(bands, height_, pixels * 8, [&](int32_t first, int32_t last) {
                for (int32_t y = first; y < last; ++y)
                    runner::worldRowToRgbaClearingTransparent(pixelAt<Depth8>(world, 0, y), width_,
                                                              dst + static_cast<std::size_t>(y) * stride);
            });
            return;
        }
    } catch (...) {  // memory ran out: no exception may reach the host
    }
    if (src != dst) std::memcpy(dst, src, stride * static_cast<std::size_t>(height_));
    clearUnderTransparent(dst, pixels);
}

}  // namespace corvel::frei0r
