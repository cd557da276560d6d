// The listings of article comments that rank or group threads: hot and wonderful. Each runs
// its queries one after another on the handle it is given, on the request's own thread.
#include <limits>
#include <unordered_set>

#include "api/control/article_comment.h"
#include "model/article.h"

namespace control {

namespace params {

const utils::Record& CommentLike::Describe() {
  static const auto r = utils::Record::Make<CommentLike>(
      "CommentLike", UTILS_FIELD(CommentLike, Page).Default("1"),
      UTILS_FIELD(CommentLike, Limit).Default("10"),
      API_LIST_TAIL(CommentLike));
  return r;
}

const utils::Record& CommentWonderful::Describe() {
  static const auto r = utils::Record::Make<CommentWonderful>(
      "CommentWonderful", UTILS_FIELD(CommentWonderful, Page).Default("1"),
      UTILS_FIELD(CommentWonderful, Limit).Default("10"),
      UTILS_FIELD(CommentWonderful, ArticleId), UTILS_FIELD(CommentWonderful, Scene),
      UTILS_FIELD(CommentWonderful, Uid), UTILS_FIELD(CommentWonderful, CreateTime),
      UTILS_FIELD(CommentWonderful, UpdateTime),
      UTILS_FIELD(CommentWonderful, Wonderful).Default("true"),
      API_LIST_TAIL(CommentWonderful));
  return r;
}

}  // namespace params

namespace {

using Row = model::ArticleComment;
using utils::Value;

int64_t Pages(int64_t count, int64_t limit) { return api::resource::Pages(count, limit); }
// The first row of a page; a page past any table reads nothing rather than wrapping around.
int64_t Offset(int64_t page, int64_t limit) {
  if (page <= 1) return 0;
  int64_t offset = 0;
  return __builtin_mul_overflow(page - 1, limit, &offset) ? std::numeric_limits<int64_t>::max() : offset;
}

// The ids of the liked comments, most likes first (ties by id), from the stored like rows.
utils::Error Ranking(const db::DB& d, std::vector<Value>& out) {
  out.clear();
  const auto& dl = d.dialect();
  std::string bind = dl.Quote("bind_id");
  std::string sql = "SELECT " + bind + ", COUNT(*) FROM " + dl.Quote(model::ArticleLike{}.TableName()) + " WHERE " +
                    dl.Quote("scene") + " = ? AND " + dl.Quote("status") + " = ? GROUP BY " + bind +
                    " ORDER BY COUNT(*) DESC, " + bind + " ASC";
  db::Rows rows;
  if (auto e = d.Query(sql, {Value("comment"), Value("like")}, rows); !e.ok()) return e;
  for (const auto& r : rows.data) out.emplace_back(utils::cast::Int64(r[0]));
  return {};
}

}  // namespace

api::Answer ArticleCommentClass::hot(server::Context& ctx, const db::DB& d) const {
  server::CoreRequest req(ctx);
  params::CommentLike in;
  if (auto b = core::Params.Smart(req, &in); !b.Error.ok()) return {400, b.Error.message()};
  db::Scopes scopes;
  if (!api::TrashScopes(ctx, in.OnlyTrashed, in.WithTrashed, scopes)) return {403, "无权限！"};
  OfArticlesTakenBy(api::User(ctx).Id, scopes);
  int64_t limit = api::Limit(ctx);
  // which comments are shown depends on who asks
  auto slot = api::resource::Slot(ctx, api::resource::KeysOf(params::CommentLike::Describe()), true);
  api::resource::Cached page;
  bool hit = false;
  // kept under its own tag: the writes of the controller do not drop it, it lives out its time;
  // but an article write does, as which comments a reader sees follows the articles he may take
  static const std::vector<std::string> tags = {"comment", "article"};
  auto failed = api::resource::CachedRead(slot, tags, page, hit, [&](api::resource::Cached& out) -> std::optional<api::Answer> {
    std::vector<Value> ranked;
    if (auto e = Ranking(d, ranked); !e.ok()) return api::resource::ReadFailure(e);
    if (!ranked.empty()) db::DbFunc.In("id", Value(utils::List(ranked.begin(), ranked.end())), scopes);
    db::Query<Row> count(d);
    db::ApplyScopes(count, scopes);
    if (auto e = count.Count(out.count); !e.ok()) return api::resource::ReadFailure(e);
    db::Query<Row> q(d);
    db::ApplyScopes(q, scopes);
    if (ranked.empty()) q.Order("id");
    else q.OrderByList("id", ranked);
    q.Limit(limit).Offset(Offset(in.Page, limit));
    if (!api::Manage(ctx)) api::resource::OmitColumns(q, comments::kWriterColumns);
    std::vector<Row> rows;
    if (auto e = q.Find(rows); !e.ok()) return api::resource::ReadFailure(e);
    out.n = static_cast<int64_t>(rows.size());
    out.rows = utils::ApiJson.Encode(rows);
    return std::nullopt;
  });
  if (failed) return std::move(*failed);
  auto a = api::resource::PageAnswer((page.count > 0 ? "数据请求成功！" : "无数据！") + api::resource::Suffix(hit), std::move(page.rows),
                                     page.count, Pages(page.count, limit));
  if (page.count == 0) a.code = 204;
  return a;
}

api::Answer ArticleCommentClass::wonderful(server::Context& ctx, const db::DB& d) const {
  server::CoreRequest req(ctx);
  params::CommentWonderful in;
  // a request that does not bind is read as one without parameters
  auto bound = core::Params.Smart(req, &in);
  const utils::Map& params = bound.Params;
  db::Scopes scopes;
  if (!api::TrashScopes(ctx, in.OnlyTrashed, in.WithTrashed, scopes)) return {403, "无权限！"};
  db::DbFunc.Equal("wonderful", Value(in.Wonderful ? 1 : 0), scopes);
  for (const char* f : {"create_time", "update_time"})
    db::DbFunc.SmartBetween(f, api::resource::ParamOf(params, f), scopes);
  for (const char* f : {"article_id", "scene", "uid"}) db::DbFunc.In(f, api::resource::ParamOf(params, f), scopes);
  // the articles a request names have passed their take check already
  if (!NamedArticlesChecked(ctx)) OfArticlesTakenBy(api::User(ctx).Id, scopes);

  // the thread of each matching comment, by its top-level comment, first seen first
  std::vector<Row> matching;
  db::Query<Row> all(d);
  db::ApplyScopes(all, scopes).Order("id");
  if (auto e = all.Find(matching); !e.ok()) return api::resource::ReadFailure(e);
  std::vector<Value> roots;
  std::unordered_set<int64_t> seen;
  for (const auto& c : matching) {
    int64_t root = c.Pid == 0 ? c.Id : 0;
    if (root == 0)
      if (auto ids = model::IdsOf(Value(c.Leader)); !ids.empty()) root = ids.front();
    if (root != 0 && seen.insert(root).second) roots.emplace_back(root);
  }

  int64_t limit = api::Limit(ctx);
  std::vector<Row> page;
  db::Query<Row> q(d);
  q.In("id", roots).Order("id").Limit(limit).Offset(Offset(in.Page, limit));
  if (!api::Manage(ctx)) api::resource::OmitColumns(q, comments::kWriterColumns);
  if (auto e = q.Find(page); !e.ok()) return api::resource::ReadFailure(e);
  api::AuthorCards(page);
  for (auto& root : page) {
    std::vector<Row> replies;
    db::Query<Row> rq(d);
    rq.Where(d.dialect().Quote("pid") + " <> 0").Where(d.dialect().Quote("leader") + " LIKE ?", {Value(model::LikeId(root.Id))});
    if (auto e = rq.Order("id").Find(replies); !e.ok()) return api::resource::ReadFailure(e);
    std::vector<int64_t> uids;
    for (const auto& r : replies) uids.push_back(r.Uid);
    uids.push_back(root.Uid);
    std::vector<int64_t> distinct;
    std::unordered_set<int64_t> met;
    for (auto u : uids)
      if (met.insert(u).second) distinct.push_back(u);
    utils::List users;
    for (const auto& card : cache::Users.GetAuthorByUids(distinct))
      if (!card.Avatar.empty()) users.push_back(utils::Codec<model::UsersAuthor>::to_value(card));
    root.Result = Value(utils::Map{{"users", Value(std::move(users))}});
  }
  auto count = static_cast<int64_t>(roots.size());
  return api::resource::PageAnswer("查询成功！", utils::ApiJson.Encode(page), count, Pages(count, limit));
}

}  // namespace control
