/*
 * Pins down what Calc returns for arithmetic text and loose values: ordinary results, the value
 * salvaged from odd input, and 0 for malformed input or input past the depth and token limits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "utils/expr.h"

using utils::Map;
using utils::Value;

namespace {
double CalcText(const std::string& text) { return utils::Calc(Value(text)); }
}  // namespace

TEST(Expr, Calc) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Value in;
    double want;
  };
  // Equal operators group from the left, so "8-3-2" is 3 and not 7. Some incomplete input still
  // yields a value, as "(1+2" does, but a leading sign is malformed: "-1" gives 0.
  const Case cases[] = {
      {"2+3*4", 14},     {"(2+3)*4", 20},    {"8-3-2", 3},        {"8/4/2", 1},
      {"7/2", 3.5},      {"1.5*2", 3},       {"60*60*24", 86400}, {"300", 300},
      {300, 300},        {"(1+2", 3},        {"1 2", 1},          {"2 x 3", 2},
      {"1/0", inf},      {".5", 5},          {"3.*2", 6},         {"((2))*((3+1))", 8},
      {"2*(3", 2},       {"10-2*3+1", 5},    {" 1 + 1 ", 2},      {"4/2*3", 6},
      // malformed: 0
      {"", 0},           {"abc", 0},         {nullptr, 0},        {")", 0},
      {"1+2)", 0},       {"-1", 0},          {"1+", 0},           {"*", 0},
      {"1++2", 0},       {"()", 0},          {"(", 0},            {Value(Map{}), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::Calc(c.in), c.want) << c.in;
  // NaN is unequal even to itself, so this case cannot sit in the table.
  EXPECT_TRUE(std::isnan(utils::Calc("0/0")));
}

TEST(Expr, HugeAndDeepInputStaysBounded) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(CalcText(std::string(400, '9')), inf);
  EXPECT_EQ(CalcText("0." + std::string(400, '0') + "1"), 0);
  EXPECT_EQ(CalcText(std::string(400, '0') + "7"), 7);
  EXPECT_TRUE(std::isnan(CalcText(std::string(400, '9') + "-" + std::string(400, '9'))));

  auto nested = [](int depth) {
    return std::string(depth, '(') + "1+1" + std::string(depth, ')');
  };
  EXPECT_EQ(CalcText(nested(utils::kCalcMaxDepth)), 2);
  EXPECT_EQ(CalcText(nested(utils::kCalcMaxDepth + 1)), 0);
  EXPECT_EQ(CalcText(std::string(1'000'000, '(')), 0);

  std::string many = "1";
  // Well formed, but its 2 * kCalcMaxTokens + 1 tokens exceed the limit.
  for (std::size_t i = 0; i < utils::kCalcMaxTokens; ++i) many += "+1";
  EXPECT_EQ(CalcText(many), 0);
  std::string garbage;
  // 7919 is odd, so each run of 256 steps produces every byte value once.
  for (int i = 0; i < 100000; ++i) garbage += static_cast<char>(i * 7919 % 256);
  CalcText(garbage);  // any value; must simply return
}
