/*
 * Renders a request as text for the logs with credentials masked. DumpRequest writes the request
 * line, whose query values are checked by SecretKey, and then the headers, checked against a fixed
 * name list. SecretKey relies on FoldedWords, which searches for words inside a text with case
 * ignored.
 */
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

// Builds one alternation for the regex path, for example "(?i)(pass|pwd)"; QuoteMeta keeps each
// word literal.
FoldedWords::FoldedWords(std::initializer_list<std::string_view> words) {
  std::string pattern = "(?i)(";
  for (auto w : words) {
    if (!words_.empty()) pattern += '|';
    words_.emplace_back(w);
    pattern += RE2::QuoteMeta(w);
  }
  pattern += ')';
  re_ = std::make_unique<RE2>(pattern);
}

FoldedWords::~FoldedWords() = default;

// Plain ASCII is lowered by hand and searched word by word, so the words must be given in lower
// case. Up to 64 bytes this needs no heap buffer.
bool FoldedWords::In(std::string_view text) const {
  char small[64];
  std::string big;
  char* lower = small;
  if (text.size() > sizeof small) {
    big.resize(text.size());
    lower = big.data();
  }
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Some non-ASCII letters fold to ASCII ones, such as the Kelvin sign to "k", so the whole text
    // goes to the regex instead.
    if (static_cast<unsigned char>(c) >= 0x80) return RE2::PartialMatch(text, *re_);
    lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view folded(lower, text.size());
  for (const auto& w : words_)
    if (folded.find(w) != std::string_view::npos) return true;
  return false;
}

// Matches anywhere in the name: "userToken" is lowered to "usertoken", which contains "token". The
// word set is built once, on the first call.
bool SecretKey(std::string_view key) {
  static const FoldedWords secret{"pass", "pwd", "secret", "token", "key", "code", "auth", "sign", "ticket", "cookie"};
  return secret.In(key);
}

std::string DumpRequest(const server::Request& req) {
  std::string out = req.method + " " + MaskedTarget(req) + " HTTP/" +
                    (req.version == 20 ? "2.0" : req.version == 10 ? "1.0" : "1.1") + "\r\n";
  // Fills in the Host line when the host is known but is not among the headers.
  if (!req.host.empty() && !req.headers.Has("Host")) out += "Host: " + req.host + "\r\n";
  for (auto [k, v] : req.headers.entries()) {
    out += k;
    out += ": ";
    out += SecretHeader(k) ? std::string("******") : v;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace api
