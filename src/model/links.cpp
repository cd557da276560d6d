/*
 * Maps friend links, albums and their groups to tables, seeds the first link group and loads the
 * groups of an owner through join tables. Each Describe builds its record once, on first call, and
 * returns the same one afterwards. The GetGroup functions only choose types and an owner column;
 * two templates do the querying, one for a single owner and one for a page of owners. The
 * AfterFind and AfterSave hooks convert stored image addresses on the way out and in, so callers
 * see the read form while the column gets the store form.
 */
#include "model/links.h"

#include "db/dialect.h"

namespace model {

// Leading columns shared by both group tables. The member is Describe_ because Describe is already
// the static method, so the column name has to be given explicitly. The macro is split from
// GROUP_TAIL to let each type put its own image column between them.
#define GROUP_HEAD(T)                                              \
  MODEL_ID(T), UTILS_FIELD(T, Name).Db("size:32").Comment("昵称"), \
      UTILS_FIELD(T, Describe_).Db("column:describe").Comment("描述")
#define GROUP_TAIL(T)                                                    \
  UTILS_FIELD(T, Serial).Db("size:32;default:0").Comment("排序").Sort(), \
      UTILS_FIELD(T, Uid).Db("size:64;default:0").Comment("用户ID").Owner(), MODEL_RJT(T)

const utils::Record& LinksGroup::Describe() {
  static const auto r = utils::Record::Make<LinksGroup>("LinksGroup",
      GROUP_HEAD(LinksGroup),
      UTILS_FIELD(LinksGroup, Avatar).Db("size:256").Comment("头像"),
      GROUP_TAIL(LinksGroup),
      MODEL_RESULT(LinksGroup),
      MODEL_TIMES(LinksGroup));
  return r;
}

// The columns named here are those of the result set, not of the table: they have to match the
// names Selection produces, which is why Subtitle reads "description" and not "describe".
const utils::Record& FlatLinksGroup::Describe() {
  static const auto r = utils::Record::Make<FlatLinksGroup>("FlatLinksGroup",
      UTILS_FIELD(FlatLinksGroup, Value_).Db("column:id"),
      UTILS_FIELD(FlatLinksGroup, Label).Db("column:name"),
      UTILS_FIELD(FlatLinksGroup, Avatar).Db("column:avatar"),
      UTILS_FIELD(FlatLinksGroup, Subtitle).Db("column:description"));
  return r;
}

std::string FlatLinksGroup::Selection(const db::Dialect& d) {
  return d.Quote("id") + ", " + d.Quote("name") + ", " + d.Quote("avatar") + ", " + d.Quote("describe") + " AS " +
         d.Quote("description");
}

// Runs the caller's query with its selection replaced, then scans the raw rows into flat records.
// The query object itself is changed, so it keeps this selection after the call.
Error FlatLinksGroup::Find(db::Query<LinksGroup>& q, std::vector<FlatLinksGroup>& out) {
  out.clear();
  q.Apply([](const db::DB& d, const db::Schema&, db::detail::Spec& spec) {
    spec.select = Selection(d.dialect());
    // The new selection has no placeholders; arguments left from an earlier one would be bound to
    // the wrong ones.
    spec.select_args.clear();
  });
  db::Rows rows;
  if (Error e = q.Raw(rows); !e.ok()) return e;
  return db::ScanRows(rows, out);
}

// Group is marked "-" instead of naming a column, since the link to a group lives in the rows of
// LinksJoinGroup.
const utils::Record& Links::Describe() {
  static const auto r = utils::Record::Make<Links>("Links",
      MODEL_ID(Links),
      UTILS_FIELD(Links, Nickname).Db("size:32").Comment("昵称"),
      UTILS_FIELD(Links, Describe_).Db("column:describe").Comment("描述"),
      UTILS_FIELD(Links, Url).Db("size:256").Comment("链接"),
      UTILS_FIELD(Links, Avatar).Db("size:256").Comment("头像"),
      UTILS_FIELD(Links, Target).Db("size:32;default:_blank").Comment("打开方式"),
      UTILS_FIELD(Links, Check).Db("size:32;default:wait").Comment("审核"),
      UTILS_FIELD(Links, State).Db("size:32;default:wait").Comment("状态"),
      UTILS_FIELD(Links, Group).Db("-"),
      UTILS_FIELD(Links, Ping).Db("size:32").Comment("响应耗时"),
      UTILS_FIELD(Links, Serial).Db("size:32").Comment("排序").Sort(),
      UTILS_FIELD(Links, Position).Db("size:32;default:sidebar").Comment("位置"),
      MODEL_UID(Links),
      MODEL_RJT(Links),
      MODEL_RESULT(Links),
      MODEL_TIMES(Links));
  return r;
}

const utils::Record& AlbumGroup::Describe() {
  static const auto r = utils::Record::Make<AlbumGroup>("AlbumGroup",
      GROUP_HEAD(AlbumGroup),
      UTILS_FIELD(AlbumGroup, Covers).Db("type:text").Comment("封面"),
      GROUP_TAIL(AlbumGroup),
      MODEL_TIMES(AlbumGroup),
      MODEL_RESULT(AlbumGroup),
      MODEL_USER(AlbumGroup));
  return r;
}

const utils::Record& Album::Describe() {
  static const auto r = utils::Record::Make<Album>("Album",
      MODEL_ID(Album),
      UTILS_FIELD(Album, Title).Db("size:32").Comment("标题"),
      UTILS_FIELD(Album, Content).Comment("内容"),
      UTILS_FIELD(Album, Image).Db("type:text").Comment("图片"),
      UTILS_FIELD(Album, Views).Db("size:32").Comment("浏览量"),
      UTILS_FIELD(Album, Serial).Db("size:32").Comment("排序").Sort(),
      MODEL_UID(Album),
      MODEL_RJT(Album),
      MODEL_TIMES(Album),
      MODEL_RESULT(Album),
      MODEL_USER(Album),
      UTILS_FIELD(Album, Group).Db("-"));
  return r;
}

#undef GROUP_HEAD
#undef GROUP_TAIL

// Does nothing without a database client or when the count finds a row, so repeated starts add no
// second default group. Failures are logged and not returned, as the method has no result.
void LinksGroup::Init() {
  auto d = Client();
  if (!d) return;
  int64_t n = 0;
  // A table that cannot be counted is left unseeded, and the failure logged.
  if (auto e = db::Query<LinksGroup>(d).Count(n); !e.ok()) return LogIfFailed("seed rows not counted", e);
  if (n > 0) return;
  LinksGroup g;
  g.Name = "默认分组";
  g.Describe_ = "默认分组";
  LogIfFailed("link group not created", db::Create(d, g));
}

namespace {
// Live groups of `G` linked to `owner` through the join table `J`.
template <db::Model G, db::Model J>
Error GroupsOf(const db::DB& tx, const char* owner_column, int64_t id, std::vector<G>& out) {
  out.clear();
  const auto& q = tx.dialect();
  // For links_id and id 7 this reads: id IN (SELECT group_id FROM the join table WHERE links_id =
  // ?), with 7 bound. Only names are put into the text. With IN, a group joined twice still comes
  // back once.
  std::string sub = q.Quote("id") + " IN (SELECT " + q.Quote("group_id") + " FROM " + q.Quote(J{}.TableName()) +
                    " WHERE " + q.Quote(owner_column) + " = ?)";
  return db::Query<G>(tx).Where(sub, {Value(id)}).Find(out);
}

// The same for many owners: the join rows of all of them, then their live groups, two queries.
template <db::Model G, db::Model J>
Error GroupsOfMany(const db::DB& tx, const char* owner_column, const std::vector<int64_t>& ids,
                   std::map<int64_t, std::vector<G>>& out) {
  // Cleared before the first query, so an early return or a failure leaves an empty map and not
  // the caller's old entries.
  out.clear();
  if (ids.empty()) return {};
  std::vector<Value> owners(ids.begin(), ids.end());
  std::vector<J> joins;
  // The order of the join rows decides the order of each owner's list; the order of the groups
  // query does not.
  if (Error e = db::Query<J>(tx).In(owner_column, owners).Order("id").Find(joins); !e.ok()) return e;
  if (joins.empty()) return {};
  std::vector<Value> wanted;
  for (const auto& j : joins) wanted.emplace_back(j.ToId);
  std::vector<G> groups;
  if (Error e = db::Query<G>(tx).In("id", wanted).Order("id").Find(groups); !e.ok()) return e;
  // The pointers refer to elements of groups, which must not grow or be reordered until the loop
  // below has copied them.
  std::map<int64_t, const G*> by_id;
  for (const auto& g : groups) by_id.emplace(g.Id, &g);
  for (const auto& j : joins) {
    auto it = by_id.find(j.ToId);
    if (it == by_id.end()) continue;  // trashed or gone
    // Created only once a live group is found, so an owner without one gets no entry. Join rows
    // 5→9, 5→3, 5→9 give owner 5 the list 9, 3: the repeated row is caught by the scan below.
    auto& list = out[j.FromId];
    bool seen = false;
    for (const auto& g : list) seen = seen || g.Id == j.ToId;
    if (!seen) list.push_back(*it->second);
  }
  return {};
}

}  // namespace

Error LinksJoinGroup::GetGroupByLinksIds(const db::DB& tx, const std::vector<int64_t>& ids,
                                         std::map<int64_t, std::vector<LinksGroup>>& out) {
  return GroupsOfMany<LinksGroup, LinksJoinGroup>(tx, "links_id", ids, out);
}
Error AlbumJoinGroup::GetGroupByAlbumIds(const db::DB& tx, const std::vector<int64_t>& ids,
                                         std::map<int64_t, std::vector<AlbumGroup>>& out) {
  return GroupsOfMany<AlbumGroup, AlbumJoinGroup>(tx, "album_id", ids, out);
}

Error LinksJoinGroup::GetGroupByLinksId(const db::DB& tx, int64_t id, std::vector<LinksGroup>& out) {
  return GroupsOf<LinksGroup, LinksJoinGroup>(tx, "links_id", id, out);
}
Error AlbumJoinGroup::GetGroupByAlbumId(const db::DB& tx, int64_t id, std::vector<AlbumGroup>& out) {
  return GroupsOf<AlbumGroup, AlbumJoinGroup>(tx, "album_id", id, out);
}

// Changes only the record in memory; the row keeps the stored form.
Error Links::AfterFind(const db::DB&) {
  Avatar = ReplaceDomainRead(Avatar);
  return {};
}
// Passes the store form on for the avatar column and leaves Avatar itself as it is, so the
// caller's record stays readable after a save. The row is addressed by Id, which must be set by
// then.
Error Links::AfterSave(const db::DB& tx) {
  StoreColumnLater<Links>(tx, Id, "avatar", ReplaceDomainStore(Avatar));
  return {};
}
Error AlbumGroup::AfterFind(const db::DB&) {
  Covers = ReplaceDomainRead(Covers);
  return {};
}
Error AlbumGroup::AfterSave(const db::DB& tx) {
  StoreColumnLater<AlbumGroup>(tx, Id, "covers", ReplaceDomainStore(Covers));
  return {};
}
Error Album::AfterFind(const db::DB&) {
  Image = ReplaceDomainRead(Image);
  return {};
}
Error Album::AfterSave(const db::DB& tx) {
  StoreColumnLater<Album>(tx, Id, "image", ReplaceDomainStore(Image));
  return {};
}

}  // namespace model
