#pragma once
// Invitation codes and the invitation tree (pid links and inviter paths).
#include <string>
#include <vector>

#include "model/base.h"

namespace model {

struct UserContact {
  int64_t Id = 0;
  std::string Nickname, Email, Phone;
  static const utils::Record& Describe();
};

struct DistDown {
  int64_t Level = 0;
  int64_t Count = 0;
  std::vector<int64_t> Uids;
  static const utils::Record& Describe();
};
struct DistUp {
  int64_t Level = 0;
  int64_t Uid = 0;
  static const utils::Record& Describe();
};
struct DistLevel {
  int64_t Id = 0;
  int64_t Uid = 0;
  int64_t Pid = 0;
  int64_t Level = 0;
  static const utils::Record& Describe();
  bool operator==(const DistLevel&) const = default;
};
struct DistLevelInfo {
  int64_t Level = 0;
  UserContact User;
  UserContact Leader;
  static const utils::Record& Describe();
};

struct UsersInvite {
  int64_t Id = 0;
  int64_t Uid = 0;
  int64_t Pid = 0;
  std::string Code;
  std::string Leader;
  int64_t Count = 0;
  int64_t Total = 0;
  int64_t Expired = 0;
  MODEL_RJT_MEMBERS
  MODEL_TIME_MEMBERS
  utils::Value Result;
  UserContact UserContact_;
  UserContact LeaderContact;

  std::string TableName() const { return TablePrefix() + "users_invite"; }
  static const utils::Record& Describe();

  // Deepest level any tree query follows, so that pid links forming a cycle still end.
  static constexpr int64_t kMaxDepth = 256;
  // Draws that GenCode tries before it gives up.
  static constexpr int kMaxDraws = 100;

  // A code no row holds (trashed rows included: the unique index counts them).
  static Error GenCode(const db::DB& tx, std::string& code);
  static Error OnlyGen(const db::DB& tx, const utils::Value& uid);
  // Binds the new user below the owner of `code`; a binding that would close a cycle is refused.
  // It does not count the use: Use did, in the sign-up's own transaction.
  static Error SetLeader(const db::DB& tx, int64_t uid, const std::string& code);
  // Counts one use of the live invitation `code` in one statement. `bounded`: only while
  // count < total and the code has not expired at `now` (expired 0: never), so that parallel
  // sign-ups cannot use one code beyond its total; `taken` tells whether the row was counted.
  static Error Use(const db::DB& tx, const std::string& code, bool bounded, int64_t now, bool& taken);

  // The invitation tree of `uid`, read on `d`. A user without an invitation row has an empty
  // tree; a failed read is the database's error (the results are then left empty).
  static Error DistDown(const db::DB& d, int64_t uid, std::vector<model::DistDown>& out);
  static Error DistDownLevel(const db::DB& d, const utils::Value& uid, const utils::Value& level,
                             std::vector<DistLevel>& out);
  static Error DistDownLevelInfo(const db::DB& d, const utils::Value& uid, const utils::Value& level,
                                 std::vector<DistLevelInfo>& out);
  static Error DistAllDown(const db::DB& d, int64_t uid, std::vector<DistLevel>& out);
  static Error DistUp(const db::DB& d, int64_t uid, std::vector<model::DistUp>& out);
  // A level the tree does not reach gives the empty row.
  static Error DistUpLevel(const db::DB& d, const utils::Value& uid, const utils::Value& level, DistLevel& out);
  static Error DistUpLevelInfo(const db::DB& d, const utils::Value& uid, const utils::Value& level,
                               DistLevelInfo& out);
  static Error DistAllUp(const db::DB& d, int64_t uid, std::vector<DistLevel>& out);

  // The same answers computed in memory from the rows the stored paths select.
  static Error ManualDistDown(const db::DB& d, int64_t uid, std::vector<model::DistDown>& out);
  static Error ManualDistDownLevel(const db::DB& d, int64_t uid, int64_t level, std::vector<DistLevel>& out);
  static Error ManualDistAllDown(const db::DB& d, int64_t uid, std::vector<DistLevel>& out);
  static Error ManualDistUp(const db::DB& d, int64_t uid, std::vector<model::DistUp>& out);
  static Error ManualDistUpLevel(const db::DB& d, int64_t uid, int64_t level, DistLevel& out);
  static Error ManualDistAllUp(const db::DB& d, int64_t uid, std::vector<DistLevel>& out);

  // The same answers by one recursive query (used on MySQL 8.0 and later).
  static Error RecursiveDistDown(const db::DB& d, int64_t uid, std::vector<model::DistDown>& out);
  static Error RecursiveDistDownLevel(const db::DB& d, int64_t uid, int64_t level, std::vector<DistLevel>& out);
  static Error RecursiveDistAllDown(const db::DB& d, int64_t uid, std::vector<DistLevel>& out);
  static Error RecursiveDistUp(const db::DB& d, int64_t uid, std::vector<model::DistUp>& out);
  static Error RecursiveDistUpLevel(const db::DB& d, int64_t uid, int64_t level, DistLevel& out);
  static Error RecursiveDistAllUp(const db::DB& d, int64_t uid, std::vector<DistLevel>& out);
};

}  // namespace model
