#include "utils/text.h"

#include <algorithm>
#include <vector>

#include "utils/record.h"

namespace utils {

std::string AsciiClass::ToString(const Map& params, bool omitempty) const {
  std::vector<std::string_view> keys;
  keys.reserve(params.size());
  for (const auto& kv : params) keys.push_back(kv.key());
  std::sort(keys.begin(), keys.end());
  std::string out;
  for (auto k : keys) {
    if (k.empty()) continue;
    std::string v = cast::String(params.at(k));
    if (v.empty() && omitempty) continue;
    out.append(k);
    out += '=';
    out += v;
    out += '&';
  }
  if (!out.empty()) out.pop_back();
  return out;
}

namespace detail {
std::string AsciiText(const Map& params, bool omitempty) { return Ascii.ToString(params, omitempty); }
}  // namespace detail

}  // namespace utils
