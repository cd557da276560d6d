#include "model/post.h"

#include "model/article.h"

namespace model {

const utils::Record& PostGroup::Describe() {
  static const auto r = utils::Record::Make<PostGroup>("PostGroup",
      MODEL_ID(PostGroup),
      UTILS_FIELD(PostGroup, Uid).Json("uid").Db("size:64;index").Comment("用户ID").Owner(),
      UTILS_FIELD(PostGroup, No).Json("no").Db("size:64").Comment("分组编号"),
      UTILS_FIELD(PostGroup, Name).Json("name").Db("size:128").Comment("分组名称"),
      UTILS_FIELD(PostGroup, Describe_).Json("describe").Db("column:describe").Comment("描述"),
      UTILS_FIELD(PostGroup, Avatar).Json("avatar").Db("size:256").Comment("头像"),
      UTILS_FIELD(PostGroup, Scope).Json("scope").Db("size:32;default:everyone").Comment("权限范围"),
      UTILS_FIELD(PostGroup, ScopeUids).Json("scopeUids").Db("type:text").Comment("权限范围指定的UID"),
      UTILS_FIELD(PostGroup, Serial).Json("serial").Db("size:32").Comment("排序").Sort(),
      MODEL_REMARK(PostGroup),
      MODEL_TIMES(PostGroup));
  return r;
}

const utils::Record& PostLike::Describe() {
  static const auto r = utils::Record::Make<PostLike>("PostLike",
      MODEL_ID(PostLike),
      // one row per user and liked object: concurrent first likes cannot store two
      UTILS_FIELD(PostLike, Uid).Json("uid").Db("size:64;uniqueIndex:uid_bind").Comment("用户ID").Owner(),
      UTILS_FIELD(PostLike, UserName).Json("userName").Db("-").ReadOnly(),
      UTILS_FIELD(PostLike, PostId).Json("postId,omitempty").Db("size:64").Comment("帖子ID"),
      UTILS_FIELD(PostLike, Status).Json("status").Db("size:16;default:like").Comment("状态"),
      UTILS_FIELD(PostLike, BindId).Json("bindId,omitempty").Db("size:64;uniqueIndex:uid_bind").Comment("绑定ID"),
      UTILS_FIELD(PostLike, BindType).Json("bindType,omitempty").Db("size:32;default:post;uniqueIndex:uid_bind").Comment("场景"),
      UTILS_FIELD(PostLike, CreateTime).Json("createTime,omitempty").Db("autoCreateTime").Comment("创建时间").Sort().ReadOnly(),
      UTILS_FIELD(PostLike, UpdateTime).Json("updateTime,omitempty").Db("autoUpdateTime").Comment("更新时间").Sort().ReadOnly());
  return r;
}

const utils::Record& PostResult::Describe() {
  static const auto r = utils::Record::Make<PostResult>("PostResult",
      UTILS_FIELD(PostResult, Like).Json("like"), UTILS_FIELD(PostResult, Comment).Json("comment"));
  return r;
}

const utils::Record& Post::Describe() {
  static const auto r = utils::Record::Make<Post>("Post",
      MODEL_ID(Post),
      UTILS_FIELD(Post, Uid).Json("uid").Db("size:64;index").Comment("用户ID").Owner(),
      UTILS_FIELD(Post, Title).Json("title").Db("size:256").Comment("标题"),
      UTILS_FIELD(Post, Content).Json("content").Db("type:text;size:20480").Comment("内容"),
      UTILS_FIELD(Post, Images).Json("images").Db("type:text;serializer:json").Comment("图片"),
      UTILS_FIELD(Post, Video).Json("video").Db("type:text;serializer:json").Comment("视频"),
      UTILS_FIELD(Post, Music).Json("music").Db("type:text;serializer:json").Comment("音乐"),
      UTILS_FIELD(Post, Visible).Json("visible").Db("size:64;default:everyone").Comment("可见状态"),
      UTILS_FIELD(Post, Visit).Json("visit").Db("size:32;default:0").Comment("浏览量"),
      UTILS_FIELD(Post, Location).Json("location").Db("size:256").Comment("位置"),
      UTILS_FIELD(Post, Hots).Json("hots").Db("type:decimal(10,2);default:0").Comment("热度值"),
      UTILS_FIELD(Post, Scene).Json("scene").Db("size:32;default:trend").Comment("场景（trend=动态 article=文章）"),
      UTILS_FIELD(Post, IsTop).Json("isTop").Db("size:1;default:0").Comment("是否置顶"),
      UTILS_FIELD(Post, Ip).Json("ip").Comment("IP地址"),
      UTILS_FIELD(Post, CommentAuth).Json("commentAuth").Db("size:32;default:everyone").Comment("评论权限"),
      UTILS_FIELD(Post, GroupId).Json("groupId").Db("size:64;index").Comment("所属分组ID"),
      MODEL_TIMES(Post),
      MODEL_USER(Post),
      UTILS_FIELD(Post, Group).Json("group").Db("belongsTo;foreignKey:group_id;references:id"),
      UTILS_FIELD(Post, Comments).Json("comments").Db("foreignKey:post_id;references:id;onDelete:cascade"),
      UTILS_FIELD(Post, Likes).Json("likes").Db("foreignKey:post_id;references:id;onDelete:cascade"),
      MODEL_RESULT(Post));
  return r;
}

Error PostLike::GetLike(const db::DB& tx, int64_t bind_id, const std::string& bind_type, int64_t uid, GetLikeResp& out) {
  return CountLikes<PostLike>(tx, bind_id, "bind_type", bind_type, uid, out);
}

Error Post::GenResult(const db::DB& tx, int64_t uid, PostResult& out) const {
  out = PostResult{};
  if (auto e = db::Query<PostComment>(tx).Eq("post_id", Value(Id)).Count(out.Comment.Count); !e.ok()) return e;
  return PostLike::GetLike(tx, Id, "post", uid, out.Like);
}

}  // namespace model
