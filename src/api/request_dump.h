#pragma once
// What of a request may be written to a log: secret-looking names and credential headers are
// masked.
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/request.h"

namespace re2 {
class RE2;
}

namespace api {

// A test for whether a text contains one of a few lower-case words, ignoring case: a plain
// search for ASCII text (the common case, read per request), a regular expression beyond it,
// whose case folding is Unicode's (a Kelvin sign counts as "k"). Built once, used by any thread.
class FoldedWords {
 public:
  explicit FoldedWords(std::initializer_list<std::string_view> words);
  ~FoldedWords();
  bool In(std::string_view text) const;

 private:
  std::vector<std::string> words_;
  std::unique_ptr<re2::RE2> re_;
};

// True for a parameter name that looks like it holds a secret (password, token, key, code...).
bool SecretKey(std::string_view key);

// The request line (values of secret-looking query keys masked) and the headers (credentials
// and signature headers masked), without the body.
std::string DumpRequest(const server::Request& req);

}  // namespace api
