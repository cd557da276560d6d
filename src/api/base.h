#pragma once
// What every controller holds: the reply, parameter and context helpers of the controller
// base, and the request meta (api/meta.h) through free functions.
#include <string_view>

#include "api/entry.h"
#include "api/meta.h"
#include "api/reply.h"
#include "api/safety.h"
#include "api/token.h"
#include "server/engine.h"
#include "utils/loose.h"

namespace api {

class BaseClass {
 public:
  // Flood control of the code and sign-in routes.
  SafetyClass Safety;

  // The envelope {msg, code, data}, msg translated for the request; the same reply as api::Json.
  void json(server::Context& ctx, const utils::Value& data, const utils::Value& msg, const utils::Value& code) const;
  // The request's merged parameters (the very map the request holds). With defaults, every key
  // of the defaults the request did not send is added to that map.
  utils::Map& params(server::Context& ctx) const { return ctx.params; }
  utils::Map& params(server::Context& ctx, const utils::Map& defaults) const;
  // The context value under `key` ("params", "ip", "domain", "port", "user", or one set by a
  // handler); `def` (null when not given) when there is none.
  utils::Value get(server::Context& ctx, std::string_view key, const utils::Value& def = nullptr) const;
};

}  // namespace api
