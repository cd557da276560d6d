#pragma once
// Decoders for what a request carries: query strings and urlencoded forms, cookies and
// multipart bodies. Malformed input never throws: escapes that do not decode are kept as
// they are, and a multipart body that does not parse is reported as an error.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/headers.h"
#include "utils/error.h"

namespace server {

// Name/value pairs in order; a name may repeat.
using Pairs = std::vector<std::pair<std::string, std::string>>;

struct UploadedFile {
  std::string field;
  std::string filename;  // the last path element of the client's name only
  std::string content_type;
  Headers headers;
  std::string data;
};

// A multipart form: its text fields in order (a name may repeat) and its files.
struct MultipartForm {
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<UploadedFile> files;
};

// %XX escapes decoded; with `plus_is_space`, '+' becomes a blank (form encoding).
std::string PercentDecode(std::string_view s, bool plus_is_space);
// application/x-www-form-urlencoded pairs; empty items are skipped.
Pairs ParseQuery(std::string_view raw);
// The pairs of one Cookie header; quoted values lose their quotes.
Pairs ParseCookies(std::string_view header);
// Reads a multipart body whose boundary `content_type` names. Parts without a name are left
// out; a part with a filename is a file. An error when the body does not parse; `out` may then
// hold the parts read before the fault.
utils::Error ParseMultipart(std::string_view body, std::string_view content_type,
                            MultipartForm& out);

}  // namespace server
