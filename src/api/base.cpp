/*
 * Connects controllers to the core layer by wrapping the request context in a CoreRequest, for
 * replies and context lookups alike.
 */
#include "api/base.h"

#include "server/core_request.h"

namespace api {

void BaseClass::json(server::Context& ctx, const utils::Value& data, const utils::Value& msg,
                     const utils::Value& code) const {
  server::CoreRequest req(ctx);
  core::Comm.Json(req, data, msg, code);
}

// A key sent with a null value counts as sent and keeps its null.
utils::Map& BaseClass::params(server::Context& ctx, const utils::Map& defaults) const {
  for (const auto& kv : defaults)
    if (!ctx.params.contains(kv.key())) ctx.params[kv.key()] = kv.value();
  return ctx.params;
}

// A stored null is treated like a missing key and yields `def`.
utils::Value BaseClass::get(server::Context& ctx, std::string_view key, const utils::Value& def) const {
  server::CoreRequest req(ctx);
  utils::Value v = req.Get(key);
  return v.is_null() ? def : v;
}

}  // namespace api
