#pragma once
// Accounts: the standard verbs over the users table, with masked contacts for everyone but
// managers and a computed level, writes that decide per caller which columns change, and a
// delete family that acts on the accounts asked (the route's rule decides who may); the
// per-user counts of a content table, the brief list of every account, and the changes of
// one's own e-mail address, phone number, password and account that a verification code
// confirms.
#include <cstdint>
#include <string>
#include <vector>

#include "api/base.h"
#include "api/standard.h"
#include "model/users.h"

namespace control {

namespace params {

// The profile part of a user write.
struct UserDisplay {
  std::string Avatar;
  std::string Describe_;
  std::string Gender;
  int64_t Birthday = 0;
  std::string Covers;
  static const utils::Record& Describe();
};

// Body of save, create and update.
struct Users {
  int64_t Id = 0;
  std::string Account;
  std::string Password;
  std::string Nickname;
  std::string Email;
  std::string Phone;
  std::string Status;
  std::string Remark;
  utils::Value Json;
  utils::Value Text;
  UserDisplay Display;
  static const utils::Record& Describe();
};

// Query of find and rows.
struct UsersFind {
  API_LIST_HEAD_MEMBERS;
  std::string Account;
  std::string Email;
  std::string Phone;
  std::vector<std::string> Source;
  std::vector<std::string> Status;
  std::vector<std::string> Gender;
  utils::Value CreateTime;
  utils::Value UpdateTime;
  std::vector<int64_t> Ids;  // rows only
  API_LIST_TAIL_MEMBERS;
  static const utils::Record& Describe();
};

// Query of enum.
struct Enum {
  std::string Target;
  std::string Order;
  API_LIST_TAIL_MEMBERS;
  static const utils::Record& Describe();
};

struct EditEmail {
  std::string Email;
  std::string Code;
  static const utils::Record& Describe();
};
struct EditPhone {
  std::string Phone;
  std::string Code;
  static const utils::Record& Describe();
};
struct EditPassword {
  std::string Password;
  std::string Code;
  std::string Drive;
  static const utils::Record& Describe();
};
struct Code {
  std::string Code_;
  static const utils::Record& Describe();
};

}  // namespace params

class UsersClass final : public api::API, public api::BaseClass {
 public:
  api::Routes GenRoute() const override;
  // What the standard verbs know of the table.
  static const api::Policy<model::Users>& Policy();

  // Blanks the hash, masks the account name, contacts and addresses for a caller without the
  // manager right (except on the row of `caller`; 0: on every row) and fills the level from the
  // experience total.
  static void Complete(model::Users& u, bool manage, int64_t caller, const std::vector<model::UsersLevel>& levels);

  // GET enum: per user, the rows he owns in the target table.
  void enumerate(server::Context& ctx, const db::DB& d) const;
  // GET briefly: every live account in brief form.
  api::Answer briefly(server::Context& ctx, const db::DB& d) const;

  // The changes confirmed by a verification code: the first call sends the code, the second,
  // with `code`, applies the change.
  void email(server::Context& ctx) const;
  void phone(server::Context& ctx) const;
  void password(server::Context& ctx) const;
  void destroy(server::Context& ctx) const;
};
inline const UsersClass Users;

}  // namespace control
