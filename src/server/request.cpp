/*
 * Splits a request target at its first '?' into a decoded path and a raw query; splitting before
 * decoding keeps an encoded %3F inside the path.
 */
#include "server/request.h"

#include "server/decoders.h"

namespace server {

bool Request::SetTarget(std::string_view t) {
  target = std::string(t);
  auto q = t.find('?');
  std::string_view p = t.substr(0, q);
  raw_query = q == std::string_view::npos ? std::string() : std::string(t.substr(q + 1));
  if (auto h = raw_query.find('#'); h != std::string::npos) raw_query.resize(h);
  if (p.empty() || p[0] != '/') {
    // absolute-form targets ("http://host/path") keep only their path
    auto s = p.find("://");
    // "*" is accepted with `path` left as it was.
    if (s == std::string_view::npos) return p == "*";
    auto slash = p.find('/', s + 3);
    p = slash == std::string_view::npos ? std::string_view("/") : p.substr(slash);
  }
  path = PercentDecode(p, false);
  return path.find('\0') == std::string::npos;
}

}  // namespace server
