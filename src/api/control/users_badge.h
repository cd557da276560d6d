#pragma once
// The badges users can be awarded: the standard resource routes over users_badge without sort,
// the creator's author card on take only.
#include <cstdint>
#include <string>
#include <vector>

#include "api/base.h"
#include "api/standard.h"
#include "model/users.h"

namespace control {
namespace params {

// Body of create and update; `uids` is stored in the id-list form "|3|5|".
struct UsersBadge {
  int64_t Id = 0;
  std::string Name;
  std::string Describe_;
  std::string Image;
  std::vector<int64_t> Uids;
  std::string Remark;
  utils::Value Json;
  utils::Value Text;
  static const utils::Record& Describe();
};

// Query of find and rows.
struct UsersBadgeFind {
  API_LIST_HEAD_MEMBERS;
  utils::Value Uid;
  std::string Name;
  std::string Describe_;
  std::string Remark;
  utils::Value CreateTime;
  utils::Value UpdateTime;
  API_LIST_TAIL_MEMBERS;
  static const utils::Record& Describe();
};

}  // namespace params

class UsersBadgeClass final : public api::API, public api::BaseClass {
 public:
  api::Routes GenRoute() const override;
  // What find and the writes know of the table; rows has no creator filter, take adds the card.
  static const api::Policy<model::UsersBadge>& Policy();
};
inline const UsersBadgeClass UsersBadge;

}  // namespace control
