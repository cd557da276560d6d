#pragma once
// The account routes under /api/comm/: sign-in by password, by code and by scanning from a
// second device, sign-up, password reset, token check and refresh, sign-out.
#include <cstdint>
#include <string>

#include "api/base.h"
#include "api/control/sign_in.h"
#include "cache/users.h"
#include "model/users.h"
#include "utils/record.h"

namespace control {

namespace params {

struct SignIn {
  std::string Account;
  std::string Password;
  std::string Source;
  bool Cookie = false;
  static const utils::Record& Describe();
};

struct SignUp {
  std::string Account;
  std::string Password;
  std::string Nickname;
  std::string Social;
  std::string Code;
  std::string Source;
  std::string InviteCode;
  bool Cookie = false;
  static const utils::Record& Describe();
};

struct SignCode {
  std::string Social;
  std::string Code;
  std::string Source;
  bool Cookie = false;
  static const utils::Record& Describe();
};

struct ResetPassword {
  std::string Account;
  std::string Social;
  std::string Password;
  std::string Code;
  std::string Source;
  static const utils::Record& Describe();
};

struct CheckToken {
  bool Refresh = false;
  std::string Value;
  std::string No;
  bool Cookie = false;
  static const utils::Record& Describe();
};

// One scan sign-in as the cache keeps it and the creating device sees it. `Secret` binds the
// polling to the device that opened it: the cache keeps only its digest, the device gets the
// secret itself once, in the first frame.
struct SignInScanResp {
  std::string Status;
  std::string SignInId;
  int64_t Timestamp = 0;
  std::string CreatorIP;
  std::string CreatorUA;
  std::string ScannedIP;
  std::string ScannedUA;
  cache::TokenResp Token;
  int64_t Uid = 0;
  utils::Value User;
  bool Done = false;
  utils::Value Auth;
  bool Cookie = false;
  std::string Secret;
  static const utils::Record& Describe();
};

struct SignInScanSet {
  std::string SignInId;
  std::string Status;
  bool Cookie = false;
  std::string Secret;  // read by the creator's poll only
  static const utils::Record& Describe();
};

}  // namespace params

class CommClass final : public api::API, public api::BaseClass {
 public:
  api::Routes GenRoute() const override;

  void GetSignInScan(server::Context& ctx) const;
  void signUp(server::Context& ctx) const;
  void signIn(server::Context& ctx) const;
  void signCode(server::Context& ctx) const;
  void SetSignInScan(server::Context& ctx) const;
  void checkToken(server::Context& ctx) const;
  void resetPassword(server::Context& ctx) const;
  void signOut(server::Context& ctx) const;

  // How the completion of a scan sign-in ended: signed in, nothing to complete (completed
  // already, or the user is gone), or the scanning user is banned (no token).
  enum class Completion { kSignedIn, kGone, kBanned };
  // Completes an authorized scan sign-in for the creator's request: a new token for the
  // scanning user, stored and filled into `record`. A scan sign-in completes once; unless
  // signed in, `record` is left as it was.
  Completion ApplySignInScanAuthorized(server::Context& ctx, params::SignInScanResp& record) const;

  // The user row as replies show it: the stored hash replaced by "set" or "not-set".
  static utils::Value Shown(const model::Users& user);

 private:
  void password(server::Context& ctx, const db::DB& d, const model::Users& user) const;
  // The scan sign-in handlers, streaming and polling.
  void ScanStream(server::Context& ctx) const;
  void ScanPoll(server::Context& ctx) const;
};
inline const CommClass Comm;

}  // namespace control
