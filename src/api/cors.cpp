#include "api/cors.h"

#include <string_view>
#include <utility>

namespace api {

namespace {
constexpr const char* kAllowHeaders =
    "Token,X-Api-Key,X-Khronos,X-Helios,X-Medusa,X-Ss-Stub,Mcp-Stream,Authorization,"
    "Content-Type,If-Match,If-Modified-Since,If-None-Match,If-Unmodified-Since,X-CSRF-TOKEN,"
    "X-Requested-With";
constexpr std::pair<std::string_view, std::string_view> kCors[] = {
    {"Access-Control-Max-Age", "1800"},
    {"Access-Control-Allow-Origin", "*"},
    {"Content-Type", "application/json; charset=utf-8"},
    {"Access-Control-Allow-Headers", kAllowHeaders},
    {"Access-Control-Allow-Methods", "GET, POST, PATCH, PUT, DELETE, OPTIONS, PATCH"},
    {"Access-Control-Expose-Headers",
     "Content-Type, Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers"},
};
}  // namespace

server::Handler Cors() {
  // the block every reply starts with, copied in one piece
  static const server::Headers kBlock = [] {
    server::Headers h;
    for (auto [name, value] : kCors) h.Add(name, value);
    return h;
  }();
  return [](server::Context& ctx) {
    auto& h = ctx.response().headers;
    // the reply has no headers yet on the way in, as a rule
    if (h.empty()) h = kBlock;
    else
      for (auto [name, value] : kCors) h.Set(name, value);
    if (server::EqualFold(ctx.Method(), "OPTIONS")) {
      ctx.NoContent(204);
      ctx.Abort();
    }
  };
}

}  // namespace api
