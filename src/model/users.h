#pragma once
// Members: the account, the public profile, the level ladder and badges.
#include <optional>
#include <string>
#include <vector>

#include "model/base.h"
#include "model/users_invite.h"

namespace model {

struct UsersDisplay {
  int64_t Id = 0;
  int64_t Uid = 0;
  std::string Avatar;
  std::string Describe_;
  std::string Gender;
  int64_t Birthday = 0;
  int64_t Exp = 0;
  std::string Covers;
  MODEL_TIME_MEMBERS

  std::string TableName() const { return TablePrefix() + "users_display"; }
  static const utils::Record& Describe();
  // Inserts {uid} when the user has no live profile row.
  static Error OnlyGen(const db::DB& tx, int64_t uid);
  // The profile (cached when the API cache is on); a user without a row gets gender "unknown".
  static Error Get(const db::DB& tx, int64_t uid, UsersDisplay& out);
};

struct UsersLevel {
  int64_t Id = 0;
  std::string Name;
  int64_t Value_ = 0;
  std::string Describe_;
  int64_t Exp = 0;
  std::string Avatar;
  int64_t Uid = 0;
  MODEL_RJT_MEMBERS
  utils::Value Result;
  MODEL_TIME_MEMBERS

  std::string TableName() const { return TablePrefix() + "users_level"; }
  static const utils::Record& Describe();
  // The seven levels, into a table without live rows.
  void Init();
};

struct UsersLevelItems {
  UsersLevel Curr;
  UsersLevel Next;
  static const utils::Record& Describe();
};

struct Users {
  int64_t Id = 0;
  std::string Account;
  std::string Password;
  std::string Nickname;
  std::string Email;
  std::string Phone;
  std::string Source;
  std::string SignInIp;
  int64_t SignInTime = 0;
  std::string SignUpIp;
  std::string Status;
  MODEL_RJT_MEMBERS
  MODEL_TIME_MEMBERS
  std::optional<UsersDisplay> Display;
  std::optional<UsersInvite> Invite;
  UsersLevelItems Level;

  std::string TableName() const { return TablePrefix() + "users"; }
  static const utils::Record& Describe();

  Error BeforeSave(const db::DB& tx);
  Error AfterCreate(const db::DB& tx);

  // Removes the user from every group and deletes, for good, the user's rows in article,
  // article_comment, links, pages and banner.
  static Error Destroy(const db::DB& tx, const utils::Value& uid);
  // "[method][route]" of every rule the user may call.
  static Error Rules(const db::DB& tx, const utils::Value& uid, std::vector<std::string>& out);
};

struct UsersBadge {
  int64_t Id = 0;
  std::string Name;
  std::string Describe_;
  std::string Image;
  std::string Uids;
  int64_t Uid = 0;
  MODEL_RJT_MEMBERS
  MODEL_TIME_MEMBERS
  utils::Value Result;
  UsersAuthor User;

  std::string TableName() const { return TablePrefix() + "users_badge"; }
  static const utils::Record& Describe();
};

struct UsersBriefly {
  int64_t Uid = 0;
  std::string Nickname, Phone, Email, Avatar, Gender, Status, Remark;
  static const utils::Record& Describe();
};

// One line of a per-user count; `Ids` as the database's group concatenation returns it.
struct UsersEnumText {
  int64_t Uid = 0;
  std::string Nickname, Avatar, Description;
  int64_t Count = 0;
  std::string Ids;
  static const utils::Record& Describe();
};
struct UsersEnum {
  int64_t Uid = 0;
  std::string Nickname, Avatar, Description;
  int64_t Count = 0;
  std::vector<int64_t> Ids;
  static const utils::Record& Describe();
};

// The per-user count of the rows of table `base` (prefix added; a table with `uid` and
// `delete_time`): live rows by default, with trashed ones, or trashed ones only. `order` is a
// list of result columns (uid, nickname, avatar, description, count) each with an optional asc
// or desc; any other text orders by "count desc". Ties go by uid.
std::pair<std::vector<UsersEnum>, Error> UsersEnumOf(const db::DB& d, const std::string& base, bool with_trashed,
                                                     bool only_trashed, const std::string& order = "count desc");

// Every live account with its live (or missing) profile, in brief form, in one query.
Error UsersBrieflyOf(const db::DB& d, std::vector<UsersBriefly>& out);

}  // namespace model
