/*
 * Checks that the hexadecimal text "0x10" casts to the integer 16.
 */
#include <gtest/gtest.h>
#include "utils/record.h"
TEST(Placeholder, Builds) { EXPECT_EQ(utils::cast::Int64(utils::Value("0x10")), 16); }
