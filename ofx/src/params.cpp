/*
 * Translates between the effect's own parameter records and the host's parameters. One table
 * drives all three stages: describeParams defines each control from its declared record,
 * fetchParams looks up the handles by the same names, and readParams uses those handles to copy
 * the host's values at a given time into a frame's records. The position in each table row indexes
 * both the records and the handles. The property and parameter suites in gSuites must be loaded
 * before any of this runs.
 */
#include "params.h"

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>

#include "suites.h"

namespace corvel::ofx {

namespace {

// Labels, ranges and defaults come from the effect's declared record; only the saved name and the
// hint are held here.
struct HostParam {
    ParamIndex position;
    const char* name;  // saved in projects: never change
    const char* hint;
};

// In the effect's order; the last three inside the Custom Color group.
constexpr HostParam kHostParams[] = {
    {ParamEdgeBlur, "edgeBlur",
     "Softens the alpha edge with a box blur of this radius in pixels (whole pixels; the cost does not grow "
     "with the radius)."},
    {ParamBlurDirection, "blurDirection", "Blurs the edge both ways, horizontally only or vertically only."},
    {ParamEdgeDilate, "edgeDilate",
     "Grows the alpha mask by a square window of this many whole pixels (shrinks it with Invert Dilate); the "
     "layer's edge colours are spread under the new edge."},
    {ParamInvertDilate, "invertDilate", "Erode (shrink) the mask instead of growing it."},
    {ParamCustomColorGroup, "customColor", "One custom colour for the grown edge instead of the layer's own."},
    {ParamCustomDilateColor, "customDilateColor",
     "Colours the grown edge with Dilate Color instead of the layer's own edge colours (with Edge Dilate of 1 "
     "or more)."},
    {ParamDilateColor, "dilateColor",
     "The custom edge colour; each channel is taken to 8 bits (0 to 255, nearest)."},
    {ParamInnerFeather, "innerFeather",
     "Softness in pixels of the inner mask that blends the layer's colours into the edge colour (with Edge "
     "Dilate of 1 or more)."},
};

// The length is bounded by the array size, so a name that fills the array without a terminator is
// still read correctly.
std::string declaredName(const ParamDef& def) { return std::string(def.name, strnlen(def.name, sizeof def.name)); }

// Splits the effect's single '|'-separated string: "A|B|C" gives three options in that order. A
// null pointer is read as an empty string and gives none.
std::vector<std::string> choices(const ParamDef& def) {
    std::vector<std::string> out;
    std::stringstream in(def.u.popup.choices ? def.u.popup.choices : "");
    for (std::string item; std::getline(in, item, '|');) out.push_back(item);
    return out;
}

// Any record type not listed becomes a group, which suits the group start record in the table.
const char* hostType(int32_t paramType) {
    switch (paramType) {
        case kParamFloatSlider: return kParamTypeDouble;
        case kParamPopup: return kParamTypeChoice;
        case kParamCheckbox: return kParamTypeBoolean;
        case kParamColor: return kParamTypeRGB;
        default: return kParamTypeGroup;
    }
}

// Creates one host parameter and fills its properties from the effect's record. A null parent
// leaves it at the top level. The calls run in sequence and the first failing status is returned,
// so a failure can leave a parameter partly described.
Status define(ParamSet set, const HostParam& spec, const ParamDef& def, const char* parent) {
    const PropertySuiteV1& p = *gSuites.property;
    PropertySet props = nullptr;
    CORVEL_TRY(gSuites.param->paramDefine(set, hostType(def.paramType), spec.name, &props));
    const std::string label = declaredName(def);
    CORVEL_TRY(p.propSetString(props, kPropLabel, 0, label.c_str()));
    CORVEL_TRY(p.propSetString(props, kParamPropHint, 0, spec.hint));
    CORVEL_TRY(p.propSetString(props, kParamPropScriptName, 0, spec.name));
    if (parent) CORVEL_TRY(p.propSetString(props, kParamPropParent, 0, parent));
    switch (def.paramType) {
        case kParamFloatSlider: {
            const FloatSliderDef& f = def.u.floatSlider;
            CORVEL_TRY(p.propSetString(props, kParamPropDoubleType, 0, kParamDoubleTypePlain));
            CORVEL_TRY(p.propSetDouble(props, kParamPropDefault, 0, f.defaultValue));
            CORVEL_TRY(p.propSetDouble(props, kParamPropMin, 0, f.validMin));
            CORVEL_TRY(p.propSetDouble(props, kParamPropMax, 0, f.validMax));
            CORVEL_TRY(p.propSetDouble(props, kParamPropDisplayMin, 0, f.sliderMin));
            CORVEL_TRY(p.propSetDouble(props, kParamPropDisplayMax, 0, f.sliderMax));
            CORVEL_TRY(p.propSetInt(props, kParamPropDigits, 0, f.precision));
            CORVEL_TRY(p.propSetDouble(props, kParamPropIncrement, 0, 1.0));
            break;
        }
        case kParamPopup: {
            const auto options = choices(def);
            for (std::size_t i = 0; i < options.size(); ++i)
                CORVEL_TRY(p.propSetString(props, kParamPropChoiceOption, static_cast<int>(i), options[i].c_str()));
            // The effect counts popup choices from 1 and the host from 0, so a declared default of
            // 1 becomes option 0. readParams adds the 1 back.
            CORVEL_TRY(p.propSetInt(props, kParamPropDefault, 0, def.u.popup.defaultValue - 1));
            break;
        }
        case kParamCheckbox:
            CORVEL_TRY(p.propSetInt(props, kParamPropDefault, 0, def.u.checkbox.defaultValue ? 1 : 0));
            break;
        case kParamColor: {
            const ColorArgb8& c = def.u.color.defaultValue;
            // Scales 8-bit channels to the host's 0..1 range. toByte reverses it exactly: 128
            // becomes about 0.502 and rounds back to 128.
            const double rgb[3] = {c.red / 255.0, c.green / 255.0, c.blue / 255.0};
            CORVEL_TRY(p.propSetDoubleN(props, kParamPropDefault, 3, rgb));
            // The effect takes each channel to 8 bits: values outside 0..1 would only be
            // clamped there, so the host keeps them out (the limits first: setting them
            // resets the display range).
            const double zero[3] = {0.0, 0.0, 0.0}, one[3] = {1.0, 1.0, 1.0};
            CORVEL_TRY(p.propSetDoubleN(props, kParamPropMin, 3, zero));
            CORVEL_TRY(p.propSetDoubleN(props, kParamPropMax, 3, one));
            CORVEL_TRY(p.propSetDoubleN(props, kParamPropDisplayMin, 3, zero));
            CORVEL_TRY(p.propSetDoubleN(props, kParamPropDisplayMax, 3, one));
            break;
        }
        default: break;
    }
    return kStatOK;
}

// A colour channel 0..1 as the effect's 8-bit value: clamped, nearest (NaN: 0).
uint8_t toByte(double v) {
    // Written as a negated comparison so that NaN, which fails every ordering test, lands here and
    // never reaches lround.
    if (!(v > 0.0)) return 0;
    if (v >= 1.0) return 255;
    // Rounds to nearest, halves upward: 0.5 gives 127.5 and so 128.
    return static_cast<uint8_t>(std::lround(v * 255.0));
}

}  // namespace

Status describeParams(ParamSet set, const std::vector<ParamDef>& declared) {
    const char* group = nullptr;
    for (const HostParam& spec : kHostParams) {
        // at() throws if the effect declared fewer records than the table refers to.
        const ParamDef& def = declared.at(spec.position);
        CORVEL_TRY(define(set, spec, def, group));
        // Set only after the group itself is defined, so the group has no parent while every later
        // row gets it as one. Nothing closes the group, so a new top-level control must be placed
        // before the group's row in the table.
        if (def.paramType == kParamGroupStart) group = spec.name;
    }
    return kStatOK;
}

Status fetchParams(ParamSet set, ParamHandles& handles) {
    for (const HostParam& spec : kHostParams) {
        // The group holds no value. Its handle keeps the null it was initialised with, and
        // readParams skips null handles.
        if (spec.position == ParamCustomColorGroup) continue;
        CORVEL_TRY(gSuites.param->paramGetHandle(set, spec.name, &handles.byPosition[spec.position], nullptr));
    }
    return kStatOK;
}

// Overwrites only the value fields, choosing the field by the record's type, so frame must already
// hold the declared records. If a read fails, the rows before it have already been updated.
Status readParams(const ParamHandles& handles, Time time, double scale, std::vector<ParamDef>& frame) {
    const auto getAt = gSuites.param->paramGetValueAtTime;
    for (const HostParam& spec : kHostParams) {
        Param h = handles.byPosition[spec.position];
        if (!h) continue;
        ParamDef& def = frame.at(spec.position);
        switch (def.paramType) {
            case kParamFloatSlider: {
                // The getter is variadic, so the pointed-to types must match the parameter kind:
                // one double here, an int for popups and checkboxes, three doubles for a colour.
                double v = 0.0;
                CORVEL_TRY(getAt(h, time, &v));
                // Applies to every float slider, since these are pixel amounts: 10 at scale 0.5
                // reaches the effect as 5. The fraction is kept here. A caller that passes the
                // scale to the effect by other means must give 1, or it would count twice.
                def.u.floatSlider.value = scale == 1.0 ? v : v * scale;
                break;
            }
            case kParamPopup: {
                int index = 0;
                CORVEL_TRY(getAt(h, time, &index));
                def.u.popup.value = index + 1;
                break;
            }
            case kParamCheckbox: {
                int on = 0;
                CORVEL_TRY(getAt(h, time, &on));
                def.u.checkbox.value = on ? 1 : 0;
                break;
            }
            case kParamColor: {
                double r = 0.0, g = 0.0, b = 0.0;
                CORVEL_TRY(getAt(h, time, &r, &g, &b));
                // Only red, green and blue are replaced; the alpha field keeps what the record
                // already held.
                def.u.color.value.red = toByte(r);
                def.u.color.value.green = toByte(g);
                def.u.color.value.blue = toByte(b);
                break;
            }
            default: break;
        }
    }
    return kStatOK;
}

}  // namespace corvel::ofx
