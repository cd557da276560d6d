#pragma once
// The one end of every way of signing in (password, code, scan, third-party accounts): the
// token, the sign-in records and the reply. Its steps live with the account routes (comm.cpp).
#include <functional>
#include <string>

#include "model/auth.h"
#include "model/users.h"
#include "server/engine.h"

namespace control {

namespace detail {
// The operation-log record a sign-in leaves.
struct Bookkeeping {
  std::string action, title, message, exp;  // empty action: none
};
}  // namespace detail

// How IssueSignIn signs a user in. `rights` replaces the recomputed rights when given (a
// refresh keeps the record's).
struct Issue {
  std::string message;
  bool cookie = false;
  const model::UsersAuth* rights = nullptr;
  bool background = true;
  detail::Bookkeeping book;
  std::function<void()> after;  // more background work
  // The reply's `token` is the signed token's text, its end beside it as `expired` (the QQ
  // sign-in's shape); otherwise the whole token {no, value, expired}.
  bool token_text = false;
};

// Signs `user` in on this request: token, sign-in records, cookie, reply {user, token, auth}
// with `how.message`, and in the background the sign-in time and address, the experience award
// and the operation log. Every way of signing in ends here.
void IssueSignIn(server::Context& ctx, model::Users user, const Issue& how);

}  // namespace control
