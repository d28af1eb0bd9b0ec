// Parameter values from command-line text, checked against declared records.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "corvel/cli/errors.h"
#include "corvel/cli/params.h"

namespace corvel::cli {
namespace {

// The braces zero the whole record, and the copy stops one byte short of the name's size, so even
// a name that is too long stays terminated.
ParamDef named(int32_t type, const char* name) {
    ParamDef d{};
    d.paramType = type;
    std::strncpy(d.name, name, sizeof d.name - 1);
    return d;
}

// The value starts at the default, and sliderMax is set to half of validMax so that the two limits
// differ and a test can tell which one is enforced.
ParamDef slider(const char* name, float lo, float hi, float dflt) {
    ParamDef d = named(kParamFloatSlider, name);
    d.u.floatSlider.validMin = lo;
    d.u.floatSlider.validMax = hi;
    d.u.floatSlider.sliderMax = hi / 2;
    d.u.floatSlider.defaultValue = dflt;
    d.u.floatSlider.value = dflt;
    return d;
}

// Choices are numbered from 1 in the order of the bar-separated list, so the default of 1 is
// "Both".
ParamDef popup() {
    ParamDef d = named(kParamPopup, "Blur Direction");
    d.u.popup.numChoices = 3;
    d.u.popup.defaultValue = 1;
    d.u.popup.value = 1;
    d.u.popup.choices = "Both|Horizontal|Vertical";
    return d;
}

ParamDef color() {
    ParamDef d = named(kParamColor, "Dilate Color");
    d.u.color.value = d.u.color.defaultValue = ColorArgb8{255, 255, 0, 0};
    return d;
}

// The message of the CliError that `f` throws, or "" when it throws none.
template <class F>
std::string refusal(F f) {
    try {
        f();
    } catch (const CliError& e) {
        // Checked here so that each refused value is also tested for its exit code; an exception
        // of another type is not caught and fails the test.
        EXPECT_EQ(e.exitCode(), kExitUsage);
        return e.what();
    }
    return "";
}

TEST(OptionName, FromDeclaredNames) {
    EXPECT_EQ(optionName(slider("Edge Blur", 0, 100, 0)), "edge-blur");
    EXPECT_EQ(optionName(popup()), "blur-direction");
    EXPECT_EQ(optionName(named(kParamCheckbox, "Invert Dilate")), "invert-dilate");
    // Not the plain lower-case, hyphenated form of the name: "Dilate" is dropped.
    EXPECT_EQ(optionName(named(kParamCheckbox, "Custom Dilate Color")), "custom-color");
    EXPECT_EQ(optionName(color()), "dilate-color");
    // Groups and layers yield an empty option name, even when the group has a declared name.
    EXPECT_EQ(optionName(named(kParamGroupStart, "Custom Color")), "");
    EXPECT_EQ(optionName(named(kParamGroupEnd, "")), "");
    EXPECT_EQ(optionName(named(kParamLayer, "")), "");
}

TEST(SliderValue, AcceptsTheValidRangeAsDouble) {
    ParamDef d = slider("Edge Blur", 0, 100, 0);
    // With validMax 100 the sliderMax is 50, so 50.7 and 100 pass only if the valid range is the
    // limit.
    for (const char* text : {"0", "100", "50.7", "0.9", "1e1", "+3"}) {
        setParamValue(d, text);
        // Exact equality with strtod: 50.7 and 0.9 change when rounded to float, so a value
        // narrowed on the way would fail.
        EXPECT_EQ(d.u.floatSlider.value, std::strtod(text, nullptr)) << text;
    }
}

TEST(SliderValue, RefusesOutOfRangeAndNonNumbers) {
    // strtod alone would accept a prefix of "5px" and "0x" and skip the blank in " 5", so the
    // whole text has to be checked; NaN compares false with both limits.
    for (const char* text : {"-0.5", "100.01", "1e9", "abc", "", "nan", "NaN", "inf", "-inf", "5px", " 5", "0x"}) {
        ParamDef d = slider("Edge Blur", 0, 100, 0);
        // 7 is not the default of 0, so a refusal that reset the value would show.
        d.u.floatSlider.value = 7;
        const std::string message = refusal([&] { setParamValue(d, text); });
        EXPECT_EQ(message, std::string("--edge-blur ") + text + ": Edge Blur takes a number from 0 to 100") << text;
        EXPECT_EQ(d.u.floatSlider.value, 7) << "value kept after refusing " << text;
    }
}

TEST(PopupValue, ByNameOrNumber) {
    struct Case {
        const char* text;
        int32_t value;
    };
    for (const Case c : {Case{"both", 1}, {"Horizontal", 2}, {"VERTICAL", 3}, {"1", 1}, {"3", 3}}) {
        ParamDef d = popup();
        setParamValue(d, c.text);
        EXPECT_EQ(d.u.popup.value, c.value) << c.text;
    }
    // 0 and 4 lie just outside the three choices, and the trailing blank in "both " is not
    // trimmed.
    for (const char* bad : {"0", "4", "up", "", "both "}) {
        ParamDef d = popup();
        EXPECT_EQ(refusal([&] { setParamValue(d, bad); }),
                  std::string("--blur-direction ") + bad +
                      ": Blur Direction takes one of both|horizontal|vertical (or 1 to 3)");
    }
}

TEST(CheckboxValue, OnOff) {
    ParamDef d = named(kParamCheckbox, "Invert Dilate");
    // "on" comes first because the record starts zeroed; "off" then has to change the value.
    setParamValue(d, "on");
    EXPECT_EQ(d.u.checkbox.value, 1);
    setParamValue(d, "off");
    EXPECT_EQ(d.u.checkbox.value, 0);
    EXPECT_NE(refusal([&] { setParamValue(d, "maybe"); }), "");
}

TEST(ColorValue, HexBytesKeepAlpha) {
    ParamDef d = color();
    setParamValue(d, "00ff80");
    // Six digits carry no alpha, so the 255 set by color() must survive.
    EXPECT_EQ(d.u.color.value.alpha, 255);
    EXPECT_EQ(d.u.color.value.red, 0);
    EXPECT_EQ(d.u.color.value.green, 255);
    EXPECT_EQ(d.u.color.value.blue, 128);
    setParamValue(d, "#102030");
    EXPECT_EQ(d.u.color.value.red, 0x10);
    // "#12345" has six characters but only five digits.
    for (const char* bad : {"", "12345", "1234567", "12345G", "red", "#12345"})
        EXPECT_EQ(refusal([&] { setParamValue(d, bad); }),
                  std::string("--dilate-color ") + bad + ": Dilate Color takes a colour RRGGBB in hex, such as FF0000");
    // Still the red of "#102030", so none of the refusals changed it.
    EXPECT_EQ(d.u.color.value.red, 0x10);
}

TEST(Describe, RangesAndDefaults) {
    EXPECT_EQ(describeRange(slider("Inner Feather", 0, 100, 10)), "0 to 100");
    EXPECT_EQ(describeDefault(slider("Inner Feather", 0, 100, 10)), "10");
    EXPECT_EQ(describeRange(popup()), "both|horizontal|vertical");
    EXPECT_EQ(describeDefault(popup()), "both");
    EXPECT_EQ(describeDefault(color()), "FF0000");
    EXPECT_EQ(describeDefault(named(kParamCheckbox, "Invert Dilate")), "off");
}

}  // namespace
}  // namespace corvel::cli
