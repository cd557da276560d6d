#include "utils/regex.h"

#include <mutex>
#include <unordered_map>

namespace utils::regex {

std::shared_ptr<const RE2> Compile(std::string_view pattern) {
  static std::mutex mu;
  static std::unordered_map<std::string, std::shared_ptr<const RE2>> cache;
  std::lock_guard lock(mu);
  auto it = cache.find(std::string(pattern));
  if (it != cache.end()) return it->second;
  RE2::Options opt;
  opt.set_log_errors(false);
  auto re = std::make_shared<const RE2>(pattern, opt);
  std::shared_ptr<const RE2> out = re->ok() ? re : nullptr;
  // Callers pass fixed patterns, so the cache stays small; bound it anyway.
  if (cache.size() > 1024) cache.clear();
  cache.emplace(std::string(pattern), out);
  return out;
}

std::vector<std::string> FindAll(const RE2& re, std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m;
  while (pos <= text.size()) {
    if (!re.Match(input, pos, input.size(), RE2::UNANCHORED, &m, 1)) break;
    out.emplace_back(m.data(), m.size());
    std::size_t end = static_cast<std::size_t>(m.data() - input.data()) + m.size();
    // An empty match advances by one character so the walk always ends.
    pos = m.empty() ? end + 1 : end;
  }
  return out;
}

}  // namespace utils::regex
