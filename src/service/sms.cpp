// The sender interface, the service holder and the three SMS drivers. The mail driver lives in
// sms_mail.cpp.
#include "service/sms.h"

#include <charconv>

#include <source_location>
#include <utility>

#include "core/clock.h"
#include "core/env.h"
#include "core/log.h"
#include "service/sign.h"
#include "utils/curl.h"
#include "utils/rand.h"
#include "utils/record.h"
#include "utils/text.h"

namespace service {

namespace {

// Generated codes longer than this are refused: no provider template takes them, and the length
// may come from a request.
constexpr int64_t kMaxCodeLength = 32;

// The endpoint settings name a host ("dysmsapi.aliyuncs.com"); an explicit http:// or https://
// points the driver elsewhere (a relay, a test site).
std::pair<std::string, utils::Error> EndpointUrl(std::string_view setting) {
  std::string s(setting);
  if (s.find("://") == std::string::npos) s = "https://" + s;
  auto [ep, err] = sign::ParseEndpoint(s);
  if (!err.ok()) return {"", err};
  return {ep.Url(), {}};
}

int64_t NowUnix() { return core::NowUnix(); }

// The endpoint URL of a cloud client, or why the client cannot be made (logged as `what`). A
// sender with neither key set was never set up: that is no error until a code is sent through it.
std::pair<std::string, utils::Error> CloudEndpoint(std::string_view endpoint, std::string_view id,
                                                   std::string_view secret, std::string_view what,
                                                   std::source_location where = std::source_location::current()) {
  auto [url, err] = EndpointUrl(endpoint);
  // Keys are looked at only once the endpoint is valid, so an endpoint error is not replaced by a
  // key error. One missing key out of two falls through to the log; both missing returns before
  // it.
  if (err.ok() && (id.empty() || secret.empty())) {
    err = utils::Error("密钥不能为空");
    if (id.empty() && secret.empty()) return {url, err};
  }
  // The default argument for `where` is evaluated at the call, so the log entry points at the
  // driver's Init instead of this helper.
  if (!err.ok()) core::Log.Error(core::FailFields(err, where), what);
  return {url, err};
}

}  // namespace

// ---- the common part ----

std::shared_ptr<SmsAPI> SmsAPI::Own() {
  // lock() succeeds only for an object held by a shared_ptr. The shared driver objects are used by
  // plain address, so the first setter in a chain clones them, and the later setters find the
  // clone and change it in place.
  if (auto self = weak_from_this().lock()) return self;
  return Clone();
}

// Callers must go on with the returned pointer: called on a shared driver, the change lands in the
// clone and the driver stays as it was. The other setters work the same way.
std::shared_ptr<SmsAPI> SmsAPI::Code(std::string code) {
  auto s = Own();
  s->body_.Code = std::move(code);
  return s;
}
// The value is not checked here. SendOnce checks it, and only when it has to generate a code.
std::shared_ptr<SmsAPI> SmsAPI::Len(int64_t length) {
  auto s = Own();
  s->body_.Length = length;
  return s;
}
std::shared_ptr<SmsAPI> SmsAPI::Subject(std::string subject) {
  auto s = Own();
  s->body_.Subject = std::move(subject);
  return s;
}
std::shared_ptr<SmsAPI> SmsAPI::Target(std::string target) {
  auto s = Own();
  s->body_.Target = std::move(target);
  return s;
}
std::shared_ptr<SmsAPI> SmsAPI::Nickname(std::string nickname) {
  auto s = Own();
  s->body_.Nickname = std::move(nickname);
  return s;
}

namespace {
// Empty text and zero mean "not given", so a merge can set or replace a field but never clear it:
// a Length of 6 survives a body whose Length is 0. Template is left out, so SetBody cannot replace
// the text a driver was set up with.
void Merge(SmsBody& into, const SmsBody& from) {
  auto text = [](std::string& dst, const std::string& src) {
    if (!src.empty()) dst = src;
  };
  text(into.Code, from.Code);
  text(into.Target, from.Target);
  text(into.Title, from.Title);
  text(into.Subject, from.Subject);
  text(into.Nickname, from.Nickname);
  text(into.Username, from.Username);
  text(into.Address, from.Address);
  if (from.Length != 0) into.Length = from.Length;
  if (from.Expired != 0) into.Expired = from.Expired;
}
}  // namespace

std::shared_ptr<SmsAPI> SmsAPI::SetBody(const SmsBody& body) {
  auto s = Own();
  Merge(s->body_, body);
  return s;
}

// Both values are non-zero, so they overwrite what the body held. The drivers here call it after
// clearing body_. SendOnce puts the same two numbers back after a delivery, so change them
// together.
void SmsAPI::MergeStartBody() {
  SmsBody start;
  start.Length = 6;
  start.Expired = 5;
  Merge(body_, start);
}

SmsResp SmsAPI::Send(const std::vector<utils::Value>& targets) {
  // Tells a clone from a shared driver: with no shared_ptr holding the object, weak_from_this() is
  // expired.
  auto owned = !weak_from_this().expired();
  // SendOnce changes the body it is given, so it works on a copy. Only a clone takes the copy
  // back, which means that after a failed delivery it still holds its target and code, and a
  // second Send repeats the same code.
  SmsBody body = body_;
  SmsResp resp = SendOnce(body, targets, false);
  // A driver instance is shared by every request: it never keeps what one send did.
  if (owned) body_ = std::move(body);
  return resp;
}

// Settles the target and its kind, passes the send to the other kind of driver when needed, makes
// a code if none was given and calls Deliver. It is const and keeps its changes in `body`, so the
// caller decides whether they last.
SmsResp SmsAPI::SendOnce(SmsBody& body, const std::vector<utils::Value>& targets, bool forwarded) const {
  SmsResp resp;
  // Only the first target is used, and it replaces the one in the body.
  if (!targets.empty()) body.Target = utils::cast::String(targets.front());
  auto kind = utils::Identify.EmailOrPhone(body.Target);
  if (!kind.err.ok()) {
    resp.Error = kind.err;
    return resp;
  }
  if (kind.mode != Kind()) {
    // The configured engines are of the right kind; one that is not (a hand-edited file) must
    // not bounce the target back and forth.
    if (forwarded) {
      // Reached when the driver chosen from the configured engines does not fit the target either.
      // Without this stop the two drivers would call each other without end.
      resp.Error = utils::Error(kind.mode == "email" ? "未配置邮件发送服务" : "未配置短信发送服务");
      return resp;
    }
    auto engine = SmsInst.Engine();
    // NewSMS also makes the chosen driver the current one, so a forwarded send changes what SMS()
    // returns afterwards.
    auto other = NewSMS(utils::Value(kind.mode == "email" ? engine.Email : engine.Sms));
    // Starts from the other driver's own body and takes over just the target. A code, subject or
    // nickname set on this driver does not cross.
    SmsBody next = other->body_;
    next.Target = body.Target;
    // The target list is empty because the target is already in `next`; `true` marks the send as
    // forwarded.
    SmsResp out = other->SendOnce(next, {}, true);
    other->body_ = std::move(next);
    return out;
  }
  // Must come before Deliver, since the cloud drivers there use Client without a null check.
  if (!Ready()) {
    resp.Error = utils::Error(Kind() == "email" ? "邮件发送服务未初始化" : "短信发送服务未初始化");
    return resp;
  }
  if (body.Code.empty()) {
    // Applies only when a code has to be made; a code given by the caller is used as it is.
    // Lengths 0 and 33 are refused, while 1 and 32 pass.
    if (body.Length < 1 || body.Length > kMaxCodeLength) {
      resp.Error = utils::Error("验证码长度必须在 1 到 " + std::to_string(kMaxCodeLength) + " 之间");
      return resp;
    }
    body.Code = utils::Rand.Code(utils::Value(body.Length));
  }
  if (auto err = Deliver(body, resp); !err.ok()) {
    resp.Error = err;
    // A failed send must not hand a code back to the caller.
    resp.VerifyCode.clear();
    return resp;
  }
  // The code has to be copied out before the body is cleared on the next line. The clearing leaves
  // a reused clone without the old recipient or code, while Title and Template stay.
  resp.VerifyCode = body.Code;
  body.Code.clear();
  body.Target.clear();
  body.Subject.clear();
  body.Nickname.clear();
  body.Username.clear();
  body.Address.clear();
  body.Length = 6;
  body.Expired = 5;
  return resp;
}

// ---- the service ----

void SmsClass::Init() {
  // One snapshot feeds both the live settings and the drivers, and only the SMS section of the
  // live settings is replaced.
  auto conf = core::Env.Get();
  core::Env.Adopt([&](core::types::EnvConfig& c) { c.SMS = conf.SMS; });
  Init(conf.SMS);
}

void SmsClass::Init(const core::types::SMS& section) {
  {
    // Engine() takes the same lock and returns a copy, so it cannot see one engine name updated
    // and the other not.
    std::lock_guard lk(mu_);
    Hash = section.Hash;
    engine_ = section.Engine;
  }
  // Drivers not selected stay unbuilt: their sends fail instead of using stale settings.
  SmtpMail.Built = false;
  SmtpMail.body_ = {};
  SmsAliYun.Client.reset();
  SmsAliYun.body_ = {};
  SmsTencent.Client.reset();
  SmsTencent.body_ = {};
  SmsBao.Built = false;
  SmsBao.body_ = {};

  // At most one mail and one SMS driver are built. An engine name that matches none of these
  // leaves that kind unbuilt.
  if (section.Engine.Email == "email") SmtpMail.Init(section.Email);
  const auto& sms = section.Engine.Sms;
  if (sms == "aliyun") SmsAliYun.Init(section.Aliyun);
  else if (sms == "smsbao") SmsBao.Init(section.Smsbao);
  else if (sms == "tencent") SmsTencent.Init(section.Tencent);
  // The mail driver is current until NewSMS picks another, even when it was not built above.
  SetCurrent(&SmtpMail);
}

core::types::SmsEngine SmsClass::Engine() const {
  std::lock_guard lk(mu_);
  return engine_;
}

namespace {
SmsAPI* Driver(const utils::Value& mode) {
  // Names match in any letter case. An unknown or empty name falls through to the mail driver, so
  // this never returns null.
  auto name = utils::ToLower(utils::cast::String(mode));
  if (name == "aliyun") return &SmsAliYun;
  if (name == "smsbao") return &SmsBao;
  if (name == "tencent") return &SmsTencent;
  return &SmtpMail;
}
}  // namespace

std::shared_ptr<SmsAPI> NewSMS(const utils::Value& mode) {
  SmsAPI* d = Driver(mode);
  SmsInst.SetCurrent(d);
  // A setter with the value the instance already holds yields a fresh copy of it.
  return d->SetBody({});
}

// Returns a fresh copy of the current driver, so setters called on it leave the shared one alone.
std::shared_ptr<SmsAPI> SMS() { return SmsInst.Current()->SetBody({}); }

// ---- Alibaba Cloud ----

SmsAliYunClass::Info SmsAliYunClass::ApiInfo() {
  return {"SendSms", "2017-05-25", "HTTPS", "POST", "AK", "RPC", "/", "json", "json"};
}

void SmsAliYunClass::Init() { Init(core::Env.Current().SMS.Aliyun); }

void SmsAliYunClass::Init(const core::types::AliYunSMS& settings) {
  Settings = settings;
  // Dropped before the checks, so a failed Init leaves the driver without a client instead of with
  // the old keys.
  Client.reset();
  body_ = {};
  auto [url, err] = CloudEndpoint(settings.Endpoint, settings.AccessKeyId, settings.AccessKeySecret,
                                  "阿里云短信服务初始化错误");
  if (!err.ok()) return;
  // Clones share this client and it is const. A later Init swaps the driver's pointer, so a clone
  // already sending keeps the client it started with.
  Client = std::make_shared<const ApiClient>(ApiClient{url, settings.AccessKeyId, settings.AccessKeySecret});
  MergeStartBody();
}

// The new object belongs to a shared_ptr, which is how Own() recognises it as a clone.
std::shared_ptr<SmsAPI> SmsAliYunClass::Clone() const { return std::make_shared<SmsAliYunClass>(*this); }

namespace {
// The reply record the provider's SDK hands back: headers, status and the decoded body.
utils::Map ReplyRecord(const utils::CurlResponse& rs) {
  // Names are lower-cased and only the first value of a repeated header is kept.
  utils::Map headers;
  for (const auto& [k, v] : rs.Headers)
    if (!v.empty()) headers[utils::ToLower(k)] = v.front();
  utils::Value body;
  // A body that is not JSON becomes an empty object, so Member can still be used on it.
  if (!utils::Json.Parse(rs.Text, body).ok()) body = utils::Map{};
  utils::Map out;
  out["headers"] = std::move(headers);
  out["statusCode"] = rs.StatusCode;
  out["body"] = std::move(body);
  return out;
}

// Gives an empty string for a missing key or a value that is no object, so error texts can be
// built without checking each field.
std::string Member(const utils::Value& v, std::string_view key) {
  if (!v.is_object()) return {};
  auto it = v.as_object().find(key);
  return it == v.as_object().end() ? std::string{} : utils::cast::String(it->value());
}
}  // namespace

utils::Error SmsAliYunClass::Deliver(const SmsBody& body, SmsResp& resp) const {
  auto info = ApiInfo();
  sign::AliyunCall call;
  call.Method = info.Method;
  call.Action = info.Action;
  call.Version = info.Version;
  call.AccessKeyId = Client->AccessKeyId;
  call.AccessKeySecret = Client->AccessKeySecret;
  // Nonce and time are taken anew for every send, because both are signed and identify a single
  // request.
  call.Nonce = utils::Gen.UUID();
  call.Timestamp = NowUnix();
  utils::Map param;
  param["code"] = body.Code;
  // TemplateParam is JSON inside a query value: the code 123456 is sent as {"code":"123456"}.
  call.Query = {{"PhoneNumbers", body.Target},
                {"SignName", Settings.SignName},
                {"TemplateCode", Settings.VerifyCode},
                {"TemplateParam", utils::Json.Encode(utils::Value(param))}};
  auto [rq, err] = sign::AliyunRequest(Client->Endpoint, call);
  if (!err.ok()) return err;
  // Read at each send, so a changed setting applies without another Init.
  rq.Client.PublicOnly = !core::Env.ProxyPrivate.load();
  auto rs = utils::Curl(std::move(rq)).Send();
  if (!rs.Error.ok()) return rs.Error;
  auto record = ReplyRecord(rs);
  const auto& answer = record["body"];
  if (rs.StatusCode >= 400)
    return utils::Error("code: " + std::to_string(rs.StatusCode) + ", " + Member(answer, "Message") +
                        " request id: " + Member(answer, "RequestId"));
  // An HTTP status below 400 is not enough: the provider reports refusals such as a bad template
  // in Code, and the comparison is case-sensitive.
  if (Member(answer, "Code") != "OK") return utils::Error(Member(answer, "Message"));
  // The text must be encoded before the record is moved away on the next line.
  resp.Text = utils::Json.Encode(utils::Value(record));
  resp.Result = std::move(record);
  return {};
}

// ---- Tencent Cloud ----

void SmsTencentClass::Init() { Init(core::Env.Current().SMS.Tencent); }

void SmsTencentClass::Init(const core::types::TencentSMS& settings) {
  Settings = settings;
  Client.reset();
  body_ = {};
  auto [url, err] = CloudEndpoint(settings.Endpoint, settings.SecretId, settings.SecretKey,
                                  "腾讯云短信服务初始化错误");
  if (!err.ok()) return;
  Client = std::make_shared<const ApiClient>(ApiClient{url, settings.SecretId, settings.SecretKey, settings.Region});
  MergeStartBody();
}

std::shared_ptr<SmsAPI> SmsTencentClass::Clone() const { return std::make_shared<SmsTencentClass>(*this); }

utils::Error SmsTencentClass::Deliver(const SmsBody& body, SmsResp& resp) const {
  utils::Map payload;
  payload["PhoneNumberSet"] = utils::List{utils::Value(body.Target)};
  payload["SmsSdkAppId"] = Settings.SmsSdkAppId;
  payload["SignName"] = Settings.SignName;
  payload["TemplateId"] = Settings.VerifyCode;
  // The values are positional, so the template must take the code as its only parameter.
  payload["TemplateParamSet"] = utils::List{utils::Value(body.Code)};
  sign::Tc3Call call;
  call.SecretId = Client->SecretId;
  call.SecretKey = Client->SecretKey;
  call.Service = "sms";
  call.Action = "SendSms";
  call.Version = "2021-01-11";
  call.Region = Client->Region;
  call.Payload = utils::Json.Encode(utils::Value(payload));
  call.Timestamp = NowUnix();
  // Host stays unset in the call because TencentRequest fills it from the endpoint before signing.
  auto [rq, err] = sign::TencentRequest(Client->Endpoint, std::move(call));
  if (!err.ok()) return err;
  rq.Client.Timeout = std::chrono::seconds(60);
  rq.Client.PublicOnly = !core::Env.ProxyPrivate.load();
  auto rs = utils::Curl(std::move(rq)).Send();
  if (!rs.Error.ok()) return rs.Error;

  utils::Value reply;
  // The HTTP status matters only when the reply is no JSON object. Otherwise the Response member
  // decides, whatever the status.
  if (auto perr = utils::Json.Parse(rs.Text, reply); !perr.ok() || !reply.is_object()) {
    if (rs.StatusCode != 200)
      return utils::Error("[TencentCloudSDKError] Code=ClientError.HttpStatusCodeError, Message=" +
                          std::to_string(rs.StatusCode) + ", RequestId=");
    return utils::Error("response is nil");
  }
  auto r = reply.as_object().find("Response");
  if (r == reply.as_object().end() || !r->value().is_object()) return utils::Error("response is nil");
  const auto& response = r->value().as_object();
  // The provider puts request errors inside Response, where no send status can be expected, so
  // this check comes before the one for SendStatusSet.
  if (auto e = response.find("Error"); e != response.end()) {
    return utils::Error("[TencentCloudSDKError] Code=" + Member(e->value(), "Code") +
                        ", Message=" + Member(e->value(), "Message") +
                        ", RequestId=" + Member(r->value(), "RequestId"));
  }
  auto set = response.find("SendStatusSet");
  if (set == response.end() || !set->value().is_array() || set->value().as_array().empty())
    return utils::Error("response send status set is nil");
  // One number was sent, so the first entry is its result. Success is spelled "Ok" here, unlike
  // the "OK" of the Alibaba Cloud driver.
  const auto& first = set->value().as_array().front();
  if (Member(first, "Code") != "Ok") return utils::Error(Member(first, "Message"));
  resp.Text = utils::Json.Encode(reply);
  resp.Result = utils::Json.Decode(utils::Value(resp.Text));
  return {};
}

// ---- SMS-Bao ----

void SmsBaoClass::Init() { Init(core::Env.Current().SMS.Smsbao); }

void SmsBaoClass::Init(const core::types::SmsBaoSMS& settings) {
  Account = settings.Account;
  ApiKey = settings.ApiKey;
  SignName = settings.SignName;
  BaseUrl = settings.BaseUrl;
  // Clearing must come first, as it would also wipe the Template set below.
  body_ = {};
  MergeStartBody();
  // The five minutes are part of the text the gateway approved, not the body's lifetime.
  body_.Template = "【" + SignName + "】您的验证码是：${code}，有效期5分钟。（打死也不要把验证码告诉别人）";
  // Set even when account or key is empty; Deliver reports those at the first send.
  Built = true;
}

std::shared_ptr<SmsAPI> SmsBaoClass::Clone() const { return std::make_shared<SmsBaoClass>(*this); }

// An unknown code gives an empty text, and Deliver then shows the number itself, such as "网关返回
// 99".
std::string SmsBaoClass::ReplyText(int64_t code) {
  switch (code) {
    case 30: return "密码错误";
    case 40: return "账号不存在";
    case 41: return "余额不足";
    case 43: return "IP地址限制";
    case 50: return "内容含有敏感词";
    case 51: return "手机号码不正确";
    case -1: return "参数不全";
    default: return {};
  }
}

utils::Error SmsBaoClass::Deliver(const SmsBody& body, SmsResp& resp) const {
  // Also makes sure that the masking of the key further down has a non-empty text to search for.
  if (ApiKey.empty()) return utils::Error("API密钥不能为空");
  if (Account.empty()) return utils::Error("账号不能为空");
  utils::CurlRequest rq;
  rq.Method = "GET";
  rq.Url = BaseUrl + "/sms";
  rq.Client.PublicOnly = !core::Env.ProxyPrivate.load();
  rq.Query["u"] = Account;
  rq.Query["p"] = ApiKey;
  rq.Query["m"] = body.Target;
  utils::Map vars;
  // The placeholder is replaced as a whole, so with the code 123456 the message reads
  // "您的验证码是：123456".
  vars["${code}"] = body.Code;
  rq.Query["c"] = utils::Replace(utils::Value(body.Template), vars);
  auto rs = utils::Curl(std::move(rq)).Send();
  if (!rs.Error.ok()) {
    // The key travels in the query; no error text handed to callers may carry it.
    utils::Map hide;
    hide[ApiKey] = "***";
    return utils::Error(utils::Replace(utils::Value(rs.Error.message()), hide));
  }
  // A trailing line feed must not turn an error code into the "0" of success, and a reply that
  // is no number at all (a proxy's error page) is no success either.
  std::string reply = utils::TrimSpace(rs.Text);
  int64_t code = 0;
  if (!reply.empty()) {
    // The whole reply must be a number: "30" and "-1" parse, while "0 ok" stops early and is
    // refused although it begins with 0.
    auto [end, ec] = std::from_chars(reply.data(), reply.data() + reply.size(), code);
    if (ec != std::errc() || end != reply.data() + reply.size())
      return utils::Error::Wrap("发送失败", utils::Error("网关返回无法识别的内容"));
  }
  if (code != 0) {
    auto why = ReplyText(code);
    // Code 41, for example, is reported as "发送失败" wrapped around "余额不足".
    return utils::Error::Wrap("发送失败", utils::Error(why.empty() ? "网关返回 " + std::to_string(code) : why));
  }
  // Keeps the reply as received, before trimming. Result is not filled, as the gateway answers
  // with a bare number.
  resp.Text = rs.Text;
  return {};
}

}  // namespace service
