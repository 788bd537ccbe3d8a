/*
 * Checks how a field's text becomes a whole number. ParseNumber decides whether the text is
 * numeric, and RoundToRange rounds the parsed value half to even and returns it only if it fits
 * the given limits. AddRounded and DivideRounded apply the same rounding to a sum and a quotient.
 * Two tables of texts run through one parameterised test; the tests after it cover 16-bit limits,
 * very long fields, arithmetic and the process locale.
 */
#include "tags/number_text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace veltora {
namespace {

constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();

// Since numeric defaults to true, a case with only a text and kNone is a number too large for 64
// bits: "1e19" must parse yet give no value, while "e5" is marked false and must not parse.
struct NumberCase {
    const char* text;
    std::optional<std::int64_t> rounded;  // empty: not numeric, or does not fit 64 bits
    bool numeric = true;
};

class NumberTextTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberTextTest, ReadsAndRounds) {
    const NumberCase& c = GetParam();
    const ParsedNumber n = ParseNumber(c.text);
    // The status needs its own check because RoundToRange gives an empty result both for a text
    // that is no number and for a number out of range.
    EXPECT_EQ(n.status != NumberStatus::NotNumeric, c.numeric) << '"' << c.text << '"';
    EXPECT_EQ(RoundToRange(n, kMin64, kMax64), c.rounded) << '"' << c.text << '"';
}

constexpr std::optional<std::int64_t> kNone = std::nullopt;

// A point needs a digit on at least one side, so "1." and ".5" pass and "." does not. An exponent
// needs whole digits of its own. "25e-1" is 2.5 and goes to the even 2, "35e-1" is 3.5 and goes to
// 4.
INSTANTIATE_TEST_SUITE_P(
    Notation, NumberTextTest,
    ::testing::Values(
        // Plain forms, signs, the point and exponents.
        NumberCase{"0", 0}, NumberCase{"12", 12}, NumberCase{"+7", 7}, NumberCase{"-7", -7},
        NumberCase{"007", 7}, NumberCase{"1.", 1}, NumberCase{".5", 0}, NumberCase{"-.5", 0},
        NumberCase{"3.7", 4}, NumberCase{"-3.7", -4}, NumberCase{"1e3", 1000},
        NumberCase{"1E+3", 1000}, NumberCase{"25e-1", 2}, NumberCase{"35e-1", 4},
        NumberCase{"-0", 0}, NumberCase{"0e999999999", 0},
        // Spaces around the field only; no other blank.
        NumberCase{" 12", 12}, NumberCase{"12  ", 12}, NumberCase{"  -3  ", -3},
        NumberCase{"", kNone, false}, NumberCase{"   ", kNone, false},
        NumberCase{"\t12", kNone, false}, NumberCase{"12\r", kNone, false},
        NumberCase{"1 2", kNone, false}, NumberCase{"- 1", kNone, false},
        // Not plain decimal notation.
        NumberCase{"+", kNone, false}, NumberCase{".", kNone, false},
        NumberCase{"1..2", kNone, false}, NumberCase{"1.2.3", kNone, false},
        NumberCase{"e5", kNone, false}, NumberCase{"1e", kNone, false},
        NumberCase{"1e+", kNone, false}, NumberCase{"1e2.5", kNone, false},
        NumberCase{"0x1A", kNone, false}, NumberCase{"$5", kNone, false},
        NumberCase{"5-", kNone, false}, NumberCase{"1,5", kNone, false},
        NumberCase{"1'000", kNone, false}, NumberCase{"++1", kNone, false},
        NumberCase{"inf", kNone, false}, NumberCase{"nan", kNone, false},
        NumberCase{"\xc2\xb2", kNone, false}));

// A nonzero digit far behind the half still decides: "2.5" gives 2 but "2.50000000000000000001"
// gives 3. The 64-bit limits are exact, which going through a double would lose. Exponents too
// long for an integer type must still act by their sign, giving no value or 0.
INSTANTIATE_TEST_SUITE_P(
    ExactRounding, NumberTextTest,
    ::testing::Values(
        NumberCase{"0.5", 0}, NumberCase{"1.5", 2}, NumberCase{"2.5", 2}, NumberCase{"-2.5", -2},
        NumberCase{"-3.5", -4}, NumberCase{"2.4999999999999999999", 2},
        NumberCase{"2.50000000000000000001", 3}, NumberCase{"1e-400", 0}, NumberCase{"-1e-400", 0},
        NumberCase{"5e-1", 0}, NumberCase{"15e-1", 2}, NumberCase{"9223372036854775807", kMax64},
        NumberCase{"+0009223372036854775807", kMax64},
        NumberCase{"9223372036854775806.5", kMax64 - 1},
        NumberCase{"9223372036854775807.4", kMax64},
        NumberCase{"9223372036854775807.5", kNone},  // rounds up past the top
        NumberCase{"9223372036854775808", kNone}, NumberCase{"-9223372036854775808", kMin64},
        NumberCase{"-9223372036854775808.5", kMin64},  // 808 is even
        NumberCase{"-9223372036854775809", kNone}, NumberCase{"92233720368547758070e-1", kMax64},
        NumberCase{"0.00000000000000000000000000009223372036854775807e47", kMax64},
        NumberCase{"1e18", 1000000000000000000}, NumberCase{"1e19", kNone},
        NumberCase{"1e400", kNone}, NumberCase{"1e999999999", kNone},
        NumberCase{"1e99999999999999999999999", kNone},
        NumberCase{"1e-99999999999999999999999", 0}));

TEST(NumberText, SixteenBitRange) {
    // The limits apply to the rounded value, not to the text: -32768.5 lies below the range but
    // rounds to the even -32768 and fits.
    auto fit16 = [](const char* t) { return RoundToRange(ParseNumber(t), -32768, 32767); };
    EXPECT_EQ(fit16("32767"), 32767);
    EXPECT_EQ(fit16("32767.5"), std::nullopt);  // rounds to 32768
    EXPECT_EQ(fit16("32766.5"), 32766);
    EXPECT_EQ(fit16("-32768"), -32768);
    EXPECT_EQ(fit16("-32768.5"), -32768);
    EXPECT_EQ(fit16("-32769"), std::nullopt);
}

TEST(NumberText, HugeExponentCostsNoMoreThanDigits) {
    // A field with a huge exponent is read in one pass over its characters.
    const std::string longField = "1" + std::string(100000, '0') + "e-100000";
    EXPECT_EQ(RoundToRange(ParseNumber(longField), kMin64, kMax64), 1);
    const std::string tiny = "0." + std::string(100000, '0') + "5";
    EXPECT_EQ(RoundToRange(ParseNumber(tiny), kMin64, kMax64), 0);
}

TEST(NumberText, AddRoundedRoundsTheSumHalfToEven) {
    struct Case {
        std::int64_t base;
        const char* sample;
        std::int64_t sum;
    };
    // The exact sum is rounded, not the sample: 1 + 2.5 = 3.5 gives 4, whereas rounding 2.5 to 2
    // first would give 3.
    for (const Case& c : {Case{0, "2.5", 2}, Case{1, "2.5", 4}, Case{0, "-2.5", -2},
                          Case{1, "-2.5", -2}, Case{10, "-1", 9}, Case{3, "0.4", 3},
                          Case{3, "-0.6", 2}, Case{-3, "-0.5", -4}, Case{0, " 3e0 ", 3}}) {
        EXPECT_EQ(AddRounded(c.base, ParseNumber(c.sample)), c.sum) << c.base << " + " << c.sample;
    }
}

TEST(NumberText, DivideRoundedHalfToEven) {
    EXPECT_EQ(DivideRounded(3, 2), 2);
    EXPECT_EQ(DivideRounded(5, 2), 2);
    EXPECT_EQ(DivideRounded(7, 2), 4);
    EXPECT_EQ(DivideRounded(12, 4), 3);
    // Negative quotients go to the nearest value as well. C++ division cuts towards zero, so plain
    // -8 / 3 would be -2, while -2.67 must give -3.
    EXPECT_EQ(DivideRounded(-3, 2), -2);
    EXPECT_EQ(DivideRounded(-5, 2), -2);
    EXPECT_EQ(DivideRounded(-7, 3), -2);
    EXPECT_EQ(DivideRounded(-8, 3), -3);
}

// The user's locale must not change how the reader's numbers are read.
TEST(NumberText, IgnoresTheProcessLocale) {
    const char* found = nullptr;
    // Locale names differ between systems. setlocale returns null and changes nothing for a name
    // it does not know, so the loop stops at the first one installed.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "de_DE"}) {
        if (std::setlocale(LC_ALL, name) != nullptr) {
            found = name;
            break;
        }
    }
    // Without a comma locale the checks below would pass without proving anything, so the test is
    // skipped.
    if (found == nullptr) GTEST_SKIP() << "no comma-decimal locale installed";
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    EXPECT_EQ(RoundToRange(ParseNumber("3.7"), kMin64, kMax64), 4);
    EXPECT_EQ(ParseNumber("3,7").status, NumberStatus::NotNumeric);
    EXPECT_EQ(RoundToRange(ParseNumber("1.5e1"), kMin64, kMax64), 15);
    // The locale belongs to the whole process, so it is set back for tests that run later.
    std::setlocale(LC_ALL, "C");
}

}  // namespace
}  // namespace veltora
