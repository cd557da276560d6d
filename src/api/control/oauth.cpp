#include "api/control/oauth.h"

#include <mutex>

#include "api/control/sign_in.h"
#include "api/standard.h"
#include "cache/cache.h"
#include "core/clock.h"
#include "core/comm.h"
#include "core/env.h"
#include "core/params.h"
#include "db/model.h"
#include "model/base.h"
#include "model/logs.h"
#include "model/oauth.h"
#include "model/users.h"
#include "server/core_request.h"
#include "service/oauth.h"
#include "utils/hash.h"
#include "utils/rand.h"

namespace control {

namespace params {

const utils::Record& OAuth::Describe() {
  static const auto r = utils::Record::Make<OAuth>("OAuth",
      UTILS_FIELD(OAuth, Scene).Default("qq").Validate("enum=oauth-scene"),
      UTILS_FIELD(OAuth, Redirect));
  return r;
}

const utils::Record& OAuthQQ::Describe() {
  static const auto r = utils::Record::Make<OAuthQQ>("OAuthQQ", UTILS_FIELD(OAuthQQ, Redirect),
      UTILS_FIELD(OAuthQQ, Code), UTILS_FIELD(OAuthQQ, State),
      UTILS_FIELD(OAuthQQ, IsJson));
  return r;
}

const utils::Record& OAuthTake::Describe() {
  static const auto r = utils::Record::Make<OAuthTake>("OAuthTake", UTILS_FIELD(OAuthTake, Uuid),
      UTILS_FIELD(OAuthTake, Cookie).Default("false"));
  return r;
}

const utils::Record& OAuthCache::Describe() {
  static const auto r = utils::Record::Make<OAuthCache>("OAuthCache", UTILS_FIELD(OAuthCache, Uid),
      UTILS_FIELD(OAuthCache, Redirect), UTILS_FIELD(OAuthCache, Secret));
  return r;
}

const utils::Record& OAuthQQInfo::Describe() {
  static const auto r = utils::Record::Make<OAuthQQInfo>("OAuthQQInfo",
      UTILS_FIELD(OAuthQQInfo, City).Json("city"), UTILS_FIELD(OAuthQQInfo, FigureurlQq1).Json("figureurl_qq_1"),
      UTILS_FIELD(OAuthQQInfo, GenderType).Json("gender_type"), UTILS_FIELD(OAuthQQInfo, Nickname).Json("nickname"),
      UTILS_FIELD(OAuthQQInfo, Province).Json("province"), UTILS_FIELD(OAuthQQInfo, Year).Json("year"));
  return r;
}

const utils::Record& OAuthQQResp::Describe() {
  static const auto r = utils::Record::Make<OAuthQQResp>("OAuthQQResp", UTILS_FIELD(OAuthQQResp, Ret),
      UTILS_FIELD(OAuthQQResp, Msg));
  return r;
}

}  // namespace params

namespace {

constexpr int64_t kStateLifetime = 600;
constexpr const char* kUnknownState = "What are you 哝撒咧？";

// A browser signing in holds a state or two at a time; an address holding this many live ones
// is filling the cache, not signing in.
constexpr int kMaxLiveStarts = 20;

std::string StateKey(std::string_view state) { return "oauth&state=" + std::string(state); }

// One step of a flow done once per state (the callback, the take), in one step on the cache
// that every process shares; false for the second and later, and when the cache is out of reach.
bool ClaimOnce(const std::string& state, std::string_view step) {
  auto c = cache::Cache.TryLoad();
  if (!c) return false;
  cache::CountRule once;
  once.limit = 1;
  once.window = cache::LifetimeOf(kStateLifetime);
  auto claim = c->Count(cache::CounterKey(StateKey(state) + "#" + std::string(step)), once);
  return claim.ok && !claim.over;
}

enum class Slot { kTaken, kFull, kUnreachable };

// Takes one of the address's start slots for a new state's lifetime. Each slot is a counter of
// limit 1 that lives as long as the state made with it at the start, so no address makes more
// than kMaxLiveStarts states in any 600 s, whichever processes made them.
Slot TakeStartSlot(const std::string& ip, std::string& key) {
  auto c = cache::Cache.TryLoad();
  if (!c) return Slot::kUnreachable;
  cache::CountRule once;
  once.limit = 1;
  once.window = cache::LifetimeOf(kStateLifetime);
  for (int i = 0; i < kMaxLiveStarts; ++i) {
    key = cache::CounterKey("oauth&start=" + ip + "#" + std::to_string(i));
    auto claim = c->Count(key, once);
    if (!claim.ok) return Slot::kUnreachable;
    if (!claim.over) return Slot::kTaken;
  }
  return Slot::kFull;
}

// The secret of this browser's cookie, or "" when it sent none that could be one.
std::string CookieSecret(const server::Context& ctx) {
  std::string s(ctx.Cookie(OAuthClass::kCookie));
  if (s.size() != 32) return {};
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c))) return {};
  return s;
}

// The state record of a request that carries the cookie of the browser that started the flow;
// false for any other (an unknown, expired or foreign state).
bool ReadState(const server::Context& ctx, const std::string& state, params::OAuthCache& out) {
  auto c = cache::Cache.TryLoad();
  std::string secret = CookieSecret(ctx);
  if (!c || state.empty() || secret.empty()) return false;
  if (!c->Get(StateKey(state), out)) return false;
  return !out.Secret.empty() && out.Secret == utils::Hash.Sha256(secret);
}

bool WriteState(const std::string& state, const params::OAuthCache& record) {
  auto c = cache::Cache.TryLoad();
  return c && c->Expired(kStateLifetime).Set(StateKey(state), record);
}

std::string CallbackOf(server::Context& ctx) {
  server::CoreRequest req(ctx);
  return core::Comm.Domain(req) + "/api/oauth/qq";
}

// One round of percent-decoding; false on a broken escape.
bool OAuthUnescape(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= in.size()) return false;
      auto hex = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
      };
      int a = hex(in[i + 1]), b = hex(in[i + 2]);
      if (a < 0 || b < 0) return false;
      out += static_cast<char>(a * 16 + b);
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

std::string GenderOf(int64_t type) {
  if (type == 1) return "girl";
  if (type == 2) return "boy";
  return "unknown";
}

// Callbacks of one account never make two users.
std::mutex g_bind_mu;

// The user bound to the provider's account: the binding refreshed, or a new user and binding,
// in one transaction. `uid` stays 0 when the provider named no account.
utils::Error BindAccount(const db::DB& d, const model::Oauth& fresh, const std::string& ip, int64_t& uid) {
  uid = 0;
  if (fresh.Openid.empty()) return {};
  std::lock_guard lk(g_bind_mu);
  bool created = false;
  auto e = d.Transaction([&](const db::DB& tx) -> utils::Error {
    model::Oauth bound;
    auto found = db::Query<model::Oauth>(tx).Eq("openid", utils::Value(fresh.Openid)).Eq("scope", utils::Value("qq")).First(bound);
    if (!found.ok() && !db::IsNotFound(found)) return found;
    bool live = found.ok();
    if (live) {
      // A binding whose user was deleted for good names nobody: it goes, and the account signs
      // up anew. A trashed user keeps his, so that a restore brings the sign-in back.
      int64_t held = 0;
      if (auto e = db::Query<model::Users>(tx).Unscoped().Eq("id", utils::Value(bound.Uid)).Count(held); !e.ok()) return e;
      if (held == 0) {
        if (auto e = db::Query<model::Oauth>(tx).Unscoped().Eq("id", utils::Value(bound.Id)).Delete(); !e.ok()) return e;
        live = false;
      }
    }
    if (live) {
      // the provider's non-empty values refresh the binding, written as the model stores them
      std::vector<std::string> columns;
      for (auto [column, member] : {std::pair{"avatar", &model::Oauth::Avatar}, std::pair{"nickname", &model::Oauth::Nickname},
                                    std::pair{"gender", &model::Oauth::Gender}, std::pair{"province", &model::Oauth::Province},
                                    std::pair{"city", &model::Oauth::City}})
        if (!(fresh.*member).empty()) {
          bound.*member = fresh.*member;
          columns.emplace_back(column);
        }
      if (!fresh.Json.is_null()) {
        bound.Json = fresh.Json;
        columns.emplace_back("json");
      }
      if (!columns.empty())
        if (auto e = db::Update(tx, bound, columns); !e.ok()) return e;
      uid = bound.Uid;
      return {};
    }
    model::Users user;
    user.Nickname = fresh.Nickname;
    user.Source = "qq";
    user.SignInIp = user.SignUpIp = ip;
    user.SignInTime = core::NowUnix();
    if (auto e = db::Create(tx, user); !e.ok()) return e;
    model::UsersDisplay display;
    display.Uid = user.Id;
    display.Gender = fresh.Gender;
    if (auto e = db::Create(tx, display); !e.ok()) return e;
    model::Oauth row = fresh;
    row.Uid = user.Id;
    if (auto e = db::Create(tx, row); !e.ok()) return e;
    uid = user.Id;
    created = true;
    return {};
  });
  if (!e.ok()) {
    uid = 0;
    return e;
  }
  if (created) {
    model::logs::Log log;
    core::MapRequest req;
    log.SetBind(utils::Value(uid), utils::Value("users")).SetUid(utils::Value(uid));
    log.Write(req, utils::Value("sign-up"), "注册", "注册成功！", 200);
  }
  return {};
}

// Starts a flow: a fresh state bound to this browser, then the provider's address.
void Start(server::Context& ctx, const params::OAuthQQ& in) {
  std::string secret = CookieSecret(ctx);
  if (secret.empty()) secret = utils::Rand.String(32);
  std::string slot;
  switch (TakeStartSlot(api::ClientIp(ctx), slot)) {
    case Slot::kTaken: break;
    case Slot::kFull: return api::Json(ctx, nullptr, "请求过于频繁！", 429);
    case Slot::kUnreachable: return api::Json(ctx, nullptr, "数据写入失败！", 500);
  }
  std::string state = utils::Rand.Number(32);
  if (!WriteState(state, {0, in.Redirect, utils::Hash.Sha256(secret)})) {
    if (auto c = cache::Cache.TryLoad()) c->Delete(slot);
    return api::Json(ctx, nullptr, "数据写入失败！", 500);
  }
  // Lax: the provider's redirect back is a top-level navigation and carries it
  ctx.response().headers.Add("Set-Cookie", std::string(OAuthClass::kCookie) + "=" + secret +
                                               "; Path=/api/oauth/; Max-Age=" + std::to_string(kStateLifetime) +
                                               "; HttpOnly; SameSite=Lax" +
                                               (api::Func.SecureCookies(ctx) ? "; Secure" : ""));
  auto driver = service::NewOAuth(utils::Value("qq"));
  driver->SetBody({.Code = "", .UUID = state, .Callback = CallbackOf(ctx), .Redirect = "", .Scope = ""});
  std::string url = driver->Code();
  if (!in.IsJson) return ctx.Redirect(302, url);
  api::Json(ctx, utils::Value(utils::Map{{"uuid", state}, {"url", url}}), "OK！", 200);
}

}  // namespace

bool OAuthClass::SafeRedirect(const std::string& redirect, const std::string& site) {
  if (redirect.empty()) return false;
  for (unsigned char c : redirect)
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
  if (redirect[0] == '/') return redirect.size() == 1 || redirect[1] != '/';
  // the site's own scheme and host, then nothing or a path, query or fragment
  if (site.empty() || !redirect.starts_with(site)) return false;
  if (redirect.size() == site.size()) return true;
  char next = redirect[site.size()];
  return next == '/' || next == '?' || next == '#';
}

api::Routes OAuthClass::GenRoute() const {
  api::Routes r{"oauth", "三方授权 API", {}, {}};
  r.entries = {
      {.verb = "GET", .key = "sign-in", .name = "三方登录", .access = api::kCommon, .lock = 1,
       .handler = api::On(this, &OAuthClass::INDEX)},
      {.verb = "GET", .key = "take", .name = "查询登录结果", .access = api::kCommon, .lock = 1,
       .handler = api::On(this, &OAuthClass::take)},
      {.verb = "GET", .key = "qq", .name = "QQ互联回调", .access = api::kCommon, .lock = 1,
       .handler = api::On(this, &OAuthClass::qq)},
  };
  return r;
}

void OAuthClass::INDEX(server::Context& ctx) const {
  params::OAuth in;
  if (auto bad = api::Bind(ctx, in)) return api::Send(ctx, *bad);
  qq(ctx);
}

void OAuthClass::qq(server::Context& ctx) const {
  if (!core::Env.Get().OAuth.QQ.Open) return api::Json(ctx, nullptr, "QQ授权登录未开启！", 400);
  params::OAuthQQ in;
  {
    server::CoreRequest req(ctx);
    std::ignore = core::Params.Smart(req, &in);  // what binds is taken; the rest stays empty
  }
  if (in.Code.empty()) return Start(ctx, in);
  params::OAuthCache record;
  // a state that names its user already was completed: a replay, maybe with another account
  if (!ReadState(ctx, in.State, record) || record.Uid != 0) return api::Json(ctx, nullptr, kUnknownState, 400);

  auto driver = service::NewOAuth(utils::Value("qq"));
  driver->SetBody({.Code = in.Code, .UUID = in.State, .Callback = CallbackOf(ctx), .Redirect = "", .Scope = ""});
  params::OAuthQQInfo info;
  auto got = driver->Quick(info);
  if (!got.Error.ok()) return api::Json(ctx, nullptr, got.Error.message(), 400);
  // two callbacks of one state at once (in any process): the first binds, the other is a replay
  if (!ClaimOnce(in.State, "called")) return api::Json(ctx, nullptr, kUnknownState, 400);

  model::Oauth row;
  row.Avatar = info.FigureurlQq1;
  row.Nickname = info.Nickname;
  row.Gender = GenderOf(info.GenderType);
  row.Province = info.Province;
  row.City = info.City;
  row.Openid = got.OpenId;
  row.Scope = "qq";
  row.Json = utils::Value(got.Json);  // the profile as the provider sent it
  // bound before the answer: the front end's next `take` finds the user
  api::WithDatabase(ctx, [&](const db::DB& d) {
    int64_t uid = 0;
    if (auto e = BindAccount(d, row, api::ClientIp(ctx), uid); !e.ok()) return api::Json(ctx, nullptr, e.message(), 400);
    if (uid != 0) {
      record.Uid = uid;
      if (!WriteState(in.State, record)) return api::Json(ctx, nullptr, "数据写入失败！", 500);
    }

    std::string target;
    if (!OAuthUnescape(record.Redirect, target)) target.clear();
    server::CoreRequest req(ctx);
    if (SafeRedirect(target, core::Comm.Domain(req)))
      return ctx.Redirect(302, target + (target.find('?') != std::string::npos ? "&" : "?") + "uuid=" + in.State);
    params::OAuthQQResp status;
    std::ignore = utils::Json.Unmarshal(utils::Value(got.Json), status);  // the profile decoded already
    api::Json(ctx, utils::Value(utils::Map{{"row", utils::Codec<params::OAuthQQInfo>::to_value(info)}, {"info", got.Json}}),
              status.Msg, status.Ret == 0 ? 200 : 400);
  });
}

void OAuthClass::take(server::Context& ctx) const {
  params::OAuthTake in;
  if (auto bad = api::Bind(ctx, in, nullptr, false)) return api::Send(ctx, *bad);
  params::OAuthCache record;
  if (!ReadState(ctx, in.Uuid, record)) return api::Json(ctx, nullptr, "登录状态已过期！", 400);
  // the callback has not bound anybody yet: the poller asks again
  if (record.Uid == 0) return api::Json(ctx, nullptr, "等待授权！", 202);
  api::WithDatabase(ctx, [&](const db::DB& d) {
    model::Users user;
    auto e = db::Query<model::Users>(d).Preload(&model::Users::Display).Eq("id", utils::Value(record.Uid)).First(user);
    if (db::IsNotFound(e)) return api::Json(ctx, nullptr, "登录状态已过期！", 400);
    if (!e.ok()) return api::Json(ctx, nullptr, e.message(), 400);
    if (user.Status != "normal") return api::Json(ctx, nullptr, "您的账号已被封禁！", 403);
    // One sign-in per flow: the first take ends the state, in every process at once.
    if (!ClaimOnce(in.Uuid, "taken")) return api::Json(ctx, nullptr, "登录状态已过期！", 400);
    if (auto c = cache::Cache.TryLoad()) c->Delete(StateKey(in.Uuid));
    Issue how;
    how.message = "登录成功！";
    how.cookie = in.Cookie;
    how.token_text = true;
    IssueSignIn(ctx, std::move(user), how);
  });
}

}  // namespace control
