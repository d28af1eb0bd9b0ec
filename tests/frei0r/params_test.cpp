// The frei0r parameters as the effect declares them, and frei0r values into the
// effect's: sliders as the hosts parse typed numbers, clamping, bools, colours, choices.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "corvel/frei0r/instance.h"
#include "corvel/frei0r/params.h"
#include "corvel/runner/effect.h"

namespace corvel::frei0r {
namespace {

// Both constants feed the edge cases below: a NaN has to be refused as no value, while an infinity
// is just a number beyond the range and is clamped.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Params, TheEffectsOwnInOrderWithoutTheGroup) {
    const std::vector<Param>& params = paramTable();
    struct Expected {
        const char* name;
        int type;
    };
    const Expected expected[] = {
        {"Edge Blur", F0R_PARAM_DOUBLE},         {"Blur Direction", F0R_PARAM_STRING},
        {"Edge Dilate", F0R_PARAM_DOUBLE},       {"Invert Dilate", F0R_PARAM_BOOL},
        {"Custom Dilate Color", F0R_PARAM_BOOL}, {"Dilate Color", F0R_PARAM_COLOR},
        {"Inner Feather", F0R_PARAM_DOUBLE},
    };
    // ASSERT rather than EXPECT, because the loop below indexes both lists with the same i and
    // would run past the shorter one.
    ASSERT_EQ(params.size(), std::size(expected));
    const std::vector<ParamDef> declared = runner::Effect().declared();
    for (std::size_t i = 0; i < params.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(params[i].name, expected[i].name);
        EXPECT_EQ(params[i].type, expected[i].type);
        // position leads from a frei0r index back to the effect's own list, so the two names must
        // agree even where the indices differ.
        EXPECT_EQ(params[i].name, declared[static_cast<std::size_t>(params[i].position)].name);
    }
    EXPECT_EQ(params[1].choices, (std::vector<std::string>{"both", "horizontal", "vertical"}));
    EXPECT_EQ(params[0].minimum, 0.0);
    EXPECT_EQ(params[0].maximum, 100.0);
}

// Every whole amount typed as a host parses it ("0.29" through strtod) reaches the effect
// as that whole number of pixels, however the product rounds in binary.
TEST(Params, TypedHundredthsGiveThoseWholePixels) {
    for (int k = 0; k <= 100; ++k) {
        char text[16];
        // k = 29 gives "0.29", and 0.29 * 100 in doubles is 28.999999999999996. Truncating that
        // plain product would give 28, one pixel short.
        std::snprintf(text, sizeof text, "%d.%02d", k / 100, k % 100);
        const auto amount = sliderAmount(std::strtod(text, nullptr), 0, 100);
        ASSERT_TRUE(amount);
        EXPECT_EQ(std::trunc(*amount), k) << text;
    }
    // Correcting whole amounts must not round halves away: 0.295 stays exactly 29.5. The next line
    // checks the inverse, 10 within 0 to 100 giving 0.1.
    EXPECT_EQ(*sliderAmount(0.295, 0, 100), 29.5);
    EXPECT_EQ(sliderFraction(10, 0, 100), 0.1);
}

TEST(Params, OutOfRangeValuesAreClampedAndNaNIsNoValue) {
    struct Case {
        double x, amount;
    };
    // Both ends are inclusive and infinities land on the nearer end. Only a NaN, which has no
    // nearer end, yields an empty result.
    for (const Case& c : {Case{-1, 0}, Case{-kInf, 0}, Case{1, 100}, Case{2, 100}, Case{kInf, 100}, Case{1e300, 100}})
        EXPECT_EQ(*sliderAmount(c.x, 0, 100), c.amount) << c.x;
    EXPECT_FALSE(sliderAmount(kNaN, 0, 100));

    // The switch point is 0.5 itself, which counts as on. Values outside 0 to 1 follow the same
    // rule, so -3 is off and 7 is on.
    for (const auto& [x, on] : {std::pair{0.0, false}, {0.49, false}, {0.5, true}, {1.0, true}, {-3.0, false}, {7.0, true}})
        EXPECT_EQ(*boolValue(x), on) << x;
    EXPECT_FALSE(boolValue(kNaN));

    // Channels round to the nearest byte: 0.5 * 255 = 127.5 becomes 128, and 20/255 comes back as
    // 20 even though the fraction is inexact in float.
    for (const auto& [c, v] : {std::pair{0.0f, 0}, {1.0f, 255}, {0.5f, 128}, {-1.0f, 0}, {2.0f, 255}, {20.0f / 255.0f, 20}})
        EXPECT_EQ(*colorChannel(c), v) << c;
    EXPECT_FALSE(colorChannel(std::numeric_limits<float>::quiet_NaN()));
}

TEST(Params, DirectionsByNameInAnyCase) {
    const Param& direction = paramTable()[1];
    // Popup values count from 1, so choices[0] is value 1. Names match whole and without regard to
    // case; a number written as text, such as "2", is not a name.
    EXPECT_EQ(popupValue(direction, "both"), 1);
    EXPECT_EQ(popupValue(direction, "horizontal"), 2);
    EXPECT_EQ(popupValue(direction, "Vertical"), 3);
    for (const char* bad : {"", "diagonal", "bothx", "2"}) EXPECT_FALSE(popupValue(direction, bad)) << bad;
}

// Defaults as the effect declares them, and values that cannot be used leave the last
// good one in place.
TEST(Instance, DefaultsAndValuesKept) {
    Instance instance(8, 8);
    double number = -1;
    instance.get(6, &number);
    EXPECT_EQ(number, 0.1);  // Inner Feather 10 pixels
    f0r_param_color_t color{};
    instance.get(5, &color);
    EXPECT_EQ(color.r, 1.0f);
    EXPECT_EQ(color.g, 0.0f);
    EXPECT_EQ(color.b, 0.0f);
    char* text = nullptr;
    instance.get(1, &text);
    EXPECT_STREQ(text, "both");

    const char* horizontal = "horizontal";
    instance.set(1, &horizontal);
    // A string is passed as the address of a char pointer, so the second case is a valid address
    // holding a null string. Both must leave "horizontal" in place.
    for (const char* bad : {"sideways", static_cast<const char*>(nullptr)}) instance.set(1, &bad);
    instance.get(1, &text);
    EXPECT_STREQ(text, "horizontal");

    const double blur = 0.29, nan = kNaN, high = 3;
    instance.set(0, &blur);
    instance.set(0, &nan);
    instance.get(0, &number);
    // The 0.29 comes back bit for bit, which shows that the NaN did not replace it and that
    // storing it did not disturb the fraction.
    EXPECT_EQ(number, 0.29);
    instance.set(2, &high);
    instance.get(2, &number);
    EXPECT_EQ(number, 1.0);

    instance.set(-1, &blur);  // no such parameters: nothing happens
    // Valid indices run from 0 to 6, so 7 is the first one past the end.
    instance.set(7, &blur);
    instance.get(99, &number);
}

TEST(Instance, SizesThatCannotBeFramesAreRefused) {
    EXPECT_THROW(Instance(0, 8), std::invalid_argument);
    EXPECT_THROW(Instance(8, 0), std::invalid_argument);
    // 1u << 31 is 2147483648, one more than a 32-bit int can hold.
    EXPECT_THROW(Instance(1u << 31, 8), std::invalid_argument);
}

}  // namespace
}  // namespace corvel::frei0r
