#pragma once
// Invitation codes: the standard resource routes over users_invite, with the owner's and the
// inviter's contacts on every row (masked for callers without the manager right) and a code
// drawn for a create or update that brings none.
#include <cstdint>
#include <string>
#include <vector>

#include "api/base.h"
#include "api/standard.h"
#include "model/users_invite.h"

namespace control {

namespace params {

// Body of save, create and update.
struct UsersInvite {
  int64_t Id = 0;
  int64_t Uid = 0;
  int64_t Pid = 0;
  int64_t Count = 0;
  int64_t Total = 0;
  std::string Code;
  int64_t Expired = 0;
  std::string Remark;
  utils::Value Json;
  utils::Value Text;
  static const utils::Record& Describe();
};

// Query of find and rows.
struct UsersInviteFind {
  API_LIST_HEAD_MEMBERS;
  std::vector<int64_t> Uid;  // lists: a text is split at its commas
  std::vector<int64_t> Pid;
  std::string Code;
  std::string Remark;
  utils::Value CreateTime;
  utils::Value UpdateTime;
  API_LIST_TAIL_MEMBERS;
  static const utils::Record& Describe();
};

}  // namespace params

class UsersInviteClass final : public api::API, public api::BaseClass {
 public:
  api::Routes GenRoute() const override;
  // What the standard verbs know of the table.
  static const api::Policy<model::UsersInvite>& Policy();
};
inline const UsersInviteClass UsersInvite;

}  // namespace control
