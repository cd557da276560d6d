#pragma once
// The boards that posts go into, each with a scope of posting (everyone, listed users,
// managers): the standard resource routes over post_group, and enum, every group with the
// caller's right to post into it. The same rule decides at posting time (api/control/post.h).
#include <cstdint>
#include <string>
#include <vector>

#include "api/base.h"
#include "api/standard.h"
#include "model/post.h"

namespace control {

// Body of create and update.
struct PostGroupBody {
  int64_t Id = 0;
  std::string Name;
  std::string No;
  std::string Describe_;
  std::string Avatar;
  std::string Scope;
  std::vector<int64_t> ScopeUids;
  int64_t Serial = 0;
  std::string Remark;
  static const utils::Record& Describe();
};

// Query of find and rows.
struct PostGroupFind {
  API_LIST_HEAD_MEMBERS;
  std::string Name;
  std::string Describe_;
  std::string Remark;
  utils::Value Uid;
  std::string Scope;
  std::vector<std::string> Fields;  // rows: the keys each row keeps; empty keeps all
  utils::Value CreateTime;
  utils::Value UpdateTime;
  API_LIST_TAIL_MEMBERS;
  static const utils::Record& Describe();
};

// One group as an option of a select, with whether the caller may post into it.
struct PostGroupEnum {
  int64_t Id = 0;
  int64_t Value = 0;  // the group's id again
  std::string Label;  // the group's name
  bool Disabled = false;
  std::string Remark;  // why the caller may not post here; empty when it may
  std::string Avatar;
  static const utils::Record& Describe();
};

class PostGroupClass final : public api::API, public api::BaseClass {
 public:
  api::Routes GenRoute() const override;
  // What the standard verbs know of the table.
  static const api::Policy<model::PostGroup>& Policy();

  // The posting right of user `uid` (0 or less: nobody signed in) with the manager right
  // `manage` for group `g`. Scope "part" admits the ids listed in scope_uids, "manage" the
  // managers, anything else everyone; nobody who is not signed in may post anywhere.
  static PostGroupEnum Right(const model::PostGroup& g, int64_t uid, bool manage);
  // Every live group with the right of that user, in list order (serial, then id, descending).
  [[nodiscard]] static utils::Error GetEnum(const db::DB& db, int64_t uid, bool manage, std::vector<PostGroupEnum>& out);

  // GET enum: the groups with the caller's rights.
  api::Answer Enum(server::Context& ctx, const db::DB& db) const;
};
inline const PostGroupClass PostGroup;

}  // namespace control
