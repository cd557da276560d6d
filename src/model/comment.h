/*
 * Declares the two comment tables, for articles and for posts, and the records that carry reply
 * counts, quotes and likes alongside them. The table structs map to rows, while the reply, quote
 * and result structs have no table of their own.
 */
#pragma once
// Comments on articles and posts; `leader` holds the ancestor path "|0|7|9|".
#include <string>
#include <vector>

#include "model/base.h"

namespace model {

struct GetLikeResp {
  int64_t LikeCount = 0;
  int64_t DislikeCount = 0;
  std::string UserStatus = "none";
  static const utils::Record& Describe();
};

struct ArticleComment {
  int64_t Id = 0;
  // 0 marks a top-level comment; otherwise the id of the comment answered.
  int64_t Pid = 0;
  int64_t Uid = 0;
  int64_t ArticleId = 0;
  std::string Content;
  // Kept in one text column as JSON, so the files have no rows of their own.
  std::vector<ElPlusFile> Images;
  std::string Ip;
  std::string Agent;
  std::string Scene;
  // Derived from Pid by SetLeader, so a change of Pid needs another SetLeader call to keep the two
  // in step.
  std::string Leader;
  int64_t Wonderful = 0;
  MODEL_RJT_MEMBERS
  MODEL_TIME_MEMBERS
  utils::Value Result;
  // Like Result, not a column: a query leaves it at its defaults until other code fills it.
  UsersAuthor User;

  std::string TableName() const { return TablePrefix() + "article_comment"; }
  static const utils::Record& Describe();
  Error AfterFind(const db::DB& d);
  Error AfterSave(const db::DB& d);
  // Needs the id of an existing row, so for a new comment it has to follow the insert. It works on
  // the database alone and leaves loaded objects as they are.
  static Error SetLeader(const db::DB& tx, int64_t id, int64_t pid);
};

// Has no find or save hooks here, unlike ArticleComment, so Content passes through without
// placeholder conversion.
struct PostComment {
  int64_t Id = 0;
  int64_t Pid = 0;
  int64_t PostId = 0;
  int64_t Uid = 0;
  std::string Content;
  std::vector<ElPlusFile> Images;
  std::string Ip;
  std::string Location;
  std::string Agent;
  std::string Leader;
  MODEL_TIME_MEMBERS
  utils::Value Result;
  UsersAuthor User;

  std::string TableName() const { return TablePrefix() + "post_comment"; }
  static const utils::Record& Describe();
  static Error SetLeader(const db::DB& tx, int64_t id, int64_t pid);
};

struct ArticleCommentReply {
  int64_t Direct = 0;
  int64_t Indirect = 0;
  // Holds whole comments by value, so this struct must come after the table struct.
  std::vector<ArticleComment> Items;
  static const utils::Record& Describe();
};
struct ArticleCommentQuote {
  int64_t Id = 0;
  int64_t Uid = 0;
  std::string Nickname;
  static const utils::Record& Describe();
};
struct ArticleCommentResult {
  ArticleCommentReply Reply;
  ArticleCommentQuote Quote;
  GetLikeResp Like;
  static const utils::Record& Describe();
};
struct PostCommentReply {
  int64_t Direct = 0;
  int64_t Indirect = 0;
  std::vector<PostComment> Items;
  static const utils::Record& Describe();
};
struct PostCommentQuote {
  int64_t Id = 0;
  int64_t Uid = 0;
  std::string Nickname;
  static const utils::Record& Describe();
};
struct PostCommentResult {
  PostCommentReply Reply;
  PostCommentQuote Quote;
  GetLikeResp Like;
  static const utils::Record& Describe();
};
struct PostCommentJson {
  int64_t Count = 0;
  static const utils::Record& Describe();
};

// The path of a new comment below `parent_leader` / `pid`: "|0|", the parent's ancestors, the
// parent and "|". Empty when the comment would become its own ancestor.
std::string CommentPath(int64_t id, int64_t pid, const std::string& parent_leader);

}  // namespace model
