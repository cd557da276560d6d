/*
 * Turns route tables into stored access rules and keeps the permission groups whose member lists
 * decide which users hold them. Route definitions are queued in memory by GenRoute, and a later
 * FlushTaskGenRoute compares that queue with the stored rules by a hash of method and path, adding
 * what is new. Group membership lives in one text column of ids between bars, so a change reads,
 * rebuilds and writes the whole list: most paths do so under a shared mutex, while SetMembership
 * relies on a conditional update with retries. Lookups of a user's groups go through a tagged
 * cache.
 */
#include "model/auth.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "model/config.h"
#include "utils/hash.h"

namespace model {

// The static local is built on the first call and shared afterwards; C++ makes that initialisation
// thread-safe. Func is declared as not a field, since a handler is no data to store or send.
const utils::Record& Api::Describe() {
  static const auto r = utils::Record::Make<Api>("Api",
      UTILS_FIELD(Api, Lock),
      UTILS_FIELD(Api, Key),
      UTILS_FIELD(Api, Name),
      UTILS_FIELD(Api, Auth),
      UTILS_FIELD(Api, Remark),
      UTILS_NOT_FIELD(Api, Func));
  return r;
}

const utils::Record& Method::Describe() {
  static const auto r = utils::Record::Make<Method>("Method",
      UTILS_FIELD(Method, Any).Json("ANY"),
      UTILS_FIELD(Method, Get).Json("GET"),
      UTILS_FIELD(Method, Post).Json("POST"),
      UTILS_FIELD(Method, Put).Json("PUT"),
      UTILS_FIELD(Method, Delete).Json("DELETE"),
      UTILS_NOT_FIELD(Method, Use));
  return r;
}

const utils::Record& AuthRulesResult::Describe() {
  static const auto r = utils::Record::Make<AuthRulesResult>("AuthRulesResult",
      UTILS_FIELD(AuthRulesResult, FullName));
  return r;
}

// The unique index on Hash allows one row per method and route, trashed rows included, which is
// why the flush has to look at those as well.
const utils::Record& AuthRules::Describe() {
  static const auto r = utils::Record::Make<AuthRules>("AuthRules",
      MODEL_ID(AuthRules),
      UTILS_FIELD(AuthRules, Group).Comment("分组名称"),
      UTILS_FIELD(AuthRules, Name).Comment("规则名称"),
      UTILS_FIELD(AuthRules, Method_).Db("column:method;default:GET").Comment("请求类型"),
      UTILS_FIELD(AuthRules, Route).Comment("路由"),
      UTILS_FIELD(AuthRules, Type).Db("default:default").Comment("规则类型"),
      UTILS_FIELD(AuthRules, Hash).Db("uniqueIndex").Comment("哈希值"),
      UTILS_FIELD(AuthRules, Lock).Db("size:32").Comment("锁定"),
      UTILS_FIELD(AuthRules, Uid).Comment("用户ID").Owner(),
      MODEL_RJT(AuthRules),
      MODEL_RESULT(AuthRules),
      MODEL_TIMES(AuthRules));
  return r;
}

namespace {

// Works on ASCII letters alone and ignores the locale: 'g' (103) becomes 'G' (71), other bytes
// stay as they are.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

// Guards g_task. It is not recursive, so code holding it must not call GenRoute,
// TaskGenRouteSnapshot or FlushTaskGenRoute.
std::mutex g_task_mu;
std::vector<AuthRules> g_task;

// Membership changes of groups are read-modify-write; one lock keeps concurrent ones apart.
std::mutex g_member_mu;

}  // namespace

// The method is upper-cased before hashing but the route is taken as written: "get" with
// "/article/find" hashes the text "[GET]/article/find". The cast to a signed type means a hash can
// be negative. Changing this format would make every stored rule look new to the flush.
int64_t AuthRules::GenHash(std::string_view method, std::string_view route) {
  return static_cast<int64_t>(utils::Hash.Fnv1("[" + Upper(method) + "]" + std::string(route)));
}

// Gives the default label of a standard key. Both lookups are exact, so "get" in lower case or a
// custom key such as "publish" falls through to the "unknown" label.
std::string AuthRules::ApiName(std::string_view method, std::string_view key) {
  static const std::map<std::string, std::map<std::string, std::string>> names = {
      {"GET",
       {{"take", "查询详情"}, {"find", "分页查询"}, {"sum", "求和"}, {"min", "求最小值"}, {"max", "求最大值"},
        {"flat", "扁平化结构"}, {"tree", "树结构"}, {"rand", "随机查询"}, {"count", "统计数量"},
        {"rows", "查询全部"}, {"user-enum", "用户枚举"}}},
      {"POST", {{"save", "保存（新增或编辑）"}, {"create", "新增"}, {"export", "导出"}}},
      {"PUT", {{"sort", "修改排序"}, {"update", "编辑"}, {"restore", "恢复"}}},
      {"DELETE", {{"remove", "逻辑删除（回收站）"}, {"delete", "物理删除"}, {"clear", "清空回收站"}}},
  };
  auto m = names.find(std::string(method));
  if (m == names.end()) return "未知接口名称";
  auto k = m->second.find(std::string(key));
  if (k == m->second.end() || k->second.empty()) return "未知接口名称";
  return k->second;
}

// Makes one rule per entry of the four method lists; entries under Any produce none. Hash stays
// unset here, as BeforeSave derives it from method and route.
void AuthRules::GenRoute(const std::string& prefix, const std::string& name, const std::string& group,
                         const model::Method& table) {
  std::vector<AuthRules> rows;
  for (const auto& [method, list] : {std::pair<std::string, const std::vector<Api>*>{"GET", &table.Get},
                                     {"PUT", &table.Put}, {"POST", &table.Post}, {"DELETE", &table.Delete}}) {
    for (const auto& api : *list) {
      AuthRules r;
      r.Method_ = method;
      // Empty parts add no slash: an empty prefix with "article" and "find" gives "/article/find",
      // and three empty parts end up as "/".
      for (const auto* part : {&prefix, &name, &api.Key})
        if (!part->empty()) r.Route += "/" + *part;
      if (r.Route.empty()) r.Route = "/";
      r.Group = group.empty() ? "未知" : group;
      r.Type = api.Auth.empty() ? "default" : api.Auth;
      r.Name = api.Name.empty() ? ApiName(method, api.Key) : api.Name;
      r.Lock = api.Lock;
      r.Remark = api.Remark;
      rows.push_back(std::move(r));
    }
  }
  // The rows are complete before the lock is taken, so it is held just for the append.
  std::lock_guard lk(g_task_mu);
  for (auto& r : rows) g_task.push_back(std::move(r));
}

// Returns a copy, so the caller can walk it while other threads keep queueing.
std::vector<AuthRules> TaskGenRouteSnapshot() {
  std::lock_guard lk(g_task_mu);
  return g_task;
}

Error FlushTaskGenRoute(const db::DB& d) {
  // Held through the database work too, so a rule queued meanwhile waits and is not lost when the
  // queue is cleared.
  std::lock_guard lk(g_task_mu);
  // Every stored hash counts, trashed rules too: the unique index holds them.
  std::vector<AuthRules> stored;
  if (auto e = db::Query<AuthRules>(d).Unscoped().Find(stored); !e.ok()) return e;
  // The pointers lead into `stored`, which must not grow or move while this map is in use.
  std::map<int64_t, const AuthRules*> have;
  for (const auto& r : stored) have.emplace(r.Hash, &r);
  std::vector<AuthRules> fresh;
  // A stored rule keeps everything a manager may have edited except its access type, which
  // follows the route table: a read moved behind the rule check must not stay open on sites
  // installed before the move (rights grant every "common" rule to everyone).
  std::vector<std::pair<int64_t, std::string>> retyped;
  for (const auto& r : g_task) {
    int64_t h = AuthRules::GenHash(r.Method_, r.Route);
    // A null pointer marks a hash first seen in the queue. If the same route is queued twice, the
    // second finds that null entry and is neither inserted again nor compared, so the unique index
    // is not hit.
    auto [at, added] = have.emplace(h, nullptr);
    if (added) fresh.push_back(r);
    else if (at->second != nullptr && at->second->Type != r.Type) retyped.emplace_back(at->second->Id, r.Type);
  }
  if (fresh.empty() && retyped.empty()) {
    g_task.clear();
    return {};
  }
  auto err = d.Transaction([&](const db::DB& tx) -> Error {
    for (auto& r : fresh)
      if (auto e = db::Create(tx, r); !e.ok()) return e;
    for (const auto& [id, type] : retyped)
      if (auto e = db::Query<AuthRules>(tx).Unscoped().Eq("id", Value(id)).Update("type", Value(type)); !e.ok()) return e;
    return {};
  });
  // On failure the queue is kept, so a later flush can try the same rules again.
  if (!err.ok()) return err;
  // Dropped after the transaction has succeeded; dropping it earlier would let a reader cache the
  // old rules again.
  CacheDropTags({"auth-rules"});
  g_task.clear();
  return {};
}

void AuthRules::Init() {
  if (auto d = Client()) LogIfFailed("route rules not stored", FlushTaskGenRoute(d));
}

// Method and hash are normalised together, so a rule saved with "post" matches the hash the flush
// computes for "POST". Any change of route also changes the hash.
Error AuthRules::BeforeSave(const db::DB&) {
  Method_ = Upper(Method_);
  Hash = GenHash(Method_, Route);
  return {};
}

// The lock is read from the stored row, not from this object, so sending Lock = 0 does not get
// round it. A row that does not exist passes, as does an object without an id.
Error AuthRules::BeforeUpdate(const db::DB& tx) {
  if (Id == 0) return {};
  AuthRules stored;
  // A failed read is no unlocked rule.
  if (auto e = db::Query<AuthRules>(tx).Unscoped().Eq("id", Value(Id)).First(stored); !e.ok())
    return db::IsNotFound(e) ? Error{} : e;
  if (stored.Lock == 1) return Error("该规则已锁定，禁止修改！");
  return {};
}

std::string AuthRules::GenResult() const { return "【" + Group + "】" + Name; }

Error AuthRules::GroupNames(const db::DB& tx, std::vector<std::string>& out) {
  out.clear();
  // `group` is a reserved word in SQL, hence the dialect's quoting. This is a raw query, so the
  // condition leaving out trashed rules is written by hand.
  const auto& q = tx.dialect();
  db::Rows rows;
  if (auto e = tx.Query("SELECT DISTINCT " + q.Quote("group") + " FROM " + q.Quote(AuthRules{}.TableName()) +
                            " WHERE " + q.Quote("delete_time") + " = 0",
                        {}, rows);
      !e.ok())
    return e;
  for (const auto& r : rows.data) out.push_back(utils::cast::String(r[0]));
  return {};
}

// ---- groups ----

const utils::Record& AuthGroup::Describe() {
  static const auto r = utils::Record::Make<AuthGroup>("AuthGroup",
      MODEL_ID(AuthGroup),
      UTILS_FIELD(AuthGroup, Name).Comment("权限名称"),
      UTILS_FIELD(AuthGroup, No).Db("size:256;uniqueIndex;emptyNull").Comment("编号"),
      UTILS_FIELD(AuthGroup, Uids).Db("type:text").Comment("用户ID"),
      UTILS_FIELD(AuthGroup, Manage).Db("size:32").Comment("'是否拥有管理权限'"),
      UTILS_FIELD(AuthGroup, Rules).Db("type:text").Comment("权限规则"),
      UTILS_FIELD(AuthGroup, All).Db("size:32").Comment("是否拥有所有权限"),
      UTILS_FIELD(AuthGroup, Lock).Db("size:32").Comment("锁定"),
      UTILS_FIELD(AuthGroup, Serial).Db("size:32").Comment("排序").Sort(),
      UTILS_FIELD(AuthGroup, Uid).Comment("用户ID").Owner(),
      MODEL_RJT(AuthGroup),
      MODEL_RESULT(AuthGroup),
      MODEL_TIMES(AuthGroup));
  return r;
}

Error AuthGroup::BeforeSave(const db::DB& tx) {
  return CheckUnique<AuthGroup>(tx, "no", Value(No), Id, "no 已存在");
}

// Unlike a locked rule, a locked group does not refuse the update: the four fields below are put
// back to their stored values, while others such as Name, Remark and Uids go through.
Error AuthGroup::BeforeUpdate(const db::DB& tx) {
  if (Id == 0) return {};
  AuthGroup stored;
  // A failed read is no unlocked group.
  if (auto e = db::Query<AuthGroup>(tx).Unscoped().Eq("id", Value(Id)).First(stored); !e.ok())
    return db::IsNotFound(e) ? Error{} : e;
  if (stored.Lock != 1) return {};
  No = stored.No;
  All = stored.All;
  Manage = stored.Manage;
  Rules = stored.Rules;
  return {};
}

void AuthGroup::Init() {
  auto d = Client();
  if (!d) return;
  int64_t n = 0;
  // A table that cannot be counted is left unseeded, and the failure logged.
  if (auto e = db::Query<AuthGroup>(d).Count(n); !e.ok()) return LogIfFailed("seed rows not counted", e);
  // Seeding happens only when no live group exists, so later starts leave an edited set of groups
  // alone.
  if (n > 0) return;
  AuthGroup g;
  // Id 1 unless a trashed group still holds it; membership is by user, not by group id.
  int64_t taken = 0;
  if (auto e = db::Query<AuthGroup>(d).Unscoped().Eq("id", Value(1)).Count(taken); !e.ok())
    return LogIfFailed("seed rows not counted", e);
  g.Id = taken > 0 ? 0 : 1;
  g.Name = "超级管理员";
  // The bars on both sides are part of the format: GetLikeUid searches for "|1|", and a bare "1"
  // would not be found.
  g.Uids = "|1|";
  g.Manage = 1;
  g.All = 1;
  g.Lock = 1;
  g.Remark = "超级管理员，拥有所有权限！";
  LogIfFailed("admin group not created", db::Create(d, g));
}

namespace {
// Changes the member list of one group in one transaction under the membership lock.
Error ChangeMembers(const db::DB& d, int64_t group, int64_t uid, bool remove, bool live_only) {
  // Reading and writing the list share a transaction, but the callers must already hold
  // g_member_mu, which is not taken here.
  return d.Transaction([&](const db::DB& tx) -> Error {
    AuthGroup g;
    // An unknown group is skipped; any other failure is the caller's.
    if (auto e = db::Query<AuthGroup>(tx).Unscoped().Eq("id", Value(group)).First(g); !e.ok())
      return db::IsNotFound(e) ? Error{} : e;
    if (live_only && g.DeleteTime != 0) return {};
    auto ids = IdsOf(Value(g.Uids));
    std::vector<int64_t> next;
    bool member = false;
    for (auto id : ids) {
      if (id == uid) member = true;
      // Removal drops each occurrence of the user: 1, 7, 9, 7 without 7 becomes 1, 9.
      if (!(remove && id == uid)) next.push_back(id);
    }
    // Removing someone who is not in the list writes nothing.
    if (remove && !member) return {};
    if (!remove) {
      // With live_only a present member leaves the row untouched, so giving the default groups
      // twice has no further effect.
      if (member && live_only) return {};
      next.push_back(uid);
    }
    return db::Query<AuthGroup>(tx).Unscoped().Eq("id", Value(group)).Update("uids", Value(JoinIds(next)));
  });
}
}  // namespace

// Every group is tried; the first failure is returned.
Error AuthGroup::Auth(const db::DB& tx, const Value& uid, const Value& groups, bool remove) {
  int64_t user = utils::cast::Int64(uid);
  // Taken once for the whole loop; taking it again inside ChangeMembers would deadlock.
  std::lock_guard lk(g_member_mu);
  Error first;
  for (auto id : IdsOf(groups))
    if (auto e = ChangeMembers(tx, id, user, remove, false); !e.ok() && first.ok()) first = e;
  return first;
}

// Makes `ids` the user's complete set of groups: the user is added to those listed and taken out
// of all others, trashed ones included. An empty list removes the user everywhere, and ids of
// unknown groups are ignored because the loop runs over existing rows. One group's failure does
// not stop the rest; the first is returned.
Error AuthGroup::SetMembership(const db::DB& tx, int64_t uid, const std::vector<int64_t>& ids) {
  std::vector<AuthGroup> groups;
  if (auto e = db::Query<AuthGroup>(tx).Unscoped().Order("id").Find(groups); !e.ok()) return e;
  const std::set<int64_t> wanted(ids.begin(), ids.end());
  Error first;
  for (auto& g : groups) {
    const bool member = wanted.count(g.Id) > 0;
    // bounded: each miss means another writer changed this very row meanwhile
    for (int attempt = 0; attempt < 64; ++attempt) {
      // Rebuilt on each attempt, because a miss replaces g.Uids with another writer's list, whose
      // changes must survive.
      std::vector<int64_t> next;
      for (auto id : IdsOf(Value(g.Uids)))
        if (id != uid) next.push_back(id);
      if (member) next.push_back(uid);
      std::string text = JoinIds(next);
      if (text == g.Uids) break;
      int64_t affected = 0;
      // Writes only if the column still holds the text this list was built from. If another writer
      // has added user 9 since the read, no row matches and that addition is not overwritten.
      auto e = db::Query<AuthGroup>(tx).Unscoped().Eq("id", Value(g.Id)).Eq("uids", Value(g.Uids))
                   .Update("uids", Value(text), &affected);
      if (!e.ok()) {
        if (first.ok()) first = e;
        break;
      }
      if (affected > 0) break;
      AuthGroup fresh;
      // A group deleted in the meantime is left out without an error, as there is no list left to
      // change.
      if (auto r = db::Query<AuthGroup>(tx).Unscoped().Eq("id", Value(g.Id)).First(fresh); !r.ok()) {
        if (!db::IsNotFound(r) && first.ok()) first = r;
        break;
      }
      g.Uids = fresh.Uids;
      // Reached on the 64th miss, when no attempt remains.
      if (attempt == 63 && first.ok()) first = Error("member list of group " + std::to_string(g.Id) + " kept changing");
    }
  }
  return first;
}

// Adds a user to the groups configured for sign-up. Zero ids, unknown groups and trashed groups
// are skipped, and the remaining groups are still tried after a failure.
Error AuthGroup::SetDefs(const db::DB& tx, int64_t uid) {
  auto [payload, row] = GetSignInUp();
  if (!payload.SignUp.AuthGroupIds || payload.SignUp.AuthGroupIds->empty()) return {};
  std::lock_guard lk(g_member_mu);
  Error first;
  for (auto id : *payload.SignUp.AuthGroupIds)
    if (id != 0)
      if (auto e = ChangeMembers(tx, id, uid, false, true); !e.ok() && first.ok()) first = e;
  return first;
}

// Finds the groups listing this user, from the cache when it holds the key. An empty result is
// cached as well, so users without groups do not cost a query each time.
Error AuthGroup::GetLikeUid(const db::DB& tx, const Value& uid, std::vector<AuthGroup>& out) {
  std::string id = utils::cast::String(uid);
  std::string key = "auth-group&uid=" + id;
  out.clear();
  Value cached;
  uint64_t since = 0;
  if (CacheGet(key, cached, since)) {
    if (auto e = utils::Json.Unmarshal(cached, out); !e.ok()) utils::LogWarn("cached rules unreadable", utils::Map{{"error", e.message()}});
    return {};
  }
  // The bars keep ids whole: user 1 matches "|1|7|" but not "|11|".
  if (auto e = db::Query<AuthGroup>(tx).Where("`uids` LIKE ?", {Value("%|" + id + "|%")}).Find(out); !e.ok()) {
    out.clear();
    return e;
  }
  CacheSetLater(key, ToValue(out), {"auth-group"}, false, since);
  return {};
}

const utils::Record& AuthApis::Describe() {
  static const auto r = utils::Record::Make<AuthApis>("AuthApis",
      UTILS_FIELD(AuthApis, Hash),
      UTILS_FIELD(AuthApis, Method),
      UTILS_FIELD(AuthApis, Route),
      UTILS_FIELD(AuthApis, Type),
      UTILS_FIELD(AuthApis, IsManage));
  return r;
}

// Mixes both hashes unevenly, so swapping route and method gives a different value. std::hash is
// only stable within one run, so this value must not be stored, unlike GenHash. Equal hashes do
// not prove equal routes.
uint64_t UsersAuth::RouteHash(std::string_view route, std::string_view method) {
  const uint64_t h = std::hash<std::string_view>{}(route);
  return h ^ (std::hash<std::string_view>{}(method) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

// Builds a sorted index for binary search by hash. Entries refer to Apis by position, so it must
// run again after Apis is changed or reordered. Hashes 90, 20, 90 give (20, 1), (90, 0), (90, 2):
// ties follow the order of Apis.
void UsersAuth::IndexRoutes() {
  ByRoute.resize(Apis.size());
  for (uint32_t i = 0; i < ByRoute.size(); ++i) ByRoute[i] = {RouteHash(Apis[i].Route, Apis[i].Method), i};
  std::sort(ByRoute.begin(), ByRoute.end(),
            [](const RouteKey& a, const RouteKey& b) { return a.hash != b.hash ? a.hash < b.hash : a.at < b.at; });
}

// ByRoute is not part of the record, so an object filled through it needs IndexRoutes before the
// index can be used.
const utils::Record& UsersAuth::Describe() {
  static const auto r = utils::Record::Make<UsersAuth>("UsersAuth",
      UTILS_FIELD(UsersAuth, All),
      UTILS_FIELD(UsersAuth, Group),
      UTILS_FIELD(UsersAuth, Apis),
      UTILS_NOT_FIELD(UsersAuth, ByRoute));
  return r;
}

}  // namespace model
