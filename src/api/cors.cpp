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
    // the reply has no headers yet on the way in, as a rule: then adding is setting
    const bool fresh = h.empty();
    auto set = [&](std::string_view name, std::string_view value) {
      if (fresh) h.Add(name, value);
      else h.Set(name, value);
    };
    set("Access-Control-Max-Age", "1800");
    set("Access-Control-Allow-Origin", "*");
    set("Content-Type", "application/json; charset=utf-8");
    set("Access-Control-Allow-Headers", kAllowHeaders);
    set("Access-Control-Allow-Methods", "GET, POST, PATCH, PUT, DELETE, OPTIONS, PATCH");
    set("Access-Control-Expose-Headers",
        "Content-Type, Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers");
    if (server::EqualFold(ctx.Method(), "OPTIONS")) {
      ctx.NoContent(204);
      ctx.Abort();
    }
  };
}

}  // namespace api
