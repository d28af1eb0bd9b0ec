/*
 * Declares the effect's parameters to the host with one addParam call for each, from ParamEdgeBlur
 * up to the last before ParamCount. handleParamsSetup walks the enum in order and reuses one
 * record, which defineParam clears and fills, through the slider and checkbox helpers or directly.
 * The calls follow the enum's order, so the group's start and end enclose whatever the enum places
 * between them.
 */
#include <cstring>

#include "corvel/ops/pixel_world.h"
#include "corvel/render/param_index.h"
#include "corvel/shell/handlers.h"

namespace corvel {

namespace {

void setName(ParamDef& def, const char* name) {
    // strncpy writes no terminator when the name fills the buffer, so the next line cuts the name
    // to one character less than the array holds.
    std::strncpy(def.name, name, sizeof def.name);
    def.name[sizeof def.name - 1] = '\0';
}

void floatSlider(ParamDef& def, const char* name, double value) {
    def.paramType = kParamFloatSlider;
    setName(def, name);
    FloatSliderDef& f = def.u.floatSlider;
    f.value = value;
    f.validMin = kSliderValidMin;
    f.validMax = kSliderValidMax;
    f.sliderMin = 0.0f;
    f.sliderMax = 50.0f;  // larger values are typed in
    f.defaultValue = static_cast<float>(value);
    f.precision = 1;
    f.displayFlags = 0;
    f.curveTolerance = 0.05f;
}

void checkbox(ParamDef& def, const char* name, const char* label) {
    def.paramType = kParamCheckbox;
    setName(def, name);
    def.u.checkbox.value = 0;
    def.u.checkbox.defaultValue = 0;
    // Only the pointer is stored, so the text must outlive the call; the string literals passed
    // here last for the whole program.
    def.u.checkbox.label = label;
}

// Fills the record of one parameter from a cleared record.
void defineParam(ParamIndex index, ParamDef& def) {
    // The caller reuses one record, so without this the union would keep bytes of the parameter
    // before.
    std::memset(&def, 0, sizeof def);
    def.id = index;
    switch (index) {
        case ParamEdgeBlur: floatSlider(def, "Edge Blur", 0.0); break;
        case ParamBlurDirection:
            def.paramType = kParamPopup;
            setName(def, "Blur Direction");
            def.u.popup.value = kBlurBoth;
            // Must equal the number of entries that the bars separate in choices below.
            def.u.popup.numChoices = 3;
            def.u.popup.defaultValue = kBlurBoth;
            def.u.popup.choices = "Both|Horizontal|Vertical";
            break;
        case ParamEdgeDilate: floatSlider(def, "Edge Dilate", 0.0); break;
        case ParamInvertDilate: checkbox(def, "Invert Dilate", "Erode (shrink)"); break;
        case ParamCustomColorGroup:
            def.paramType = kParamGroupStart;
            setName(def, "Custom Color");
            break;
        case ParamCustomDilateColor: checkbox(def, "Custom Dilate Color", ""); break;
        case ParamDilateColor:
            def.paramType = kParamColor;
            setName(def, "Dilate Color");
            def.u.color.value = ColorArgb8{255, 255, 0, 0};
            def.u.color.defaultValue = ColorArgb8{255, 255, 0, 0};
            def.flags = kParamFlagSupervise;  // the host tells us when the user changes it
            break;
        case ParamInnerFeather: floatSlider(def, "Inner Feather", 10.0); break;
        case ParamCustomColorGroupEnd: def.paramType = kParamGroupEnd; break;
        case ParamInput:
        case ParamCount: break;
    }
}

}  // namespace

HostError handleParamsSetup(const InData* inData, OutData* outData) {
    ParamDef def;
    for (int32_t i = ParamEdgeBlur; i < ParamCount; ++i) {
        defineParam(static_cast<ParamIndex>(i), def);
        if (HostError err = inData->interact.addParam(inData->effectRef, -1, &def)) return err;
    }
    // Counts the input layer too, which gets no addParam call; left unset when one of the calls
    // fails.
    outData->numParams = ParamCount;
    return kErrNone;
}

}  // namespace corvel
