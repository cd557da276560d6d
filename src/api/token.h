#pragma once
// The request side of sign-in: reading the caller's token, resolving it into a sign-in record,
// handing a new token to the client and to the sign-in cache, expiring the token cookie, and
// the shaping of request parameters into rows and rows into reduced lists.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/users.h"
#include "core/jwt.h"
#include "model/auth.h"
#include "server/engine.h"
#include "utils/error.h"
#include "utils/loose.h"
#include "utils/record.h"
#include "utils/text.h"
#include <tuple>

namespace api {

// The token a request presents, told apart by length: 36 bytes is a token number, 37 or more a
// signed token, anything shorter none. At most one of the two is set.
struct PresentedToken {
  std::string value;  // signed token
  std::string no;     // token number
};

// What a request's token resolves to.
struct SignIn {
  bool signed_in = false;
  // The sign-in record of the caller (user, rights, token); for nobody: an empty user and the
  // anonymous rights.
  std::shared_ptr<const cache::SignInInfo> record;
  // The caller's rights as the stored rules and groups give them now (cache::Rights), not the
  // record's own; the anonymous ones for nobody.
  std::shared_ptr<const model::UsersAuth> rights;
  PresentedToken presented;
  // The claims of the presented signed token, when it parsed (`claims_parsed`).
  core::types::JwtData claims;
  bool claims_parsed = false;
  // The sign-in record or the rights could not be read (the caller is then nobody, with no
  // rights at all): the request is answered with a failure, not as an anonymous one.
  utils::Error error;
};

class FuncClass {
 public:
  // The cookie the token travels in: `token_name` of app.toml, "QUEN_LOGIN_TOKEN" when empty.
  std::string CookieName() const;
  // From Authorization (a leading "bearer" in any case dropped), else from the token cookie.
  PresentedToken GetToken(const server::Context& ctx) const;
  // Every problem with the token leaves the caller anonymous; a failed read of the sign-in
  // record or of the rights is the result's `error`. Of a signed token only the user id is used;
  // user and token come from the user's sign-in record.
  SignIn IsValidSignIn(const server::Context& ctx) const;
  // The same for a token presented by `client` (the address its claims may be bound to).
  // `fresh`: every record is read from the shared cache rather than this process's memos, so
  // that a sign-out or a ban in another process is seen at once.
  SignIn Resolve(const PresentedToken& presented, const std::string& client, bool fresh) const;
  // The rights of nobody: every "common" rule.
  utils::Error AnonymousRights(std::shared_ptr<const model::UsersAuth>& out) const;
  // The Domain attribute of the token cookie for this request: its Host without the port
  // ("[::1]" for "[::1]:8080"); "" when the Host is no valid host.
  std::string CookieDomain(const server::Context& ctx) const;
  // Whether the cookies set on this request are marked Secure: a trusted proxy says the client
  // came over https (this server itself speaks plain http only).
  bool SecureCookies(server::Context& ctx) const;
  // Sets the token cookie when `cookie` is true (HttpOnly, SameSite=Lax, Secure as
  // SecureCookies says), then stores the record under the user and under the token number.
  void SetToken(server::Context& ctx, bool cookie, const cache::TokenResp& token,
                const cache::SignInInfo& record) const;
  // Expires the token cookie (same path and domain as it was set with).
  void ClearToken(server::Context& ctx) const;

  // The value of a parameter as a row stores it: maps and lists of lists as JSON text, other
  // non-empty lists as "|a|b|", an empty list as null, the text "null" (any case) as "".
  static utils::Value Shape(const utils::Value& v);
  // Sets each allowed parameter (allowed keys are snake-case column names) on the record field
  // named by the parameter key in camel case; fields the record lacks are ignored.
  template <utils::Described T>
  void SetCreateData(const utils::Map& params, const std::vector<std::string>& allowed, T* dest) const {
    if (allowed.empty() || dest == nullptr) return;
    for (const auto& kv : params) {
      std::string key(kv.key());
      if (!Allowed(allowed, key)) continue;
      utils::Struct.Set(dest, utils::Cases.Camel(utils::Value(key)), Shape(kv.value()));
    }
  }
  // The allowed parameters as a column map (snake-case keys, shaped values); nothing when no
  // keys are allowed.
  std::optional<utils::Map> SetUpdateData(const utils::Map& params, const std::vector<std::string>& allowed) const;
  // The rows through their JSON form; with field names, each row keeps only those of its keys.
  utils::List KeepRowsFields(const utils::Value& rows, const std::vector<std::string>& fields) const;
  template <class T>
    requires(!std::is_convertible_v<const T&, utils::Value>)
  utils::List KeepRowsFields(const T& rows, const std::vector<std::string>& fields) const {
    utils::Value v;
    std::ignore = utils::Json.Parse(utils::Json.Encode(rows), v);  // our own encoding always parses
    return KeepRowsFields(v, fields);
  }

 private:
  static bool Allowed(const std::vector<std::string>& allowed, const std::string& key);
};
inline const FuncClass Func;

}  // namespace api
