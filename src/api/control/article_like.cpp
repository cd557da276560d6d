// Likes and favourites of articles and article comments.
#include "api/authors.h"
#include "api/control/article.h"
#include "api/control/comments.h"
#include "cache/comment.h"
#include "cache/users.h"

namespace control {

// The favourites page's order when the request names none: the last touched first.
constexpr std::string_view kFavoriteOrder = "update_time desc";

namespace params {

const utils::Record& ArticleLike::Describe() {
  static const auto r = utils::Record::Make<ArticleLike>(
      "ArticleLike", UTILS_FIELD(ArticleLike, BindId).Validate("required,numeric"),
      UTILS_FIELD(ArticleLike, Scene).Default("article").Validate("enum=article-like-scene"),
      UTILS_FIELD(ArticleLike, Status).Default("like").Validate("enum=like-status"));
  return r;
}

const utils::Record& SetArticleFavorite::Describe() {
  static const auto r = utils::Record::Make<SetArticleFavorite>(
      "SetArticleFavorite", UTILS_FIELD(SetArticleFavorite, BindId).Validate("required,numeric"),
      UTILS_FIELD(SetArticleFavorite, Scene).Default("article").Validate("enum=article-favorite-scene"),
      UTILS_FIELD(SetArticleFavorite, Status).Default("favorite").Validate("enum=article-favorite-status"));
  return r;
}

const utils::Record& GetArticleFavorite::Describe() {
  static const auto r = utils::Record::Make<GetArticleFavorite>(
      "GetArticleFavorite", API_LIST_HEAD(GetArticleFavorite, kFavoriteOrder),
      UTILS_FIELD(GetArticleFavorite, Scene).Default("article").Validate("enum=article-favorite-scene"),
      UTILS_FIELD(GetArticleFavorite, Search),
      UTILS_FIELD(GetArticleFavorite, CreateTime),
      UTILS_FIELD(GetArticleFavorite, UpdateTime),
      API_LIST_TAIL(GetArticleFavorite));
  return r;
}

}  // namespace params

namespace {

using utils::Value;

// Whether a live target of the scene has the id; a failed count reads as none.
bool TargetExists(const db::DB& d, const std::string& scene, int64_t id) {
  int64_t n = 0;
  utils::Error e = scene == "comment" ? db::Query<model::ArticleComment>(d).Eq("id", Value(id)).Count(n)
                                      : db::Query<model::Article>(d).Eq("id", Value(id)).Count(n);
  model::LogIfFailed("reaction target not counted", e);
  return e.ok() && n > 0;
}

// Gives an existing reaction row the status: "cancel" deletes it.
template <db::Model R>
utils::Error Apply(const db::DB& d, const R& row, const std::string& status) {
  db::Query<R> q(d);
  q.Eq("id", Value(row.Id));
  if (status == "cancel") return q.Delete();
  return q.Updates({{"status", Value(status)}, {"update_time", Value(db::NowSeconds())}});
}

// One reaction of the user to a target. The first one stores a row when the target is live;
// later ones change or delete that row. Database failures after the lookup do not change the
// answer (they are logged).
template <db::Model R>
api::Answer React(const db::DB& d, int64_t uid, int64_t bind_id, const std::string& scene, const std::string& status,
                  const char* missing) {
  auto lookup = [&](R& row) {
    return db::Query<R>(d).Eq("uid", Value(uid)).Eq("bind_id", Value(bind_id)).Eq("scene", Value(scene)).First(row);
  };
  R row;
  auto found = lookup(row);
  if (!found.ok() && !db::IsNotFound(found)) model::LogIfFailed("reaction not looked up", found);
  if (found.ok()) {
    model::LogIfFailed("reaction not changed", Apply(d, row, status));
    return {200, "OK！"};
  }
  if (!TargetExists(d, scene, bind_id)) return {400, missing};
  R fresh;
  fresh.Uid = uid;
  fresh.BindId = bind_id;
  fresh.Scene = scene;
  fresh.Status = status;
  if (auto e = db::Create(d, fresh); !e.ok()) {
    // a concurrent first reaction stored the row first (the unique index refused this one):
    // this request then acts on that row
    if (lookup(row).ok()) model::LogIfFailed("reaction not changed", Apply(d, row, status));
    else model::LogIfFailed("reaction not stored", e);
  }
  return {200, "OK！"};
}

// What differs between the two favourite scenes: the text search, the query's extra work, what
// the stored list loses and how a row is completed for the viewer.
void Search(db::Query<model::Article>& q, const std::string& text, int64_t viewer) {
  Value like("%" + text + "%");
  // the text of an article counts only where the reader may read it
  q.Where("(`title` LIKE ? OR `abstract` LIKE ? OR (`content` LIKE ? AND (`visible` NOT IN ('myself', 'password') "
          "OR `uid` = ?)))",
          {like, like, like, Value(viewer)});
}
void Search(db::Query<model::ArticleComment>& q, const std::string& text, int64_t) {
  q.Where("`content` LIKE ?", {Value("%" + text + "%")});
}
void Prepare(db::Query<model::Article>& q) {
  api::resource::OmitColumns(q, {"content"});
  q.Preload(&model::Article::Groups);
  q.Preload(&model::Article::Tags);
}
void Prepare(db::Query<model::ArticleComment>&) {}
void Clean(std::vector<model::Article>& rows, bool) {
  for (auto& a : rows) a.Config_.Password.clear();
}
// a manager's stored page is his alone (api::resource::Slot)
void Clean(std::vector<model::ArticleComment>& rows, bool manage) {
  if (!manage) api::resource::Blank(comments::kWriterColumns, rows);
}
utils::Error Complete(const db::DB& d, int64_t viewer, bool, std::vector<model::Article>& rows) {
  return ArticleClass::CompleteListed(d, viewer, rows);
}
utils::Error Complete(const db::DB& d, int64_t viewer, bool manage, std::vector<model::ArticleComment>& rows) {
  api::AuthorCards(rows);
  for (auto& c : rows)
    if (auto e = comments::FillResult(d, viewer, manage, c); !e.ok()) return e;
  return {};
}

// One page of the favourited targets, in the order of the favourites. The page as fetched is
// cached under a key of the user's own; the completion runs on every answer.
template <db::Model T>
api::Answer FavoritePage(server::Context& ctx, const db::DB& d, const std::vector<Value>& ids,
                         const params::GetArticleFavorite& in, const utils::Map& sent, int64_t viewer) {
  int64_t limit = api::Limit(ctx);
  int64_t offset = 0;
  if (!api::resource::PageOffset(in.Page, limit, offset)) return {204, "无数据！"};
  auto slot = api::resource::Slot(ctx, api::resource::KeysOf(params::GetArticleFavorite::Describe()));
  if (slot.on) slot.key += "&uid=" + std::to_string(viewer);
  api::resource::Cached page;
  std::vector<T> rows;
  bool hit = false;
  auto read = [&](api::resource::Cached& out) -> std::optional<api::Answer> {
    rows.clear();
    db::Query<T> q(d);
    q.In("id", ids);
    if (in.OnlyTrashed) q.OnlyTrashed();
    else if (in.WithTrashed) q.Unscoped();
    db::Scopes scopes;
    if constexpr (std::is_same_v<T, model::Article>) ArticleClass::VisibleTo(viewer, scopes);
    db::DbFunc.SmartBetween("create_time", api::resource::ParamOf(sent, "create_time"), scopes);
    db::DbFunc.SmartBetween("update_time", api::resource::ParamOf(sent, "update_time"), scopes);
    db::ApplyScopes(q, scopes);
    if (!in.Search.empty()) Search(q, in.Search, viewer);
    if (auto e = q.Count(out.count); !e.ok()) return api::resource::ReadFailure(e);
    q.OrderByList("id", ids).Limit(limit).Offset(offset);
    Prepare(q);
    if (auto e = q.Find(rows); !e.ok()) return api::resource::ReadFailure(e);
    Clean(rows, api::Manage(ctx));
    out.n = static_cast<int64_t>(rows.size());
    out.rows = utils::ApiJson.Encode(rows);
    return std::nullopt;
  };
  // a stored page that does not read back is read again
  auto decoded = [&](const api::resource::Cached& c) {
    Value v;
    if (utils::Json.Parse(c.rows, v).ok() && utils::Codec<std::vector<T>>::from_value(v, rows).ok()) return true;
    rows.clear();
    return false;
  };
  if (auto failed = api::resource::CachedRead(slot, "article", page, hit, read, decoded)) return std::move(*failed);
  const std::string suffix = api::resource::Suffix(hit);
  if (page.count < 1) return {204, "无数据！" + suffix};
  if (auto e = Complete(d, viewer, api::Manage(ctx), rows); !e.ok()) return api::resource::ReadFailure(e);
  if (rows.empty()) return {204, "无数据！" + suffix};
  return api::resource::PageAnswer("数据请求成功！" + suffix, utils::ApiJson.Encode(rows), page.count,
                                   api::resource::Pages(page.count, limit));
}

}  // namespace

void ArticleClass::like(server::Context& ctx, const db::DB& d) const {
  params::ArticleLike in;
  if (auto bad = api::Bind(ctx, in)) return api::Send(ctx, *bad);
  int64_t uid = api::User(ctx).Id;
  if (uid == 0) return api::Send(ctx, {401, "请先登录！"});
  api::Send(ctx, React<model::ArticleLike>(d, uid, in.BindId, in.Scene, in.Status, "点赞失败，数据不存在！"));
}

void ArticleClass::SetFavorite(server::Context& ctx, const db::DB& d) const {
  params::SetArticleFavorite in;
  if (auto bad = api::Bind(ctx, in)) return api::Send(ctx, *bad);
  int64_t uid = api::User(ctx).Id;
  if (uid == 0) return api::Send(ctx, {401, "请先登录！"});
  api::Send(ctx, React<model::ArticleFavorite>(d, uid, in.BindId, in.Scene, in.Status, "收藏失败，数据不存在！"));
}

void ArticleClass::GetFavorite(server::Context& ctx, const db::DB& d) const {
  params::GetArticleFavorite in;
  utils::Map sent;
  if (auto bad = api::Bind(ctx, in, &sent)) return api::Send(ctx, *bad);
  int64_t uid = api::User(ctx).Id;
  if (uid == 0) return api::Send(ctx, {401, "请先登录！"});
  // the trash is the managers' to read, as in every list
  if (!api::Manage(ctx)) {
    if (in.OnlyTrashed) return api::NoData(ctx);
    in.WithTrashed = false;
  }

  // every favourite of the user in the scene, in the asked order
  db::Query<model::ArticleFavorite> fq(d);
  fq.Eq("uid", Value(uid)).Eq("scene", Value(in.Scene)).Eq("status", Value("favorite"));
  api::ApplyOrder(fq, Value(in.Order), kFavoriteOrder);
  fq.Order("id", true);  // favourites touched in the same second: the newest row first
  std::vector<model::ArticleFavorite> favorites;
  if (auto e = fq.Find(favorites); !e.ok()) return api::Send(ctx, api::resource::ReadFailure(e));
  if (favorites.empty()) return api::NoData(ctx);
  std::vector<Value> ids;
  for (const auto& f : favorites) ids.emplace_back(f.BindId);

  if (in.Scene == "comment")
    return api::Send(ctx, FavoritePage<model::ArticleComment>(ctx, d, ids, in, sent, uid));
  api::Send(ctx, FavoritePage<model::Article>(ctx, d, ids, in, sent, uid));
}

}  // namespace control
