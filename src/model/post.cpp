/*
 * Maps posts, their groups and likes to tables and computes the counts shown with a post.
 * GenResult is the entry point for those: it counts the comments itself and leaves the likes to
 * PostLike::GetLike, which works for other liked objects too. The column records are built on
 * first use and then shared.
 */
#include "model/post.h"

#include "model/article.h"

namespace model {

// Describe_ names its column explicitly because the member carries an underscore to stay apart
// from the static Describe.
const utils::Record& PostGroup::Describe() {
  static const auto r = utils::Record::Make<PostGroup>("PostGroup",
      MODEL_ID(PostGroup),
      UTILS_FIELD(PostGroup, Uid).Db("size:64;index").Comment("用户ID").Owner(),
      UTILS_FIELD(PostGroup, No).Db("size:64").Comment("分组编号"),
      UTILS_FIELD(PostGroup, Name).Db("size:128").Comment("分组名称"),
      UTILS_FIELD(PostGroup, Describe_).Db("column:describe").Comment("描述"),
      UTILS_FIELD(PostGroup, Avatar).Db("size:256").Comment("头像"),
      UTILS_FIELD(PostGroup, Scope).Db("size:32;default:everyone").Comment("权限范围"),
      UTILS_FIELD(PostGroup, ScopeUids).Db("type:text").Comment("权限范围指定的UID"),
      UTILS_FIELD(PostGroup, Serial).Db("size:32").Comment("排序").Sort(),
      MODEL_REMARK(PostGroup),
      MODEL_TIMES(PostGroup));
  return r;
}

// The uid_bind index spans uid, bind_id and bind_type together. User 5 can thus like post 9 and an
// object 9 of another type, but a second row for post 9 is rejected.
const utils::Record& PostLike::Describe() {
  static const auto r = utils::Record::Make<PostLike>("PostLike",
      MODEL_ID(PostLike),
      // one row per user and liked object: concurrent first likes cannot store two
      UTILS_FIELD(PostLike, Uid).Db("size:64;uniqueIndex:uid_bind").Comment("用户ID").Owner(),
      UTILS_FIELD(PostLike, UserName).Db("-").ReadOnly(),
      UTILS_FIELD(PostLike, PostId).Json(",omitempty").Db("size:64").Comment("帖子ID"),
      UTILS_FIELD(PostLike, Status).Db("size:16;default:like").Comment("状态"),
      UTILS_FIELD(PostLike, BindId).Json(",omitempty").Db("size:64;uniqueIndex:uid_bind").Comment("绑定ID"),
      UTILS_FIELD(PostLike, BindType).Json(",omitempty").Db("size:32;default:post;uniqueIndex:uid_bind").Comment("场景"),
      UTILS_FIELD(PostLike, CreateTime).Json(",omitempty").Db("autoCreateTime").Comment("创建时间").Sort().ReadOnly(),
      UTILS_FIELD(PostLike, UpdateTime).Json(",omitempty").Db("autoUpdateTime").Comment("更新时间").Sort().ReadOnly());
  return r;
}

const utils::Record& PostResult::Describe() {
  static const auto r = utils::Record::Make<PostResult>("PostResult",
      UTILS_FIELD(PostResult, Like), UTILS_FIELD(PostResult, Comment));
  return r;
}

// Images, Video and Music are serialised as JSON into text columns. Likes is related through
// post_id, whereas GenResult counts by bind_id and bind_type, so a like on a post needs both ids
// set for the two to agree.
const utils::Record& Post::Describe() {
  static const auto r = utils::Record::Make<Post>("Post",
      MODEL_ID(Post),
      UTILS_FIELD(Post, Uid).Db("size:64;index").Comment("用户ID").Owner(),
      UTILS_FIELD(Post, Title).Db("size:256").Comment("标题"),
      UTILS_FIELD(Post, Content).Db("type:text;size:20480").Comment("内容"),
      UTILS_FIELD(Post, Images).Db("type:text;serializer:json").Comment("图片"),
      UTILS_FIELD(Post, Video).Db("type:text;serializer:json").Comment("视频"),
      UTILS_FIELD(Post, Music).Db("type:text;serializer:json").Comment("音乐"),
      UTILS_FIELD(Post, Visible).Db("size:64;default:everyone").Comment("可见状态"),
      UTILS_FIELD(Post, Visit).Db("size:32;default:0").Comment("浏览量"),
      UTILS_FIELD(Post, Location).Db("size:256").Comment("位置"),
      UTILS_FIELD(Post, Hots).Db("type:decimal(10,2);default:0").Comment("热度值"),
      UTILS_FIELD(Post, Scene).Db("size:32;default:trend").Comment("场景（trend=动态 article=文章）"),
      UTILS_FIELD(Post, IsTop).Db("size:1;default:0").Comment("是否置顶"),
      UTILS_FIELD(Post, Ip).Comment("IP地址"),
      UTILS_FIELD(Post, CommentAuth).Db("size:32;default:everyone").Comment("评论权限"),
      UTILS_FIELD(Post, GroupId).Db("size:64;index").Comment("所属分组ID"),
      MODEL_TIMES(Post),
      MODEL_USER(Post),
      UTILS_FIELD(Post, Group).Db("belongsTo;foreignKey:group_id;references:id"),
      UTILS_FIELD(Post, Comments).Db("foreignKey:post_id;references:id;onDelete:cascade"),
      UTILS_FIELD(Post, Likes).Db("foreignKey:post_id;references:id;onDelete:cascade"),
      MODEL_RESULT(Post));
  return r;
}

// Hands the type column's name and value to the shared counter, so equal ids of different object
// types are not mixed.
Error PostLike::GetLike(const db::DB& tx, int64_t bind_id, const std::string& bind_type, int64_t uid, GetLikeResp& out) {
  return CountLikes<PostLike>(tx, bind_id, "bind_type", bind_type, uid, out);
}

// The post needs its Id set, as both counts are looked up by it. uid is the user whose own like is
// asked about, not the post's author.
Error Post::GenResult(const db::DB& tx, int64_t uid, PostResult& out) const {
  // Reset first, so a reused result cannot carry numbers over from another post when a query
  // fails.
  out = PostResult{};
  if (auto e = db::Query<PostComment>(tx).Eq("post_id", Value(Id)).Count(out.Comment.Count); !e.ok()) return e;
  return PostLike::GetLike(tx, Id, "post", uid, out.Like);
}

}  // namespace model
