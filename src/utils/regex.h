#pragma once
// RE2 helpers: compiled-pattern cache and "find all" in the Go sense.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

namespace utils::regex {

// A compiled pattern shared by all callers of the same text; nullptr for an invalid pattern.
std::shared_ptr<const RE2> Compile(std::string_view pattern);

// Every non-overlapping leftmost match, left to right (whole match, not groups).
std::vector<std::string> FindAll(const RE2& re, std::string_view text);

}  // namespace utils::regex
