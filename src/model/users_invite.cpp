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

const utils::Record& UserContact::Describe() {
  static const auto r = utils::Record::Make<UserContact>("UserContact",
      UTILS_FIELD(UserContact, Id).Json("id"), UTILS_FIELD(UserContact, Nickname).Json("nickname"),
      UTILS_FIELD(UserContact, Email).Json("email"), UTILS_FIELD(UserContact, Phone).Json("phone"));
  return r;
}
const utils::Record& DistDown::Describe() {
  static const auto r = utils::Record::Make<DistDown>("DistDown",
      UTILS_FIELD(DistDown, Level).Json("level"), UTILS_FIELD(DistDown, Count).Json("count"),
      UTILS_FIELD(DistDown, Uids).Json("uids"));
  return r;
}
const utils::Record& DistUp::Describe() {
  static const auto r = utils::Record::Make<DistUp>("DistUp",
      UTILS_FIELD(DistUp, Level).Json("level"), UTILS_FIELD(DistUp, Uid).Json("uid"));
  return r;
}
const utils::Record& DistLevel::Describe() {
  static const auto r = utils::Record::Make<DistLevel>("DistLevel",
      UTILS_FIELD(DistLevel, Id).Json("id"), UTILS_FIELD(DistLevel, Uid).Json("uid"),
      UTILS_FIELD(DistLevel, Pid).Json("pid"), UTILS_FIELD(DistLevel, Level).Json("level"));
  return r;
}
const utils::Record& DistLevelInfo::Describe() {
  static const auto r = utils::Record::Make<DistLevelInfo>("DistLevelInfo",
      UTILS_FIELD(DistLevelInfo, Level).Json("level"), UTILS_FIELD(DistLevelInfo, User).Json("user"),
      UTILS_FIELD(DistLevelInfo, Leader).Json("leader"));
  return r;
}

const utils::Record& UsersInvite::Describe() {
  static const auto r = utils::Record::Make<UsersInvite>("UsersInvite",
      MODEL_ID(UsersInvite),
      MODEL_UID(UsersInvite),
      UTILS_FIELD(UsersInvite, Pid).Json("pid").Db("size:64").Comment("上级UID"),
      UTILS_FIELD(UsersInvite, Code).Json("code").Db("size:128;unique").Comment("邀请码"),
      UTILS_FIELD(UsersInvite, Leader).Json("leader").Db("type:text").Comment("上级UID列表"),
      UTILS_FIELD(UsersInvite, Count).Json("count").Db("size:32").Comment("使用次数"),
      UTILS_FIELD(UsersInvite, Total).Json("total").Db("size:32;default:10000").Comment("总次数"),
      UTILS_FIELD(UsersInvite, Expired).Json("expired").Comment("过期时间"),
      MODEL_RJT(UsersInvite),
      MODEL_TIMES(UsersInvite),
      MODEL_RESULT(UsersInvite),
      UTILS_FIELD(UsersInvite, UserContact_).Json("userContact").Db("-"),
      UTILS_FIELD(UsersInvite, LeaderContact).Json("leaderContact").Db("-"));
  return r;
}

Error UsersInvite::GenCode(const db::DB& tx, std::string& code) {
  code.clear();
  auto [sign, row] = GetSignInUp();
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

Error UsersInvite::SetLeader(const db::DB& d, int64_t uid, const std::string& code) {
  if (code.empty()) return {};
  UsersInvite inviter;
  // An unknown code binds nothing.
  if (auto e = db::Query<UsersInvite>(d).Eq("code", Value(code)).First(inviter); !e.ok())
    return db::IsNotFound(e) ? Error{} : e;
  // A user never goes below itself or below one of its own invitees.
  if (inviter.Uid == uid) return {};
  for (auto id : IdsOf(Value(inviter.Leader)))
    if (id == uid) return {};
  std::string path = inviter.Leader.empty() ? "|" + std::to_string(inviter.Uid) + "|"
                                            : inviter.Leader + std::to_string(inviter.Uid) + "|";
  // The new user's own row takes its place in the tree; a user without a row (its insert
  // failed) still counts as a use of the code.
  UsersInvite mine;
  Error found = db::Query<UsersInvite>(d).Eq("uid", Value(uid)).First(mine);
  if (found.ok()) {
    mine.Pid = inviter.Uid;
    mine.Leader = path;
    if (auto e = db::Update(d, mine, {"pid", "leader"}); !e.ok()) return e;
  } else if (!db::IsNotFound(found)) {
    return found;
  }
  const auto& q = d.dialect();
  return d.Exec("UPDATE " + q.Quote(inviter.TableName()) + " SET " + q.Quote("count") + " = " + q.Quote("count") +
                    " + 1 WHERE " + q.Quote("uid") + " = ? AND " + q.Quote("delete_time") + " = 0",
                {Value(inviter.Uid)});
}

// ---- engine choice ----

namespace {

bool UseRecursive() {
  auto info = db::MainDB.Info();
  return info.Type == "mysql" && utils::Version.Compare(Value(info.Version), Value("8.0")) != 1;
}

struct Link {
  int64_t id, uid, pid;
};

std::vector<Link> Load(const std::vector<UsersInvite>& rows) {
  std::vector<Link> out;
  for (const auto& r : rows) out.push_back({r.Id, r.Uid, r.Pid});
  return out;
}

std::vector<Link> LoadDescendants(int64_t uid) {
  std::vector<UsersInvite> rows;
  auto d = Client();
  if (d) LogIfFailed("invitees failed", db::Query<UsersInvite>(d).Where("`leader` LIKE ?", {Value(LikeId(uid))}).Find(rows));
  return Load(rows);
}

std::vector<Link> LoadAncestors(int64_t uid) {
  std::vector<UsersInvite> rows;
  auto d = Client();
  if (!d) return {};
  UsersInvite own;
  if (!db::Query<UsersInvite>(d).Eq("uid", Value(uid)).First(own).ok()) return {};
  std::vector<Value> ids;
  for (auto id : IdsOf(Value(own.Leader))) ids.push_back(Value(id));
  ids.push_back(Value(uid));
  LogIfFailed("invitations failed", db::Query<UsersInvite>(d).In("uid", ids).Find(rows));
  return Load(rows);
}

// Depth-first walk below `uid`: each row before its descendants; each user visited once.
std::vector<DistLevel> WalkDown(const std::vector<Link>& rows, int64_t uid) {
  std::vector<DistLevel> out;
  std::set<int64_t> seen{uid};
  std::function<void(int64_t, int64_t)> walk = [&](int64_t u, int64_t level) {
    if (level > UsersInvite::kMaxDepth) return;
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
    if (level > UsersInvite::kMaxDepth || !seen.insert(u).second) return;
    for (const auto& r : rows) {
      if (r.uid != u) continue;
      out.push_back({r.id, r.uid, r.pid, level});
      if (r.pid != 0) walk(r.pid, level + 1);
    }
  };
  walk(uid, 0);
  return out;
}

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
std::vector<DistLevel> Tree(int64_t uid, bool down, bool start_below) {
  std::vector<DistLevel> out;
  auto d = Client();
  if (!d) return out;
  const auto& q = d.dialect();
  std::string t = q.Quote(UsersInvite{}.TableName());
  auto c = [&](const char* a, const char* col) { return std::string(a) + "." + q.Quote(col); };
  std::string start = start_below ? "SELECT " + q.Quote("id") + ", " + q.Quote("uid") + ", " + q.Quote("pid") +
                                        ", 1 FROM " + t + " WHERE " + q.Quote("pid") + " = ?"
                                  : "SELECT " + q.Quote("id") + ", " + q.Quote("uid") + ", " + q.Quote("pid") +
                                        ", 0 FROM " + t + " WHERE " + q.Quote("uid") + " = ?";
  std::string join = down ? c("c", "pid") + " = " + c("tree", "uid") : c("c", "uid") + " = " + c("tree", "pid");
  std::string sql = "WITH RECURSIVE tree (id, uid, pid, lvl) AS (" + start + " UNION ALL SELECT " + c("c", "id") +
                    ", " + c("c", "uid") + ", " + c("c", "pid") + ", tree.lvl + 1 FROM " + t + " c JOIN tree ON " +
                    join + " WHERE tree.lvl < ?) SELECT id, uid, pid, lvl FROM tree";
  db::Rows rows;
  if (!d.Query(sql, {Value(uid), Value(UsersInvite::kMaxDepth)}, rows).ok()) return out;
  for (const auto& r : rows.data)
    out.push_back({utils::cast::Int64(r[0]), utils::cast::Int64(r[1]), utils::cast::Int64(r[2]),
                   utils::cast::Int64(r[3])});
  // Keep the walk's order: by level, then by id.
  std::stable_sort(out.begin(), out.end(),
                   [](const DistLevel& a, const DistLevel& b) { return a.Level < b.Level; });
  return out;
}

}  // namespace

std::vector<DistDown> UsersInvite::ManualDistDown(int64_t uid) { return Gather(WalkDown(LoadDescendants(uid), uid)); }

std::vector<DistLevel> UsersInvite::ManualDistDownLevel(int64_t uid, int64_t level) {
  std::vector<DistLevel> out;
  for (auto& r : WalkDown(LoadDescendants(uid), uid))
    if (r.Level == level) out.push_back(r);
  return out;
}

std::vector<DistLevel> UsersInvite::ManualDistAllDown(int64_t uid) { return WalkDown(LoadDescendants(uid), uid); }

std::vector<DistUp> UsersInvite::ManualDistUp(int64_t uid) {
  std::vector<model::DistUp> out;
  for (const auto& r : WalkUp(LoadAncestors(uid), uid))
    if (r.Pid != 0) out.push_back({r.Level + 1, r.Pid});
  return out;
}

DistLevel UsersInvite::ManualDistUpLevel(int64_t uid, int64_t level) {
  for (const auto& r : WalkUp(LoadAncestors(uid), uid))
    if (r.Level == level) return r;
  return {};
}

std::vector<DistLevel> UsersInvite::ManualDistAllUp(int64_t uid) {
  std::vector<DistLevel> out;
  for (const auto& r : WalkUp(LoadAncestors(uid), uid))
    if (r.Level > 0) out.push_back(r);
  return out;
}

std::vector<DistDown> UsersInvite::RecursiveDistDown(int64_t uid) {
  std::vector<DistLevel> rows;
  for (const auto& r : Tree(uid, true, false))
    if (r.Level > 0) rows.push_back(r);
  return Gather(rows);
}

std::vector<DistLevel> UsersInvite::RecursiveDistDownLevel(int64_t uid, int64_t level) {
  std::vector<DistLevel> out;
  for (const auto& r : Tree(uid, true, false))
    if (r.Level == level) out.push_back(r);
  return out;
}

std::vector<DistLevel> UsersInvite::RecursiveDistAllDown(int64_t uid) { return Tree(uid, true, true); }

std::vector<DistUp> UsersInvite::RecursiveDistUp(int64_t uid) {
  std::vector<model::DistUp> out;
  for (const auto& r : Tree(uid, false, false))
    if (r.Level > 0) out.push_back({r.Level, r.Uid});
  return out;
}

DistLevel UsersInvite::RecursiveDistUpLevel(int64_t uid, int64_t level) {
  for (const auto& r : Tree(uid, false, false))
    if (r.Level == level) return r;
  return {};
}

std::vector<DistLevel> UsersInvite::RecursiveDistAllUp(int64_t uid) {
  std::vector<DistLevel> out;
  for (const auto& r : Tree(uid, false, false))
    if (r.Level > 0) out.push_back(r);
  return out;
}

std::vector<DistDown> UsersInvite::DistDown(int64_t uid) {
  return UseRecursive() ? RecursiveDistDown(uid) : ManualDistDown(uid);
}
std::vector<DistLevel> UsersInvite::DistDownLevel(const Value& uid, const Value& level) {
  int64_t u = utils::cast::Int64(uid), l = utils::cast::Int64(level);
  return UseRecursive() ? RecursiveDistDownLevel(u, l) : ManualDistDownLevel(u, l);
}
std::vector<DistLevelInfo> UsersInvite::DistDownLevelInfo(const Value& uid, const Value& level) {
  std::vector<DistLevelInfo> out;
  for (const auto& r : DistDownLevel(uid, level)) out.push_back({r.Level, {}, {}});
  return out;
}
std::vector<DistLevel> UsersInvite::DistAllDown(int64_t uid) {
  return UseRecursive() ? RecursiveDistAllDown(uid) : ManualDistAllDown(uid);
}
std::vector<DistUp> UsersInvite::DistUp(int64_t uid) { return UseRecursive() ? RecursiveDistUp(uid) : ManualDistUp(uid); }
DistLevel UsersInvite::DistUpLevel(const Value& uid, const Value& level) {
  int64_t u = utils::cast::Int64(uid), l = utils::cast::Int64(level);
  return UseRecursive() ? RecursiveDistUpLevel(u, l) : ManualDistUpLevel(u, l);
}
DistLevelInfo UsersInvite::DistUpLevelInfo(const Value& uid, const Value& level) {
  return {DistUpLevel(uid, level).Level, {}, {}};
}
std::vector<DistLevel> UsersInvite::DistAllUp(int64_t uid) {
  return UseRecursive() ? RecursiveDistAllUp(uid) : ManualDistAllUp(uid);
}

}  // namespace model
