// Query strings, urlencoded forms, cookies and multipart bodies. The first line of the input is
// the multipart content type, the rest the body.
#include <string_view>

#include "server/decoders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  server::ParseQuery(in);
  server::ParseCookies(in);
  server::PercentDecode(in, true);
  auto nl = in.find('\n');
  std::string_view type = in.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  server::MultipartForm form;
  (void)server::ParseMultipart(body, type, form);
  for (auto& f : form.files)
    if (f.filename.find('/') != std::string::npos) __builtin_trap();  // the last path element only
  return 0;
}
