/*
 * Describes the comment tables and their result records, swaps address placeholders in article
 * comments, and computes each comment's ancestor path. Content is stored with placeholders and
 * shown with current addresses, so AfterFind and AfterSave are the two halves of one conversion.
 * Both SetLeader methods run the same template, which reads the parent row, lets CommentPath
 * extend the parent's path and writes the result to the comment's own row.
 */
#include "model/comment.h"

namespace model {

const utils::Record& GetLikeResp::Describe() {
  static const auto r = utils::Record::Make<GetLikeResp>("GetLikeResp",
      UTILS_FIELD(GetLikeResp, LikeCount), UTILS_FIELD(GetLikeResp, DislikeCount),
      UTILS_FIELD(GetLikeResp, UserStatus));
  return r;
}

// Columns common to both comment tables are defined once here, so their types cannot drift apart;
// the macros are undefined after the second table.
#define COMMENT_IMAGES(T) UTILS_FIELD(T, Images).Db("type:text;serializer:json").Comment("图片")
#define COMMENT_AGENT(T) UTILS_FIELD(T, Agent).Db("size:512").Comment("浏览器信息")
#define COMMENT_LEADER(T) UTILS_FIELD(T, Leader).Db("type:text").Comment("上级UID列表")

const utils::Record& ArticleComment::Describe() {
  static const auto r = utils::Record::Make<ArticleComment>("ArticleComment",
      MODEL_ID(ArticleComment),
      UTILS_FIELD(ArticleComment, Pid).Db("size:64").Comment("父级ID"),
      MODEL_UID(ArticleComment),
      UTILS_FIELD(ArticleComment, ArticleId).Db("size:64;index").Comment("文章ID"),
      UTILS_FIELD(ArticleComment, Content).Db("size:1024").Comment("内容"),
      COMMENT_IMAGES(ArticleComment),
      UTILS_FIELD(ArticleComment, Ip).Comment("IP"),
      COMMENT_AGENT(ArticleComment),
      UTILS_FIELD(ArticleComment, Scene).Db("default:markdown").Comment("场景类型"),
      COMMENT_LEADER(ArticleComment),
      UTILS_FIELD(ArticleComment, Wonderful).Db("size:32").Comment("是否精选"),
      MODEL_RJT(ArticleComment),
      MODEL_TIMES(ArticleComment),
      MODEL_RESULT(ArticleComment),
      MODEL_USER(ArticleComment));
  return r;
}

// Differs from the article table in places: content is an unbounded text column, pid and uid are
// indexed, and the remark, json and text group is absent.
const utils::Record& PostComment::Describe() {
  static const auto r = utils::Record::Make<PostComment>("PostComment",
      MODEL_ID(PostComment),
      UTILS_FIELD(PostComment, Pid).Db("size:64;index").Comment("父级ID"),
      UTILS_FIELD(PostComment, PostId).Db("size:64;index").Comment("帖子ID"),
      UTILS_FIELD(PostComment, Uid).Db("size:64;index").Comment("用户ID").Owner(),
      UTILS_FIELD(PostComment, Content).Db("type:text").Comment("内容"),
      COMMENT_IMAGES(PostComment),
      UTILS_FIELD(PostComment, Ip).Comment("IP"),
      UTILS_FIELD(PostComment, Location).Db("size:256").Comment("位置"),
      COMMENT_AGENT(PostComment),
      COMMENT_LEADER(PostComment),
      MODEL_TIMES(PostComment),
      MODEL_RESULT(PostComment),
      MODEL_USER(PostComment));
  return r;
}
#undef COMMENT_IMAGES
#undef COMMENT_AGENT
#undef COMMENT_LEADER

#define REPLY_FIELDS(T) \
  UTILS_FIELD(T, Direct), UTILS_FIELD(T, Indirect), UTILS_FIELD(T, Items)
#define QUOTE_FIELDS(T) \
  UTILS_FIELD(T, Id), UTILS_FIELD(T, Uid), UTILS_FIELD(T, Nickname)
#define RESULT_FIELDS(T) \
  UTILS_FIELD(T, Reply), UTILS_FIELD(T, Quote), UTILS_FIELD(T, Like)
// Defines Describe() for T from one of the field lists above, with #T supplying the record name.
// The article and post variants thus expose the same members in the same order.
#define DESCRIBE(T, FIELDS)                                           \
  const utils::Record& T::Describe() {                                \
    static const auto r = utils::Record::Make<T>(#T, FIELDS(T));    \
    return r;                                                         \
  }
DESCRIBE(ArticleCommentReply, REPLY_FIELDS)
DESCRIBE(PostCommentReply, REPLY_FIELDS)
DESCRIBE(ArticleCommentQuote, QUOTE_FIELDS)
DESCRIBE(PostCommentQuote, QUOTE_FIELDS)
DESCRIBE(ArticleCommentResult, RESULT_FIELDS)
DESCRIBE(PostCommentResult, RESULT_FIELDS)
#undef REPLY_FIELDS
#undef QUOTE_FIELDS
#undef RESULT_FIELDS
#undef DESCRIBE

const utils::Record& PostCommentJson::Describe() {
  static const auto r = utils::Record::Make<PostCommentJson>("PostCommentJson", UTILS_FIELD(PostCommentJson, Count));
  return r;
}

Error ArticleComment::AfterFind(const db::DB&) {
  Content = ReplaceDomainRead(Content);
  return {};
}

// Content in memory keeps the current addresses; only the column is rewritten, in the background
// after the commit. Until that write lands, the row still holds the text as it was saved.
Error ArticleComment::AfterSave(const db::DB& tx) {
  StoreColumnLater<ArticleComment>(tx, Id, "content", ReplaceDomainStore(Content));
  return {};
}

// The parent's path does not include the parent itself, so its id is appended: id 12 under parent
// 9 with path "|0|7|" gives "|0|7|9|".
std::string CommentPath(int64_t id, int64_t pid, const std::string& parent_leader) {
  auto ids = IdsOf(Value(parent_leader));
  for (auto a : ids)
    if (a == id) return "";
  // IdsOf drops the leading 0 of the parent's path, so it is put back here exactly once.
  std::string path = "|0|";
  for (auto a : ids) path += std::to_string(a) + "|";
  return path + std::to_string(pid) + "|";
}

namespace {
template <class T>
Error SetCommentLeader(const db::DB& tx, int64_t id, int64_t pid) {
  // Unscoped, so a trashed comment gets its path too, while the parent look-up below sees live
  // rows only.
  auto write = [&](const std::string& path) {
    return db::Query<T>(tx).Unscoped().Eq("id", Value(id)).Update("leader", Value(path));
  };
  // Top-level comments need no parent row; their path is the bare root.
  if (pid == 0) return write("|0|");
  T parent;
  // A missing parent leaves the path alone; any other failure is the caller's.
  if (auto e = db::Query<T>(tx).Eq("id", Value(pid)).First(parent); !e.ok()) return db::IsNotFound(e) ? Error{} : e;
  // A comment that is its own parent keeps its stored path. CommentPath would not catch this,
  // since it checks the parent's ancestors and not the parent.
  if (parent.Id == id) return {};
  std::string path = CommentPath(id, pid, parent.Leader);
  // Empty means id is already among the parent's ancestors; writing the path would close a loop,
  // so the row stays unchanged and the call still succeeds.
  if (path.empty()) return {};
  return write(path);
}
}  // namespace

Error ArticleComment::SetLeader(const db::DB& tx, int64_t id, int64_t pid) {
  return SetCommentLeader<ArticleComment>(tx, id, pid);
}
Error PostComment::SetLeader(const db::DB& tx, int64_t id, int64_t pid) { return SetCommentLeader<PostComment>(tx, id, pid); }

}  // namespace model
