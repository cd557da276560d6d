/*
 * Keeps a post as plain column members next to members for data of other tables, such as the
 * author, the group, comments and likes. Each struct with a table pairs TableName, which puts the
 * prefix before a fixed suffix, with a static Describe that returns its field description.
 * PostResult has no table of its own; it is the output type of GenResult.
 */
#pragma once
// Short posts with their groups and likes.
#include <optional>
#include <string>
#include <vector>

#include "model/base.h"
#include "model/comment.h"

namespace model {

struct PostGroup {
  int64_t Id = 0;
  int64_t Uid = 0;
  // The underscore keeps Describe_ apart from the static Describe() below, since one class cannot
  // use the same name for a data member and a function.
  std::string No, Name, Describe_, Avatar, Scope, ScopeUids;
  int64_t Serial = 0;
  std::string Remark;
  MODEL_TIME_MEMBERS
  std::string TableName() const { return TablePrefix() + "post_group"; }
  static const utils::Record& Describe();
};

struct PostLike {
  int64_t Id = 0;
  int64_t Uid = 0;
  std::string UserName;  // filled only by queries that select it
  int64_t PostId = 0;
  std::string Status;
  // The target of a like is named by BindId together with BindType, the same pair that GetLike
  // takes.
  int64_t BindId = 0;
  std::string BindType;
  int64_t CreateTime = 0;
  int64_t UpdateTime = 0;
  std::string TableName() const { return TablePrefix() + "post_like"; }
  static const utils::Record& Describe();
  static Error GetLike(const db::DB& tx, int64_t bind_id, const std::string& bind_type, int64_t uid, GetLikeResp& out);
};

struct PostResult {
  GetLikeResp Like;
  PostCommentJson Comment;
  static const utils::Record& Describe();
};

struct Post {
  int64_t Id = 0;
  int64_t Uid = 0;
  std::string Title, Content;
  std::vector<ElPlusFile> Images;
  ElPlusFile Video;
  ElPlusFile Music;
  std::string Visible;
  int64_t Visit = 0;
  std::string Location;
  double Hots = 0;
  std::string Scene;
  int64_t IsTop = 0;
  std::string Ip;
  std::string CommentAuth;
  std::optional<int64_t> GroupId;
  MODEL_TIME_MEMBERS
  UsersAuthor User;
  PostGroup Group;
  // null but where a list reads them (find)
  std::optional<std::vector<PostComment>> Comments;
  std::optional<std::vector<PostLike>> Likes;
  utils::Value Result;

  std::string TableName() const { return TablePrefix() + "post"; }
  static const utils::Record& Describe();
  Error GenResult(const db::DB& tx, int64_t uid, PostResult& out) const;
};

}  // namespace model
