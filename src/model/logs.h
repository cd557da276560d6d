#pragma once
// The operation-log record of one write request and the experience award.
#include <string>
#include <vector>

#include "core/request.h"
#include "model/base.h"
#include "model/users.h"

namespace model::logs {

struct Log {
  int64_t Id = 0;
  int64_t Uid = 0;
  std::string Scene, Api, Method;
  int64_t Code = 0;
  std::string Title, Content, BindId, BindType;
  utils::Value Params;
  std::string Ip, Agent;
  int64_t CreateTime = 0;
  int64_t UpdateTime = 0;
  int64_t DeleteTime = 0;
  utils::Value Result;
  UsersAuthor User;
  static const utils::Record& Describe();

  // BindId "|id|" unless the id is empty; BindType as text.
  Log& SetBind(const utils::Value& bind_id, const utils::Value& bind_type);
  Log& SetUid(const utils::Value& uid);
  // The signed-in user stored under "user" (an empty record when nobody is signed in).
  Users GetSignInInfo(const core::Request& ctx) const;
  // Fills the record from the request; a GET fills only Method and Api. Nothing is stored:
  // the filled record is the whole effect.
  void Write(const core::Request& ctx, const utils::Value& scene, const std::string& title,
             const std::string& content, int64_t code);
};

struct ExpConfig {
  std::string Scene, Name;
  double Value = 0;
  int64_t Count = 0;
  static const utils::Record& Describe();
};

// What an award needs of the request.
struct ExpRequest {
  int64_t Uid = 0;  // the signed-in user (0: nobody)
  std::string Ip, Agent;
  std::string BindType;
  int64_t BindId = 0;
};

class ExpClass {
 public:
  // The built-in scene table, in order.
  const std::vector<ExpConfig>& Scenes() const;
  ExpConfig GetConfig(const std::string& scene) const;
  // Stores the award and adds its points to the user's experience total, unless the scene's
  // daily allowance (`Count` per Asia/Shanghai day) is spent by the awards stored that day:
  // then it refuses with "今天已经签到过了！" (check-in) or "本日%s奖励经验值次数已经用完了！".
  // The count and the insert run in one transaction that first takes the user's lock (see
  // Lock), so concurrent awards of one user, in one process or in several sharing the
  // database, are counted one after another. Inside a caller's transaction it joins that one;
  // the caller then takes Lock before it reads anything, or a MySQL snapshot may be older than
  // the lock.
  std::pair<ExpConfig, Error> Write(const db::DB& tx, const ExpRequest& req, const utils::Value& scene,
                                    const utils::Value& content) const;
  // Whether a failure of Write is a refusal (nobody signed in, unknown scene, allowance spent)
  // rather than a database failure.
  static bool Refused(const Error& e);
  // Serialises the awards of one user: writes the user's row, which holds its row lock on MySQL
  // and PostgreSQL (the write lock on SQLite) until the transaction `tx` ends.
  Error Lock(const db::DB& tx, int64_t uid) const;
  // Awards of the scene to the user since `since` (Unix seconds), for daily allowances.
  Error CountSince(const db::DB& tx, int64_t uid, const std::string& scene, int64_t since, int64_t& n) const;
};
inline const ExpClass ExpAward{};

}  // namespace model::logs
