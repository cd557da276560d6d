#pragma once
// QQ sign-in through the provider's OAuth 2.0 authorisation-code flow. Each sign-in step asks
// NewOAuth for a driver of its own (settings read live from the `oauth` section), gives it the
// request's state, then builds the authorisation address (Code) or turns the returned code into
// the visitor's profile and open id (Quick).
//
// The application key and the access token travel in query strings the provider requires; they
// never appear in an error text or a log line (the HTTP client's errors name the address
// without its query).
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "utils/error.h"
#include "utils/loose.h"
#include "utils/record.h"

namespace service {

// The state of one sign-in request.
struct OAuthBody {
  std::string Code;      // the authorisation code the provider returned
  std::string UUID;      // the request's state value
  std::string Callback;  // where the provider sends the visitor back to
  std::string Redirect;  // where the handler sends the visitor afterwards
  std::string Scope;     // the requested permissions
  static const utils::Record& Describe();
};

struct OAuthConfig {
  std::string AppId;
  std::string AppKey;
  std::string BaseUrl;  // scheme and host of the provider's endpoints
};

// The provider's token answer.
struct OAuthAccessTokenQQ {
  std::string AccessToken;
  std::string ExpiresIn;
  std::string OpenId;
  static const utils::Record& Describe();
};

struct OAuthResp {
  utils::Error Error;
  utils::Map Json;     // the answer decoded (the JSON inside a JSONP wrapper)
  std::string Byte;    // the answer as received
  std::string OpenId;  // set by Quick only
};

// Any record (or loose map) that an answer's JSON decodes into, strictly.
class OAuthTarget {
 public:
  template <class T>
    requires(!std::is_same_v<std::remove_cv_t<T>, OAuthTarget>)
  OAuthTarget(T& target)  // NOLINT: converting on purpose, so callers pass their record
      : decode_([&target](const utils::Value& v) { return utils::Codec<T>::from_value(v, target); }) {}
  utils::Error Decode(const utils::Value& v) const { return decode_(v); }

 private:
  std::function<utils::Error(const utils::Value&)> decode_;
};

class OAuthAPI {
 public:
  virtual ~OAuthAPI() = default;
  // The provider's authorisation address for the body's state.
  virtual std::string Code() const = 0;
  // The user's profile for an access token and open id.
  virtual OAuthResp Info(std::string_view access_token, std::string_view open_id) const = 0;
  // Code to token to profile; the profile's JSON is decoded into `target`.
  virtual OAuthResp Quick(OAuthTarget target) = 0;
  // Replaces the whole body.
  virtual OAuthAPI& SetBody(OAuthBody body) = 0;
};

class OAuthQQClass : public OAuthAPI {
 public:
  OAuthBody Body;
  OAuthConfig Config;

  std::string Code() const override;
  OAuthResp Info(std::string_view access_token, std::string_view open_id) const override;
  OAuthResp Quick(OAuthTarget target) override;
  OAuthQQClass& SetBody(OAuthBody body) override;
  // Code for token; a given code first replaces the body's.
  OAuthResp AccessToken(OAuthTarget target, std::optional<utils::Value> code = std::nullopt);
};

// The provider's endpoints when qq/base_url is empty.
inline constexpr std::string_view kQQBaseUrl = "https://graph.qq.com";

// A driver of its own for every call (any mode gives the QQ driver), configured from the live
// `oauth` section; it also becomes `OAuth`.
std::shared_ptr<OAuthAPI> NewOAuth(const utils::Value& mode = utils::Value());

// The driver most recently handed out.
class OAuthHolder {
 public:
  std::shared_ptr<OAuthAPI> Load() const { return p_.load(); }
  void Store(std::shared_ptr<OAuthAPI> d) { p_.store(std::move(d)); }

 private:
  std::atomic<std::shared_ptr<OAuthAPI>> p_;
};
inline OAuthHolder OAuth;

class OAuthClass {
 public:
  // Takes the `oauth` section as the live settings and remembers its hash.
  void Init();
  // Takes the live section again; remembers the new hash when it differs. Nothing is rebuilt:
  // the drivers read the live settings at every use.
  void Watcher();
  std::string Hash() const;

 private:
  mutable std::mutex mu_;
  std::string hash_;
};
inline OAuthClass OAuthInst;

}  // namespace service
