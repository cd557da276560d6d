/*
 * Hands out invitation codes, counts their use and answers who invited whom. A row stores its
 * place in the tree twice, as `pid` for the direct inviter and as a `leader` path such as "|3|7|"
 * for the whole chain, and SetLeader writes both together. Tree questions have two engines: the
 * Manual methods select rows by path and walk the pid links in memory, the Recursive ones let a
 * single query follow the links. The plain Dist methods choose between them through UseRecursive.
 * A user's row, as OnlyGen creates it, must exist before SetLeader runs, because SetLeader only
 * updates.
 */
#include "model/users_invite.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "db/dialect.h"
#include "model/config.h"
#include "utils/rand.h"
#include "utils/text.h"

namespace model {

// The record is a function-local static, so it is built on the first call and later calls return
// the same object. The other Describe methods here work alike.
const utils::Record& UserContact::Describe() {
  static const auto r = utils::Record::Make<UserContact>("UserContact",
      UTILS_FIELD(UserContact, Id), UTILS_FIELD(UserContact, Nickname),
      UTILS_FIELD(UserContact, Email), UTILS_FIELD(UserContact, Phone));
  return r;
}
const utils::Record& DistDown::Describe() {
  static const auto r = utils::Record::Make<DistDown>("DistDown",
      UTILS_FIELD(DistDown, Level), UTILS_FIELD(DistDown, Count),
      UTILS_FIELD(DistDown, Uids));
  return r;
}
const utils::Record& DistUp::Describe() {
  static const auto r = utils::Record::Make<DistUp>("DistUp",
      UTILS_FIELD(DistUp, Level), UTILS_FIELD(DistUp, Uid));
  return r;
}
const utils::Record& DistLevel::Describe() {
  static const auto r = utils::Record::Make<DistLevel>("DistLevel",
      UTILS_FIELD(DistLevel, Id), UTILS_FIELD(DistLevel, Uid),
      UTILS_FIELD(DistLevel, Pid), UTILS_FIELD(DistLevel, Level));
  return r;
}
const utils::Record& DistLevelInfo::Describe() {
  static const auto r = utils::Record::Make<DistLevelInfo>("DistLevelInfo",
      UTILS_FIELD(DistLevelInfo, Level), UTILS_FIELD(DistLevelInfo, User),
      UTILS_FIELD(DistLevelInfo, Leader));
  return r;
}

// The leader path gains one id per level of depth, so its column is text rather than a sized
// string.
const utils::Record& UsersInvite::Describe() {
  static const auto r = utils::Record::Make<UsersInvite>("UsersInvite",
      MODEL_ID(UsersInvite),
      MODEL_UID(UsersInvite),
      UTILS_FIELD(UsersInvite, Pid).Db("size:64").Comment("上级UID"),
      UTILS_FIELD(UsersInvite, Code).Db("size:128;unique").Comment("邀请码"),
      UTILS_FIELD(UsersInvite, Leader).Db("type:text").Comment("上级UID列表"),
      UTILS_FIELD(UsersInvite, Count).Db("size:32").Comment("使用次数"),
      UTILS_FIELD(UsersInvite, Total).Db("size:32;default:10000").Comment("总次数"),
      UTILS_FIELD(UsersInvite, Expired).Comment("过期时间"),
      MODEL_RJT(UsersInvite),
      MODEL_TIMES(UsersInvite),
      MODEL_RESULT(UsersInvite),
      UTILS_FIELD(UsersInvite, UserContact_).Db("-"),
      UTILS_FIELD(UsersInvite, LeaderContact).Db("-"));
  return r;
}

// Draws random codes until one is free; `code` stays empty when a query fails or kMaxDraws draws
// were all taken. The search reserves nothing, so a parallel call may draw the same code before
// the caller inserts, and the unique index then decides.
Error UsersInvite::GenCode(const db::DB& tx, std::string& code) {
  code.clear();
  auto [sign, row] = GetSignInUp();
  // A configured length of zero or less falls back to 6.
  int64_t length = sign.SignUp.Invite.Length > 0 ? sign.SignUp.Invite.Length : 6;
  for (int i = 0; i < kMaxDraws; ++i) {
    std::string drawn = utils::Rand.Code(Value(length), sign.SignUp.Invite.Format);
    int64_t n = 0;
    if (auto e = db::Query<UsersInvite>(tx).Unscoped().Eq("code", Value(drawn)).Count(n); !e.ok()) return e;
    if (n == 0) {
      code = std::move(drawn);
      return {};
    }
  }
  return Error("no free invitation code left");
}

// Repeated calls leave an existing row and its code alone. A new row has pid 0 and an empty path,
// which makes the user a root until SetLeader binds it.
Error UsersInvite::OnlyGen(const db::DB& tx, const Value& uid) {
  int64_t id = utils::cast::Int64(uid);
  int64_t n = 0;
  if (auto e = db::Query<UsersInvite>(tx).Eq("uid", Value(id)).Count(n); !e.ok()) return e;
  if (n > 0) return {};
  UsersInvite row;
  if (auto e = GenCode(tx, row.Code); !e.ok()) return e;
  row.Uid = id;
  return db::Create(tx, row);
}

// An empty or unknown code, a would-be cycle and a user without a row all return success and
// change nothing; only database failures come back as errors.
Error UsersInvite::SetLeader(const db::DB& d, int64_t uid, const std::string& code) {
  if (code.empty()) return {};
  UsersInvite inviter;
  // An unknown code binds nothing.
  if (auto e = db::Query<UsersInvite>(d).Eq("code", Value(code)).First(inviter); !e.ok())
    return db::IsNotFound(e) ? Error{} : e;
  // A user never goes below itself or below one of its own invitees.
  if (inviter.Uid == uid) return {};
  // The inviter's path names everyone above it, so finding `uid` there means the inviter already
  // sits below this user.
  for (auto id : IdsOf(Value(inviter.Leader)))
    if (id == uid) return {};
  // A path starts and ends with a bar and runs from the root down to the direct inviter. Under a
  // root inviter 3 it is "|3|"; under inviter 7, whose own path is "|3|", it becomes "|3|7|".
  std::string path = inviter.Leader.empty() ? "|" + std::to_string(inviter.Uid) + "|"
                                            : inviter.Leader + std::to_string(inviter.Uid) + "|";
  // The new user's own row takes its place in the tree.
  UsersInvite mine;
  Error found = db::Query<UsersInvite>(d).Eq("uid", Value(uid)).First(mine);
  if (db::IsNotFound(found)) return {};
  if (!found.ok()) return found;
  mine.Pid = inviter.Uid;
  mine.Leader = path;
  // The write names just the two tree columns. Saving the whole row read above could undo a count
  // that Use raised in between.
  return db::Update(d, mine, {"pid", "leader"});
}

// The limits sit in the update's own condition instead of a read beforehand, so check and count
// cannot drift apart. With total 10 and count 9, one of two parallel bounded calls raises the
// count to 10 and the other matches no row. That second case is not an error: callers must look at
// `taken` as well as the result.
Error UsersInvite::Use(const db::DB& tx, const std::string& code, bool bounded, int64_t now, bool& taken) {
  taken = false;
  if (code.empty()) return {};
  db::Query<UsersInvite> q(tx);
  q.Eq("code", Value(code));
  // The comparison is >=, so a code still counts in the very second it expires.
  if (bounded) q.Where("`count` < `total`").Where("(`expired` = 0 OR `expired` >= ?)", {Value(now)});
  int64_t n = 0;
  if (auto e = q.Increment("count", 1, &n); !e.ok()) return e;
  taken = n > 0;
  return {};
}

// ---- engine choice ----

namespace {

// Looks at the main database's type and version, not at the `d` a tree method was given. Any type
// other than mysql gets the in-memory walk.
bool UseRecursive() {
  auto info = db::MainDB.Info();
  return info.Type == "mysql" && utils::Version.Compare(Value(info.Version), Value("8.0")) != 1;
}

// The part of an invitation row that the in-memory walks need.
struct Link {
  int64_t id, uid, pid;
};

std::vector<Link> Load(const std::vector<UsersInvite>& rows) {
  std::vector<Link> out;
  for (const auto& r : rows) out.push_back({r.Id, r.Uid, r.Pid});
  return out;
}

// One query finds the descendants of every depth, because a descendant's path holds the ids of all
// its inviters. Levels are not known yet; WalkDown derives them from the pid links.
Error LoadDescendants(const db::DB& d, int64_t uid, std::vector<Link>& out) {
  out.clear();
  std::vector<UsersInvite> rows;
  if (auto e = db::Query<UsersInvite>(d).Where("`leader` LIKE ?", {Value(LikeId(uid))}).Find(rows); !e.ok()) return e;
  out = Load(rows);
  return {};
}

// The user's own row and those of its inviters; a user without a row has none.
Error LoadAncestors(const db::DB& d, int64_t uid, std::vector<Link>& out) {
  out.clear();
  UsersInvite own;
  if (auto e = db::Query<UsersInvite>(d).Eq("uid", Value(uid)).First(own); !e.ok())
    return db::IsNotFound(e) ? Error{} : e;
  // For user 9 with path "|3|7|" the query asks for 3, 7 and 9. The user's own id must be in the
  // list, since WalkUp starts from that row.
  std::vector<Value> ids;
  for (auto id : IdsOf(Value(own.Leader))) ids.push_back(Value(id));
  ids.push_back(Value(uid));
  std::vector<UsersInvite> rows;
  if (auto e = db::Query<UsersInvite>(d).In("uid", ids).Find(rows); !e.ok()) return e;
  out = Load(rows);
  return {};
}

// Depth-first walk below `uid`: each row before its descendants; each user visited once.
std::vector<DistLevel> WalkDown(const std::vector<Link>& rows, int64_t uid) {
  std::vector<DistLevel> out;
  // Seeding the set with the start keeps a cycle of pid links from listing the user as its own
  // descendant.
  std::set<int64_t> seen{uid};
  std::function<void(int64_t, int64_t)> walk = [&](int64_t u, int64_t level) {
    if (level > UsersInvite::kMaxDepth) return;
    // Scans the full list for each user visited, so the cost grows with the square of the tree's
    // size. With 7 invited by 3 and 9 invited by 7, a walk from 3 emits 7 at level 1 and 9 at
    // level 2. A row whose inviter the walk does not reach is left out.
    for (const auto& r : rows) {
      if (r.pid != u || !seen.insert(r.uid).second) continue;
      out.push_back({r.id, r.uid, r.pid, level});
      walk(r.uid, level + 1);
    }
  };
  walk(uid, 1);
  return out;
}

// The user's own row at level 0, then each inviter above it.
std::vector<DistLevel> WalkUp(const std::vector<Link>& rows, int64_t uid) {
  std::vector<DistLevel> out;
  std::set<int64_t> seen;
  std::function<void(int64_t, int64_t)> walk = [&](int64_t u, int64_t level) {
    // Stops at the depth limit, or when a cycle leads back to a user already visited.
    if (level > UsersInvite::kMaxDepth || !seen.insert(u).second) return;
    for (const auto& r : rows) {
      if (r.uid != u) continue;
      out.push_back({r.id, r.uid, r.pid, level});
      // A pid of 0 marks a user without an inviter, the top of the chain.
      if (r.pid != 0) walk(r.pid, level + 1);
    }
  };
  walk(uid, 0);
  return out;
}

// Groups rows by level. The map's key order yields ascending levels, and a level without rows has
// no entry.
std::vector<DistDown> Gather(const std::vector<DistLevel>& rows) {
  std::map<int64_t, DistDown> by;
  for (const auto& r : rows) {
    auto& e = by[r.Level];
    e.Level = r.Level;
    e.Uids.push_back(r.Uid);
    e.Count = static_cast<int64_t>(e.Uids.size());
  }
  std::vector<DistDown> out;
  for (auto& [l, e] : by) out.push_back(std::move(e));
  return out;
}

// The recursive tree as rows (id, uid, pid, lvl); `down` follows pid links downwards.
Error Tree(const db::DB& d, int64_t uid, bool down, bool start_below, std::vector<DistLevel>& out) {
  out.clear();
  const auto& q = d.dialect();
  std::string t = q.Quote(UsersInvite{}.TableName());
  auto c = [&](const char* a, const char* col) { return std::string(a) + "." + q.Quote(col); };
  // Starting at the direct invitees gives level 1, starting at the user's own row gives level 0,
  // so a level means the same distance from the user in both forms.
  std::string start = start_below ? "SELECT " + q.Quote("id") + ", " + q.Quote("uid") + ", " + q.Quote("pid") +
                                        ", 1 FROM " + t + " WHERE " + q.Quote("pid") + " = ?"
                                  : "SELECT " + q.Quote("id") + ", " + q.Quote("uid") + ", " + q.Quote("pid") +
                                        ", 0 FROM " + t + " WHERE " + q.Quote("uid") + " = ?";
  // Downwards, the next rows are those whose pid is the current uid; upwards, those whose uid is
  // the current pid.
  std::string join = down ? c("c", "pid") + " = " + c("tree", "uid") : c("c", "uid") + " = " + c("tree", "pid");
  // UNION ALL keeps repeated rows, so on a cycle only the depth bound ends the recursion. With a
  // limit of 256, a row at level 255 still gets successors and one at 256 does not, the same limit
  // the in-memory walks keep.
  std::string sql = "WITH RECURSIVE tree (id, uid, pid, lvl) AS (" + start + " UNION ALL SELECT " + c("c", "id") +
                    ", " + c("c", "uid") + ", " + c("c", "pid") + ", tree.lvl + 1 FROM " + t + " c JOIN tree ON " +
                    join + " WHERE tree.lvl < ?) SELECT id, uid, pid, lvl FROM tree";
  db::Rows rows;
  // The values follow the placeholders' order: the start user first, then the depth limit.
  if (auto e = d.Query(sql, {Value(uid), Value(UsersInvite::kMaxDepth)}, rows); !e.ok()) return e;
  for (const auto& r : rows.data)
    out.push_back({utils::cast::Int64(r[0]), utils::cast::Int64(r[1]), utils::cast::Int64(r[2]),
                   utils::cast::Int64(r[3])});
  // Keep the walk's order: by level, then by id.
  std::stable_sort(out.begin(), out.end(),
                   [](const DistLevel& a, const DistLevel& b) { return a.Level < b.Level; });
  return {};
}

// The rows of `all` that `keep` selects.
template <class Keep>
std::vector<DistLevel> Only(const std::vector<DistLevel>& all, Keep keep) {
  std::vector<DistLevel> out;
  for (const auto& r : all)
    if (keep(r)) out.push_back(r);
  return out;
}

// When no row has the level, the result is a row of zeros, which a caller can tell by its Id of 0.
DistLevel AtLevel(const std::vector<DistLevel>& all, int64_t level) {
  for (const auto& r : all)
    if (r.Level == level) return r;
  return {};
}

// Clearing first means a failed load leaves the result empty.
Error Down(const db::DB& d, int64_t uid, std::vector<DistLevel>& out) {
  out.clear();
  std::vector<Link> rows;
  if (auto e = LoadDescendants(d, uid, rows); !e.ok()) return e;
  out = WalkDown(rows, uid);
  return {};
}

// The result keeps the user's own row at level 0; callers drop or use it as they need.
Error Up(const db::DB& d, int64_t uid, std::vector<DistLevel>& out) {
  out.clear();
  std::vector<Link> rows;
  if (auto e = LoadAncestors(d, uid, rows); !e.ok()) return e;
  out = WalkUp(rows, uid);
  return {};
}

}  // namespace

// The struct is written model::DistDown because inside UsersInvite the plain name means the
// method. The same goes for DistUp.
Error UsersInvite::ManualDistDown(const db::DB& d, int64_t uid, std::vector<model::DistDown>& out) {
  out.clear();
  std::vector<DistLevel> all;
  if (auto e = Down(d, uid, all); !e.ok()) return e;
  out = Gather(all);
  return {};
}

// The whole subtree is loaded and walked before the filter, so asking for level 1 costs as much as
// asking for all.
Error UsersInvite::ManualDistDownLevel(const db::DB& d, int64_t uid, int64_t level, std::vector<DistLevel>& out) {
  out.clear();
  std::vector<DistLevel> all;
  if (auto e = Down(d, uid, all); !e.ok()) return e;
  out = Only(all, [&](const DistLevel& r) { return r.Level == level; });
  return {};
}

// WalkDown begins at level 1, so there is no own row to filter out.
Error UsersInvite::ManualDistAllDown(const db::DB& d, int64_t uid, std::vector<DistLevel>& out) {
  return Down(d, uid, out);
}

// Takes each inviter from the pid of the row below it, hence the level plus one. If 9 was invited
// by 7 and 7 by 3, row 9 at level 0 gives {1, 7}, row 7 gives {2, 3}, and row 3 with pid 0 gives
// nothing.
Error UsersInvite::ManualDistUp(const db::DB& d, int64_t uid, std::vector<model::DistUp>& out) {
  out.clear();
  std::vector<DistLevel> all;
  if (auto e = Up(d, uid, all); !e.ok()) return e;
  for (const auto& r : all)
    if (r.Pid != 0) out.push_back({r.Level + 1, r.Pid});
  return {};
}

// Level 0 gives the user's own row, level 1 the direct inviter.
Error UsersInvite::ManualDistUpLevel(const db::DB& d, int64_t uid, int64_t level, DistLevel& out) {
  out = {};
  std::vector<DistLevel> all;
  if (auto e = Up(d, uid, all); !e.ok()) return e;
  out = AtLevel(all, level);
  return {};
}

Error UsersInvite::ManualDistAllUp(const db::DB& d, int64_t uid, std::vector<DistLevel>& out) {
  out.clear();
  std::vector<DistLevel> all;
  if (auto e = Up(d, uid, all); !e.ok()) return e;
  out = Only(all, [](const DistLevel& r) { return r.Level > 0; });
  return {};
}

// The query starts at the user's own row, which must go before the grouping or it would show up as
// a level 0 of its own.
Error UsersInvite::RecursiveDistDown(const db::DB& d, int64_t uid, std::vector<model::DistDown>& out) {
  out.clear();
  std::vector<DistLevel> all;
  if (auto e = Tree(d, uid, true, false, all); !e.ok()) return e;
  out = Gather(Only(all, [](const DistLevel& r) { return r.Level > 0; }));
  return {};
}

Error UsersInvite::RecursiveDistDownLevel(const db::DB& d, int64_t uid, int64_t level, std::vector<DistLevel>& out) {
  out.clear();
  std::vector<DistLevel> all;
  if (auto e = Tree(d, uid, true, false, all); !e.ok()) return e;
  out = Only(all, [&](const DistLevel& r) { return r.Level == level; });
  return {};
}

// Starts at the direct invitees instead of the user's own row, so the result needs no filter.
Error UsersInvite::RecursiveDistAllDown(const db::DB& d, int64_t uid, std::vector<DistLevel>& out) {
  return Tree(d, uid, true, true, out);
}

// Reads an inviter's uid from that inviter's own row, so the level is used as it is, unlike in
// ManualDistUp.
Error UsersInvite::RecursiveDistUp(const db::DB& d, int64_t uid, std::vector<model::DistUp>& out) {
  out.clear();
  std::vector<DistLevel> all;
  if (auto e = Tree(d, uid, false, false, all); !e.ok()) return e;
  for (const auto& r : all)
    if (r.Level > 0) out.push_back({r.Level, r.Uid});
  return {};
}

Error UsersInvite::RecursiveDistUpLevel(const db::DB& d, int64_t uid, int64_t level, DistLevel& out) {
  out = {};
  std::vector<DistLevel> all;
  if (auto e = Tree(d, uid, false, false, all); !e.ok()) return e;
  out = AtLevel(all, level);
  return {};
}

// Level 0 is the user itself and not one of its inviters.
Error UsersInvite::RecursiveDistAllUp(const db::DB& d, int64_t uid, std::vector<DistLevel>& out) {
  out.clear();
  std::vector<DistLevel> all;
  if (auto e = Tree(d, uid, false, false, all); !e.ok()) return e;
  out = Only(all, [](const DistLevel& r) { return r.Level > 0; });
  return {};
}

Error UsersInvite::DistDown(const db::DB& d, int64_t uid, std::vector<model::DistDown>& out) {
  return UseRecursive() ? RecursiveDistDown(d, uid, out) : ManualDistDown(d, uid, out);
}
// Converting before the choice gives both engines the same integers.
Error UsersInvite::DistDownLevel(const db::DB& d, const Value& uid, const Value& level, std::vector<DistLevel>& out) {
  int64_t u = utils::cast::Int64(uid), l = utils::cast::Int64(level);
  return UseRecursive() ? RecursiveDistDownLevel(d, u, l, out) : ManualDistDownLevel(d, u, l, out);
}
Error UsersInvite::DistDownLevelInfo(const db::DB& d, const Value& uid, const Value& level,
                                     std::vector<DistLevelInfo>& out) {
  out.clear();
  std::vector<DistLevel> rows;
  if (auto e = DistDownLevel(d, uid, level, rows); !e.ok()) return e;
  for (const auto& r : rows) out.push_back({r.Level, {}, {}});
  return {};
}
Error UsersInvite::DistAllDown(const db::DB& d, int64_t uid, std::vector<DistLevel>& out) {
  return UseRecursive() ? RecursiveDistAllDown(d, uid, out) : ManualDistAllDown(d, uid, out);
}
// Both engines list the nearest inviter first.
Error UsersInvite::DistUp(const db::DB& d, int64_t uid, std::vector<model::DistUp>& out) {
  return UseRecursive() ? RecursiveDistUp(d, uid, out) : ManualDistUp(d, uid, out);
}
Error UsersInvite::DistUpLevel(const db::DB& d, const Value& uid, const Value& level, DistLevel& out) {
  int64_t u = utils::cast::Int64(uid), l = utils::cast::Int64(level);
  return UseRecursive() ? RecursiveDistUpLevel(d, u, l, out) : ManualDistUpLevel(d, u, l, out);
}
Error UsersInvite::DistUpLevelInfo(const db::DB& d, const Value& uid, const Value& level, DistLevelInfo& out) {
  out = {};
  DistLevel row;
  if (auto e = DistUpLevel(d, uid, level, row); !e.ok()) return e;
  out.Level = row.Level;
  return {};
}
Error UsersInvite::DistAllUp(const db::DB& d, int64_t uid, std::vector<DistLevel>& out) {
  return UseRecursive() ? RecursiveDistAllUp(d, uid, out) : ManualDistAllUp(d, uid, out);
}

}  // namespace model
