#include "api/request_dump.h"

#include "server/decoders.h"
#include "utils/regex.h"

namespace api {

namespace {

bool SecretHeader(std::string_view name) {
  for (auto s : {"Authorization", "Cookie", "X-Api-Key", "X-Khronos", "X-Ss-Stub", "X-Helios",
                 "X-Medusa", "Token", "Proxy-Authorization"})
    if (server::EqualFold(name, s)) return true;
  return false;
}

// The request target with the values of secret-looking query keys masked.
std::string MaskedTarget(const server::Request& req) {
  if (req.raw_query.empty()) return req.target;
  std::string out = req.target.substr(0, req.target.find('?')) + "?";
  std::string_view q(req.raw_query);
  for (bool first = true; !q.empty() || first; first = false) {
    auto amp = q.find('&');
    std::string_view item = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (!first) out += '&';
    auto eq = item.find('=');
    std::string key = server::PercentDecode(item.substr(0, eq), true);
    if (eq != std::string_view::npos && SecretKey(key)) out.append(item.substr(0, eq)).append("=******");
    else out.append(item);
    if (amp == std::string_view::npos) break;
  }
  return out;
}

}  // namespace

bool ContainsAnyFold(std::string_view text, std::initializer_list<std::string_view> words) {
  bool ascii = true;
  std::string lower(text);
  for (auto& c : lower) {
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!ascii) {
    // case folding beyond ASCII (a Kelvin sign for "k", say) is the regular expression's
    std::string pattern = "(?i)(";
    for (auto w : words) {
      if (pattern.size() > 5) pattern += '|';
      pattern += RE2::QuoteMeta(w);
    }
    pattern += ')';
    RE2 re(pattern);
    return RE2::PartialMatch(text, re);
  }
  for (auto w : words)
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

bool SecretKey(std::string_view key) {
  return ContainsAnyFold(key, {"pass", "pwd", "secret", "token", "key", "code", "auth", "sign", "ticket", "cookie"});
}

std::string DumpRequest(const server::Request& req) {
  std::string out = req.method + " " + MaskedTarget(req) + " HTTP/" +
                    (req.version == 20 ? "2.0" : req.version == 10 ? "1.0" : "1.1") + "\r\n";
  if (!req.host.empty() && !req.headers.Has("Host")) out += "Host: " + req.host + "\r\n";
  for (auto& [k, v] : req.headers.entries()) {
    out += k;
    out += ": ";
    out += SecretHeader(k) ? std::string("******") : v;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace api
