/*
 * Tries out settings for mail, text messages, Redis and object storage by using each service once
 * with the values given. Each test builds its own client from its argument, performs one small
 * real operation and returns an empty error on success, otherwise a text for the caller. The
 * message tests really send something to the recipient, while the storage tests just ask whether
 * the bucket exists. The one state shared between calls is the COS endpoint, guarded by its mutex.
 */
#include "service/connection_tests.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <charconv>
#include <memory>
#include <vector>

#include "core/env.h"
#include "service/sms.h"
#include "service/storage.h"
#include "utils/curl.h"
#include "utils/mutex.h"
#include "utils/text.h"

namespace service {

namespace {
utils::Mutex cos_mu;
std::string cos_endpoint GUARDED_BY(cos_mu);
}  // namespace

utils::Error TestSMSEmail(const core::types::EmailSMS& s, const std::string& to) {
  service::SmtpMailClass mail;
  mail.Init(s);
  return mail.SendPage(to, "当您收到此封邮件时，说明您的邮件服务配置正确！");
}

utils::Error TestSMSAliyun(const core::types::AliYunSMS& s, const std::string& to) {
  service::SmsAliYunClass sms;
  sms.Init(s);
  if (!sms.Ready()) return utils::Error("阿里云短信服务初始化错误");
  auto resp = sms.Code("6666")->Send({utils::Value(to)});
  // A failure without a text gets a general one, so the caller has something to show.
  if (!resp.Error.ok()) return resp.Error.message().empty() ? utils::Error("测试短信发送失败！") : resp.Error;
  return {};
}

utils::Error TestSMSTencent(const core::types::TencentSMS& s, const std::string& to) {
  service::SmsTencentClass sms;
  sms.Init(s);
  if (!sms.Ready()) return utils::Error("腾讯云短信服务初始化错误");
  auto resp = sms.Code("6666")->Send({utils::Value(to)});
  if (!resp.Error.ok()) return resp.Error.message().empty() ? utils::Error("测试短信发送失败！") : resp.Error;
  return {};
}

utils::Error TestSMSBao(const core::types::SmsBaoSMS& s, const std::string& to) {
  utils::CurlRequest rq;
  rq.Method = "GET";
  rq.Url = s.BaseUrl + "/sms";
  rq.Client.PublicOnly = !core::Env.ProxyPrivate.load();
  rq.Query["u"] = s.Account;
  rq.Query["p"] = s.ApiKey;
  rq.Query["m"] = to;
  rq.Query["c"] = "【" + (s.SignName.empty() ? std::string("短信宝") : s.SignName) + "】您的验证码是：6666。（这是一条测试短信）";
  auto rs = utils::Curl(std::move(rq)).Send();
  if (!rs.Error.ok()) {
    // The key travels in the query; the error text goes back to the caller.
    utils::Map hide;
    if (!s.ApiKey.empty()) hide[s.ApiKey] = "***";
    return utils::Error(utils::Replace(utils::Value(rs.Error.message()), hide));
  }
  // Only the gateway's "0" is success: an error page that is no number is not.
  std::string reply = utils::TrimSpace(rs.Text);
  // Starting from -1 keeps a reply that cannot be parsed from looking like the success code 0.
  int64_t code = -1;
  auto [end, ec] = std::from_chars(reply.data(), reply.data() + reply.size(), code);
  // The whole reply must be the number: "0" passes, "30" fails on its value, and "0 ok" fails
  // because parsing stops after the first character.
  if (reply.empty() || ec != std::errc() || end != reply.data() + reply.size() || code != 0)
    return utils::Error("短信宝配置有误！");
  return {};
}

utils::Error TestRedis(const core::types::Redis& s) {
  struct Free {
    void operator()(redisContext* c) const { redisFree(c); }
    void operator()(redisReply* r) const { freeReplyObject(r); }
  };
  // Five seconds bound the connection attempt and, through redisSetTimeout below, each later read
  // and write, so a silent server cannot hold the caller indefinitely.
  timeval limit{5, 0};
  std::unique_ptr<redisContext, Free> c(redisConnectWithTimeout(s.Host.c_str(), static_cast<int>(s.Port), limit));
  if (!c) return utils::Error("redis: out of memory");
  std::string addr = s.Host + ":" + std::to_string(s.Port);
  // A failed connection still yields a context, which carries the reason and is freed by the
  // unique_ptr; null means that none could be allocated.
  if (c->err) return utils::Error("dial tcp " + addr + ": " + c->errstr);
  redisSetTimeout(c.get(), limit);
  auto run = [&](std::vector<std::string> args) -> utils::Error {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (auto& a : args) argv.push_back(a.c_str()), lens.push_back(a.size());
    // Arguments go with explicit lengths, so a password containing spaces or zero bytes stays one
    // argument. The pointers refer into args, which lives until the call has returned.
    std::unique_ptr<redisReply, Free> r(
        static_cast<redisReply*>(redisCommandArgv(c.get(), static_cast<int>(argv.size()), argv.data(), lens.data())));
    // No reply at all is a connection failure described by the context; a reply of error type is
    // the server's own refusal, such as a wrong password.
    if (!r) return utils::Error(c->err ? std::string(c->errstr) : "redis: no reply");
    if (r->type == REDIS_REPLY_ERROR) return utils::Error(std::string(r->str, r->len));
    return {};
  };
  // Authentication comes first, as a protected server refuses other commands before it. SELECT is
  // skipped for 0, the database a new connection starts in.
  if (!s.Password.empty()) {
    if (auto e = run({"AUTH", s.Password}); !e.ok()) return e;
  }
  if (s.Database != 0) {
    if (auto e = run({"SELECT", std::to_string(s.Database)}); !e.ok()) return e;
  }
  return run({"PING"});
}

utils::Error TestOSS(const core::types::OSS& s) {
  service::OssClass oss(s);
  oss.Init();
  if (!oss.HasClient()) return utils::Error("OSS 客户端创建失败");
  bool exists = false;
  // A failed query and a missing bucket are told apart: the first returns the service's own error,
  // the second leaves exists false.
  if (auto e = oss.BucketExists(exists); !e.ok()) return e;
  if (!exists) return utils::Error("bucket 不存在！");
  return {};
}

void SetCosEndpoint(std::string url) {
  utils::MutexLock lk(cos_mu);
  cos_endpoint = std::move(url);
}

utils::Error TestCOS(const core::types::COS& s) {
  std::string endpoint;
  {
    utils::MutexLock lk(cos_mu);
    // Copied so that the lock is not held during the network request below; a change made
    // meanwhile applies to the next test.
    endpoint = cos_endpoint;
  }
  service::CosClass cos(s, endpoint);
  cos.Init();
  if (!cos.HasClient()) return utils::Error("parse \"" + cos.BucketUrl() + "\": invalid bucket address");
  bool exists = false;
  if (auto e = cos.BucketExists(exists); !e.ok()) return e;
  if (!exists) return utils::Error("bucket 不存在！");
  return {};
}

}  // namespace service
