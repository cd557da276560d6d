// The merged request parameters: JSON bodies (with the trailing-comma step), forms with bracket
// keys, multipart and the query. The first byte picks the content type, the first line after it
// is the query string, the rest the body.
#include <string_view>
#include <tuple>

#include "api/params.h"
#include "server/context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* kTypes[] = {"application/json", "application/x-www-form-urlencoded",
                                 "multipart/form-data; boundary=b", "text/plain", ""};
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto nl = in.find('\n');
  server::Request req;
  req.method = "POST";
  if (!req.SetTarget("/api/x?" + std::string(in.substr(0, nl)))) return 0;
  req.headers.Add("Content-Type", kTypes[data[0] % 5]);
  req.body = nl == std::string_view::npos ? std::string() : std::string(in.substr(nl + 1));
  server::Context ctx(std::move(req));
  utils::Map params;
  std::ignore = api::MergeParams(ctx, params);
  return 0;
}
