#include "cache/comment.h"

#include <future>

#include "cache/users.h"
#include "model/article.h"
#include "model/post.h"

namespace cache {

namespace {

using utils::Value;

// Both comment tables have the same shape; only the row and result types and the rating
// lookup differ.
template <class Row, class Reply>
Reply Replies(int64_t id) {
  Reply out;
  auto d = model::Client();
  if (!d) return out;
  auto counts = std::async(std::launch::async, [&out, id] {
    auto h = model::Client();  // a handle of its own: the task runs beside the items query
    if (!h) return;
    const auto& dl = h.dialect();
    db::Rows rows;
    auto q = db::Query<Row>(h).Apply([&](const db::DB&, const db::Schema&, db::detail::Spec& spec) {
      spec.select = "SUM(CASE WHEN " + dl.Quote("leader") + " LIKE ? THEN 1 ELSE 0 END) AS indirect, " +
                    "SUM(CASE WHEN " + dl.Quote("pid") + " = ? THEN 1 ELSE 0 END) AS direct";
      spec.select_args = {Value(model::LikeId(id)), Value(id)};
    });
    if (!q.Raw(rows).ok() || rows.empty() || rows.data[0].size() < 2) return;
    out.Indirect = utils::cast::Int64(rows.data[0][0]);
    out.Direct = utils::cast::Int64(rows.data[0][1]);
  });
  std::vector<Row> items;
  if (!db::Query<Row>(d).Eq("pid", Value(id)).Order("create_time").Order("id").Limit(2).Find(items).ok()) items.clear();
  for (auto& item : items) item.User = Users.GetAuthorByUid(item.Uid);
  counts.get();
  out.Items = std::move(items);
  return out;
}

template <class Row, class Quote>
Quote QuoteOf(int64_t id) {
  Quote out;
  if (id <= 0) return out;
  auto d = model::Client();
  if (!d) return out;
  std::string table = d.dialect().Quote(Row{}.TableName());
  db::Rows rows;
  std::string sql = "SELECT item.pid AS id, leader.uid AS uid\n\t\tFROM " + table + " item LEFT JOIN " + table +
                    " leader ON item.pid = leader.id\n\t\tWHERE item.id = ? AND item.delete_time = 0 LIMIT 1";
  if (d.Query(sql, {Value(id)}, rows).ok() && !rows.empty() && rows.data[0].size() >= 2) {
    out.Id = utils::cast::Int64(rows.data[0][0]);
    out.Uid = utils::cast::Int64(rows.data[0][1]);
  }
  if (out.Uid != 0) out.Nickname = Users.GetContactByUid(out.Uid, true).Nickname;
  return out;
}

template <class Result, class Self, class Like>
Result ResultOf(const Self& self, int64_t id, int64_t uid, Like like) {
  Result out;
  auto rating = std::async(std::launch::async, [&] { out.Like = like(id, uid); });
  auto reply = std::async(std::launch::async, [&] { out.Reply = self.GenReply(id); });
  out.Quote = self.GetQuoteById(id);
  rating.get();
  reply.get();
  return out;
}

}  // namespace

model::ArticleCommentResult ArticleCommentClass::GenResult(int64_t id, int64_t uid) const {
  return ResultOf<model::ArticleCommentResult>(
      *this, id, uid, [](int64_t bind, int64_t viewer) { return model::ArticleLike::GetLike(bind, "comment", viewer); });
}
model::ArticleCommentReply ArticleCommentClass::GenReply(int64_t id) const {
  return Replies<model::ArticleComment, model::ArticleCommentReply>(id);
}
model::ArticleCommentQuote ArticleCommentClass::GetQuoteById(int64_t id) const {
  return QuoteOf<model::ArticleComment, model::ArticleCommentQuote>(id);
}

model::PostCommentResult PostCommentClass::GenResult(int64_t id, int64_t uid) const {
  return ResultOf<model::PostCommentResult>(
      *this, id, uid, [](int64_t bind, int64_t viewer) { return model::PostLike::GetLike(bind, "comment", viewer); });
}
model::PostCommentReply PostCommentClass::GenReply(int64_t id) const {
  return Replies<model::PostComment, model::PostCommentReply>(id);
}
model::PostCommentQuote PostCommentClass::GetQuoteById(int64_t id) const {
  return QuoteOf<model::PostComment, model::PostCommentQuote>(id);
}

}  // namespace cache
