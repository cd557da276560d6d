#pragma once
// The tags that articles carry: the standard resource routes over article_tags, and joins, the
// articles of one tag.
#include <string>
#include <vector>

#include "api/base.h"
#include "api/standard.h"
#include "model/article.h"

namespace control {

// Body of create and update.
struct Tags {
  int64_t Id = 0;
  std::string Name;
  std::string Describe_;
  std::string Avatar;
  std::string BindType;
  int64_t Serial = 0;
  std::string Remark;
  utils::Value Json;
  utils::Value Text;
  static const utils::Record& Describe();
};

// Query of find and rows.
struct TagsFind {
  API_LIST_HEAD_MEMBERS;
  utils::Value Uid;
  std::string Name;
  std::string Describe_;
  std::string BindType;
  std::string Remark;
  utils::Value CreateTime;
  utils::Value UpdateTime;
  API_LIST_TAIL_MEMBERS;
  static const utils::Record& Describe();
};

// Query of joins.
struct ArticleTagsJoins {
  API_LIST_HEAD_MEMBERS;
  int64_t TagId = 0;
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

class ArticleTagsClass final : public api::API, public api::BaseClass {
 public:
  api::Routes GenRoute() const override;
  // What the standard verbs know of the table.
  static const api::Policy<model::ArticleTags>& Policy();
  // GET joins: the articles that carry the tag `tagId`, a page of them as find answers it.
  void joins(server::Context& ctx, const db::DB& d) const;
};
inline const ArticleTagsClass ArticleTags;

}  // namespace control
