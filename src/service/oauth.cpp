// QQ sign-in driver and its holder.
#include "service/oauth.h"

#include "core/env.h"
#include "utils/curl.h"
#include "utils/url.h"
#include <tuple>

namespace service {

const utils::Record& OAuthBody::Describe() {
  static const auto r = utils::Record::Make<OAuthBody>("OAuthBody",
      UTILS_FIELD(OAuthBody, Code),
      UTILS_FIELD(OAuthBody, UUID),
      UTILS_FIELD(OAuthBody, Callback),
      UTILS_FIELD(OAuthBody, Redirect),
      UTILS_FIELD(OAuthBody, Scope));
  return r;
}

const utils::Record& OAuthAccessTokenQQ::Describe() {
  static const auto r = utils::Record::Make<OAuthAccessTokenQQ>("OAuthAccessTokenQQ",
      UTILS_FIELD(OAuthAccessTokenQQ, AccessToken).Json("access_token"),
      UTILS_FIELD(OAuthAccessTokenQQ, ExpiresIn).Json("expires_in"),
      UTILS_FIELD(OAuthAccessTokenQQ, OpenId).Json("openid"));
  return r;
}

namespace {

// State and scope are written as they are, except the bytes that would end, split or break a
// query item; those are percent-encoded so a request value can never add items of its own.
std::string QueryItemText(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f || c == '&' || c == '#' || c == '=' || c == '+' || c == '%') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string_view TrimField(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The provider answers some failures as JSONP, `callback( {...} );`, even when JSON was asked
// for: the JSON inside is the answer.
std::string_view Unwrap(std::string_view body) {
  auto t = TrimField(body);
  constexpr std::string_view kOpen = "callback(";
  if (!t.starts_with(kOpen)) return body;
  t.remove_prefix(kOpen.size());
  if (t.ends_with(";")) t.remove_suffix(1);
  t = TrimField(t);
  if (!t.ends_with(")")) return body;
  t.remove_suffix(1);
  return TrimField(t);
}

utils::CurlResponse Get(const std::string& base, std::string_view path, utils::Map query) {
  utils::CurlRequest rq;
  rq.Method = "GET";
  rq.Url = base + std::string(path);
  rq.Query = std::move(query);
  rq.Client.Timeout = std::chrono::seconds(30);
  // the provider's address is a setting; loopback and private hosts only where .env allows
  rq.Client.PublicOnly = !core::Env.ProxyPrivate.load();
  return utils::Curl(std::move(rq)).Send();
}

// Fills Json and Byte from an answer and decodes it into the target when there is one.
utils::Error TakeAnswer(const utils::CurlResponse& rs, OAuthResp& out, const OAuthTarget* target) {
  std::string_view json = Unwrap(rs.Byte);
  utils::Value v;
  auto perr = utils::Json.Parse(json, v);
  if (target != nullptr) {
    if (!perr.ok()) return perr;
    if (auto e = target->Decode(v); !e.ok()) return e;
  }
  out.Json = perr.ok() && v.is_object() ? v.get_object() : utils::Map();
  out.Byte = rs.Byte;
  return {};
}

}  // namespace

OAuthQQClass& OAuthQQClass::SetBody(OAuthBody body) {
  Body = std::move(body);
  return *this;
}

std::string OAuthQQClass::Code() const {
  utils::Map q;
  q["response_type"] = "code";
  q["state"] = QueryItemText(Body.UUID);
  q["scope"] = QueryItemText(Body.Scope);
  q["client_id"] = QueryItemText(Config.AppId);
  std::string callback;
  utils::QueryEscape(callback, Body.Callback);
  q["redirect_uri"] = callback;
  return Config.BaseUrl + "/oauth2.0/authorize?" + utils::Url.Encoded(q);
}

OAuthResp OAuthQQClass::AccessToken(OAuthTarget target, std::optional<utils::Value> code) {
  if (code) Body.Code = utils::cast::String(*code);
  OAuthResp out;
  auto rs = Get(Config.BaseUrl, "/oauth2.0/token",
                {{"fmt", "json"},
                 {"need_openid", 1},
                 {"code", Body.Code},
                 {"client_id", Config.AppId},
                 {"grant_type", "authorization_code"},
                 {"redirect_uri", Body.Callback},
                 {"client_secret", Config.AppKey}});
  if (!rs.Error.ok()) {
    out.Error = rs.Error;
    return out;
  }
  out.Error = TakeAnswer(rs, out, &target);
  return out;
}

OAuthResp OAuthQQClass::Info(std::string_view access_token, std::string_view open_id) const {
  OAuthResp out;
  auto rs = Get(Config.BaseUrl, "/user/get_user_info",
                {{"fmt", "json"},
                 {"openid", open_id},
                 {"access_token", access_token},
                 {"oauth_consumer_key", Config.AppId}});
  if (!rs.Error.ok()) {
    out.Error = rs.Error;
    return out;
  }
  std::ignore = TakeAnswer(rs, out, nullptr);  // without a target nothing is decoded, so nothing fails
  return out;
}

OAuthResp OAuthQQClass::Quick(OAuthTarget target) {
  OAuthResp out;
  OAuthAccessTokenQQ token;
  auto tr = AccessToken(token, utils::Value(Body.Code));
  if (!tr.Error.ok()) {
    out.Error = tr.Error;
    return out;
  }
  auto info = Info(token.AccessToken, token.OpenId);
  if (!info.Error.ok()) {
    out.Error = info.Error;
    return out;
  }
  utils::CurlResponse answer;
  answer.Byte = info.Byte;
  if (auto e = TakeAnswer(answer, out, &target); !e.ok()) {
    out = OAuthResp{};
    out.Error = e;
    return out;
  }
  out.OpenId = token.OpenId;
  return out;
}

std::shared_ptr<OAuthAPI> NewOAuth(const utils::Value& mode) {
  // Every mode gives the QQ driver, the only one there is.
  (void)mode;
  auto qq = core::Env.Current().OAuth.QQ;
  auto d = std::make_shared<OAuthQQClass>();
  d->Config.AppId = qq.AppId;
  d->Config.AppKey = qq.AppKey;
  d->Config.BaseUrl = qq.BaseUrl.empty() ? std::string(kQQBaseUrl) : qq.BaseUrl;
  OAuth.Store(d);
  return d;
}

void OAuthClass::Init() {
  std::lock_guard lk(mu_);
  auto conf = core::Env.Get();
  core::Env.Adopt([&](core::types::EnvConfig& c) { c.OAuth = conf.OAuth; });
  hash_ = conf.OAuth.Hash;
}

void OAuthClass::Watcher() {
  auto conf = core::Env.Get();
  core::Env.Adopt([&](core::types::EnvConfig& c) { c.OAuth = conf.OAuth; });
  if (Hash() == conf.OAuth.Hash) return;
  Init();
}

std::string OAuthClass::Hash() const {
  std::lock_guard lk(mu_);
  return hash_;
}

}  // namespace service
