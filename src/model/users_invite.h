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
  static Error SetLeader(const db::DB& tx, int64_t uid, const std::string& code);

  static std::vector<model::DistDown> DistDown(int64_t uid);
  static std::vector<DistLevel> DistDownLevel(const utils::Value& uid, const utils::Value& level);
  static std::vector<DistLevelInfo> DistDownLevelInfo(const utils::Value& uid, const utils::Value& level);
  static std::vector<DistLevel> DistAllDown(int64_t uid);
  static std::vector<model::DistUp> DistUp(int64_t uid);
  static DistLevel DistUpLevel(const utils::Value& uid, const utils::Value& level);
  static DistLevelInfo DistUpLevelInfo(const utils::Value& uid, const utils::Value& level);
  static std::vector<DistLevel> DistAllUp(int64_t uid);

  // The same answers computed in memory from the rows the stored paths select.
  static std::vector<model::DistDown> ManualDistDown(int64_t uid);
  static std::vector<DistLevel> ManualDistDownLevel(int64_t uid, int64_t level);
  static std::vector<DistLevel> ManualDistAllDown(int64_t uid);
  static std::vector<model::DistUp> ManualDistUp(int64_t uid);
  static DistLevel ManualDistUpLevel(int64_t uid, int64_t level);
  static std::vector<DistLevel> ManualDistAllUp(int64_t uid);

  // The same answers by one recursive query (used on MySQL 8.0 and later).
  static std::vector<model::DistDown> RecursiveDistDown(int64_t uid);
  static std::vector<DistLevel> RecursiveDistDownLevel(int64_t uid, int64_t level);
  static std::vector<DistLevel> RecursiveDistAllDown(int64_t uid);
  static std::vector<model::DistUp> RecursiveDistUp(int64_t uid);
  static DistLevel RecursiveDistUpLevel(int64_t uid, int64_t level);
  static std::vector<DistLevel> RecursiveDistAllUp(int64_t uid);
};

}  // namespace model
