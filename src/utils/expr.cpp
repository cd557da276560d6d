/*
 * Evaluates arithmetic text in two passes: RE2 cuts it into number, operator and parenthesis
 * tokens, which are put into postfix order and then run over a stack of doubles. Precedence
 * decides the postfix order, and Number converts a token only in the second pass. Rejected input
 * gives 0, so a caller cannot tell it from a formula whose value is 0.
 */
#include "utils/expr.h"

#include <charconv>
#include <limits>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "utils/regex.h"

namespace utils {

namespace {

// The 0 for "(" is below both operator levels, so Calc's popping loop stops at an open
// parenthesis.
int Precedence(char op) {
  switch (op) {
    case '*':
    case '/':
      return 2;
    case '+':
    case '-':
      return 1;
    default:
      return 0;  // "("
  }
}

// A number token ("12", "1.5", "3."). Too many digits for a double reads as +Inf; a fraction too
// small to represent reads as 0.
double Number(std::string_view t) {
  double d = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d, std::chars_format::fixed);
  (void)p;
  // from_chars leaves d unchanged here, so the digits decide: a nonzero one before the point means
  // too large, otherwise too small.
  if (ec == std::errc::result_out_of_range) {
    for (char c : t) {
      if (c == '.') break;
      if (c != '0') return std::numeric_limits<double>::infinity();
    }
    return 0;
  }
  return ec == std::errc() ? d : 0;
}

}  // namespace

double Calc(const Value& input) {
  static const RE2 token(R"(\d+(\.\d*)?|[+\-*/()])");
  std::string text = cast::String(input);
  auto tokens = regex::FindAll(token, text);
  if (tokens.empty() || tokens.size() > kCalcMaxTokens) return 0;

  // Shunting-yard into postfix order; iterative, so deep nesting costs no stack.
  std::vector<std::string> postfix;
  std::vector<char> ops;
  int depth = 0;
  for (auto& t : tokens) {
    char c = t[0];
    if (c >= '0' && c <= '9') {
      postfix.push_back(std::move(t));
    } else if (c == '(') {
      if (++depth > kCalcMaxDepth) return 0;
      ops.push_back(c);
    } else if (c == ')') {
      while (!ops.empty() && ops.back() != '(') {
        postfix.emplace_back(1, ops.back());
        ops.pop_back();
      }
      if (ops.empty()) return 0;  // ")" without "("
      ops.pop_back();
      --depth;
    } else {
      // Popping on equal precedence makes operators group from the left: 8-3-2 becomes 8 3 - 2 -
      // and gives 3, not 7.
      while (!ops.empty() && Precedence(ops.back()) >= Precedence(c)) {
        postfix.emplace_back(1, ops.back());
        ops.pop_back();
      }
      ops.push_back(c);
    }
  }
  while (!ops.empty()) {
    postfix.emplace_back(1, ops.back());
    ops.pop_back();
  }

  std::vector<double> stack;
  for (const auto& t : postfix) {
    char c = t[0];
    if (c >= '0' && c <= '9') {
      stack.push_back(Number(t));
    } else if (c == '(') {
      stack.push_back(0);  // an unclosed "(" stands for 0
    } else {
      if (stack.size() < 2) return 0;  // an operator without two operands
      double right = stack.back();
      stack.pop_back();
      double left = stack.back();
      stack.pop_back();
      switch (c) {
        case '+': stack.push_back(left + right); break;
        case '-': stack.push_back(left - right); break;
        case '*': stack.push_back(left * right); break;
        default: stack.push_back(left / right); break;
      }
    }
  }
  // Numbers with no operator between them leave several values; the first wins, so "2 3" gives 2.
  return stack.empty() ? 0 : stack.front();
}

}  // namespace utils
