/*
 * Computes, for article and post comments alike, the rating, reply counts, first direct replies
 * and quoted parent of one comment. Both GenResult methods go through ResultOf, which calls back
 * into the same object's GenReply and GetQuoteById; these forward to Replies and QuoteOf with the
 * row type that selects the table. The templates reset their out parameter first, so nothing from
 * an earlier use survives.
 */
#include "cache/comment.h"

#include "cache/users.h"
#include "model/article.h"
#include "model/post.h"

namespace cache {

namespace {

using utils::Value;

// Both comment tables have the same shape; only the row and result types and the rating
// lookup differ.
template <class Row, class Reply>
utils::Error Replies(const db::DB& tx, int64_t id, Reply& out) {
  out = Reply{};
  const auto& dl = tx.dialect();
  db::Rows rows;
  auto q = db::Query<Row>(tx).Apply([&](const db::DB&, const db::Schema&, db::detail::Spec& spec) {
    spec.select = "SUM(CASE WHEN " + dl.Quote("leader") + " LIKE ? THEN 1 ELSE 0 END) AS indirect, " +
                  "SUM(CASE WHEN " + dl.Quote("pid") + " = ? THEN 1 ELSE 0 END) AS direct";
    // Bound by position: the LIKE pattern fills the first placeholder, the plain id the second.
    spec.select_args = {Value(model::LikeId(id)), Value(id)};
  });
  auto counted = q.Raw(rows);
  // On a failed or short result the counts keep their reset values, and the reply list is still
  // read.
  if (counted.ok() && !rows.empty() && rows.data[0].size() >= 2) {
    out.Indirect = utils::cast::Int64(rows.data[0][0]);
    out.Direct = utils::cast::Int64(rows.data[0][1]);
  }
  std::vector<Row> items;
  // The id breaks ties: of replies created at the same time, the same two are picked on each call.
  auto found = db::Query<Row>(tx).Eq("pid", Value(id)).Order("create_time").Order("id").Limit(2).Find(items);
  if (!found.ok()) return found;
  if (!counted.ok()) return counted;
  for (auto& item : items) item.User = Users.GetAuthorByUid(item.Uid);
  out.Items = std::move(items);
  return {};
}

template <class Row, class Quote>
utils::Error QuoteOf(const db::DB& tx, int64_t id, Quote& out) {
  out = Quote{};
  // Not an error: an id that can't name a row gives an empty quote without a query.
  if (id <= 0) return {};
  std::string table = tx.dialect().Quote(Row{}.TableName());
  db::Rows rows;
  // A self-join: for comment 9 with pid 4, item is row 9 and leader row 4. The LEFT JOIN keeps the
  // row when no parent matches, so Id is still filled from item.pid.
  std::string sql = "SELECT item.pid AS id, leader.uid AS uid\n\t\tFROM " + table + " item LEFT JOIN " + table +
                    " leader ON item.pid = leader.id\n\t\tWHERE item.id = ? AND item.delete_time = 0 LIMIT 1";
  if (auto e = tx.Query(sql, {Value(id)}, rows); !e.ok()) return e;
  if (!rows.empty() && rows.data[0].size() >= 2) {
    out.Id = utils::cast::Int64(rows.data[0][0]);
    out.Uid = utils::cast::Int64(rows.data[0][1]);
  }
  if (out.Uid != 0) out.Nickname = Users.GetContactByUid(out.Uid, true).Nickname;
  return {};
}

template <class Result, class Self, class Like>
utils::Error ResultOf(const db::DB& tx, const Self& self, int64_t id, int64_t uid, Like like, Result& out) {
  out = Result{};
  // the three reads run one after the other on the caller's thread, each even when one before
  // it failed; the answer is the quote's error, else the like's, else the replies'
  auto rated = like(tx, id, uid, out.Like);
  auto replied = self.GenReply(tx, id, out.Reply);
  auto quoted = self.GetQuoteById(tx, id, out.Quote);
  // The list order is the precedence. On an error, out still holds whatever the other reads filled
  // in.
  for (const auto* e : {&quoted, &rated, &replied})
    if (!e->ok()) return *e;
  return {};
}

}  // namespace

utils::Error ArticleCommentClass::GenResult(const db::DB& tx, int64_t id, int64_t uid,
                                            model::ArticleCommentResult& out) const {
  auto like = [](const db::DB& d, int64_t bind, int64_t viewer, model::GetLikeResp& r) {
    return model::ArticleLike::GetLike(d, bind, "comment", viewer, r);
  };
  return ResultOf(tx, *this, id, uid, like, out);
}
utils::Error ArticleCommentClass::GenReply(const db::DB& tx, int64_t id, model::ArticleCommentReply& out) const {
  return Replies<model::ArticleComment>(tx, id, out);
}
utils::Error ArticleCommentClass::GetQuoteById(const db::DB& tx, int64_t id, model::ArticleCommentQuote& out) const {
  return QuoteOf<model::ArticleComment>(tx, id, out);
}

utils::Error PostCommentClass::GenResult(const db::DB& tx, int64_t id, int64_t uid, model::PostCommentResult& out) const {
  // Adapts PostLike to the four-argument call ResultOf makes, with the kind fixed to "comment".
  auto like = [](const db::DB& d, int64_t bind, int64_t viewer, model::GetLikeResp& r) {
    return model::PostLike::GetLike(d, bind, "comment", viewer, r);
  };
  return ResultOf(tx, *this, id, uid, like, out);
}
utils::Error PostCommentClass::GenReply(const db::DB& tx, int64_t id, model::PostCommentReply& out) const {
  return Replies<model::PostComment>(tx, id, out);
}
utils::Error PostCommentClass::GetQuoteById(const db::DB& tx, int64_t id, model::PostCommentQuote& out) const {
  return QuoteOf<model::PostComment>(tx, id, out);
}

}  // namespace cache
