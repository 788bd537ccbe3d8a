/*
 * Checks that IsNumeric accepts a text of one digit.
 */
#include <gtest/gtest.h>
#include "number_text.h"
TEST(X, Y) { EXPECT_TRUE(veltora::IsNumeric("1")); }
