/*
 * Describes the query records of the comment lists, decides whether a new comment may be stored,
 * and computes the result part of a listed comment. Articles and posts go through the same steps:
 * the refusal check is one template behind two overloads, while FillResult is written out per
 * table because the cache object and result type differ. The write policy calls CreateRefusal
 * before storing, and the list completion calls FillResult row by row.
 */
#include "api/control/comments.h"

#include "model/article.h"
#include "model/post.h"

namespace control {

namespace params {

// The record is built on the first call and shared afterwards; a function-local static makes that
// initialization thread-safe.
const utils::Record& CommentFind::Describe() {
  static const auto r = utils::Record::Make<CommentFind>(
      "CommentFind", API_LIST_HEAD(CommentFind, comments::kOrder),
      UTILS_FIELD(CommentFind, Content), UTILS_FIELD(CommentFind, BindId),
      UTILS_FIELD(CommentFind, BindType), UTILS_FIELD(CommentFind, Scene),
      UTILS_FIELD(CommentFind, Ip), UTILS_FIELD(CommentFind, Uid),
      UTILS_FIELD(CommentFind, Pid), UTILS_FIELD(CommentFind, Remark),
      UTILS_FIELD(CommentFind, CreateTime), UTILS_FIELD(CommentFind, UpdateTime),
      API_LIST_TAIL(CommentFind));
  return r;
}

// Unlike CommentFind it takes no Pid, BindId or BindType: the rows are already chosen by the
// thread path below `Id`.
const utils::Record& CommentReply::Describe() {
  static const auto r = utils::Record::Make<CommentReply>(
      "CommentReply", UTILS_FIELD(CommentReply, Id).Validate("numeric,required"),
      API_LIST_HEAD(CommentReply, comments::kOrder),
      UTILS_FIELD(CommentReply, Content), UTILS_FIELD(CommentReply, Scene),
      UTILS_FIELD(CommentReply, Ip), UTILS_FIELD(CommentReply, Uid),
      UTILS_FIELD(CommentReply, Remark), UTILS_FIELD(CommentReply, CreateTime),
      UTILS_FIELD(CommentReply, UpdateTime),
      API_LIST_TAIL(CommentReply));
  return r;
}

const utils::Record& CommentContent::Describe() {
  static const auto r =
      utils::Record::Make<CommentContent>("CommentContent", UTILS_FIELD(CommentContent, Content).Validate("required"));
  return r;
}

}  // namespace params

namespace comments {

namespace {

// `Target` is the table commented on and `target` its row id; `Row` only needs Images and Content.
template <db::Model Target, class Row>
api::Refusal Refusal(const db::DB& d, const Row& row, int64_t target) {
  if (row.Images.empty())
    if (auto bad = api::Verify(params::CommentContent{row.Content})) return {bad->code, bad->msg};
  // Stays 0 when `target` is 0, so a comment without a target is refused with no query. With
  // target 7 and a live row 7 the count is 1 and the comment passes.
  int64_t n = 0;
  // the default scope leaves trashed rows out: a comment on them is refused as on nothing
  if (target != 0)
    if (auto e = db::Query<Target>(d).Eq("id", utils::Value(target)).Count(n); !e.ok()) return {400, e.message()};
  if (n == 0) return {400, "数据不存在！"};
  return {};
}

}  // namespace

api::Refusal CreateRefusal(const db::DB& d, const model::ArticleComment& row) {
  return Refusal<model::Article>(d, row, row.ArticleId);
}
api::Refusal CreateRefusal(const db::DB& d, const model::PostComment& row) {
  return Refusal<model::Post>(d, row, row.PostId);
}

// On an error the row keeps the Result it had, since the assignment comes last.
utils::Error FillResult(const db::DB& d, int64_t viewer, bool manage, model::ArticleComment& row) {
  model::ArticleCommentResult result;
  if (auto e = cache::ArticleComment.GenResult(d, row.Id, viewer, result); !e.ok()) return e;
  // Blanking has to precede the conversion below, which builds the value the reply carries. It
  // touches the nested replies only; the row's own writer columns are not handled here.
  if (!manage) api::resource::Blank(kWriterColumns, result.Reply.Items);
  row.Result = utils::Codec<model::ArticleCommentResult>::to_value(result);
  return {};
}

// Same steps as the article overload, over the post cache and result type; keep the two in line
// when changing either.
utils::Error FillResult(const db::DB& d, int64_t viewer, bool manage, model::PostComment& row) {
  model::PostCommentResult result;
  if (auto e = cache::PostComment.GenResult(d, row.Id, viewer, result); !e.ok()) return e;
  if (!manage) api::resource::Blank(kWriterColumns, result.Reply.Items);
  row.Result = utils::Codec<model::PostCommentResult>::to_value(result);
  return {};
}

}  // namespace comments

}  // namespace control
