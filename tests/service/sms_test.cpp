// The code senders against loopback peers: an SMTP server (plain, STARTTLS, implicit TLS) and
// HTTP sites that check the providers' signatures with the test secrets.
#include "service/sms.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <set>
#include <thread>

#include "core/fixture.h"
#include "service/sign.h"
#include "service/sms_fakes.h"
#include "utils/cipher.h"
#include "utils/curl.h"
#include "utils/record.h"

namespace {

using namespace service;
using SmsSection = core::types::SMS;

// Set as the clock by the two cloud fixtures, so that the timestamps in signed calls are known.
constexpr int64_t kSmsNow = 1704164645;  // 2024-01-02T03:04:05Z

bool AllDigits(const std::string& s) {
  // The empty check is needed because all_of is true for an empty range.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The drivers and SmsInst are globals shared by all tests. A test edits section_ first and then
// calls Start, which hands it to the service; TearDown initialises the service again with an empty
// section, so that no test settings stay behind.
class SmsTest : public coretest::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    utils::CurlClass::AllowPrivate(true);
    // Drops any trusted certificate and connection mapping that a TLS test may have set.
    SmtpMailClass::Trust("", {});
    section_ = {};
    // Defaults come first; the assignments below then override only what the tests need.
    ASSERT_TRUE(utils::Struct.Defaults(&section_).ok());
    section_.Email.Host = "127.0.0.1";
    section_.Email.Account = "noreply@example.com";
    section_.Email.Password = "mail-pass";
    section_.Email.Port = 1;  // nothing listens: a test that sends mail sets its own
    section_.Smsbao.Account = "bao-user";
    section_.Smsbao.ApiKey = "bao-secret-key";
    section_.Smsbao.SignName = "站点";
    // These two are filled by position: key id, secret, endpoint, signature name and template code
    // here. In the Tencent section the application id stands between endpoint and signature name,
    // and the region comes last. The members are all strings, so reordering them would still
    // compile and mix up the values.
    section_.Aliyun = {"aliid", "alisecret", "dysmsapi.aliyuncs.com", "阿里签名", "SMS_123"};
    section_.Tencent = {"AKIDtest", "tcsecret", "sms.tencentcloudapi.com", "1400000000", "腾讯签名", "12345", "ap-guangzhou"};
  }
  void TearDown() override {
    SmtpMailClass::Trust("", {});
    // Done while the temporary root still exists; the base class is torn down last, in the reverse
    // order of SetUp.
    SmsInst.Init(SmsSection{});
    utils::CurlClass::AllowPrivate(false);
    TempRoot::TearDown();
  }
  void Start(const std::string& sms_engine) {
    section_.Engine.Sms = sms_engine;
    SmsInst.Init(section_);
  }
  SmsSection section_;
};

// ---- selection, bodies and the common send steps ----

TEST_F(SmsTest, NewSmsPicksDriverByNameInAnyCase) {
  Start("smsbao");
  // Names match in any case, and whatever is not an SMS driver, an empty name included, selects
  // mail.
  struct Case {
    const char* mode;
    SmsAPI* want;
  } cases[] = {{"AliYun", &SmsAliYun}, {"TENCENT", &SmsTencent}, {"smsbao", &SmsBao}, {"sms", &SmtpMail},
               {"email", &SmtpMail},   {"", &SmtpMail},          {"other", &SmtpMail}};
  for (const auto& c : cases) {
    auto s = NewSMS(utils::Value(c.mode));
    // Current() points to the global driver, whereas NewSMS returns a separate object of the same
    // class; the following checks tell the two apart.
    EXPECT_EQ(SmsInst.Current(), c.want) << c.mode;
    const SmsAPI& made = *s;
    EXPECT_EQ(typeid(made), typeid(*c.want)) << c.mode;
    EXPECT_NE(s.get(), c.want) << "a sender of its own: " << c.mode;
  }
  // Selects another driver first, so that the null value below has to bring mail back by itself.
  NewSMS(utils::Value("tencent"));
  auto fallback = NewSMS(utils::Value(nullptr));
  const SmsAPI& fallback_sender = *fallback;
  EXPECT_EQ(typeid(fallback_sender), typeid(SmtpMail));
  EXPECT_EQ(SmsInst.Current(), &SmtpMail);
  NewSMS(utils::Value("smsbao"));
  auto latest = SMS();
  const SmsAPI& latest_sender = *latest;
  EXPECT_EQ(typeid(latest_sender), typeid(SmsBao)) << "SMS() follows the latest NewSMS";
  Start("smsbao");
  EXPECT_EQ(SmsInst.Current(), &SmtpMail) << "Init makes the mail driver current";
}

TEST_F(SmsTest, SetBodyMergesOnlyGivenValues) {
  Start("smsbao");
  auto s = NewSMS("email");
  // A copy, not a reference: the calls below change the sender's body in place.
  const auto before = s->Body();
  EXPECT_EQ(before.Length, 6);
  EXPECT_EQ(before.Expired, 5);
  EXPECT_EQ(before.Template, SmtpMailClass::MailPage());

  // Empty strings and zero numbers count as not given. The template is ignored even when it is
  // given.
  SmsBody empty;
  empty.Template = "ignored";
  s->SetBody(empty);
  EXPECT_EQ(s->Body().Template, before.Template);
  EXPECT_EQ(s->Body().Length, 6);

  // By position: target, code, length, template, subject, nickname, username, expiry, address and
  // title.
  SmsBody b{"t@example.com", "42", 8, "x", "subj", "nick", "user", 9, "addr", "title"};
  auto same = s->SetBody(b);
  EXPECT_EQ(same.get(), s.get()) << "an owned sender is changed in place";
  const auto& got = s->Body();
  EXPECT_EQ(got.Target, "t@example.com");
  EXPECT_EQ(got.Code, "42");
  EXPECT_EQ(got.Length, 8);
  EXPECT_EQ(got.Expired, 9);
  EXPECT_EQ(got.Subject, "subj");
  EXPECT_EQ(got.Nickname, "nick");
  EXPECT_EQ(got.Username, "user");
  EXPECT_EQ(got.Address, "addr");
  EXPECT_EQ(got.Title, "title");
  EXPECT_EQ(got.Template, before.Template);

  // Setters store empty values too.
  s->Code("")->Subject("")->Target("")->Nickname("")->Len(0);
  // This is where setters differ from SetBody, which would have skipped these empty values.
  EXPECT_EQ(s->Body().Code, "");
  EXPECT_EQ(s->Body().Subject, "");
  EXPECT_EQ(s->Body().Length, 0);
}

TEST_F(SmsTest, SettersOnADriverInstanceLeaveItUnchanged) {
  Start("smsbao");
  // A setter called on a global driver works on a copy and returns it, so one caller's code cannot
  // turn up in another caller's message.
  auto copy = SmsBao.Code("1234");
  EXPECT_NE(copy.get(), static_cast<SmsAPI*>(&SmsBao));
  EXPECT_EQ(copy->Body().Code, "1234");
  EXPECT_EQ(SmsBao.Body().Code, "");
  EXPECT_EQ(copy->Body().Template, SmsBao.Body().Template);
}

TEST_F(SmsTest, TargetsThatAreNeitherKindAreRefused) {
  Start("smsbao");
  // A number with spaces gets a message of its own; other unusable targets, the empty one among
  // them, share the general one.
  struct Case {
    const char* target;
    const char* error;
  } cases[] = {{"hello", "既不是有效的邮箱也不是手机号"},
               {"", "既不是有效的邮箱也不是手机号"},
               {"138 0013 8000", "手机号不能包含空格"}};
  for (const auto& c : cases) {
    auto r = NewSMS("smsbao")->Send({utils::Value(c.target)});
    EXPECT_EQ(r.Error.message(), c.error) << c.target;
    EXPECT_EQ(r.VerifyCode, "");
  }
}

TEST_F(SmsTest, DriversNotBuiltAtStartFail) {
  section_.Engine.Email = "EMAIL";  // compared case-sensitively: no mail driver
  Start("aliyun");
  // Start builds only the drivers that the two engine names select. The others stay unready
  // although section_ holds credentials for them.
  EXPECT_FALSE(SmtpMail.Ready());
  EXPECT_FALSE(SmsBao.Ready());
  EXPECT_FALSE(SmsTencent.Ready());
  EXPECT_TRUE(SmsAliYun.Ready());
  // The error names the kind of service, mail or SMS, and not the driver.
  auto r = NewSMS("email")->Send({utils::Value("a@example.com")});
  EXPECT_EQ(r.Error.message(), "邮件发送服务未初始化");
  r = NewSMS("tencent")->Send({utils::Value("13800138000")});
  EXPECT_EQ(r.Error.message(), "短信发送服务未初始化");
  EXPECT_EQ(r.VerifyCode, "");
}

// ---- SMS-Bao ----

class SmsBaoTest : public SmsTest {
 protected:
  void SetUp() override {
    SmsTest::SetUp();
    // The handler reads reply_ when a request arrives, so a test can change the answer between two
    // sends.
    site_ = std::make_unique<smsfake::HttpSite>([this](const smsfake::HttpRequest&) {
      return smsfake::HttpReply{200, reply_};
    });
    // The port is known only once the site exists, so the URL is set then and the driver started
    // after it.
    section_.Smsbao.BaseUrl = site_->Url();
    Start("smsbao");
  }
  // Returns an empty map when nothing was requested, so a failed send shows up as wrong values
  // instead of a crash.
  std::map<std::string, std::string> LastQuery() {
    auto rqs = site_->Requests();
    return rqs.empty() ? std::map<std::string, std::string>{} : smsfake::ParseQuery(rqs.back().Query);
  }
  std::string reply_ = "0";
  // Declared after reply_ and therefore destroyed before it: the string the handler reads outlives
  // the site.
  std::unique_ptr<smsfake::HttpSite> site_;
};

TEST_F(SmsBaoTest, SendsTheQueryTheGatewayExpects) {
  auto r = NewSMS("smsbao")->Code("246810")->Send({utils::Value("13800138000")});
  ASSERT_TRUE(r.Error.ok()) << r.Error.message();
  EXPECT_EQ(r.VerifyCode, "246810");
  EXPECT_EQ(r.Text, "0");
  auto rqs = site_->Requests();
  ASSERT_EQ(rqs.size(), 1u);
  EXPECT_EQ(rqs[0].Method, "GET");
  EXPECT_EQ(rqs[0].Path, "/sms");
  auto q = LastQuery();
  EXPECT_EQ(q["u"], "bao-user");
  EXPECT_EQ(q["p"], "bao-secret-key");
  EXPECT_EQ(q["m"], "13800138000");
  // The text is put together from the configured signature name, the code and the default expiry
  // of 5 minutes.
  EXPECT_EQ(q["c"], "【站点】您的验证码是：246810，有效期5分钟。（打死也不要把验证码告诉别人）");
}

TEST_F(SmsBaoTest, ReplyCodesDecideSuccess) {
  // An empty body counts as success just like "0". White space is trimmed before the lookup, so
  // "41\n" finds the reason for 41, and a code without a known reason is named in the cause.
  struct Case {
    std::string reply;
    bool ok;
    std::string reason;
  } cases[] = {{"0", true, ""},         {"", true, ""},          {"30", false, "密码错误"},
               {"-1", false, "参数不全"}, {"41\n", false, "余额不足"}, {"99", false, "网关返回 99"}};
  for (const auto& c : cases) {
    reply_ = c.reply;
    auto r = NewSMS("smsbao")->Send({utils::Value("13800138000")});
    if (c.ok) {
      EXPECT_TRUE(r.Error.ok()) << c.reply << ": " << r.Error.message();
      // No code was set, so one with the default length of six was generated.
      EXPECT_EQ(r.VerifyCode.size(), 6u) << c.reply;
    } else {
      EXPECT_EQ(r.Error.message(), "发送失败") << c.reply;
      // The outer message is the same for each refusal; the gateway's reason is found only in the
      // cause.
      EXPECT_EQ(r.Error.cause().message(), c.reason) << c.reply;
      EXPECT_EQ(r.VerifyCode, "") << c.reply;
    }
  }
}

TEST_F(SmsBaoTest, CodesAreGeneratedKeptOrSetAndTheBodyResets) {
  // One sender serves all the steps below, which makes visible what a send leaves behind in its
  // body.
  auto s = NewSMS("smsbao");
  auto r1 = s->Send({utils::Value("13800138000")});
  ASSERT_TRUE(r1.Error.ok()) << r1.Error.message();
  EXPECT_TRUE(AllDigits(r1.VerifyCode));
  EXPECT_EQ(r1.VerifyCode.size(), 6u);
  // After a success both code and target are cleared, so the next send cannot repeat them by
  // accident.
  EXPECT_EQ(s->Body().Code, "");
  EXPECT_EQ(s->Body().Target, "");

  // The length holds for this one send only.
  auto r2 = s->Len(4)->Send({utils::Value("13800138000")});
  EXPECT_EQ(r2.VerifyCode.size(), 4u);
  EXPECT_EQ(s->Body().Length, 6) << "the length returns to its start value";
  EXPECT_EQ(LastQuery()["c"].find(r2.VerifyCode) != std::string::npos, true);

  // Codes are text, so leading zeros survive.
  auto r3 = s->Code("007")->Send({utils::Value("13800138000")});
  EXPECT_EQ(r3.VerifyCode, "007");

  // A failed send keeps its target and code: a retry sends the same code.
  reply_ = "30";
  auto r4 = s->Code("555")->Send({utils::Value("13800138001")});
  EXPECT_FALSE(r4.Error.ok());
  reply_ = "0";
  // Sent without a target: number and code both come from the failed attempt before.
  auto r5 = s->Send();
  ASSERT_TRUE(r5.Error.ok()) << r5.Error.message();
  EXPECT_EQ(r5.VerifyCode, "555");
  EXPECT_EQ(LastQuery()["m"], "13800138001");

  // A length outside the accepted range fails the send instead of being replaced by the default.
  EXPECT_FALSE(s->Len(0)->Send({utils::Value("13800138000")}).Error.ok()) << "no code can have no digits";
  EXPECT_FALSE(s->Len(1000)->Send({utils::Value("13800138000")}).Error.ok());
}

TEST_F(SmsBaoTest, MissingCredentialsAndTransportErrorsKeepTheKeyOut) {
  // The key is checked before the account, so with both empty the error names the key.
  struct Case {
    std::string key, account, error;
  } cases[] = {{"", "", "API密钥不能为空"}, {"", "u", "API密钥不能为空"}, {"k", "", "账号不能为空"}};
  for (const auto& c : cases) {
    section_.Smsbao.ApiKey = c.key;
    section_.Smsbao.Account = c.account;
    Start("smsbao");
    auto r = NewSMS("smsbao")->Send({utils::Value("13800138000")});
    EXPECT_EQ(r.Error.message(), c.error);
  }
  // All three were refused before any request was made.
  EXPECT_TRUE(site_->Requests().empty());

  int port = 0;
  // Listening and closing again yields a port where a connection is refused.
  int fd = testfake::Listen(port);
  ::close(fd);  // nothing listens there any more
  section_.Smsbao.ApiKey = "bao-secret-key";
  section_.Smsbao.Account = "bao-user";
  section_.Smsbao.BaseUrl = "http://127.0.0.1:" + std::to_string(port);
  Start("smsbao");
  auto r = NewSMS("smsbao")->Send({utils::Value("13800138000")});
  ASSERT_FALSE(r.Error.ok());
  // The key is a query parameter of the URL, so an error text quoting the URL would disclose it.
  EXPECT_EQ(r.Error.message().find("bao-secret-key"), std::string::npos) << r.Error.message();
}

TEST_F(SmsBaoTest, ConcurrentSendersKeepTheirOwnCodes) {
  constexpr int kThreads = 4, kEach = 5;
  std::vector<std::thread> threads;
  // The threads only count failures; the checks run on the main thread after the join.
  std::atomic<int> mismatches{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Unique for each round: thread 2 in round 3 uses 100000 + 200 + 3 = 100203.
        std::string code = std::to_string(100000 + t * 100 + i);
        auto shared = NewSMS("smsbao");
        // Odd rounds use the sender just made, even rounds the global driver, whose setter returns
        // a copy. NewSMS runs in both cases, so the current driver is also changed by several
        // threads at once.
        auto r = (i % 2 ? shared->Code(code) : SmsBao.Code(code))->Send({utils::Value("13800138000")});
        if (!r.Error.ok() || r.VerifyCode != code) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  // A multiset keeps duplicates: 4 × 5 = 20 texts, each found exactly once, means that no code was
  // lost, doubled or swapped.
  std::multiset<std::string> sent;
  for (const auto& rq : site_->Requests()) sent.insert(smsfake::ParseQuery(rq.Query)["c"]);
  ASSERT_EQ(sent.size(), std::size_t(kThreads * kEach));
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i)
      EXPECT_EQ(sent.count("【站点】您的验证码是：" + std::to_string(100000 + t * 100 + i) +
                           "，有效期5分钟。（打死也不要把验证码告诉别人）"), 1u);
}

// ---- forwarding between the kinds ----

TEST_F(SmsBaoTest, WrongKindGoesToTheConfiguredEngine) {
  smsfake::SmtpServer smtp(smsfake::SmtpTls::None);
  // The port has to be in the section before Start, which sets up the mail driver from it.
  section_.Email.Port = smtp.Port();
  Start("smsbao");

  // A phone number given to the mail driver reaches SMS-Bao, from SMS-Bao's start body.
  auto r = NewSMS("email")->Code("1111")->Send({utils::Value("13800138000")});
  ASSERT_TRUE(r.Error.ok()) << r.Error.message();
  // Six digits, not the four set on the mail sender, show that the code was generated by the
  // driver that took over.
  EXPECT_EQ(r.VerifyCode.size(), 6u) << "the first sender's code does not pass";
  EXPECT_EQ(LastQuery()["m"], "13800138000");
  EXPECT_TRUE(smtp.Sessions().empty());

  // An address given to an SMS driver reaches the mail driver.
  r = NewSMS("smsbao")->Send({utils::Value("user@example.com")});
  ASSERT_TRUE(r.Error.ok()) << r.Error.message();
  // The server records a session only after the connection has closed, which can be later than the
  // return of Send, hence the wait for one.
  ASSERT_EQ(smtp.Sessions(1).size(), 1u);
  // Still the one request from the phone number above.
  EXPECT_EQ(site_->Requests().size(), 1u);

  // An engine of the wrong kind in the file does not bounce the target back and forth.
  section_.Engine.Sms = "email";
  // With "email" as the SMS engine there is nobody to pass the number to, so the send ends with an
  // error instead of returning to the mail driver.
  SmsInst.Init(section_);
  r = NewSMS("email")->Send({utils::Value("13800138000")});
  EXPECT_EQ(r.Error.message(), "未配置短信发送服务");
}

// ---- Alibaba Cloud ----

class AliyunTest : public SmsTest {
 protected:
  void SetUp() override {
    SmsTest::SetUp();
    // The clock has to stand still for the timestamp check below.
    FixClock(kSmsNow);
    site_ = std::make_unique<smsfake::HttpSite>([this](const smsfake::HttpRequest& rq) {
      // The query is decoded here and encoded again for the string to sign, so the comparison also
      // covers the driver's own escaping.
      auto params = smsfake::ParseQuery(rq.Query);
      std::string got = params["Signature"];
      // Taken out before the check because the signature was computed without it.
      params.erase("Signature");
      std::string want = service::sign::AliyunSignature(
          "alisecret", service::sign::AliyunStringToSign(rq.Method, service::sign::Params(params.begin(), params.end())));
      if (got != want) return smsfake::HttpReply{400, R"({"Code":"SignatureDoesNotMatch","Message":"bad signature","RequestId":"r1"})"};
      return smsfake::HttpReply{200, reply_};
    });
    // The address carries its scheme; a bare host name would be called over https, which this site
    // does not speak.
    section_.Aliyun.Endpoint = site_->Url();
    Start("aliyun");
  }
  std::string reply_ = R"({"Code":"OK","Message":"OK","BizId":"9","RequestId":"r0"})";
  std::unique_ptr<smsfake::HttpSite> site_;
};

TEST_F(AliyunTest, SignedCallWithTheTemplateParameters) {
  auto r = NewSMS("aliyun")->Code("123456")->Send({utils::Value("13800138000")});
  ASSERT_TRUE(r.Error.ok()) << r.Error.message();
  EXPECT_EQ(r.VerifyCode, "123456");
  auto rqs = site_->Requests();
  ASSERT_EQ(rqs.size(), 1u);
  EXPECT_EQ(rqs[0].Method, "POST");
  EXPECT_EQ(rqs[0].Path, "/");
  auto q = smsfake::ParseQuery(rqs[0].Query);
  EXPECT_EQ(q["Action"], "SendSms");
  EXPECT_EQ(q["Version"], "2017-05-25");
  EXPECT_EQ(q["AccessKeyId"], "aliid");
  EXPECT_EQ(q["Timestamp"], "2024-01-02T03:04:05Z");
  EXPECT_EQ(q["PhoneNumbers"], "13800138000");
  EXPECT_EQ(q["SignName"], "阿里签名");
  EXPECT_EQ(q["TemplateCode"], "SMS_123");
  EXPECT_EQ(q["TemplateParam"], R"({"code":"123456"})");
  // Only its presence is checked, since the driver chooses the value.
  EXPECT_FALSE(q["SignatureNonce"].empty());

  ASSERT_TRUE(r.Result.is_object());
  const auto& rec = r.Result.as_object();
  // Result wraps the reply: the parsed body is under "body", next to the HTTP status.
  EXPECT_EQ(utils::cast::String(rec.at("body").as_object().at("BizId")), "9");
  EXPECT_EQ(rec.at("statusCode").to_number<int64_t>(), 200);
  utils::Value text;
  ASSERT_TRUE(utils::Json.Parse(r.Text, text).ok());
  // Text is the same record as JSON. Comparing parsed values keeps key order and spacing out of
  // it.
  EXPECT_EQ(text, r.Result);
}

TEST_F(AliyunTest, OnlyCodeOkSucceeds) {
  // The comparison is exact, so "ok" in lower case fails. The error text is the reply's Message
  // and stays empty when there is none or the reply is not JSON.
  struct Case {
    std::string reply, error;
  } cases[] = {{R"({"Code":"ok","Message":"lower case"})", "lower case"},
               {R"({"Code":"isv.BUSINESS_LIMIT_CONTROL","Message":"触发流控"})", "触发流控"},
               {R"({"Code":"X"})", ""},
               {"not json", ""}};
  for (const auto& c : cases) {
    reply_ = c.reply;
    auto r = NewSMS("aliyun")->Send({utils::Value("13800138000")});
    // Checked separately from the message because two of these failures have an empty one.
    ASSERT_FALSE(r.Error.ok()) << c.reply;
    EXPECT_EQ(r.Error.message(), c.error) << c.reply;
    EXPECT_EQ(r.VerifyCode, "");
  }
}

TEST_F(AliyunTest, WrongSecretIsACallError) {
  section_.Aliyun.AccessKeySecret = "other";
  Start("aliyun");
  auto r = NewSMS("aliyun")->Send({utils::Value("13800138000")});
  // Here the HTTP status itself is an error, so the text is built from status, message and request
  // id, unlike the refusals above, which arrive with status 200.
  EXPECT_EQ(r.Error.message(), "code: 400, bad signature request id: r1");
}

TEST_F(AliyunTest, ClientSetupAndDescription) {
  // A bare host gets https, while a given http scheme is kept. An unusable scheme, or an empty key
  // id next to a secret, leaves the driver unbuilt.
  struct Case {
    std::string endpoint, key, want;  // want empty: the client is not built
  } cases[] = {{"dysmsapi.aliyuncs.com", "k", "https://dysmsapi.aliyuncs.com"},
               {"http://127.0.0.1:9", "k", "http://127.0.0.1:9"},
               {"ftp://x", "k", ""},
               {"dysmsapi.aliyuncs.com", "", ""}};
  for (const auto& c : cases) {
    section_.Aliyun.Endpoint = c.endpoint;
    section_.Aliyun.AccessKeyId = c.key;
    Start("aliyun");
    if (c.want.empty()) {
      EXPECT_FALSE(SmsAliYun.Ready()) << c.endpoint;
      // A driver that was not built does not get the start length of 6 either.
      EXPECT_EQ(SmsAliYun.Body().Length, 0) << "no start body";
    } else {
      ASSERT_TRUE(SmsAliYun.Ready()) << c.endpoint;
      EXPECT_EQ(SmsAliYun.Client->Endpoint, c.want);
      EXPECT_EQ(SmsAliYun.Body().Length, 6);
      EXPECT_EQ(SmsAliYun.Body().Template, "");
    }
  }
  // A client that cannot be made is logged with the place of the failure.
  auto path = (root_ / "error.log").string();
  auto set = std::make_shared<core::LogFunctions::Set>();
  // Only the error level gets a logger, so the file holds nothing but errors.
  set->error = std::make_shared<core::LevelLogger>("error", path, core::RotateOptions{});
  core::Log.Replace(set);
  // One failure for each provider: an unusable endpoint here, and a key id without its secret
  // below. Each Start builds only the driver it names, so two are needed.
  section_.Aliyun.Endpoint = "ftp://x";
  section_.Tencent.SecretKey = "";
  Start("aliyun");
  Start("tencent");
  // The global log is given back before the file is read and the temporary root removed.
  core::Log.Replace(nullptr);
  auto log = coretest::ReadFile(path);
  EXPECT_NE(log.find("阿里云短信服务初始化错误"), std::string::npos) << log;
  EXPECT_NE(log.find("腾讯云短信服务初始化错误"), std::string::npos) << log;
  EXPECT_NE(log.find("SmsTencentClass::Init"), std::string::npos) << log;
  EXPECT_EQ(log.find("tcsecret"), std::string::npos);

  auto info = SmsAliYunClass::ApiInfo();
  // Joins seven fields into one string, so a single comparison covers them all.
  EXPECT_EQ(info.Action + info.Version + info.Protocol + info.Method + info.AuthType + info.Style + info.Pathname,
            "SendSms2017-05-25HTTPSPOSTAKRPC/");
}

// ---- Tencent Cloud ----

class TencentTest : public SmsTest {
 protected:
  void SetUp() override {
    SmsTest::SetUp();
    FixClock(kSmsNow);
    site_ = std::make_unique<smsfake::HttpSite>([this](const smsfake::HttpRequest& rq) {
      // The peer rebuilds the call from what it received and signs it with the expected secret;
      // any difference in host, action, body or time gives another authorization.
      service::sign::Tc3Call call;
      call.SecretId = "AKIDtest";
      call.SecretKey = "tcsecret";
      call.Service = "sms";
      // Read when a request arrives, by which time site_ has been assigned.
      call.Host = site_->Host();
      // Header names are looked up in lower case, whatever case they were sent in.
      call.Action = rq.Headers.at("x-tc-action");
      call.Version = rq.Headers.at("x-tc-version");
      call.Region = rq.Headers.at("x-tc-region");
      // The raw body is used, not a parsed form, as its hash is part of the signature.
      call.Payload = rq.Body;
      call.Timestamp = std::stoll(rq.Headers.at("x-tc-timestamp"));
      if (rq.Headers.at("authorization") != service::sign::SignTc3(call).Authorization)
        return smsfake::HttpReply{200, R"({"Response":{"Error":{"Code":"AuthFailure.SignatureFailure","Message":"bad"},"RequestId":"r1"}})"};
      return smsfake::HttpReply{200, reply_};
    });
    section_.Tencent.Endpoint = site_->Url();
    Start("tencent");
  }
  std::string reply_ =
      R"({"Response":{"SendStatusSet":[{"SerialNo":"s1","PhoneNumber":"+8613800138000","Fee":1,"Code":"Ok","Message":"send success"}],"RequestId":"r0"}})";
  std::unique_ptr<smsfake::HttpSite> site_;
};

TEST_F(TencentTest, SignedCallWithTheMessageFields) {
  auto r = NewSMS("tencent")->Code("654321")->Send({utils::Value("13800138000")});
  ASSERT_TRUE(r.Error.ok()) << r.Error.message();
  EXPECT_EQ(r.VerifyCode, "654321");
  auto rqs = site_->Requests();
  ASSERT_EQ(rqs.size(), 1u);
  EXPECT_EQ(rqs[0].Headers.at("x-tc-action"), "SendSms");
  EXPECT_EQ(rqs[0].Headers.at("x-tc-version"), "2021-01-11");
  EXPECT_EQ(rqs[0].Headers.at("x-tc-region"), "ap-guangzhou");
  EXPECT_EQ(rqs[0].Headers.at("x-tc-timestamp"), std::to_string(kSmsNow));
  EXPECT_EQ(rqs[0].Headers.at("x-tc-language"), "zh-CN");
  utils::Value payload;
  // Compared as parsed values, so that the order of keys does not matter.
  ASSERT_TRUE(utils::Json.Parse(rqs[0].Body, payload).ok());
  utils::Value want;
  ASSERT_TRUE(utils::Json.Parse(
      R"({"PhoneNumberSet":["13800138000"],"SmsSdkAppId":"1400000000","SignName":"腾讯签名","TemplateId":"12345","TemplateParamSet":["654321"]})",
      want).ok());
  EXPECT_EQ(payload, want);
  utils::Value reply;
  ASSERT_TRUE(utils::Json.Parse(reply_, reply).ok());
  EXPECT_EQ(r.Result, reply);
  // Text and Result describe the same reply, one as JSON text and the other parsed.
  EXPECT_EQ(utils::Json.Decode(utils::Value(r.Text)), reply);
}

TEST_F(TencentTest, OnlyTheFirstStatusAndOnlyOkCount) {
  // Success is spelled exactly "Ok" here, so "OK" fails, and a later "Ok" does not outweigh a
  // first status that failed. An empty and a missing status set give the same error, while a
  // missing Response has its own.
  struct Case {
    std::string reply, error;
  } cases[] = {
      {R"({"Response":{"SendStatusSet":[{"Code":"OK","Message":"upper"}]}})", "upper"},
      {R"({"Response":{"SendStatusSet":[{"Code":"LimitExceeded","Message":"limit"},{"Code":"Ok"}]}})", "limit"},
      {R"({"Response":{"SendStatusSet":[]}})", "response send status set is nil"},
      {R"({"Response":{}})", "response send status set is nil"},
      {R"({"Other":1})", "response is nil"},
      {R"({"Response":{"Error":{"Code":"InvalidParameter","Message":"m"},"RequestId":"r2"}})",
       "[TencentCloudSDKError] Code=InvalidParameter, Message=m, RequestId=r2"},
  };
  for (const auto& c : cases) {
    reply_ = c.reply;
    auto r = NewSMS("tencent")->Send({utils::Value("13800138000")});
    EXPECT_EQ(r.Error.message(), c.error) << c.reply;
    EXPECT_EQ(r.VerifyCode, "");
  }
}

TEST_F(TencentTest, WrongSecretIsRefusedByThePeer) {
  section_.Tencent.SecretKey = "other";
  Start("tencent");
  auto r = NewSMS("tencent")->Send({utils::Value("13800138000")});
  // The refusal comes with HTTP status 200, so the driver has to find the error inside the body.
  EXPECT_EQ(r.Error.message(), "[TencentCloudSDKError] Code=AuthFailure.SignatureFailure, Message=bad, RequestId=r1");
}

// ---- mail ----

std::string Decode64(const std::string& b64) {
  std::string out;
  // Does not stop the test: after a failed decode the caller goes on with whatever is in out.
  EXPECT_TRUE(utils::Base64.Decode(b64, out).ok());
  return out;
}

// The decoded body of a message the driver built.
std::string HtmlOf(const std::string& message) {
  // The message must contain the blank line that ends its headers; the four characters of that
  // separator are skipped.
  auto head = message.find("\r\n\r\n");
  return Decode64(message.substr(head + 4));
}

TEST_F(SmsTest, MailMessageHeadersAndPage) {
  // Set in the section only: the body below leaves its nickname empty, so the sender name has to
  // come from here.
  section_.Email.Nickname = "网站";
  Start("smsbao");
  // Built by hand without a sender, so no start values apply and the template has to be set
  // explicitly.
  SmsBody b;
  b.Target = "user@example.com";
  b.Code = "135790";
  b.Title = "我的站";
  b.Username = "小明";
  b.Address = "北京";
  b.Expired = 15;
  b.Template = SmtpMailClass::MailPage();
  auto [m, err] = SmtpMail.Message(b);
  ASSERT_TRUE(err.ok()) << err.message();
  // The added 2 keeps the line break of the last header, so each header can be matched together
  // with its line end.
  auto head = m.substr(0, m.find("\r\n\r\n") + 2);
  EXPECT_NE(head.find("From: =?UTF-8?B?" + utils::Base64.Encode("网站") + "?= <noreply@example.com>\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("To: user@example.com\r\n"), std::string::npos);
  // No subject was given, so the default one is used.
  EXPECT_NE(head.find("Subject: =?UTF-8?B?" + utils::Base64.Encode("邮件主题") + "?=\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: text/html; charset=UTF-8\r\n"), std::string::npos);
  EXPECT_NE(head.find("MIME-Version: 1.0\r\n"), std::string::npos);

  auto html = HtmlOf(m);
  // The page shows the current year in local time; tm_year counts from 1900.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  const std::vector<std::string> wants = {"135790", "我的站", "小明", "北京", "noreply@example.com", "邮件主题",
                                          "<strong>15 分钟</strong>", std::to_string(tm.tm_year + 1900)};
  for (const auto& want : wants)
    EXPECT_NE(html.find(want), std::string::npos) << want;
  // A remaining "${" would be a placeholder that was not filled in.
  EXPECT_EQ(html.find("${"), std::string::npos);
  EXPECT_TRUE(html.starts_with("<!DOCTYPE html>"));

  // What users name themselves stays text in the page.
  b.Username = "<a href=\"https://evil.test\">x</a> & 'y'";
  // tie assigns to the two names bound by the first call, so they can be reused.
  std::tie(m, err) = SmtpMail.Message(b);
  ASSERT_TRUE(err.ok()) << err.message();
  html = HtmlOf(m);
  // The quote belongs to the search: in escaped text the name is followed by &#34;, so only raw
  // markup could match.
  EXPECT_EQ(html.find("evil.test\""), std::string::npos);
  EXPECT_NE(html.find("&lt;a href=&#34;https://evil.test&#34;&gt;x&lt;/a&gt; &amp; &#39;y&#39;"), std::string::npos);

  // ASCII names are quoted; long non-ASCII subjects fold into several encoded words.
  b.Nickname = "Site \"A\"";
  // 30 ASCII bytes and 18 characters of three bytes make 84 bytes, or 112 in base64, which is more
  // than the 75 characters one encoded word may have.
  b.Subject = std::string(30, 'x') + "验证码验证码验证码验证码验证码验证码";
  std::tie(m, err) = SmtpMail.Message(b);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_NE(m.find("From: \"Site \\\"A\\\"\" <noreply@example.com>\r\n"), std::string::npos);
  // The slice relies on Message-ID following Subject in the header order.
  auto subject = m.substr(m.find("Subject: "), m.find("Message-ID:") - m.find("Subject: "));
  EXPECT_NE(subject.find("?=\r\n =?UTF-8?B?"), std::string::npos) << subject;
  // Measures each folded line without its line break against the limit of 76 for lines with
  // encoded words.
  for (std::size_t p = 0, e; (e = subject.find("\r\n", p)) != std::string::npos; p = e + 2) EXPECT_LE(e - p, 76u);
}

TEST_F(SmsTest, MailHeaderInjectionIsRefused) {
  Start("smsbao");
  // A line break in a header value would start a new header, so it is refused in subject, nickname
  // and target alike, also as a bare line feed. The last row is an address with a space.
  struct Case {
    std::string target, subject, nickname;
  } cases[] = {{"user@example.com", "hi\r\nBcc: x@evil.test", ""},
               {"user@example.com", "", "n\nBcc: x@evil.test"},
               {"user@example.com\r\nBcc: x@evil.test", "", ""},
               {"user@exa mple.com", "", ""}};
  for (const auto& c : cases) {
    SmsBody b{c.target, "1", 6, SmtpMailClass::MailPage(), c.subject, c.nickname};
    auto [m, err] = SmtpMail.Message(b);
    EXPECT_FALSE(err.ok()) << c.target << c.subject << c.nickname;
    // An error must not come with a partly built message.
    EXPECT_TRUE(m.empty());
  }
}

TEST_F(SmsTest, ImplicitTlsExactlyOnPort465) {
  // Nothing is sent: the flag is settled when the driver is initialised. Ports 587 and 25 begin in
  // the clear.
  for (auto [port, implicit] : {std::pair{465, true}, {587, false}, {25, false}}) {
    section_.Email.Port = port;
    Start("smsbao");
    EXPECT_EQ(SmtpMail.Client.ImplicitTls, implicit) << port;
    EXPECT_EQ(NewSMS("email")->Body().Template, SmtpMailClass::MailPage());
  }
}

TEST_F(SmsTest, MailOverPlainLoopbackSmtp) {
  smsfake::SmtpServer smtp(smsfake::SmtpTls::None);
  section_.Email.Port = smtp.Port();
  Start("smsbao");
  // SetBody names two members only; the others are empty or zero and leave the subject set just
  // before untouched.
  auto r = NewSMS("email")->Subject("注册验证")->SetBody({.Username = "Bob", .Title = "Site"})->Send({utils::Value("bob@example.com")});
  ASSERT_TRUE(r.Error.ok()) << r.Error.message();
  EXPECT_EQ(r.VerifyCode.size(), 6u);
  EXPECT_EQ(r.Text, "");
  auto sessions = smtp.Sessions(1);
  ASSERT_EQ(sessions.size(), 1u);
  const auto& s = sessions[0];
  // The length is passed because the text contains zero bytes: 1 + 19 + 1 + 9 = 30.
  EXPECT_EQ(s.AuthPlain, std::string("\0noreply@example.com\0mail-pass", 30));
  // Condenses the session into one string: MAIL and RCPT keep their address, other commands only
  // the verb. AUTH is left out, since its result was compared above.
  std::string commands;
  for (const auto& c : s.Commands)
    if (!c.starts_with("AUTH")) commands += c.substr(0, c.find(' ')) + (c.starts_with("MAIL") || c.starts_with("RCPT") ? c.substr(c.find(':')) : "") + "|";
  EXPECT_EQ(commands, "EHLO|MAIL:<noreply@example.com>|RCPT:<bob@example.com>|DATA|QUIT|") << commands;
  EXPECT_NE(s.Data.find("Subject: =?UTF-8?B?" + utils::Base64.Encode("注册验证") + "?="), std::string::npos);
  auto html = HtmlOf(s.Data);
  EXPECT_NE(html.find(r.VerifyCode), std::string::npos);
  EXPECT_NE(html.find("Bob"), std::string::npos);
  // This test gets through without TLS because the server is on loopback; a remote name is refused
  // further below.
  EXPECT_FALSE(s.Secured);
}

class SmtpTlsTest : public SmsTest {
 protected:
  // Configures a name that does not count as local while the connection still ends at the local
  // server. The mapping entry reads host:port:address:port, so the configured port and the real
  // one may differ.
  void UseHost(int port, int connect_port, bool trust) {
    section_.Email.Host = "smtp.example.test";
    section_.Email.Port = port;
    SmtpMailClass::Trust(trust ? cert_.CertPem : "",
                         {"smtp.example.test:" + std::to_string(port) + ":127.0.0.1:" + std::to_string(connect_port)});
    Start("smsbao");
  }
  // Made anew for each test, for the same name that UseHost configures, so the host name check can
  // pass.
  smsfake::Certificate cert_ = smsfake::MakeCertificate("smtp.example.test");
};

TEST_F(SmtpTlsTest, StartTlsWithAVerifiedCertificate) {
  smsfake::SmtpServer smtp(smsfake::SmtpTls::StartTls, &cert_);
  UseHost(smtp.Port(), smtp.Port(), true);
  auto r = NewSMS("email")->Send({utils::Value("bob@example.com")});
  ASSERT_TRUE(r.Error.ok()) << r.Error.message();
  auto sessions = smtp.Sessions(1);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions[0].Secured);
  // Guards the indexed checks that follow.
  ASSERT_GE(sessions[0].Commands.size(), 3u);
  EXPECT_EQ(sessions[0].Commands[1], "STARTTLS");
  // The client has to greet again because the switch to TLS starts the session afresh.
  EXPECT_TRUE(sessions[0].Commands[2].starts_with("EHLO"));
  EXPECT_NE(HtmlOf(sessions[0].Data).find(r.VerifyCode), std::string::npos);
}

TEST_F(SmtpTlsTest, ImplicitTlsOn465) {
  smsfake::SmtpServer smtp(smsfake::SmtpTls::Implicit, &cert_);
  // The driver decides by the configured port, so it must see 465, while the mapping leads to the
  // free port the server really got.
  UseHost(465, smtp.Port(), true);
  auto r = NewSMS("email")->Send({utils::Value("bob@example.com")});
  ASSERT_TRUE(r.Error.ok()) << r.Error.message();
  auto sessions = smtp.Sessions(1);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions[0].Secured);
  // EHLO as the first command shows that encryption was on from the start, with no STARTTLS before
  // it.
  EXPECT_TRUE(sessions[0].Commands[0].starts_with("EHLO"));
}

TEST_F(SmtpTlsTest, PlainOrUntrustedSessionsAreRefused) {
  {
    // A remote server that does not offer STARTTLS never sees the credentials or the message.
    smsfake::SmtpServer smtp(smsfake::SmtpTls::None);
    // The certificate is trusted here, so the missing STARTTLS offer is the only reason left for
    // the refusal.
    UseHost(smtp.Port(), smtp.Port(), true);
    auto s = NewSMS("email");
    auto r = s->Code("4242")->Send({utils::Value("bob@example.com")});
    ASSERT_FALSE(r.Error.ok());
    EXPECT_NE(r.Error.message().find("STARTTLS"), std::string::npos) << r.Error.message();
    EXPECT_EQ(r.VerifyCode, "");
    EXPECT_EQ(s->Body().Code, "4242") << "a failed send keeps its code";
    auto sessions = smtp.Sessions(1);
    ASSERT_EQ(sessions.size(), 1u);
    // The session has to end before credentials or sender are given, not just before the message
    // text.
    for (const auto& c : sessions[0].Commands) EXPECT_FALSE(c.starts_with("AUTH") || c.starts_with("MAIL")) << c;
    EXPECT_TRUE(sessions[0].AuthPlain.empty());
  }
  {
    smsfake::SmtpServer smtp(smsfake::SmtpTls::StartTls, &cert_);
    // STARTTLS is offered this time, but the certificate is not trusted.
    UseHost(smtp.Port(), smtp.Port(), false);
    auto r = NewSMS("email")->Send({utils::Value("bob@example.com")});
    ASSERT_FALSE(r.Error.ok());
    auto sessions = smtp.Sessions(1);
    // A session may be recorded for the failed handshake too; what counts is that it holds no
    // message.
    for (const auto& s : sessions) EXPECT_TRUE(s.Data.empty());
  }
}

// ---- start-up from the settings file ----

// A cloud sender nobody set up (neither key) is no error at start, only when a code is sent
// through it; one key of two, or an endpoint that cannot be used, is logged at start.
TEST_F(SmsTest, ACloudSenderNobodySetUpFailsOnlyWhenACodeIsSent) {
  auto path = (root_ / "error.log").string();
  auto set = std::make_shared<core::LogFunctions::Set>();
  set->error = std::make_shared<core::LevelLogger>("error", path, core::RotateOptions{});
  core::Log.Replace(set);
  // With both keys empty the endpoint is still checked, so the last row is logged although nobody
  // set up the account.
  struct Case {
    const char* name;
    std::string engine, id, secret, endpoint;
    const char* logged;  // null: nothing logged
  } cases[] = {
      {"aliyun never set up", "aliyun", "", "", "dysmsapi.aliyuncs.com", nullptr},
      {"tencent never set up", "tencent", "", "", "sms.tencentcloudapi.com", nullptr},
      {"aliyun without its secret", "aliyun", "aliid", "", "dysmsapi.aliyuncs.com", "阿里云短信服务初始化错误"},
      {"aliyun without its key id", "aliyun", "", "alisecret", "dysmsapi.aliyuncs.com", "阿里云短信服务初始化错误"},
      {"tencent without its secret", "tencent", "AKIDtest", "", "sms.tencentcloudapi.com", "腾讯云短信服务初始化错误"},
      {"aliyun on a bad endpoint", "aliyun", "", "", "ftp://x", "阿里云短信服务初始化错误"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both providers get the same values; the engine name decides which of them is built, so one
    // table serves both.
    section_.Aliyun.AccessKeyId = section_.Tencent.SecretId = c.id;
    section_.Aliyun.AccessKeySecret = section_.Tencent.SecretKey = c.secret;
    section_.Aliyun.Endpoint = section_.Tencent.Endpoint = c.endpoint;
    // The log file grows from row to row; remembering its size separates what this row adds.
    size_t before = coretest::ReadFile(path).size();
    Start(c.engine);
    std::string logged = coretest::ReadFile(path).substr(before);
    if (c.logged) EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    else EXPECT_EQ(logged, "");
    auto r = NewSMS(utils::Value(c.engine))->Send({utils::Value("13800138000")});
    // The sender gets the same error whether or not the cause was logged at start.
    EXPECT_EQ(r.Error.message(), "短信发送服务未初始化");
  }
  core::Log.Replace(nullptr);
}

// The senders reach a gateway on a private address only when QUEN_PROXY_PRIVATE allows it (the
// process-wide allowance of the tests is off here).
template <class Send>
void ExpectOnlyTheSwitchReachesAPrivateGateway(smsfake::HttpSite& site, Send send) {
  // The fixture's allowance would hide the effect of the switch, so it is withdrawn for the loop
  // and given back at the end.
  utils::CurlClass::AllowPrivate(false);
  for (bool allowed : {false, true}) {
    SCOPED_TRACE(allowed ? "QUEN_PROXY_PRIVATE on" : "QUEN_PROXY_PRIVATE off");
    // The service is not started again between the rounds, so the switch has to take effect when a
    // code is sent.
    core::Env.ProxyPrivate = allowed;
    size_t before = site.Requests().size();
    auto r = send();
    EXPECT_EQ(r.Error.ok(), allowed) << r.Error.message();
    // A refused send must not even reach the site, so the request count stays as it was.
    EXPECT_EQ(site.Requests().size(), before + (allowed ? 1 : 0));
  }
  core::Env.ProxyPrivate = false;
  utils::CurlClass::AllowPrivate(true);
}

// The callback makes a new sender in each round, so the code kept by the refused send does not
// carry over into the allowed one.
TEST_F(SmsBaoTest, APrivateGatewayNeedsTheSwitch) {
  ExpectOnlyTheSwitchReachesAPrivateGateway(*site_, [] { return NewSMS("smsbao")->Send({utils::Value("13800138000")}); });
}
TEST_F(AliyunTest, APrivateGatewayNeedsTheSwitch) {
  ExpectOnlyTheSwitchReachesAPrivateGateway(*site_, [] { return NewSMS("aliyun")->Send({utils::Value("13800138000")}); });
}
TEST_F(TencentTest, APrivateGatewayNeedsTheSwitch) {
  ExpectOnlyTheSwitchReachesAPrivateGateway(*site_, [] { return NewSMS("tencent")->Send({utils::Value("13800138000")}); });
}

TEST_F(SmsTest, InitReadsTheSettingsFile) {
  section_.Engine.Sms = "tencent";
  // Puts the section into the settings first; Init without an argument then reads it from there.
  core::Env.Update([&](core::types::EnvConfig& c) {
    c.SMS = section_;
    return true;
  });
  SmsInst.Init();
  auto saved = core::Env.Get().SMS;
  EXPECT_FALSE(saved.Hash.empty());
  // The hash is filled in by Init, and the service, the settings and the current configuration
  // must all agree on it.
  EXPECT_EQ(SmsInst.Hash, saved.Hash);
  EXPECT_EQ(core::Env.Current().SMS.Hash, saved.Hash);
  EXPECT_EQ(SmsInst.Engine().Sms, "tencent");
  EXPECT_TRUE(SmtpMail.Ready());
  EXPECT_TRUE(SmsTencent.Ready());
  EXPECT_FALSE(SmsAliYun.Ready());
  EXPECT_FALSE(SmsBao.Ready());
  EXPECT_EQ(SmtpMail.Settings.Account, "noreply@example.com");

  // The drivers' own Init reads the section the service adopted.
  SmsBao.Init();
  // SMS-Bao was not ready above because the engine is "tencent"; its own Init builds it regardless
  // of the engine name.
  EXPECT_EQ(SmsBao.Account, "bao-user");
  EXPECT_TRUE(SmsBao.Ready());

  // Engine names are compared exactly at start.
  section_.Engine.Sms = "AliYun";
  SmsInst.Init(section_);
  // NewSMS would accept this spelling, but at start it matches no driver, so none is built.
  EXPECT_FALSE(SmsAliYun.Ready());
}

}  // namespace

namespace {
TEST_F(SmsBaoTest, AnErrorPageIsNotASend) {
  // The page arrives with status 200, so only its content, neither "0" nor empty, can show that
  // nothing was sent.
  reply_ = "<html><body>502 Bad Gateway</body></html>";
  auto r = NewSMS("smsbao")->Send({utils::Value("13800138000")});
  EXPECT_FALSE(r.Error.ok());
  EXPECT_EQ(r.VerifyCode, "");
}
}  // namespace
