#pragma once
// QQ sign-in through the provider's authorisation-code flow: `sign-in` (and `qq` without a
// code) starts a flow, `qq` with a code and a state is the provider's callback, `take`
// collects the signed-in user. One state value ties a flow together; the browser that started
// it holds a secret cookie whose digest the state record keeps, and a callback or `take`
// without it is a state this server never issued, so a flow one person starts can never end
// in another's account.
#include <cstdint>
#include <string>

#include "api/base.h"
#include "utils/record.h"

namespace control {

namespace params {

struct OAuth {
  std::string Scene;
  std::string Redirect;
  static const utils::Record& Describe();
};

struct OAuthQQ {
  std::string Redirect;
  std::string Code;
  std::string State;
  bool IsJson = false;
  static const utils::Record& Describe();
};

struct OAuthTake {
  std::string Uuid;
  bool Cookie = false;
  static const utils::Record& Describe();
};

// The state record, cached under the state value.
struct OAuthCache {
  int64_t Uid = 0;
  std::string Redirect;
  std::string Secret;  // digest of the starting browser's cookie
  static const utils::Record& Describe();
};

// The provider's profile.
struct OAuthQQInfo {
  std::string City;
  std::string FigureurlQq1;
  int64_t GenderType = 0;
  std::string Nickname;
  std::string Province;
  std::string Year;
  static const utils::Record& Describe();
};

struct OAuthQQResp {
  int64_t Ret = 0;
  std::string Msg;
  static const utils::Record& Describe();
};

}  // namespace params

class OAuthClass final : public api::API, public api::BaseClass {
 public:
  api::Routes GenRoute() const override;

  // The name of the cookie that binds a flow to its browser.
  static constexpr const char* kCookie = "quen_oauth";
  // Whether `redirect` (unescaped) may be followed: a path of this site (one leading "/", no
  // "\" and no control character) or an address with the site's own scheme and host.
  static bool SafeRedirect(const std::string& redirect, const std::string& site);

  void INDEX(server::Context& ctx) const;
  void qq(server::Context& ctx) const;
  void take(server::Context& ctx) const;
};
inline const OAuthClass OAuth;

}  // namespace control
