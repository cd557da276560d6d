#include "api/control/post_comment.h"

namespace control {

namespace params {

const utils::Record& PostComment::Describe() {
  static const auto r = utils::Record::Make<PostComment>(
      "PostComment", UTILS_FIELD(PostComment, Id), UTILS_FIELD(PostComment, Pid),
      UTILS_FIELD(PostComment, Content),
      UTILS_FIELD(PostComment, PostId).Validate("required,numeric"),
      UTILS_FIELD(PostComment, Scene).Validate("enum=comment-scene"),
      UTILS_FIELD(PostComment, Images));
  return r;
}

}  // namespace params

namespace {

using Row = model::PostComment;

api::Policy<Row> Filters(std::vector<std::string> in) {
  return {
      .route = "post-comment",
      .in = std::move(in),
      .like = {"ip", "content"},
      .between = {"create_time", "update_time"},
      .order = "id desc",
      .manage_filters = {"ip"},
      .manage_columns = comments::kWriterColumns,
  };
}

}  // namespace

api::Routes PostCommentClass::GenRoute() const {
  static const auto read = Filters({"uid", "pid", "post_id"});
  // rows lists the comments of every post
  static const auto rows = Filters({"uid", "pid"});
  static const auto reply = Filters({"uid"});
  static const comments::Writes writes{
      .create = {"pid", "content", "post_id"},
      .update = {"content"},
      .manage = {"pid", "post_id"},
  };
  auto r = comments::Table<Row, params::PostComment>(read, rows, writes, "帖子评论 API", false);
  api::AddEntry(r, comments::ReplyEntry(reply));
  return r;
}

}  // namespace control
