#pragma once
// The operation-log record of one write request and the experience award.
#include <string>
#include <vector>

#include "core/request.h"
#include "model/base.h"
#include "model/records.h"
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
  // Stores the award and adds its points to the user's experience total.
  std::pair<ExpConfig, Error> Write(const db::DB& tx, const ExpRequest& req, const utils::Value& scene,
                                    const utils::Value& content) const;
  // Awards of the scene to the user since `since` (Unix seconds), for daily allowances.
  Error CountSince(const db::DB& tx, int64_t uid, const std::string& scene, int64_t since, int64_t& n) const;
};
inline const ExpClass ExpAward{};

}  // namespace model::logs
