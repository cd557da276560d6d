/*
 * Decodes the request's stored user; a failed decode yields a fresh empty user, never a
 * half-filled one.
 */
#include "socket/base.h"

namespace ws {

model::Users MetaClass::User(const server::Context& ctx) const {
  model::Users u;
  if (ctx.user.is_object() && !utils::Codec<model::Users>::from_value(ctx.user, u).ok()) return {};
  return u;
}

}  // namespace ws
