#pragma once
// Articles: the standard resource routes over the article table, with a take of its own policy
// (visibility check, visit count after the reply), writes that handle covers, settings and the
// tag and group links, deletes that drop the links, a flat id/title list, and the likes and
// favourites of articles and their comments.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "api/base.h"
#include "api/standard.h"
#include "model/article.h"

namespace control {

namespace params {

// Read by the visibility check of take.
struct TakeArticle {
  int64_t Id = 0;
  std::string Password;
  API_LIST_TAIL_MEMBERS;
  static const utils::Record& Describe();
};

// Query of find and rows.
struct ArticleFind {
  API_LIST_HEAD_MEMBERS;
  std::string Title;
  std::string Abstract;
  std::string Content;
  std::string Editor;
  int64_t Top = 0;
  int64_t Audit = 0;
  utils::Value CreateTime;
  utils::Value UpdateTime;
  std::vector<std::string> Fields;
  API_LIST_TAIL_MEMBERS;
  static const utils::Record& Describe();
};

struct ArticleCommentAuth {
  std::string Allow;
  std::string Show;
  static const utils::Record& Describe();
};
struct ArticleConfig {
  ArticleCommentAuth Comment;
  std::string Editor;
  std::string Password;
  static const utils::Record& Describe();
};

// Body of create and update.
struct Article {
  int64_t Id = 0;
  std::string Title;
  std::string Abstract;
  std::string Content;
  std::vector<model::ElPlusFile> Covers;
  std::vector<model::ArticleTagJoin> Tags;
  std::vector<model::ArticleGroupJoin> Groups;
  int64_t Top = 0;
  std::string Status;
  int64_t Serial = 0;
  std::string Remark;
  std::string Visible;
  ArticleConfig Config;
  int64_t CreateTime = 0;
  utils::Value Json;
  utils::Value Text;
  static const utils::Record& Describe();
};

// The visibility of a new article, checked on its own: create validates nothing else.
struct ArticleVisible {
  std::string Visible;
  static const utils::Record& Describe();
};

struct ArticleLike {
  int64_t BindId = 0;
  std::string Scene;
  std::string Status;
  static const utils::Record& Describe();
};
struct SetArticleFavorite {
  int64_t BindId = 0;
  std::string Scene;
  std::string Status;
  static const utils::Record& Describe();
};
struct GetArticleFavorite {
  API_LIST_HEAD_MEMBERS;
  std::string Scene;
  std::string Search;
  utils::Value CreateTime;
  utils::Value UpdateTime;
  API_LIST_TAIL_MEMBERS;
  static const utils::Record& Describe();
};

}  // namespace params

class ArticleClass final : public api::API, public api::BaseClass {
 public:
  api::Routes GenRoute() const override;
  // What the standard verbs know of the table; `content` filters for managers only (for anyone
  // else it would reveal the text of articles they may not read).
  static const api::Policy<model::Article>& Policy();

  // GET flat: every article as {value: id, label: title}.
  void flat(server::Context& ctx, const db::DB& d) const;

  // POST like: like, dislike or take back ("cancel") an article or an article comment.
  void like(server::Context& ctx, const db::DB& d) const;
  // POST favorite: favourite or take back an article or an article comment.
  void SetFavorite(server::Context& ctx, const db::DB& d) const;
  // GET favorite: the caller's favourites of one scene, a page in the order of the favourites.
  void GetFavorite(server::Context& ctx, const db::DB& d) const;

  // Refusal of a reader who may not read an article with this visibility, password and author:
  // the code (412 or 400) with its message; code 0 when the reader may read it. `given` is the
  // password the request carries.
  struct Refusal {
    int code = 0;
    std::string msg;
  };
  static Refusal checkVisible(int64_t viewer, const std::string& given, const std::string& visible,
                              const std::string& password, int64_t author);
  // What take refuses, lists do not show: a private ("myself") article is left out of every
  // list for everyone but its author (managers too).
  static void VisibleTo(int64_t viewer, db::Scopes& scopes);
  // The articles a request names under `articleId`, read as the lists' filter reads them: of
  // every key whose camel form is `articleId` ("article_id" too), the last one; null when none.
  static const utils::Value* NamedArticles(const server::Context& ctx);
  // The refusal that take would give this reader for the articles the request names under
  // `articleId` (the comment lists of an article answer as its take does); code 0 when none.
  [[nodiscard]] static utils::Error ArticlesRefusal(server::Context& ctx, const db::DB& d, Refusal& out,
                                                    std::string& visible);
  // A listed article as the viewer sees it: computed result, author card, no password. A take
  // completes its row the same way (the held setting and cards of the lists, no read of its own)
  // but keeps the password for its visibility check (`keep_password`).
  [[nodiscard]] static utils::Error CompleteListed(const db::DB& d, int64_t viewer, std::vector<model::Article>& rows,
                                                   bool keep_password = false);
};
inline const ArticleClass Article;

}  // namespace control
