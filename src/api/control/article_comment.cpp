#include "api/control/article_comment.h"

namespace control {

namespace params {

const utils::Record& ArticleComment::Describe() {
  static const auto r = utils::Record::Make<ArticleComment>(
      "ArticleComment", UTILS_FIELD(ArticleComment, Id).Json("id"), UTILS_FIELD(ArticleComment, Pid).Json("pid"),
      UTILS_FIELD(ArticleComment, Content).Json("content"),
      UTILS_FIELD(ArticleComment, ArticleId).Json("articleId").Validate("required,numeric"),
      UTILS_FIELD(ArticleComment, Scene).Json("scene").Validate("enum=comment-scene"),
      UTILS_FIELD(ArticleComment, Tags).Json("tags"), UTILS_FIELD(ArticleComment, Remark).Json("remark"),
      UTILS_FIELD(ArticleComment, Images).Json("images"), UTILS_FIELD(ArticleComment, Json).Json("json"),
      UTILS_FIELD(ArticleComment, Text).Json("text"));
  return r;
}

}  // namespace params

namespace {

using Row = model::ArticleComment;

api::Policy<Row> Filters(std::vector<std::string> in) {
  return {
      .route = "article-comment",
      .in = std::move(in),
      .like = {"ip", "content", "remark"},
      .between = {"create_time", "update_time"},
      .order = "id desc",
  };
}

}  // namespace

api::Routes ArticleCommentClass::GenRoute() const {
  static const auto read = Filters({"uid", "pid", "article_id", "scene"});
  static const auto reply = Filters({"uid", "scene"});
  static const comments::Writes writes{
      .create = {"pid", "content", "article_id", "scene", "remark", "json", "text"},
      .update = {"content", "scene", "remark", "json", "text"},
      .manage = {"pid", "article_id", "wonderful"},
  };
  auto r = comments::Table<Row, params::ArticleComment>(read, read, writes, "文章评论 API", true);
  api::AddEntry(r, {"GET", "hot", "热门评论", api::kCommon, 0, "",
                    api::Serve([this](server::Context& c, const db::DB& d) { return hot(c, d); })});
  api::AddEntry(r, comments::ReplyEntry(reply));
  api::AddEntry(r, {"GET", "wonderful", "精选评论", api::kCommon, 0, "",
                    api::Serve([this](server::Context& c, const db::DB& d) { return wonderful(c, d); })});
  return r;
}

}  // namespace control
