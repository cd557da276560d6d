#pragma once
// Articles with their groups (a tree), tags, join tables, likes and favourites.
#include <optional>
#include <string>
#include <vector>

#include "model/base.h"
#include "model/comment.h"
#include "model/config.h"
#include "model/join.h"

namespace model {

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

struct ArticleTags {
  int64_t Id = 0;
  std::string Name;
  std::string Describe_;
  std::string Avatar;
  int64_t Serial = 0;
  int64_t Uid = 0;
  MODEL_RJT_MEMBERS
  utils::Value Result;
  MODEL_TIME_MEMBERS

  std::string TableName() const { return TablePrefix() + "article_tags"; }
  static const utils::Record& Describe();
  static Error List(const db::DB& tx, const utils::Value& ids, std::vector<ArticleTags>& out);
};

struct ArticleGroupChildren {
  int64_t Id = 0;
  std::string Name, Describe_, Avatar;
  static const utils::Record& Describe();
};
struct ArticleGroupResultItem {
  int64_t Count = 0;
  std::vector<int64_t> Ids;
  int64_t Visit = 0;
  static const utils::Record& Describe();
};
struct ArticleGroupResult {
  ArticleGroupResultItem Article;
  std::vector<ArticleGroupChildren> Children;
  static const utils::Record& Describe();
};
struct ArticleGroup {
  int64_t Id = 0;
  int64_t Pid = 0;
  std::string No;
  std::string Name;
  std::string Describe_;
  std::string Avatar;
  int64_t Serial = 0;
  std::string Leader;
  int64_t Uid = 0;
  MODEL_RJT_MEMBERS
  utils::Value Result;
  MODEL_TIME_MEMBERS

  std::string TableName() const { return TablePrefix() + "article_group"; }
  static const utils::Record& Describe();
  Error BeforeSave(const db::DB& tx);
  Error GenResult(const db::DB& tx, ArticleGroupResult& out) const;
  // Stores the group's ancestor path below `pid`; a group never goes below itself.
  static Error SetLeader(const db::DB& tx, int64_t id, int64_t pid);
};


struct GetFavoriteResp {
  int64_t Count = 0;
  std::string UserStatus = "none";
  static const utils::Record& Describe();
};
struct ArticleCommentJsonState {
  int64_t Allow = 0;
  int64_t Show = 0;
  int64_t Count = 0;
  static const utils::Record& Describe();
};
struct ArticleCommentJson {
  ArticleCommentJsonState Comment;
  static const utils::Record& Describe();
};
struct ArticleResult {
  GetLikeResp Like;
  GetFavoriteResp Favorite;
  ArticleCommentJsonState Comment;
  static const utils::Record& Describe();
};
struct Article {
  int64_t Id = 0;
  std::string Title;
  std::string Abstract;
  std::string Content;
  std::vector<ElPlusFile> Covers;
  int64_t Top = 0;
  int64_t Visit = 0;
  std::string Status;
  int64_t Serial = 0;
  std::string Visible;
  ArticleConfig Config_;
  int64_t Uid = 0;
  MODEL_RJT_MEMBERS
  int64_t CreateTime = 0;
  int64_t UpdateTime = 0;
  int64_t LastUpdate = 0;
  int64_t DeleteTime = 0;
  std::optional<ArticleResult> Result;  // null until a read fills it
  UsersAuthor User;
  std::vector<ArticleComment> Comments;
  std::vector<ArticleTags> Tags;
  std::vector<ArticleGroup> Groups;

  std::string TableName() const { return TablePrefix() + "article"; }
  static const utils::Record& Describe();
  Error BeforeCreate(const db::DB& tx);
  Error AfterFind(const db::DB& d);
  Error AfterSave(const db::DB& d);
  void CardDef();
  Error GenResult(const db::DB& tx, int64_t uid, ArticleResult& out) const;
  // The results of a page of articles, as GenResult gives each, in one grouped query per part
  // (comment counts, likes, favourites) instead of three per row; `out` follows `rows`. `site`:
  // the "ARTICLE" setting when the caller holds it, else it is read here.
  static Error GenResults(const db::DB& tx, int64_t uid, const std::vector<Article>& rows,
                          std::vector<ArticleResult>& out, const ConfigArticleJson* site = nullptr);
  std::pair<ConfigArticleJson, Config> GetConfig() const;
};


struct FlatArticle {
  int64_t Value_ = 0;
  std::string Label;
  static const utils::Record& Describe();
};

// Entries of a request: an existing group or tag by id, or one by name.
struct ArticleGroupJoin {
  int64_t Id = 0;
  std::string Name;
  static const utils::Record& Describe();
};
struct ArticleTagJoin {
  int64_t Id = 0;
  std::string Name;
  static const utils::Record& Describe();
};

// FromId is the article, ToId the group.
struct ArticleJoinGroup : IdPair<ArticleJoinGroup> {
  static constexpr LinkNames kNames{.record = "ArticleJoinGroup", .table = "article_join_group",
                                    .from = {"article_id", "articleId", "文章ID"},
                                    .to = {"group_id", "groupId", "分组ID"}, .unique = "article_group"};
  static Error GetGroupByArticleId(const db::DB& tx, int64_t id, std::vector<ArticleGroup>& out);
  static Error DelJoinByArticleIds(const db::DB& tx, const std::vector<int64_t>& ids);
  // Links the article to exactly the groups of the entries that exist (by id, or by name);
  // unknown ids and empty entries are skipped; a missing name is created only for managers.
  static Error ReplaceJoinByGroupIds(const db::DB& tx, const std::vector<ArticleGroupJoin>& groups, int64_t uid, bool is_manage,
                                     const Article& article);
};

// FromId is the article, ToId the tag.
struct ArticleJoinTags : IdPair<ArticleJoinTags> {
  static constexpr LinkNames kNames{.record = "ArticleJoinTags", .table = "article_join_tags",
                                    .from = {"article_id", "articleId", "文章ID"},
                                    .to = {"tag_id", "tagId", "标签ID"}, .unique = "article_tag"};
  static Error GetTagsByArticleId(const db::DB& tx, int64_t id, std::vector<ArticleTags>& out);
  static Error DelJoinByTagsIds(const db::DB& tx, const std::vector<int64_t>& ids);
  static Error ReplaceJoinByTagsIds(const db::DB& tx, const std::vector<ArticleTagJoin>& tags, int64_t uid, bool is_manage,
                                    const Article& article);
};

struct ArticleLike : Reaction<ArticleLike> {
  static constexpr ReactionNames kNames{.record = "ArticleLike", .table = "article_like", .status = "like"};
  static Error GetLike(const db::DB& tx, int64_t bind_id, const std::string& scene, int64_t uid, GetLikeResp& out);
};

struct ArticleFavorite : Reaction<ArticleFavorite> {
  static constexpr ReactionNames kNames{.record = "ArticleFavorite", .table = "article_favorite", .status = "favorite"};
  static Error GetFavorite(const db::DB& tx, int64_t bind_id, const std::string& scene, int64_t uid,
                           GetFavoriteResp& out);
};

// Counts of reactions over rows with `bind_id`, `status` and `uid` (the last row of the user
// gives its status); `kind_column` is left out of the condition when `kind` is empty.
template <db::Model T>
Error CountLikes(const db::DB& tx, int64_t bind_id, std::string_view kind_column, const std::string& kind, int64_t uid,
                 GetLikeResp& out) {
  out = GetLikeResp{};
  std::vector<T> rows;
  db::Query<T> q(tx);
  if (bind_id != 0) q.Eq("bind_id", Value(bind_id));
  if (!kind.empty()) q.Eq(kind_column, Value(kind));
  if (auto e = q.Order("id").Find(rows); !e.ok()) return e;
  for (const auto& r : rows) {
    if (r.Status == "like") ++out.LikeCount;
    if (r.Status == "dislike") ++out.DislikeCount;
    if (uid != 0 && r.Uid == uid) out.UserStatus = r.Status;
  }
  return {};
}

}  // namespace model
