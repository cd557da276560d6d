#pragma once
// The groups (categories) of articles: the standard resource routes over article_group, the
// hierarchy as an option tree, and joins, the articles of one group. Every create and update
// stores the group's ancestor path afterwards, in the background.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "api/base.h"
#include "api/standard.h"
#include "model/article.h"

namespace control {
namespace params {

// Body of create and update.
struct ArticleGroup {
  int64_t Id = 0;
  int64_t Pid = 0;
  std::string Name;
  std::string No;
  std::string Describe_;
  std::string Avatar;
  int64_t Serial = 0;
  std::string Remark;
  utils::Value Json;
  utils::Value Text;
  static const utils::Record& Describe();
};

// Query of find and rows; `fields` names the keys each row of rows keeps.
struct ArticleGroupFind {
  API_LIST_HEAD_MEMBERS;
  std::string Name;
  std::string Describe_;
  std::string Remark;
  utils::Value Uid;
  utils::Value Pid;
  std::vector<std::string> Fields;
  utils::Value CreateTime;
  utils::Value UpdateTime;
  API_LIST_TAIL_MEMBERS;
  static const utils::Record& Describe();
};

// Query of tree. The members start at the defaults, which stand when the request does not bind.
struct Tree {
  int64_t Pid = 0;
  std::string Order = "id asc";
  API_LIST_TAIL_MEMBERS;
  static const utils::Record& Describe();
};

// Query of joins.
struct ArticleGroupJoins {
  API_LIST_HEAD_MEMBERS;
  int64_t GroupId = 0;
  utils::Value Uid;
  std::string Title;
  std::string Abstract;
  std::string Content;
  std::string Remark;
  utils::Value CreateTime;
  utils::Value UpdateTime;
  API_LIST_TAIL_MEMBERS;
  static const utils::Record& Describe();
};

}  // namespace params

class ArticleGroupClass final : public api::API, public api::BaseClass {
 public:
  api::Routes GenRoute() const override;
  // What the standard verbs know of the table.
  static const api::Policy<model::ArticleGroup>& Policy();
  // GET tree: the groups below `pid` as options {value, label, children}, each group at most
  // once, so a loop in the parent links ends the walk. Never fails once it has the database: no
  // groups, or a database error, answer 200 with data null.
  void tree(server::Context& ctx, const db::DB& d) const;
  // GET joins: the articles of the group `groupId`, a page of them as find answers it.
  void joins(server::Context& ctx, const db::DB& d) const;

 private:
  // The nodes below `parent` in `order`, each group at most once; null when there are none.
  [[nodiscard]] utils::Error children(const db::DB& d, const db::Scopes& scopes,
                                      const std::vector<api::resource::OrderItem>& order, int64_t parent,
                                      utils::Value& out) const;
};
inline const ArticleGroupClass ArticleGroup;

}  // namespace control
