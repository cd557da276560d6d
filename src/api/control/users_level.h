#pragma once
// The user levels: the standard resource routes over users_level without sort. Every write also
// drops the cached level list (same tag), so the next level lookup reads the table again.
#include <cstdint>
#include <string>

#include "api/base.h"
#include "api/standard.h"
#include "model/users.h"

namespace control {
namespace params {

// Body of create and update. `avatar` is not a member, yet a writable column: it is written as
// sent.
struct UsersLevel {
  int64_t Id = 0;
  std::string Name;
  int64_t Value_ = 0;
  std::string Describe_;
  int64_t Exp = 0;
  std::string Remark;
  utils::Value Json;
  utils::Value Text;
  static const utils::Record& Describe();
};

// Query of find and rows.
struct UsersLevelFind {
  API_LIST_HEAD_MEMBERS;
  std::string Name;
  std::string Describe_;
  std::string Remark;
  utils::Value CreateTime;
  utils::Value UpdateTime;
  API_LIST_TAIL_MEMBERS;
  static const utils::Record& Describe();
};

}  // namespace params

class UsersLevelClass final : public api::API, public api::BaseClass {
 public:
  api::Routes GenRoute() const override;
  static const api::Policy<model::UsersLevel>& Policy();
};
inline const UsersLevelClass UsersLevel;

}  // namespace control
