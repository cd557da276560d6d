#include "api/checks.h"

#include <string>

#include "api/entry.h"
#include "cache/held.h"
#include "api/meta.h"
#include "api/params.h"
#include "api/reply.h"
#include "api/token.h"
#include "cache/lookups.h"
#include "core/comm.h"
#include "core/env.h"
#include "core/sign.h"
#include "server/core_request.h"
#include "utils/hash.h"
#include "utils/text.h"

namespace api {

namespace {

cache::HeldSetting<model::ConfigSignInUpJson>& HeldSignInUp() {
  static cache::HeldSetting<model::ConfigSignInUpJson> h("SIGN_IN_UP");
  return h;
}

// Compares digests, so that neither the content nor the length of a stored key shows in the
// time a refusal takes.
utils::Error KnownKey(std::string_view presented, bool& found) {
  found = false;
  std::vector<std::string> keys;
  if (auto e = cache::ApiKeys.GetKeys(keys); !e.ok()) return e;
  std::string mine = utils::Hash.Sha256(presented);
  for (const auto& k : keys)
    if (!k.empty() && utils::Hash.Equal(utils::Hash.Sha256(k), mine)) found = true;
  return {};
}

// What the sign-in check makes of a resolved sign-in that holds a record.
enum class Verdict { kPassed, kClaimsDiffer, kBanned };

Verdict Judge(const SignIn& in) {
  const model::Users& user = in.record->User;
  core::types::JwtData expected;
  expected.Uid = user.Id;
  expected.Hash = cache::UsersClass::ClaimsHash(user);
  expected.Status = user.Status;
  expected.SignInTime = user.SignInTime;
  // a row that cannot be read counts as its defaults, as the settings readers take it
  bool unique = model::ConfigSignInUpJson{}.SignIn.Unique;
  {
    std::shared_ptr<const cache::HeldSetting<model::ConfigSignInUpJson>::Value> held;
    if (auto e = HeldSignInUp().Get(held); e.ok()) unique = held->payload.SignIn.Unique;
    else utils::LogError("setting row not read", utils::Map{{"no", "SIGN_IN_UP"}, {"error", e.message()}});
  }
  // A token number is checked through the signed token its record keeps.
  const std::string& token = in.presented.value.empty() ? in.record->Token.Value : in.presented.value;
  // the presented token has been parsed by the sign-in lookup: its claims are compared as they are
  bool passed = !in.presented.value.empty() && in.claims_parsed ? core::Comm.JwtClaimsMatch(unique, in.claims, expected)
                                                                : core::Comm.JwtCheck(unique, token, expected);
  if (!passed) return Verdict::kClaimsDiffer;
  if (user.Status != "normal") return Verdict::kBanned;
  return Verdict::kPassed;
}

}  // namespace

bool StillSignedIn(const PresentedToken& token, const std::string& client) {
  SignIn in = Func.Resolve(token, client, true);
  // a read that failed proves nothing: one cache outage must not close every stream, and the
  // next delivery or heartbeat asks again
  if (!in.error.ok()) return true;
  return in.signed_in && Judge(in) == Verdict::kPassed;
}

server::Handler Sign() {
  return [](server::Context& ctx) {
    if (!Safety(ctx).Sign) return;
    server::CoreRequest req(ctx);
    auto res = core::Sign.IsConfuse(false).Check(ctx.params, core::SignHeaders::From(req));
    if (!res.Error.ok()) Refuse(ctx, Keys::kMsgFirst, 400, res.Error.message(), false);
  };
}

server::Handler Jwt() {
  return [](server::Context& ctx) {
    Meta& meta = MetaOf(ctx);
    SignIn in = Func.IsValidSignIn(ctx);
    if (!in.error.ok()) return RefuseReadFailure(ctx, Keys::kMsgFirst, in.error);
    meta.rights = in.rights;
    if (!in.signed_in) return;
    const model::Users& user = in.record->User;
    Verdict verdict = Judge(in);

    if (verdict == Verdict::kClaimsDiffer) {
      if (ctx.route.access == AccessName(kCommon)) {
        // The claimed identity is not taken on trust: the request goes on as nobody's.
        std::shared_ptr<const model::UsersAuth> anonymous;
        if (auto e = Func.AnonymousRights(anonymous); !e.ok()) return RefuseReadFailure(ctx, Keys::kMsgFirst, e);
        meta.rights = std::move(anonymous);
        return;
      }
      Func.ClearToken(ctx);
      Refuse(ctx, Keys::kMsgFirst, 401, "您的账号在别处登录，请重新登录！", true);
      return;
    }
    if (verdict == Verdict::kBanned) {
      Func.ClearToken(ctx);
      Refuse(ctx, Keys::kMsgFirst, 403, "您的账号已被封禁！", true);
      return;
    }
    meta.user = std::shared_ptr<const model::Users>(in.record, &user);
    // The lower layers (operation log, experience awards) read the user from the context, made
    // when they first ask (most requests never do); the stored password hash stays out of it.
    ctx.user_source = [record = in.record] {
      model::Users copy = record->User;
      copy.Password.clear();
      utils::Value v;
      if (!utils::Json.Parse(utils::Json.Encode(copy), v).ok()) v = nullptr;
      return v;
    };
  };
}

server::Handler Rule() {
  return [](server::Context& ctx) {
    Meta& meta = MetaOf(ctx);
    const model::AuthApis* granted = meta.rights ? FindRule(*meta.rights, ctx.Method(), ctx.Path()) : nullptr;
    if (!granted) {
      // Only a route the rule table knows as "login" asks for a sign-in; a route without any
      // rule (an empty table, say) is refused like one not granted.
      bool login = false;
      if (ctx.route.access == AccessName(kLogin)) {
        model::AuthRules rule;
        if (auto e = cache::AuthRules.Take(ctx.Method(), utils::AsciiLower(ctx.Path()), rule); !e.ok())
          return RefuseReadFailure(ctx, Keys::kAlphabetical, e);
        login = rule.Type == AccessName(kLogin);
      }
      if (login) Refuse(ctx, Keys::kAlphabetical, 401, "请先登录！", true);
      else Refuse(ctx, Keys::kAlphabetical, 403, "无权限！", true);
      return;
    }
    meta.manage = granted->IsManage;
    if (granted->Type == AccessName(kLogin) && !meta.user) Refuse(ctx, Keys::kAlphabetical, 401, "请先登录！", true);
  };
}

server::Handler ApiKey() {
  return [](server::Context& ctx) {
    if (!Safety(ctx).Key) return;
    if (ctx.Path() == "/api/file/rand") return;
    std::string_view key = ctx.Header("X-Api-Key");
    if (key.empty()) {
      Refuse(ctx, Keys::kMsgFirst, 403, "您开启了API KEY，但未在请求配置中设置API KEY！", true);
      return;
    }
    bool known = false;
    if (auto e = KnownKey(key, known); !e.ok()) return RefuseReadFailure(ctx, Keys::kMsgFirst, e);
    if (!known) Refuse(ctx, Keys::kMsgFirst, 403, "API KEY配置有误！", true);
  };
}

server::Handler SiteAddress() {
  return [](server::Context& ctx) {
    if (!core::Env.AllowedHosts.empty() || ctx.domain.empty()) return;
    if (Manage(ctx) && User(ctx).Id != 0) StoreSiteAddress(ctx.domain);
  };
}

}  // namespace api
