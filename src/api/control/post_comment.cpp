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

const api::Policy<Row>& Policy() {
  static const auto p = comments::WritePolicy<Row, params::PostComment>(
      {
          .route = "post-comment",
          .in = {"uid", "pid"},
          .like = {"ip", "content"},
          .between = {"create_time", "update_time"},
          .order = std::string(comments::kOrder),
          // take shows the author, find the results too; rows lists plain rows, one stored list
          // for every reader
          .complete_take = comments::Authors<Row>,
          .complete_find = comments::AuthorsAndResults<Row>,
          // rows lists the comments of every post
          .find_in = {"post_id"},
          .manage_filters = {"ip"},
          .manage_columns = comments::kWriterColumns,
      },
      {
          .create = {"pid", "content", "post_id"},
          .update = {"content"},
          .manage = {"pid", "post_id"},
      });
  return p;
}

}  // namespace

api::Routes PostCommentClass::GenRoute() const {
  auto r = comments::Table<Row, params::PostComment>(Policy(), "帖子评论 API");
  // the replies of one thread: by neither parent nor post
  api::AddEntry(r, comments::ReplyEntry(Policy(), {"uid"}));
  return r;
}

}  // namespace control
