/*
 * Checks that a strength field is read as a double and written as the shortest text that reads
 * back to the same double. ReadStrength returns the caller's fallback when the field is not
 * numeric. AppendStrength adds the text to a string, while WriteStrength fills a buffer and
 * returns the length.
 */
#include "tags/strength_value.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <string>

namespace veltora {
namespace {

struct StrengthCase {
    const char* name;
    const char* field;
    const char* written;  // ReadStrength's value as WriteStrength writes it
};

class StrengthValueTest : public ::testing::TestWithParam<StrengthCase> {};

TEST_P(StrengthValueTest, ReadsExactlyAndWritesShortest) {
    const StrengthCase& c = GetParam();
    std::string text;
    // No numeric field in the table equals 999, so that text in a result shows the fallback was
    // used.
    AppendStrength(ReadStrength(c.field, 999.0), text);
    EXPECT_EQ(text, c.written) << '"' << c.field << '"';
}

// "1e400" is numeric in form, so it gives infinity and not the fallback.
INSTANTIATE_TEST_SUITE_P(
    Fields, StrengthValueTest,
    ::testing::Values(
        StrengthCase{"whole", "3", "3"}, StrengthCase{"half_kept_not_rounded", "-67.5", "-67.5"},
        StrengthCase{"leading_plus_and_spaces", "  +7.25 ", "7.25"},
        StrengthCase{"point_first", "-.5", "-0.5"}, StrengthCase{"point_last", "12.", "12"},
        StrengthCase{"exponent", "-6.75e1", "-67.5"}, StrengthCase{"tenths_shortest", "0.1", "0.1"},
        StrengthCase{"many_digits_rounded_to_nearest_double", "0.30000000000000004441",
                     "0.30000000000000004"},
        StrengthCase{"negative_zero", "-0", "-0"},
        StrengthCase{"underflow_to_zero", "-1e-400", "-0"},
        StrengthCase{"overflow_to_infinity", "1e400", "inf"},
        StrengthCase{"not_numeric_gives_fallback", "1,5", "999"},
        StrengthCase{"empty_gives_fallback", "", "999"},
        StrengthCase{"hex_is_not_numeric", "0x10", "999"}),
    [](const ::testing::TestParamInfo<StrengthCase>& param) { return param.param.name; });

TEST(StrengthValue, LocaleDoesNotMatter) {
    // A locale with "," as its decimal point, where one is installed.
    const std::string kept = std::setlocale(LC_ALL, nullptr);
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no de_DE locale";
    std::string text;
    AppendStrength(ReadStrength("-67.5", 0.0), text);
    // The name was copied into a string because a later setlocale call may overwrite the text it
    // returned.
    std::setlocale(LC_ALL, kept.c_str());
    EXPECT_EQ(text, "-67.5");
}

TEST(StrengthValue, EveryWrittenTextReadsBackToTheSameDouble) {
    // 5e-324 is the smallest positive double; with the largest it covers both ends of the range.
    for (const double v : {-67.5, 0.1, 1.0 / 3.0, 32767.49999999999, -32768.5, 5e-324,
                           std::numeric_limits<double>::max()}) {
        char text[kStrengthTextMax];
        const std::size_t n = WriteStrength(v, text);
        ASSERT_GT(n, 0U);
        // The view takes its length from n, so the check does not rely on a terminating zero.
        EXPECT_EQ(ReadStrength(std::string_view(text, n), 0.0), v) << std::string(text, n);
    }
}

}  // namespace
}  // namespace veltora
