#pragma once
// What of a request may be written to a log: secret-looking names and credential headers are
// masked.
#include <initializer_list>
#include <string>
#include <string_view>

#include "server/request.h"

namespace api {

// True when `text` contains one of the lower-case `words`, ignoring case.
bool ContainsAnyFold(std::string_view text, std::initializer_list<std::string_view> words);

// True for a parameter name that looks like it holds a secret (password, token, key, code...).
bool SecretKey(std::string_view key);

// The request line (values of secret-looking query keys masked) and the headers (credentials
// and signature headers masked), without the body.
std::string DumpRequest(const server::Request& req);

}  // namespace api
