/*
 * Admits a request by its query token and leaves the user and rights on the context for later
 * handlers. An empty token is refused before the lookup.
 */
#include "socket/middleware.h"

#include "cache/users.h"

namespace ws {

server::Handler Auth() {
  return [](server::Context& ctx) {
    std::string token = ctx.Query("token");
    if (token.empty()) return ctx.Abort();
    auto info = cache::Users.GetSignInInfoByTokenNo(token);
    if (info.User.Id == 0 || info.User.Status != "normal") return ctx.Abort();
    ctx.user = utils::Codec<model::Users>::to_value(info.User);
    ctx.auth = utils::Codec<model::UsersAuth>::to_value(info.Auth);
  };
}

}  // namespace ws
