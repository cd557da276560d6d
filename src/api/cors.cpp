#include "api/cors.h"

#include <cctype>
#include <string>

namespace api {

namespace {
constexpr const char* kAllowHeaders =
    "Token,X-Api-Key,X-Khronos,X-Helios,X-Medusa,X-Ss-Stub,Mcp-Stream,Authorization,"
    "Content-Type,If-Match,If-Modified-Since,If-None-Match,If-Unmodified-Since,X-CSRF-TOKEN,"
    "X-Requested-With";
}  // namespace

server::Handler Cors() {
  return [](server::Context& ctx) {
    auto& h = ctx.response().headers;
    h.Set("Access-Control-Max-Age", "1800");
    h.Set("Access-Control-Allow-Origin", "*");
    h.Set("Content-Type", "application/json; charset=utf-8");
    h.Set("Access-Control-Allow-Headers", kAllowHeaders);
    h.Set("Access-Control-Allow-Methods", "GET, POST, PATCH, PUT, DELETE, OPTIONS, PATCH");
    h.Set("Access-Control-Expose-Headers",
          "Content-Type, Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers");
    if (server::EqualFold(ctx.Method(), "OPTIONS")) {
      ctx.NoContent(204);
      ctx.Abort();
    }
  };
}

}  // namespace api
