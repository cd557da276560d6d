/*
 * Reads and changes the service sections of the settings file: SMS and mail, cache, token signing
 * and storage. Reads blank the secrets in a copy and answer one driver or the whole section.
 * Driver writes run through WriteDriver, which binds, restores an omitted secret, validates, tests
 * and stores; engine switches test the stored driver before selecting it. Both kinds of write end
 * in StoreSettings, so success is reported after the file has taken the change. An empty secret in
 * a write means "keep the stored one", which lets a client send back what a read gave it.
 */
#include "api/control/toml.h"

#include <memory>
#include <utility>

#include "api/meta.h"
#include "api/resource.h"
#include "core/comm.h"
#include "core/env.h"
#include "core/params.h"
#include "server/core_request.h"
#include "service/connection_tests.h"
#include "utils/text.h"

namespace control {

namespace params {
// No default is declared, so the handlers decide what an empty engine means: GetSMS answers the
// whole section, PutSMS refuses with 400.
const utils::Record& GetSmsEngine::Describe() {
  static const auto r = utils::Record::Make<GetSmsEngine>(
      "GetSmsEngine", UTILS_FIELD(GetSmsEngine, Engine).Validate("enum=sms-engine-all"));
  return r;
}
const utils::Record& GetCacheEngine::Describe() {
  static const auto r = utils::Record::Make<GetCacheEngine>(
      "GetCacheEngine", UTILS_FIELD(GetCacheEngine, Engine).Validate("enum=cache-engine"));
  return r;
}
const utils::Record& GetCrypt::Describe() {
  static const auto r =
      utils::Record::Make<GetCrypt>("GetCrypt", UTILS_FIELD(GetCrypt, Name).Validate("enum=crypt-name"));
  return r;
}
// A field the request leaves out takes its default, and PutSMSEngine stores both names. A caller
// who wants to change one of them should send the other's current value along.
const utils::Record& SMSEngine::Describe() {
  static const auto r = utils::Record::Make<SMSEngine>(
      "SMSEngine", UTILS_FIELD(SMSEngine, Sms).Default("aliyun").Validate("enum=sms-engine"),
      UTILS_FIELD(SMSEngine, Email).Default("email").Validate("enum=email-engine"));
  return r;
}
const utils::Record& CacheEngine::Describe() {
  static const auto r = utils::Record::Make<CacheEngine>(
      "CacheEngine", UTILS_FIELD(CacheEngine, Engine).Default("file").Validate("enum=cache-engine"),
      UTILS_FIELD(CacheEngine, Api).Default("false").Validate("boolean"));
  return r;
}
const utils::Record& StorageEngine::Describe() {
  static const auto r = utils::Record::Make<StorageEngine>(
      "StorageEngine",
      UTILS_FIELD(StorageEngine, Engine).Default("local").Validate("enum=storage-engine"));
  return r;
}
}  // namespace params

namespace {

using core::types::EnvConfig;

// Answers 400 because the submitted or selected settings failed their test; a failure to write the
// file is answered with 500 in StoreSettings.
void Refuse(server::Context& ctx, std::string_view prefix, const utils::Error& e) {
  api::Json(ctx, nullptr, std::string(prefix) + e.message(), 400);
}

void Done(server::Context& ctx) { api::Json(ctx, nullptr, "修改成功！", 200); }

// Stores a change of the settings file and answers: success only once the file holds it.
void StoreSettings(server::Context& ctx, const std::function<bool(EnvConfig&)>& change) {
  if (auto e = core::Env.TryUpdate(change); !e.ok()) return api::Json(ctx, nullptr, "修改失败：" + e.message(), 500);
  Done(ctx);
}
void Data(server::Context& ctx, const auto& data) { api::Json(ctx, data, "数据请求成功！", 200); }

// One driver write: bind, keep the stored secret where the request left it empty, validate,
// prove the settings, then store them in one read-change-write. A driver is proved by `test`,
// or by `send`, which sends a message to the address the request names (a phone number when
// `phone`).
template <class T>
struct Driver {
  // Returns a reference into whichever config it is given, so one function serves both to read the
  // stored secret and to replace the section.
  T& (*member)(EnvConfig&);
  // Stays null for sections without a secret, such as the file cache; the restore step is then
  // skipped.
  std::string T::*secret = nullptr;
  // When both this and `send` are null, the record is stored as soon as it validates.
  utils::Error (*test)(const T&) = nullptr;
  utils::Error (*send)(const T&, const std::string& to) = nullptr;
  bool phone = false;
  const char* failure = "";
  void (*fill)(EnvConfig&) = nullptr;  // the section's engine member, set when empty
};

// `before` runs on the bound record before validation, `after` after it.
template <class T>
void WriteDriver(server::Context& ctx, const Driver<T>& d, void (*before)(server::Context&, T&) = nullptr,
                 void (*after)(server::Context&, T&) = nullptr) {
  T rec;
  // The `false` holds validation back: the secret and the `before` hook still change the record,
  // and Verified has to judge the result.
  if (!api::Bound(ctx, rec, false)) return;
  // With "abc" stored and an empty password sent, the record goes on with "abc", so validation and
  // the connection test see the real secret. It also means that an empty value cannot clear a
  // stored secret.
  if (d.secret && (rec.*d.secret).empty()) {
    // `member` needs a mutable config, so it works on this local copy.
    auto stored = core::Env.Get();
    rec.*d.secret = d.member(stored).*d.secret;
  }
  if (before) before(ctx, rec);
  if (!api::Verified(ctx, rec)) return;
  // What this hook fills in comes after validation and is not checked again.
  if (after) after(ctx, rec);
  // Testing comes before storing, so settings that do not work leave the file as it was.
  if (d.test) {
    if (auto e = d.test(rec); !e.ok()) return Refuse(ctx, d.failure, e);
  }
  if (d.send) {
    std::string to;
    if (auto e = TomlClass::TestAddress(ctx, d.phone, to); !e.ok()) return api::Json(ctx, nullptr, e.message(), 400);
    if (auto e = d.send(rec, to); !e.ok()) return Refuse(ctx, d.failure, e);
  }
  // Only this section, and possibly the engine name, is changed in the config handed to the
  // lambda. Writing back the copy read earlier would undo changes made to other sections while the
  // test was running.
  StoreSettings(ctx, [&](EnvConfig& c) {
    d.member(c) = rec;
    if (d.fill) d.fill(c);
    return true;
  });
}

std::string Lower(const utils::Value& v) { return utils::ToLower(utils::cast::String(v)); }

}  // namespace

// ---- reads ----

core::types::SMS TomlClass::Blank(core::types::SMS s) {
  // The parameter is a copy, so clearing it leaves the live settings intact. A secret added to any
  // of these sections must be cleared in its Blank as well, or the reads will show it.
  s.Email.Password.clear();
  s.Aliyun.AccessKeySecret.clear();
  s.Tencent.SecretKey.clear();
  s.Smsbao.ApiKey.clear();
  return s;
}
core::types::Cache TomlClass::Blank(core::types::Cache s) {
  s.Redis.Password.clear();
  return s;
}
core::types::Crypt TomlClass::Blank(core::types::Crypt s) {
  s.Jwt.Key.clear();
  return s;
}
core::types::Storage TomlClass::Blank(core::types::Storage s) {
  s.Oss.AccessKeySecret.clear();
  s.Cos.SecretKey.clear();
  return s;
}

void TomlClass::GetSMS(server::Context& ctx) const {
  params::GetSmsEngine in;
  if (!api::Bound(ctx, in)) return;
  // Blanked before a driver is picked, so each return below sends the cleared copy.
  auto s = Blank(core::Env.Current().SMS);
  auto engine = utils::ToLower(in.Engine);
  if (engine == "email") return Data(ctx, s.Email);
  if (engine == "aliyun") return Data(ctx, s.Aliyun);
  if (engine == "tencent") return Data(ctx, s.Tencent);
  if (engine == "smsbao") return Data(ctx, s.Smsbao);
  // Reached when no driver was named: the whole section goes out, with the engine choice beside
  // the drivers.
  Data(ctx, s);
}

void TomlClass::GetCache(server::Context& ctx) const {
  params::GetCacheEngine in;
  if (!api::Bound(ctx, in)) return;
  auto s = Blank(core::Env.Current().Cache);
  auto engine = utils::ToLower(in.Engine);
  if (engine == "file") return Data(ctx, s.File);
  if (engine == "redis") return Data(ctx, s.Redis);
  Data(ctx, s);
}

void TomlClass::GetCrypt(server::Context& ctx) const {
  params::GetCrypt in;
  if (!api::Bound(ctx, in)) return;
  auto s = Blank(core::Env.Current().Crypt);
  if (utils::ToLower(in.Name) == "jwt") return Data(ctx, s.Jwt);
  Data(ctx, s);
}

// Takes `name` straight from the parameters, without a record and its enumeration check. "OSS" is
// lowercased and finds oss, while an unknown name gets the whole section instead of a refusal.
void TomlClass::getStorage(server::Context& ctx) const {
  auto& p = params(ctx);
  auto it = p.find("name");
  std::string name = it == p.end() ? std::string{} : Lower(it->value());
  auto s = Blank(core::Env.Current().Storage);
  if (name == "cos") return Data(ctx, s.Cos);
  if (name == "oss") return Data(ctx, s.Oss);
  if (name == "local") return Data(ctx, s.Local);
  Data(ctx, s);
}

// ---- driver writes ----

void TomlClass::PutSMSEmail(server::Context& ctx) const {
  // `phone` stays false, so the test message goes to a mail address. The message is sent with the
  // submitted settings, before they are stored.
  WriteDriver<core::types::EmailSMS>(
      ctx, {.member = [](EnvConfig& c) -> auto& { return c.SMS.Email; },
            .secret = &core::types::EmailSMS::Password,
            .send = &service::TestSMSEmail,
            .failure = "邮件服务 连接测试异常：",
            .fill = [](EnvConfig& c) {
              // Selects mail only while no engine is set; an earlier choice stays.
              if (c.SMS.Engine.Email.empty()) c.SMS.Engine.Email = "email";
            }});
}

void TomlClass::PutSMSAliYun(server::Context& ctx) const {
  WriteDriver<core::types::AliYunSMS>(
      ctx, {.member = [](EnvConfig& c) -> auto& { return c.SMS.Aliyun; },
            .secret = &core::types::AliYunSMS::AccessKeySecret,
            .send = &service::TestSMSAliyun,
            .phone = true,
            .failure = "阿里云短信服务 连接测试异常：",
            .fill = [](EnvConfig& c) {
              // The first SMS driver saved becomes the engine: an empty name turns into "aliyun",
              // but "tencent" stays and these settings are merely stored beside it.
              if (c.SMS.Engine.Sms.empty()) c.SMS.Engine.Sms = "aliyun";
            }});
}

void TomlClass::PutSMSTencent(server::Context& ctx) const {
  WriteDriver<core::types::TencentSMS>(
      ctx, {.member = [](EnvConfig& c) -> auto& { return c.SMS.Tencent; },
            .secret = &core::types::TencentSMS::SecretKey,
            .send = &service::TestSMSTencent,
            .phone = true,
            .failure = "腾讯云短信服务 连接测试异常：",
            .fill = [](EnvConfig& c) {
              if (c.SMS.Engine.Sms.empty()) c.SMS.Engine.Sms = "tencent";
            }});
}

void TomlClass::PutSMSBao(server::Context& ctx) const {
  WriteDriver<core::types::SmsBaoSMS>(
      ctx, {.member = [](EnvConfig& c) -> auto& { return c.SMS.Smsbao; },
            .secret = &core::types::SmsBaoSMS::ApiKey,
            .send = &service::TestSMSBao,
            .phone = true,
            .failure = "短信宝服务 连接测试异常：",
            .fill = [](EnvConfig& c) {
              if (c.SMS.Engine.Sms.empty()) c.SMS.Engine.Sms = "smsbao";
            }});
}

// There is no service to connect to, so neither test is set. An empty key keeps the stored one.
void TomlClass::PutCryptJWT(server::Context& ctx) const {
  WriteDriver<core::types::Jwt>(ctx, {.member = [](EnvConfig& c) -> auto& { return c.Crypt.Jwt; },
                                      .secret = &core::types::Jwt::Key});
}

// The test uses the restored password, so a request that changes other fields can leave it out.
// Without a `fill`, saving does not make Redis the cache engine; PutCacheEngine does that.
void TomlClass::PutCacheRedis(server::Context& ctx) const {
  WriteDriver<core::types::Redis>(ctx, {.member = [](EnvConfig& c) -> auto& { return c.Cache.Redis; },
                                        .secret = &core::types::Redis::Password,
                                        .test = &service::TestRedis,
                                        .failure = "redis 连接测试异常："});
}

void TomlClass::PutCacheFile(server::Context& ctx) const {
  WriteDriver<core::types::FileCache>(ctx, {.member = [](EnvConfig& c) -> auto& { return c.Cache.File; }});
}

void TomlClass::PutStorageLocal(server::Context& ctx) const {
  // The two hooks enclose validation. Without a sent domain, the first clears the binding default,
  // the record is validated with an empty domain, and the second puts in the request's own. A sent
  // domain passes both unchanged.
  WriteDriver<core::types::LocalStorage>(
      ctx, {.member = [](EnvConfig& c) -> auto& { return c.Storage.Local; }},
      // An address the request did not send is the request's own, not the binding default.
      [](server::Context& ctx, core::types::LocalStorage& rec) {
        // The raw parameters are consulted because the bound record cannot tell a default from a
        // value that was sent.
        auto* v = ctx.params.if_contains("domain");
        if (!v || utils::cast::String(*v).empty()) rec.Domain.clear();
      },
      [](server::Context& ctx, core::types::LocalStorage& rec) {
                                           if (!rec.Domain.empty()) return;
                                           server::CoreRequest req(ctx);
                                           rec.Domain = core::Comm.Domain(req);
                                         });
}

// The bucket is tested with the submitted settings and, if need be, the stored secret.
// Storage.Engine is left alone, so uploads move only through PutStorageEngine.
void TomlClass::PutStorageOSS(server::Context& ctx) const {
  WriteDriver<core::types::OSS>(ctx, {.member = [](EnvConfig& c) -> auto& { return c.Storage.Oss; },
                                      .secret = &core::types::OSS::AccessKeySecret,
                                      .test = &service::TestOSS,
                                      .failure = "oss 连接测试异常："});
}

void TomlClass::PutStorageCOS(server::Context& ctx) const {
  WriteDriver<core::types::COS>(ctx, {.member = [](EnvConfig& c) -> auto& { return c.Storage.Cos; },
                                      .secret = &core::types::COS::SecretKey,
                                      .test = &service::TestCOS,
                                      .failure = "cos 连接测试异常："});
}

// ---- engine switches ----

void TomlClass::PutSMS(server::Context& ctx) const {
  params::GetSmsEngine in;
  if (!api::Bound(ctx, in)) return;
  auto engine = utils::ToLower(in.Engine);
  // The engine only picks the handler here; that handler binds the same request again, into its
  // own driver's record.
  if (engine == "email") return PutSMSEmail(ctx);
  if (engine == "aliyun") return PutSMSAliYun(ctx);
  if (engine == "tencent") return PutSMSTencent(ctx);
  if (engine == "smsbao") return PutSMSBao(ctx);
  // Without a driver there is nothing to store; say so instead of ending with no reply.
  api::Json(ctx, nullptr, "engine 不能为空！", 400);
}

void TomlClass::PutSMSEngine(server::Context& ctx) const {
  params::SMSEngine in;
  if (!api::Bound(ctx, in)) return;
  auto stored = core::Env.Get().SMS;
  // An SMS is sent only when the choice changes. Going from aliyun/email to tencent/email sends
  // one SMS through Tencent and no mail; saving the same pair again sends nothing.
  bool sms = stored.Engine.Sms != in.Sms && (in.Sms == "aliyun" || in.Sms == "smsbao" || in.Sms == "tencent");
  if (sms) {
    std::string to;
    if (auto e = TestAddress(ctx, true, to); !e.ok()) return api::Json(ctx, nullptr, e.message(), 400);
    utils::Error e;
    const char* failure = "";
    // The test runs on the stored driver settings, not on anything in this request, so a driver
    // must be configured before it is selected. The comma keeps each result together with its own
    // message prefix.
    if (in.Sms == "aliyun") e = service::TestSMSAliyun(stored.Aliyun, to), failure = "阿里云短信服务 连接测试异常：";
    else if (in.Sms == "smsbao") e = service::TestSMSBao(stored.Smsbao, to), failure = "短信宝服务 连接测试异常：";
    else e = service::TestSMSTencent(stored.Tencent, to), failure = "腾讯云短信服务 连接测试异常：";
    if (!e.ok()) return Refuse(ctx, failure, e);
  }
  // Follows the SMS test, so a failure here can come after an SMS has gone out; neither engine
  // name is stored then.
  if (stored.Engine.Email != in.Email) {
    std::string to;
    if (auto e = TestAddress(ctx, false, to); !e.ok()) return api::Json(ctx, nullptr, e.message(), 400);
    if (auto e = service::TestSMSEmail(stored.Email, to); !e.ok()) return Refuse(ctx, "邮件服务 连接测试异常：", e);
  }
  StoreSettings(ctx, [&](EnvConfig& c) {
    c.SMS.Engine.Sms = in.Sms;
    c.SMS.Engine.Email = in.Email;
    return true;
  });
}

void TomlClass::PutCacheEngine(server::Context& ctx) const {
  params::CacheEngine in;
  if (!api::Bound(ctx, in)) return;
  // Tested on each request that names redis, even if it is already the engine, so changing just
  // `Api` also needs a reachable server. The file engine has no test.
  if (in.Engine == "redis") {
    if (auto e = service::TestRedis(core::Env.Get().Cache.Redis); !e.ok()) return Refuse(ctx, "redis 连接测试异常：", e);
  }
  StoreSettings(ctx, [&](EnvConfig& c) {
    c.Cache.Engine = in.Engine;
    c.Cache.Api = in.Api;
    return true;
  });
}

void TomlClass::PutStorageEngine(server::Context& ctx) const {
  params::StorageEngine in;
  if (!api::Bound(ctx, in)) return;
  auto stored = core::Env.Get().Storage;
  // Saving the current engine again skips the test, unlike the cache switch. "local" has nothing
  // to connect to and is stored directly.
  if (stored.Engine != in.Engine) {
    if (in.Engine == "cos") {
      if (auto e = service::TestCOS(stored.Cos); !e.ok()) return Refuse(ctx, "腾讯云COS 连接测试异常：", e);
    } else if (in.Engine == "oss") {
      if (auto e = service::TestOSS(stored.Oss); !e.ok()) return Refuse(ctx, "阿里云OSS 连接测试异常：", e);
    }
  }
  StoreSettings(ctx, [&](EnvConfig& c) {
    c.Storage.Engine = in.Engine;
    return true;
  });
}

// ---- connection tests ----

utils::Error TomlClass::TestAddress(const server::Context& ctx, bool phone, std::string& to) {
  to.clear();
  // An address of blanks alone becomes empty here and counts as not sent.
  if (const auto* v = ctx.params.if_contains("to")) to = utils::TrimSpace(utils::cast::String(*v));
  if (!to.empty()) {
    // A malformed address is refused, not replaced by the account's own. `to` still holds the
    // rejected text then, so callers must look at the error first.
    bool fits = phone ? utils::Is.Phone(utils::Value(to)) : utils::Is.Email(utils::Value(to));
    if (!fits) return utils::Error(phone ? "测试手机号格式错误！" : "测试邮箱格式错误！");
    return {};
  }
  // Falls back to the signed-in user's own phone or mail address, taken as stored without a format
  // check.
  const model::Users& me = api::User(ctx);
  to = phone ? me.Phone : me.Email;
  if (to.empty()) return utils::Error(phone ? "请提交测试短信的接收手机号（to）！" : "请提交测试邮件的接收邮箱（to）！");
  return {};
}

// ---- routes ----

api::Routes TomlClass::GenRoute() const {
  // Wraps a member function as a route handler. The inner lambda copies `this` and `f`, since the
  // parameter `f` is gone by the time a request arrives.
  auto h = [this](void (TomlClass::*f)(server::Context&) const) {
    return [this, f](server::Context& ctx) { (this->*f)(ctx); };
  };
  // Reads and writes alike ask for the granted access, and each entry names it itself; nothing
  // here adds it to a new one.
  return {"toml",
          "服务配置 API",
          {
              {.verb = "GET", .key = "sms", .name = "获取 SMS 服务配置", .access = api::kGranted,
               .handler = h(&TomlClass::GetSMS)},
              {.verb = "GET", .key = "cache", .name = "获取缓存服务配置", .access = api::kGranted,
               .handler = h(&TomlClass::GetCache)},
              {.verb = "GET", .key = "crypt", .name = "获取加密服务配置", .access = api::kGranted,
               .handler = h(&TomlClass::GetCrypt)},
              {.verb = "GET", .key = "storage", .name = "获取存储服务配置", .access = api::kGranted,
               .handler = h(&TomlClass::getStorage)},
              {.verb = "PUT", .key = "sms", .name = "修改 SMS 服务配置", .access = api::kGranted,
               .handler = h(&TomlClass::PutSMS)},
              {.verb = "PUT", .key = "sms-engine", .name = "修改 SMS 驱动配置", .access = api::kGranted,
               .handler = h(&TomlClass::PutSMSEngine)},
              {.verb = "PUT", .key = "sms-email", .name = "修改邮件服务配置", .access = api::kGranted,
               .handler = h(&TomlClass::PutSMSEmail)},
              {.verb = "PUT", .key = "sms-aliyun", .name = "修改阿里云短信服务配置", .access = api::kGranted,
               .handler = h(&TomlClass::PutSMSAliYun)},
              {.verb = "PUT", .key = "sms-tencent", .name = "修改腾讯云短信服务配置", .access = api::kGranted,
               .handler = h(&TomlClass::PutSMSTencent)},
              {.verb = "PUT", .key = "sms-smsbao", .name = "修改短信宝服务配置", .access = api::kGranted,
               .handler = h(&TomlClass::PutSMSBao)},
              {.verb = "PUT", .key = "crypt-jwt", .name = "修改 JWT 配置", .access = api::kGranted,
               .handler = h(&TomlClass::PutCryptJWT)},
              {.verb = "PUT", .key = "cache-redis", .name = "修改 Redis 缓存配置", .access = api::kGranted,
               .handler = h(&TomlClass::PutCacheRedis)},
              {.verb = "PUT", .key = "cache-file", .name = "修改文件缓存配置", .access = api::kGranted,
               .handler = h(&TomlClass::PutCacheFile)},
              {.verb = "PUT", .key = "cache-engine", .name = "修改缓存默认服务类型", .access = api::kGranted,
               .handler = h(&TomlClass::PutCacheEngine)},
              {.verb = "PUT", .key = "storage-engine", .name = "修改存储默认服务类型", .access = api::kGranted,
               .handler = h(&TomlClass::PutStorageEngine)},
              {.verb = "PUT", .key = "storage-local", .name = "修改本地存储配置", .access = api::kGranted,
               .handler = h(&TomlClass::PutStorageLocal)},
              {.verb = "PUT", .key = "storage-oss", .name = "修改 OSS 存储配置", .access = api::kGranted,
               .handler = h(&TomlClass::PutStorageOSS)},
              {.verb = "PUT", .key = "storage-cos", .name = "修改 COS 存储配置", .access = api::kGranted,
               .handler = h(&TomlClass::PutStorageCOS)},
          },
          {}};
}

}  // namespace control
