#include "api/token.h"

#include <algorithm>

#include "cache/memo.h"
#include "cache/lookups.h"
#include "cache/rights.h"
#include "core/app.h"
#include "core/clock.h"
#include "core/comm.h"
#include "core/env.h"
#include "core/jwt.h"
#include "server/core_request.h"
#include "utils/hash.h"
#include <tuple>

namespace api {

namespace {

cache::Memo<cache::SignInInfo>& SignInMemo() {
  static cache::Memo<cache::SignInInfo> m;
  return m;
}
cache::Memo<bool>& EndedMemo() {
  static cache::Memo<bool> m;
  return m;
}

// A signed-out token. `fresh`: asked of the shared cache, not of this process's memo.
bool Ended(const std::string& value, bool fresh) {
  if (value.empty()) return false;
  if (fresh) return cache::Users.TokenEnded(value);
  // keyed by the text itself, not a digest of it: the token passed its signature check already
  return *EndedMemo().Get("ended:" + value, [&value] { return cache::Users.TokenEnded(value); });
}

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

bool StartsWithBearer(std::string_view v) {
  if (v.size() < 6) return false;
  static constexpr std::string_view word = "bearer";
  for (size_t i = 0; i < 6; ++i)
    if (std::tolower(static_cast<unsigned char>(v[i])) != word[i]) return false;
  return true;
}

std::string CookieLine(const std::string& name, const std::string& value, const std::string& domain,
                       int64_t max_age, std::string_view flags = {}) {
  std::string line = name + "=" + value + "; Path=/";
  if (!domain.empty()) line += "; Domain=" + domain;
  // an expiry in the past is written as 0, which removes the cookie at once
  line += "; Max-Age=" + std::to_string(std::max<int64_t>(max_age, 0));
  line += flags;
  return line;
}

// A cookie name as RFC 6265 allows it; anything else would break the header.
bool TokenChars(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c <= 0x20 || c >= 0x7f || std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  return true;
}

}  // namespace

std::string FuncClass::CookieName() const { return core::App.TokenName(); }

PresentedToken FuncClass::GetToken(const server::Context& ctx) const {
  std::string value(ctx.Header("Authorization"));
  // the cookie's name is a setting: asked for only when there are cookies
  if (value.empty() && ctx.request().headers.Has("Cookie")) value = std::string(ctx.Cookie(CookieName()));
  if (StartsWithBearer(value)) value = Trim(std::string_view(value).substr(6));
  PresentedToken out;
  if (value.size() == 36) out.no = std::move(value);
  else if (value.size() >= 37) out.value = std::move(value);
  return out;
}

utils::Error FuncClass::AnonymousRights(std::shared_ptr<const model::UsersAuth>& out) const {
  return cache::Rights.Of(0, out);
}

SignIn FuncClass::IsValidSignIn(const server::Context& ctx) const {
  return Resolve(GetToken(ctx), ctx.ip.empty() ? ctx.request().remote_ip : ctx.ip, false);
}

SignIn FuncClass::Resolve(const PresentedToken& presented, const std::string& client, bool fresh) const {
  SignIn out;
  out.presented = presented;
  std::shared_ptr<const cache::SignInInfo> record;
  if (!out.presented.value.empty()) {
    core::types::JwtData& claims = out.claims;
    core::JwtRequest r;
    r.Dest = &claims;
    r.Client = client;
    out.claims_parsed = core::Jwt(r).Parse(utils::Value(out.presented.value)).Error.ok();
    if (out.claims_parsed && claims.Uid > 0) {
      int64_t uid = claims.Uid;
      auto read = [uid](cache::SignInInfo& info) { return cache::Users.GetSignInInfo(uid, info); };
      if (fresh) {
        auto info = std::make_shared<cache::SignInInfo>();
        out.error = read(*info);
        if (out.error.ok()) record = std::move(info);
      } else {
        out.error = SignInMemo().TryGet("uid:" + std::to_string(uid), read, record);
      }
    }
  } else if (!out.presented.no.empty()) {
    const std::string& no = out.presented.no;
    auto read = [&no] { return cache::Users.GetSignInInfoByTokenNo(no); };
    record = fresh ? std::make_shared<const cache::SignInInfo>(read()) : SignInMemo().Get("no:" + no, read);
    // a record kept in memory still ends with its token
    if (record->Token.Expired <= core::NowUnix()) record.reset();
  }
  // A signed-out sign-in: its signed token, and the token number that stands for it.
  if (record && Ended(out.presented.value.empty() ? record->Token.Value : out.presented.value, fresh)) record.reset();
  if (record && record->User.Id != 0) {
    // The rights as the rules and groups are now: the record's own outlive them.
    out.error = cache::Rights.Of(record->User.Id, out.rights);
    if (out.error.ok()) {
      out.signed_in = true;
      out.record = std::move(record);
      return out;
    }
  }
  // nobody's record: one empty record shared by every request (a fresh one is a large block),
  // handed out without a count, as it lives as long as the process: request threads taking
  // and dropping one shared count would bounce its cache line between cores
  static const cache::SignInInfo nobody{};
  out.record = std::shared_ptr<const cache::SignInInfo>(std::shared_ptr<const cache::SignInInfo>(), &nobody);
  if (!out.error.ok()) return out;
  out.error = AnonymousRights(out.rights);
  return out;
}

std::string FuncClass::CookieDomain(const server::Context& ctx) const {
  std::string host = ctx.request().host;
  if (host.empty()) host = std::string(ctx.Header("Host"));
  if (!core::ValidHost(host)) return {};
  if (host.front() == '[') return host.substr(0, host.find(']') + 1);
  return host.substr(0, host.find(':'));
}

bool FuncClass::SecureCookies(server::Context& ctx) const {
  return core::Comm.ForwardedHttps(server::CoreRequest(ctx));
}

void FuncClass::SetToken(server::Context& ctx, bool cookie, const cache::TokenResp& token,
                         const cache::SignInInfo& record) const {
  if (cookie) {
    std::string name = CookieName();
    int64_t age = core::Env.Current().Crypt.Jwt.Expired;
    if (age == 0) age = core::Comm.GetJwtExpired() - core::NowUnix();
    // Out of reach of page scripts and of other sites' requests; a browser application takes
    // the token from the reply body.
    std::string_view flags = SecureCookies(ctx) ? "; HttpOnly; SameSite=Lax; Secure" : "; HttpOnly; SameSite=Lax";
    if (TokenChars(name) && TokenChars(token.Value))
      ctx.response().headers.Add("Set-Cookie", CookieLine(name, token.Value, CookieDomain(ctx), age, flags));
  }
  cache::SignInInfo stored = record;
  stored.Token = token;
  cache::Users.StoreSignIn(stored);
}

void FuncClass::ClearToken(server::Context& ctx) const {
  std::string name = CookieName();
  if (!TokenChars(name)) return;
  ctx.response().headers.Add("Set-Cookie", CookieLine(name, "", CookieDomain(ctx), -1));
}

bool FuncClass::Allowed(const std::vector<std::string>& allowed, const std::string& key) {
  std::string snake = utils::Cases.Snake(utils::Value(key));
  return std::find(allowed.begin(), allowed.end(), snake) != allowed.end();
}

utils::Value FuncClass::Shape(const utils::Value& v) {
  if (v.is_object()) return utils::Value(utils::Json.Encode(v));
  if (v.is_array()) {
    const auto& list = v.get_array();
    if (list.empty()) return nullptr;
    for (const auto& e : list)
      if (e.is_array() || e.is_object()) return utils::Value(utils::Json.Encode(v));
    std::string out = "|";
    for (const auto& e : list) out += utils::cast::String(e) + "|";
    return utils::Value(out);
  }
  if (v.is_string()) {
    std::string_view s = v.get_string();
    if (s.size() == 4 && std::tolower(static_cast<unsigned char>(s[0])) == 'n' &&
        std::tolower(static_cast<unsigned char>(s[1])) == 'u' && std::tolower(static_cast<unsigned char>(s[2])) == 'l' &&
        std::tolower(static_cast<unsigned char>(s[3])) == 'l')
      return utils::Value("");
  }
  return v;
}

std::optional<utils::Map> FuncClass::SetUpdateData(const utils::Map& params, const std::vector<std::string>& allowed) const {
  if (allowed.empty()) return std::nullopt;
  utils::Map out;
  for (const auto& kv : params) {
    std::string key(kv.key());
    if (!Allowed(allowed, key)) continue;
    out[utils::Cases.Snake(utils::Value(key))] = Shape(kv.value());
  }
  return out;
}

utils::List FuncClass::KeepRowsFields(const utils::Value& rows, const std::vector<std::string>& fields) const {
  utils::Value v;
  std::ignore = utils::Json.Parse(utils::Json.Encode(rows), v);  // our own encoding always parses
  utils::List list = v.is_array() ? std::move(v.get_array()) : utils::List{};
  if (fields.empty()) return list;
  for (auto& row : list) {
    utils::Map kept;
    if (row.is_object())
      for (const auto& f : fields)
        if (const auto* item = row.get_object().if_contains(f)) kept[f] = *item;
    row = std::move(kept);
  }
  return list;
}

}  // namespace api
