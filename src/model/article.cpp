/*
 * Maps the article tables and their JSON shapes to records, and works out what is shown beside an
 * article. On the way in, hooks fill default settings and put the domains in content and covers
 * into their stored form; on the way out they are put back. GenResults joins site and own comment
 * settings with grouped counts of comments, likes and favourites, taken from a shared store, a
 * memo of this process or fresh queries. Groups keep the path of their ancestors' ids, and the
 * replace calls turn lists of ids or names into an article's groups or tags inside one
 * transaction.
 */
#include "model/article.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "db/dialect.h"
#include "db/shared.h"
#include "utils/memo.h"
#include <tuple>

namespace model {

// The static local is built on the first call and then shared, which C++ makes safe between
// threads. The field list is variadic because it contains commas; #T makes the record's name the
// type's own.
#define DESCRIBE(T, ...)                                                  \
  const utils::Record& T::Describe() {                                    \
    static const auto r = utils::Record::Make<T>(#T, __VA_ARGS__);      \
    return r;                                                             \
  }

// Members called Describe_ carry the underscore because Describe is already the static method of
// these types; where such a member is a table column, the column name is therefore given
// explicitly.
DESCRIBE(ArticleCommentAuth, UTILS_FIELD(ArticleCommentAuth, Allow),
         UTILS_FIELD(ArticleCommentAuth, Show))
DESCRIBE(ArticleConfig, UTILS_FIELD(ArticleConfig, Comment),
         UTILS_FIELD(ArticleConfig, Editor), UTILS_FIELD(ArticleConfig, Password))
DESCRIBE(ArticleGroupChildren, UTILS_FIELD(ArticleGroupChildren, Id),
         UTILS_FIELD(ArticleGroupChildren, Name),
         UTILS_FIELD(ArticleGroupChildren, Describe_),
         UTILS_FIELD(ArticleGroupChildren, Avatar))
DESCRIBE(ArticleGroupResultItem, UTILS_FIELD(ArticleGroupResultItem, Count),
         UTILS_FIELD(ArticleGroupResultItem, Ids), UTILS_FIELD(ArticleGroupResultItem, Visit))
DESCRIBE(ArticleGroupResult, UTILS_FIELD(ArticleGroupResult, Article),
         UTILS_FIELD(ArticleGroupResult, Children))
DESCRIBE(GetFavoriteResp, UTILS_FIELD(GetFavoriteResp, Count),
         UTILS_FIELD(GetFavoriteResp, UserStatus))
DESCRIBE(ArticleCommentJsonState, UTILS_FIELD(ArticleCommentJsonState, Allow),
         UTILS_FIELD(ArticleCommentJsonState, Show), UTILS_FIELD(ArticleCommentJsonState, Count))
DESCRIBE(ArticleCommentJson, UTILS_FIELD(ArticleCommentJson, Comment))
DESCRIBE(ArticleResult, UTILS_FIELD(ArticleResult, Like),
         UTILS_FIELD(ArticleResult, Favorite), UTILS_FIELD(ArticleResult, Comment))
DESCRIBE(FlatArticle, UTILS_FIELD(FlatArticle, Value_).Db("column:id"),
         UTILS_FIELD(FlatArticle, Label).Db("column:title"))
DESCRIBE(ArticleGroupJoin, UTILS_FIELD(ArticleGroupJoin, Id), UTILS_FIELD(ArticleGroupJoin, Name))
DESCRIBE(ArticleTagJoin, UTILS_FIELD(ArticleTagJoin, Id), UTILS_FIELD(ArticleTagJoin, Name))

DESCRIBE(ArticleTags, MODEL_ID(ArticleTags), UTILS_FIELD(ArticleTags, Name).Db("size:32").Comment("昵称"),
         UTILS_FIELD(ArticleTags, Describe_).Db("column:describe").Comment("描述"),
         UTILS_FIELD(ArticleTags, Avatar).Db("size:256").Comment("头像"),
         UTILS_FIELD(ArticleTags, Serial).Db("size:32").Comment("排序").Sort(), MODEL_UID(ArticleTags),
         MODEL_RJT(ArticleTags), MODEL_RESULT(ArticleTags), MODEL_TIMES(ArticleTags))

DESCRIBE(ArticleGroup, MODEL_ID(ArticleGroup), UTILS_FIELD(ArticleGroup, Pid).Db("size:64").Comment("父级ID"),
         UTILS_FIELD(ArticleGroup, No).Db("size:256").Comment("编号"),
         UTILS_FIELD(ArticleGroup, Name).Db("size:32").Comment("名称"),
         UTILS_FIELD(ArticleGroup, Describe_).Db("column:describe").Comment("描述"),
         UTILS_FIELD(ArticleGroup, Avatar).Db("size:256").Comment("头像"),
         UTILS_FIELD(ArticleGroup, Serial).Db("size:32").Comment("排序").Sort(),
         UTILS_FIELD(ArticleGroup, Leader).Db("type:text").Comment("上级UID列表"),
         MODEL_UID(ArticleGroup), MODEL_RJT(ArticleGroup), MODEL_RESULT(ArticleGroup), MODEL_TIMES(ArticleGroup))

// The index "listed" serves the lists' default order (serial, then id, newest first) among the
// live rows; it carries the columns of the visibility filter too, so the count of a list and the
// rows the filter skips are read from the index without the rows' bodies.
DESCRIBE(Article,
         UTILS_FIELD(Article, Id).Db("primaryKey;autoIncrement;index:listed,priority:3").Comment("主键").Sort().ReadOnly(),
         UTILS_FIELD(Article, Title).Db("size:256").Comment("标题"),
         UTILS_FIELD(Article, Abstract).Db("size:1024").Comment("摘要"),
         UTILS_FIELD(Article, Content).Db("type:text;size:20480").Comment("内容"),
         UTILS_FIELD(Article, Covers).Db("type:text;serializer:json").Comment("封面"),
         UTILS_FIELD(Article, Top).Db("size:32;default:0").Comment("置顶"),
         UTILS_FIELD(Article, Visit).Db("size:32;default:0").Comment("浏览量"),
         UTILS_FIELD(Article, Status).Db("size:64;default:release").Comment("状态"),
         UTILS_FIELD(Article, Serial).Db("size:32;index:listed,priority:2").Comment("排序").Sort(),
         UTILS_FIELD(Article, Visible).Db("size:64;default:everyone;index:listed,priority:4").Comment("可见状态"),
         UTILS_FIELD(Article, Config_).Db("column:config;type:text;serializer:json").Comment("文章配置"),
         UTILS_FIELD(Article, Uid).Db("size:64;index;index:listed,priority:5").Comment("用户ID").Owner(),
         UTILS_FIELD(Article, Remark).Db("size:1024").Comment("备注"), MODEL_JSON(Article),
         MODEL_TEXT(Article), MODEL_CREATE(Article), MODEL_UPDATE(Article),
         UTILS_FIELD(Article, LastUpdate).Comment("最后更新时间"),
         UTILS_FIELD(Article, DeleteTime).Db("softDelete;default:0;index:listed,priority:1").Comment("删除时间").ReadOnly(),
         MODEL_RESULT(Article), MODEL_USER(Article),
         UTILS_FIELD(Article, Comments).Json(",omitempty").Db("foreignKey:article_id;references:id;onDelete:cascade"),
         UTILS_FIELD(Article, Tags).Db("many2many:article_join_tags;joinForeignKey:article_id;joinReferences:tag_id"),
         UTILS_FIELD(Article, Groups).Db("many2many:article_join_group;joinForeignKey:article_id;joinReferences:group_id"))
#undef DESCRIBE

// ---- article ----

void Article::CardDef() {
  // Only empty settings are filled, so running this before a create and again after every find
  // keeps what the article chose: a row with Editor empty and Show "no" becomes "rich-text" and
  // still "no".
  if (Config_.Editor.empty()) Config_.Editor = "rich-text";
  if (Config_.Comment.Allow.empty()) Config_.Comment.Allow = "yes";
  if (Config_.Comment.Show.empty()) Config_.Comment.Show = "yes";
}

Error Article::BeforeCreate(const db::DB&) {
  // Filled before the insert, so the defaults are part of the row handed to the database and not
  // just of what later reads show.
  CardDef();
  return {};
}

Error Article::AfterFind(const db::DB&) {
  CardDef();
  // The counterpart of AfterSave: the columns hold the stored form of the domains, and only the
  // object in memory gets the readable one.
  Content = ReplaceDomainRead(Content);
  for (auto& c : Covers) c.Url = ReplaceDomainRead(c.Url);
  // A JSON text in `json` reads as the value it holds.
  if (Json.is_string()) {
    // Parsed into a value of its own, so that text which is not valid JSON leaves the member as
    // the string it was.
    utils::Value v;
    if (utils::Json.Parse(std::string(Json.get_string()), v).ok()) Json = std::move(v);
  }
  return {};
}

Error Article::AfterSave(const db::DB& tx) {
  // Without an id there is no row whose columns could be rewritten.
  if (Id == 0) return {};
  // The column is written separately from the save itself, with the domains in their stored form;
  // AfterFind undoes the replacement when the row is read.
  StoreColumnLater<Article>(tx, Id, "content", ReplaceDomainStore(Content));
  if (!Covers.empty()) {
    // The addresses are changed in a copy, so the caller's article still holds readable covers
    // after the save.
    auto covers = Covers;
    for (auto& c : covers) c.Url = ReplaceDomainStore(c.Url);
    // Encoded by hand because a single column is written here; the text must match the JSON
    // serializer declared for covers, or the next read could not decode it.
    StoreColumnLater<Article>(tx, Id, "covers", utils::Json.Encode(covers));
  }
  return {};
}

std::pair<ConfigArticleJson, Config> Article::GetConfig() const {
  // Nothing of the article itself is used: the settings belong to the whole site, which is why
  // GenResults may ask any one of its rows for them.
  ConfigArticleJson payload;
  Config row;
  Configs.GetConfig("ARTICLE", payload, row);
  return {payload, row};
}

namespace {

// The comment settings of an article: its own where set, else the site's.
void CommentState(const Article& a, const ConfigArticleJson& site, ArticleCommentJsonState& out) {
  // Zero means "not set", and each setting falls back on its own: with own Allow 2 and Show 0, and
  // 1 for both on the site, the result is Allow 2 and Show 1.
  ArticleCommentJson own;
  // malformed own settings fall back to the site's; read from the value itself, not its text
  if (!a.Json.is_null()) std::ignore = utils::Codec<ArticleCommentJson>::from_value(a.Json, own);
  out.Allow = own.Comment.Allow != 0 ? own.Comment.Allow : site.Comment.Allow;
  out.Show = own.Comment.Show != 0 ? own.Comment.Show : site.Comment.Show;
}

// Per bound id and status: the number of rows and whether one of them is the viewer's (one row
// per user, bound id and scene, so that row's status is the viewer's).
template <db::Model T, class F>
Error ReactionCounts(const db::DB& tx, const std::vector<Value>& ids, int64_t uid, F&& add) {
  const auto& dl = tx.dialect();
  db::Rows rows;
  // The scene is fixed, so reactions to other kinds of things that happen to share a bind id are
  // not counted.
  auto q = db::Query<T>(tx).In("bind_id", ids).Eq("scene", Value("article"));
  q.Apply([&](const db::DB&, const db::Schema&, db::detail::Spec& spec) {
    // One result row per bind id and status. If four users like article 3 and the viewer is one of
    // them, it reads (3, "like", 4, 1); the column order must match the indexes used below.
    spec.select = dl.Quote("bind_id") + ", " + dl.Quote("status") + ", COUNT(*) AS n, SUM(CASE WHEN " +
                  dl.Quote("uid") + " = ? THEN 1 ELSE 0 END) AS own";
    // Bound to the question mark inside the select list, so the viewer's id never becomes part of
    // the SQL text.
    spec.select_args = {Value(uid)};
    spec.group = dl.Quote("bind_id") + ", " + dl.Quote("status");
  });
  if (auto e = q.Raw(rows); !e.ok()) return e;
  for (const auto& r : rows.data) {
    // All four columns are read below, so a shorter row is passed over.
    if (r.size() < 4) continue;
    // A viewer id of 0 means nobody is signed in for this purpose: it owns no reaction, even if
    // rows with uid 0 exist.
    add(utils::cast::Int64(r[0]), utils::cast::String(r[1]), utils::cast::Int64(r[2]),
        uid != 0 && utils::cast::Int64(r[3]) > 0);
  }
  return {};
}

}  // namespace

Error Article::GenResult(const db::DB& tx, int64_t uid, ArticleResult& out) const {
  std::vector<ArticleResult> results;
  // A list of one row gives exactly one result, so front() is valid once the call has succeeded.
  if (auto e = GenResults(tx, uid, {*this}, results); !e.ok()) return e;
  out = std::move(results.front());
  return {};
}

Error Article::GenResults(const db::DB& tx, int64_t uid, const std::vector<Article>& rows,
                          std::vector<ArticleResult>& out, const ConfigArticleJson* site) {
  // Results stand at the same positions as the rows, repeated ids included. Whatever the caller
  // had in `out` is gone even when a later step fails.
  out.assign(rows.size(), ArticleResult{});
  if (rows.empty()) return {};
  // an id may be listed twice: the positions sorted by id (then position) find each id's rows
  auto by_id = db::detail::StableOrder(rows.size(), [&](std::size_t a, std::size_t b) { return rows[a].Id < rows[b].Id; });
  // Marks the first position of each id. Rows with ids 5, 3, 5 sort to positions 1, 0, 2, which
  // marks positions 0 and 1, so `ids` becomes 5, 3. The stable order is what makes the marked one
  // the earliest.
  std::vector<bool> first(rows.size(), false);
  for (std::size_t k = 0; k < by_id.size(); ++k)
    if (k == 0 || rows[by_id[k]].Id != rows[by_id[k - 1]].Id) first[by_id[k]] = true;
  std::vector<Value> ids;  // each id once, in the order of the rows
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (first[i]) ids.push_back(Value(rows[i].Id));
  // Calls f for every position that shows the id, found by binary search in the sorted positions:
  // for rows 5, 3, 5 the id 5 reaches results 0 and 2.
  auto each = [&](int64_t id, auto&& f) {
    auto from = std::lower_bound(by_id.begin(), by_id.end(), id,
                                 [&](std::size_t i, int64_t v) { return rows[i].Id < v; });
    for (; from != by_id.end() && rows[*from].Id == id; ++from) f(out[*from]);
  };
  ConfigArticleJson read;
  // A caller that already holds the site settings passes them and saves this read. `read` is
  // declared outside the branch because `site` points to it until the states are filled.
  if (!site) {
    read = rows.front().GetConfig().first;
    site = &read;
  }
  // Set per row and outside the counting, since it depends on each row's own Json, which is not
  // part of the key the counts are held under.
  for (std::size_t i = 0; i < rows.size(); ++i) CommentState(rows[i], *site, out[i].Comment);

  // the counted part of each distinct id, in the order of `ids`
  auto count = [&](std::vector<ArticleResult>& counted) -> Error {
    // Starts from zeros because the grouped queries return no row for an article without comments
    // or reactions. Entry j belongs to ids[j], and the final loop relies on that.
    counted.assign(ids.size(), ArticleResult{});
    std::unordered_map<int64_t, std::size_t> slot;
    for (std::size_t j = 0; j < ids.size(); ++j) slot.emplace(utils::cast::Int64(ids[j]), j);
    // The pointer stays valid as `counted` is not resized after this; an id that was not asked for
    // gives null and is ignored.
    auto of = [&](int64_t id) -> ArticleResult* {
      auto it = slot.find(id);
      return it == slot.end() ? nullptr : &counted[it->second];
    };
    const auto& dl = tx.dialect();
    db::Rows counts;
    auto comments = db::Query<ArticleComment>(tx).In("article_id", ids);
    comments.Apply([&](const db::DB&, const db::Schema&, db::detail::Spec& spec) {
      // A single grouped query covers the whole page instead of one count per article.
      spec.select = dl.Quote("article_id") + ", COUNT(*) AS n";
      spec.group = dl.Quote("article_id");
    });
    if (auto e = comments.Raw(counts); !e.ok()) return e;
    for (const auto& r : counts.data)
      if (r.size() >= 2)
        if (auto* a = of(utils::cast::Int64(r[0]))) a->Comment.Count = utils::cast::Int64(r[1]);
    auto liked = ReactionCounts<ArticleLike>(tx, ids, uid, [&](int64_t id, const std::string& status, int64_t n, bool own) {
      auto* a = of(id);
      if (!a) return;
      // An article gets one call per status, so each call adds its part. A status that is neither
      // of these two changes no count but can still be the viewer's own.
      if (status == "like") a->Like.LikeCount += n;
      if (status == "dislike") a->Like.DislikeCount += n;
      if (own) a->Like.UserStatus = status;
    });
    if (!liked.ok()) return liked;
    return ReactionCounts<ArticleFavorite>(tx, ids, uid, [&](int64_t id, const std::string& status, int64_t n, bool own) {
      auto* a = of(id);
      if (!a) return;
      if (status == "favorite") a->Favorite.Count += n;
      if (own) a->Favorite.UserStatus = status;
    });
  };
  // Every list page and every read of an article counts its comments, likes and favourites:
  // with a store the processes share, held there under the generations of those tables (the
  // same page for the same viewer is counted once while none of them is written); else counted
  // once a second, and again at once after any write of this process (db::Writes), as the
  // totals of a list are.
  std::shared_ptr<const std::vector<ArticleResult>> counted;
  // The shared store is used only outside a transaction: counts seen inside one may include rows
  // that are never committed, and must not reach other readers.
  if (db::Shared() && !tx.InTransaction() && tx.pool()) {
    // The viewer is in the key because UserStatus is part of the result. The separator keeps
    // numbers apart, so viewer 1 with article 23 differs from viewer 12 with article 3. The order
    // of the ids matters too, as results are found by position.
    std::string key = "article-counts\x1f" + std::to_string(uid);
    for (const auto& id : ids) key.append(1, '\x1f').append(std::to_string(utils::cast::Int64(id)));
    auto encode = [](const std::vector<ArticleResult>& v) { return utils::Json.Encode(v); };
    // Reports false both for text that does not parse and for JSON of another shape.
    auto decode = [](std::string_view t, std::vector<ArticleResult>& v) {
      utils::Value j;
      return utils::Json.Parse(t, j).ok() && utils::Codec<std::vector<ArticleResult>>::from_value(j, v).ok();
    };
    // These are exactly the tables that `count` reads. A table added there has to be listed here
    // as well, or writes to it would not make the held counts out of date.
    const std::vector<std::string> tables{db::TableGeneration(ArticleComment{}.TableName()),
                                          db::TableGeneration(ArticleLike{}.TableName()),
                                          db::TableGeneration(ArticleFavorite{}.TableName())};
    // small, and their tables are seldom written: kept longer than pages
    if (auto e = db::HeldShared<std::vector<ArticleResult>>(tx, tables, key, count, encode, decode, counted,
                                                            std::chrono::seconds(120));
        !e.ok())
      return e;
  } else if (tx.InTransaction() || !tx.pool()) {
    // Counted directly and held nowhere, so a transaction sees its own writes and leaves nothing
    // behind for others.
    auto fresh = std::make_shared<std::vector<ArticleResult>>();
    if (auto e = count(*fresh); !e.ok()) return e;
    counted = std::move(fresh);
  } else {
    // One memo for all calls in the process, so the key has to carry everything the counts depend
    // on: the database handle's part, the viewer and the ids.
    static utils::Memo<std::vector<ArticleResult>, &db::Writes> memo;
    std::string key = db::detail::HeldKey(tx) + std::to_string(uid);
    for (const auto& id : ids) key.append(1, '\x1f').append(std::to_string(utils::cast::Int64(id)));
    if (auto e = memo.TryGet(key, count, counted); !e.ok()) return e;
  }
  // The counted results may be shared with other requests, so they are copied out and never
  // changed. Each distinct id is handed to all the rows that show it.
  for (std::size_t j = 0; j < ids.size(); ++j) {
    const ArticleResult& c = (*counted)[j];
    each(utils::cast::Int64(ids[j]), [&](ArticleResult& a) {
      a.Like = c.Like;
      a.Favorite = c.Favorite;
      // Only the count is taken: Allow and Show in the counted entry are still zero, and copying
      // the whole Comment would wipe out what CommentState set.
      a.Comment.Count = c.Comment.Count;
    });
  }
  return {};
}

Error ArticleLike::GetLike(const db::DB& tx, int64_t bind_id, const std::string& scene, int64_t uid, GetLikeResp& out) {
  return CountLikes<ArticleLike>(tx, bind_id, "scene", scene, uid, out);
}

Error ArticleFavorite::GetFavorite(const db::DB& tx, int64_t bind_id, const std::string& scene, int64_t uid,
                                   GetFavoriteResp& out) {
  // Cleared first, so no count or status of an earlier call survives an error or an empty result.
  out = GetFavoriteResp{};
  std::vector<ArticleFavorite> rows;
  db::Query<ArticleFavorite> q(tx);
  // A zero id or an empty scene drops that filter rather than matching nothing; with both left
  // out, every favourite row is counted.
  if (bind_id != 0) q.Eq("bind_id", Value(bind_id));
  if (!scene.empty()) q.Eq("scene", Value(scene));
  // The order decides the viewer's status when several rows are theirs, as can happen with a
  // filter left out: the row with the highest id wins.
  if (auto e = q.Order("id").Find(rows); !e.ok()) return e;
  for (const auto& r : rows) {
    if (r.Status == "favorite") ++out.Count;
    // Takes whatever status the row holds, not only "favorite", so a caller can tell a withdrawn
    // favourite from none at all.
    if (uid != 0 && r.Uid == uid) out.UserStatus = r.Status;
  }
  return {};
}

// ---- tags and groups ----

Error ArticleTags::List(const db::DB& tx, const Value& ids, std::vector<ArticleTags>& out) {
  out.clear();
  std::vector<Value> list;
  // The ids come as one loosely typed value and are split up first. An id without a row is simply
  // absent from the result, and no order is asked for.
  for (auto id : IdsOf(ids)) list.push_back(Value(id));
  return db::Query<ArticleTags>(tx).In("id", list).Find(out);
}

Error ArticleGroup::BeforeSave(const db::DB& tx) {
  // The number is checked before the name, so a group that clashes on both reports the number. An
  // error here is returned before the name is looked up.
  if (auto e = CheckUnique<ArticleGroup>(tx, "no", Value(No), Id, "no 已存在"); !e.ok()) return e;
  return CheckUnique<ArticleGroup>(tx, "name", Value(Name), Id, "name 已存在");
}

Error ArticleGroup::GenResult(const db::DB& tx, ArticleGroupResult& out) const {
  out = ArticleGroupResult{};
  std::vector<ArticleGroup> children;
  // Direct children only: groups further down are not collected.
  if (auto e = db::Query<ArticleGroup>(tx).Eq("pid", Value(Id)).Find(children); !e.ok()) return e;
  for (const auto& c : children) out.Children.push_back({c.Id, c.Name, c.Describe_, c.Avatar});
  std::vector<ArticleJoinGroup> joins;
  if (auto e = db::Query<ArticleJoinGroup>(tx).Eq("group_id", Value(Id)).Find(joins); !e.ok()) return e;
  std::vector<Value> ids;
  for (const auto& j : joins) {
    // Ids and Count follow the join rows, while Visit below sums the articles actually found, so
    // an id may be listed whose article adds no visits.
    out.Article.Ids.push_back(j.FromId);
    ids.push_back(Value(j.FromId));
  }
  out.Article.Count = static_cast<int64_t>(ids.size());
  // With no joined article the query is skipped and Visit stays 0.
  if (!ids.empty()) {
    std::vector<Article> articles;
    if (auto e = db::Query<Article>(tx).In("id", ids).Find(articles); !e.ok()) return e;
    for (const auto& a : articles) out.Article.Visit += a.Visit;
  }
  return {};
}

Error ArticleGroup::SetLeader(const db::DB& tx, int64_t id, int64_t pid) {
  // A pid of 0 means no parent is given, and the row is not touched.
  if (pid == 0) return {};
  ArticleGroup parent;
  // A missing parent or row leaves the path alone; any other failure is the caller's.
  if (auto e = db::Query<ArticleGroup>(tx).Eq("id", Value(pid)).First(parent); !e.ok())
    return db::IsNotFound(e) ? Error{} : e;
  // A group cannot be its own parent; the path would contain the group itself.
  if (parent.Id == id) return {};
  auto ids = IdsOf(Value(parent.Leader));
  // If the group is already among the parent's ancestors, the new path would form a loop, so
  // nothing is written. With a parent path of 1, 4, moving group 4 below that parent ends here.
  for (auto a : ids)
    if (a == id) return {};
  // The path runs from the top down to the direct parent: a parent 7 whose own path is 1, 4 gives
  // this group 1, 4, 7.
  ids.push_back(parent.Id);
  ArticleGroup self;
  if (auto e = db::Query<ArticleGroup>(tx).Eq("id", Value(id)).First(self); !e.ok())
    return db::IsNotFound(e) ? Error{} : e;
  self.Leader = JoinIds(ids);
  // Names the one column to write, as the rest of the row was read only to address it.
  return db::Update(tx, self, {"leader"});
}

namespace {

// Rows of `T` joined to the article through `join` (`key` names the joined id column).
template <db::Model T>
Error Joined(const db::DB& tx, const std::string& join, const char* key, int64_t article, std::vector<T>& out) {
  out.clear();
  const auto& q = tx.dialect();
  // The table and column names become part of the SQL text, so `join` and `key` must be fixed
  // names from the code, as they are in both callers; only the article id is bound. For tags it
  // reads: id IN (SELECT tag_id FROM the prefixed article_join_tags WHERE article_id = ?).
  std::string sub = q.Quote("id") + " IN (SELECT " + q.Quote(key) + " FROM " + q.Quote(TablePrefix() + join) +
                    " WHERE " + q.Quote("article_id") + " = ?)";
  return db::Query<T>(tx).Where(sub, {Value(article)}).Find(out);
}

template <db::Model J>
Error DeleteJoins(const db::DB& tx, const std::vector<int64_t>& ids) {
  // An empty list ends here, so a delete is never built from no ids.
  if (ids.empty()) return {};
  std::vector<Value> list(ids.begin(), ids.end());
  return db::Query<J>(tx).In("article_id", list).Delete();
}

// The records the entries name: existing rows by id, rows by name, new rows by name for
// managers; everything else is skipped.
template <db::Model T, class Entry>
Error Resolve(const db::DB& d, const std::vector<Entry>& entries, int64_t uid, bool is_manage, std::vector<T>& out) {
  // Tells apart records by id, since two entries can name the same one in different ways: id 4 and
  // the name of row 4 give a single result, at the place of the first.
  std::set<int64_t> seen;
  for (const auto& e : entries) {
    T row;
    // The id takes precedence: an entry with an unknown id is skipped even if it also carries a
    // name.
    if (e.Id != 0) {
      if (auto err = db::Query<T>(d).Eq("id", Value(e.Id)).First(row); !err.ok()) {
        if (!db::IsNotFound(err)) return err;
        continue;
      }
    } else if (!e.Name.empty()) {
      if (auto err = db::Query<T>(d).Eq("name", Value(e.Name)).First(row); !err.ok()) {
        if (!db::IsNotFound(err)) return err;
        if (!is_manage) continue;
        // The failed lookup's row is replaced by a new one before it is filled, so only the name
        // and the creator are set.
        row = T{};
        row.Name = e.Name;
        row.Uid = uid;
        // Must come before the check below, which needs the id the new row received. If the same
        // new name appears again later in the list, the lookup finds this row instead of creating
        // a second one.
        if (auto err = db::Create(d, row); !err.ok()) return err;
      }
    } else {
      continue;
    }
    if (seen.insert(row.Id).second) out.push_back(std::move(row));
  }
  return {};
}

}  // namespace

Error ArticleJoinGroup::GetGroupByArticleId(const db::DB& tx, int64_t id, std::vector<ArticleGroup>& out) {
  return Joined<ArticleGroup>(tx, "article_join_group", "group_id", id, out);
}
Error ArticleJoinTags::GetTagsByArticleId(const db::DB& tx, int64_t id, std::vector<ArticleTags>& out) {
  return Joined<ArticleTags>(tx, "article_join_tags", "tag_id", id, out);
}
Error ArticleJoinGroup::DelJoinByArticleIds(const db::DB& tx, const std::vector<int64_t>& ids) {
  // The ids are those of articles, as DeleteJoins matches on article_id.
  return DeleteJoins<ArticleJoinGroup>(tx, ids);
}
Error ArticleJoinTags::DelJoinByTagsIds(const db::DB& tx, const std::vector<int64_t>& ids) {
  // Here too the ids are article ids, not tag ids: all tag joins of those articles go, while the
  // tags themselves stay.
  return DeleteJoins<ArticleJoinTags>(tx, ids);
}

Error ArticleJoinGroup::ReplaceJoinByGroupIds(const db::DB& d, const std::vector<ArticleGroupJoin>& groups, int64_t uid,
                                              bool is_manage, const Article& article) {
  // An empty list means "leave the groups alone". A list whose entries are all skipped is
  // different: it goes on and replaces the association with no groups.
  if (article.Id == 0 || groups.empty()) return {};
  // Groups created by Resolve and the new joins belong to one transaction, so a failure in either
  // leaves no half-made change.
  return d.Transaction([&](const db::DB& tx) -> Error {
    // A blank article with just the id carries the association, so the caller's const article and
    // its other fields stay out of the write.
    Article owner;
    owner.Id = article.Id;
    if (auto e = Resolve<ArticleGroup>(tx, groups, uid, is_manage, owner.Groups); !e.ok()) return e;
    return db::ReplaceAssociation(tx, owner, &Article::Groups, "Groups");
  });
}

Error ArticleJoinTags::ReplaceJoinByTagsIds(const db::DB& d, const std::vector<ArticleTagJoin>& tags, int64_t uid, bool is_manage,
                                            const Article& article) {
  // The same rule as for groups: without an article id or without entries, the present tags stay.
  if (article.Id == 0 || tags.empty()) return {};
  return d.Transaction([&](const db::DB& tx) -> Error {
    Article owner;
    owner.Id = article.Id;
    // Uses `tx` and not `d`, so that tags created here are undone together with the joins if the
    // replacement fails.
    if (auto e = Resolve<ArticleTags>(tx, tags, uid, is_manage, owner.Tags); !e.ok()) return e;
    return db::ReplaceAssociation(tx, owner, &Article::Tags, "Tags");
  });
}

}  // namespace model
