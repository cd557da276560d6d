#pragma once
// Verification-code senders: one interface, SmsAPI, in front of an SMTP mail driver and three
// SMS drivers (Alibaba Cloud, Tencent Cloud, SMS-Bao). Each driver has one instance, filled once
// at start from the "sms" settings section and read-only afterwards. A caller works on a sender
// of its own: NewSMS and SMS() hand out copies, and a setter called on a driver instance returns
// a copy carrying the changed body, so concurrent requests never share codes or targets.
//
//   auto resp = service::NewSMS("email")->Subject("注册")->Send({"someone@example.com"});
//   if (!resp.Error) keep(resp.VerifyCode);
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings.h"
#include "utils/error.h"
#include "utils/loose.h"

namespace service {

// The message of one send.
struct SmsBody {
  std::string Target{};    // e-mail address or mobile number
  std::string Code{};      // empty: a code of Length digits is generated
  int64_t Length = 0;      // digits of a generated code
  std::string Template{};  // mail page or SMS-Bao text; set only by a driver's Init
  std::string Subject{};
  std::string Nickname{};  // display name of the mail's sender
  std::string Username{};  // addressee's name in the mail's greeting
  int64_t Expired = 0;     // minutes, as written in the mail
  std::string Address{};   // postal address of the mail footer
  std::string Title{};     // site title of the mail
};

// The result of one send; fresh per send, owned by the caller.
struct SmsResp {
  utils::Error Error;
  utils::Value Result;     // the provider's reply as a structure (cloud drivers)
  std::string Text;        // the provider's reply as text (all but e-mail)
  std::string VerifyCode;  // the code sent; empty unless the send succeeded
};

class SmsAPI : public std::enable_shared_from_this<SmsAPI> {
 public:
  virtual ~SmsAPI() = default;

  // Setters: store the argument as it is (empty included) and return the sender. Called on a
  // sender owned through a shared_ptr they change it; called on a driver instance they return
  // a new sender with a copy of the instance's body.
  std::shared_ptr<SmsAPI> Code(std::string code);
  std::shared_ptr<SmsAPI> Len(int64_t length);
  std::shared_ptr<SmsAPI> Subject(std::string subject);
  std::shared_ptr<SmsAPI> Target(std::string target);
  std::shared_ptr<SmsAPI> Nickname(std::string nickname);
  // Non-empty texts and non-zero numbers of `body` replace the current ones; its Template is
  // ignored.
  std::shared_ptr<SmsAPI> SetBody(const SmsBody& body);

  // Sends to the first target (turned into text), or to the body's Target when none is given.
  // A target of the other kind (a phone number given to the mail driver, an address given to
  // an SMS driver) goes to the engine configured for it, starting from that driver's start body.
  // On success the body returns to its start state; a failure leaves it with the target and
  // code of this attempt, so a retry sends the same code. On a driver instance itself the send
  // works on a copy and leaves the instance unchanged.
  SmsResp Send(const std::vector<utils::Value>& targets = {});

  const SmsBody& Body() const { return body_; }
  // "email" for the mail driver, "phone" for the SMS drivers.
  virtual std::string_view Kind() const = 0;
  // False until Init built the driver (engine not selected, or its client failed).
  virtual bool Ready() const = 0;

 protected:
  SmsAPI() = default;
  SmsAPI(const SmsAPI& other) : std::enable_shared_from_this<SmsAPI>(), body_(other.body_) {}
  SmsAPI& operator=(const SmsAPI&) = delete;

  virtual std::shared_ptr<SmsAPI> Clone() const = 0;
  // The driver's own delivery of body (Target and Code filled). Fills resp on success.
  virtual utils::Error Deliver(const SmsBody& body, SmsResp& resp) const = 0;

  // Start body {Length 6, Expired 5}, merged as SetBody does.
  void MergeStartBody();
  SmsBody body_;

 private:
  std::shared_ptr<SmsAPI> Own();
  SmsResp SendOnce(SmsBody& body, const std::vector<utils::Value>& targets, bool forwarded) const;
  friend class SmsClass;
};

// SMTP connection settings, with TLS from the first byte exactly on port 465. On other ports
// STARTTLS is required, unless the host is a loopback address.
struct SmtpClient {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  bool ImplicitTls = false;
  // For private relays and tests: a PEM bundle trusted instead of the system's, and curl
  // connect-to entries "host:port:connect-host:connect-port" (names are still verified).
  std::string CaPem;
  std::vector<std::string> ConnectTo;
};

class SmtpMailClass final : public SmsAPI {
 public:
  SmtpClient Client;
  core::types::EmailSMS Settings;  // the "email" group as read at start
  bool Built = false;

  void Init();
  // Builds the client from an "email" group (Init uses the settings read at start).
  void Init(const core::types::EmailSMS& settings);
  std::string_view Kind() const override { return "email"; }
  bool Ready() const override { return Built; }

  // The mail page template and the whole message the driver would send for `body`.
  static const std::string& MailPage();
  std::pair<std::string, utils::Error> Message(const SmsBody& body) const;
  // Sends one HTML page as it stands (no code) to `target` with the settings' subject and
  // nickname: the check that the settings reach the server.
  utils::Error SendPage(const std::string& target, const std::string& html) const;

  // Private relays and tests: the CaPem and ConnectTo of every client built after this call.
  static void Trust(std::string pem, std::vector<std::string> connect_to = {});

 protected:
  std::shared_ptr<SmsAPI> Clone() const override;
  utils::Error Deliver(const SmsBody& body, SmsResp& resp) const override;
};

class SmsAliYunClass final : public SmsAPI {
 public:
  // The API client: the endpoint with its scheme ("https://" when the setting names none).
  struct ApiClient {
    std::string Endpoint, AccessKeyId, AccessKeySecret;
  };
  std::shared_ptr<const ApiClient> Client;
  core::types::AliYunSMS Settings;

  // The description of the send call.
  struct Info {
    std::string Action, Version, Protocol, Method, AuthType, Style, Pathname, ReqBodyType, BodyType;
  };
  static Info ApiInfo();

  void Init();
  void Init(const core::types::AliYunSMS& settings);
  std::string_view Kind() const override { return "phone"; }
  bool Ready() const override { return Client != nullptr; }

 protected:
  std::shared_ptr<SmsAPI> Clone() const override;
  utils::Error Deliver(const SmsBody& body, SmsResp& resp) const override;
};

class SmsTencentClass final : public SmsAPI {
 public:
  struct ApiClient {
    std::string Endpoint, SecretId, SecretKey, Region;
  };
  std::shared_ptr<const ApiClient> Client;
  core::types::TencentSMS Settings;

  void Init();
  void Init(const core::types::TencentSMS& settings);
  std::string_view Kind() const override { return "phone"; }
  bool Ready() const override { return Client != nullptr; }

 protected:
  std::shared_ptr<SmsAPI> Clone() const override;
  utils::Error Deliver(const SmsBody& body, SmsResp& resp) const override;
};

class SmsBaoClass final : public SmsAPI {
 public:
  std::string Account, ApiKey, SignName, BaseUrl;
  bool Built = false;

  void Init();
  void Init(const core::types::SmsBaoSMS& settings);
  std::string_view Kind() const override { return "phone"; }
  bool Ready() const override { return Built; }
  // The reason behind a gateway reply code ("30" → "密码错误"); empty for unknown codes.
  static std::string ReplyText(int64_t code);

 protected:
  std::shared_ptr<SmsAPI> Clone() const override;
  utils::Error Deliver(const SmsBody& body, SmsResp& resp) const override;
};

inline SmtpMailClass SmtpMail;
inline SmsAliYunClass SmsAliYun;
inline SmsTencentClass SmsTencent;
inline SmsBaoClass SmsBao;

// The holder of the service: the "sms" section read at start.
class SmsClass {
 public:
  std::string Hash;

  // Reads the settings, builds the configured drivers and makes the mail driver current.
  void Init();
  // The same from a given section (Init reads it from the environment settings).
  void Init(const core::types::SMS& section);
  // The engine names read at start.
  core::types::SmsEngine Engine() const;

  // The driver instance the current sender is taken from.
  SmsAPI* Current() const { return current_.load(); }
  void SetCurrent(SmsAPI* driver) { current_.store(driver); }

 private:
  mutable std::mutex mu_;
  core::types::SmsEngine engine_;
  std::atomic<SmsAPI*> current_{&SmtpMail};
};
inline SmsClass SmsInst;

// A sender of the driver named by `mode` (any case): "aliyun", "smsbao", "tencent"; anything
// else gives the mail driver. The driver becomes the current one.
std::shared_ptr<SmsAPI> NewSMS(const utils::Value& mode);
// A sender of the current driver.
std::shared_ptr<SmsAPI> SMS();

}  // namespace service
