#pragma once
// A small arithmetic evaluator: + - * / and parentheses over unsigned decimal numbers, for
// settings that hold a number or a formula such as 60*60*24.
#include "utils/loose.h"

namespace utils {

// The value of the expression in the text of `input`. Characters other than digits, ".",
// operators and parentheses are skipped. Malformed input (nothing to evaluate, an unmatched ")",
// an operator without two operands, nesting deeper than kCalcMaxDepth, more than kCalcMaxTokens
// tokens) gives 0; division follows floating-point rules (1/0 is +Inf).
double Calc(const Value& input);

inline constexpr int kCalcMaxDepth = 256;
inline constexpr std::size_t kCalcMaxTokens = 10000;

}  // namespace utils
