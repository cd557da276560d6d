/*
 * Describes the user tables and holds the work around an account's life: uniqueness checks before
 * a save, profile and group setup after creation, and removal of owned rows. Rules and
 * UsersDisplay::Get share one pattern: try the cache, read the database on a miss, then store the
 * answer under tags by which later writes can drop it. Two free functions build joined SQL by
 * hand, for which they quote names through the dialect and read the result columns by position.
 */
#include "model/users.h"

#include <set>

#include "db/dialect.h"
#include "model/article.h"
#include "model/auth.h"
#include "model/comment.h"
#include "model/links.h"
#include "model/site.h"
#include "utils/regex.h"

namespace model {

// Describe_ needs an explicit column name because the member has an underscore. Uid marks the
// owner of the row.
const utils::Record& UsersDisplay::Describe() {
  static const auto r = utils::Record::Make<UsersDisplay>("UsersDisplay",
      MODEL_ID(UsersDisplay),
      // one profile row per user is read by uid on every card and sign-in
      UTILS_FIELD(UsersDisplay, Uid).Db("size:64;index").Comment("用户ID").Owner(),
      UTILS_FIELD(UsersDisplay, Avatar).Comment("头像"),
      UTILS_FIELD(UsersDisplay, Describe_).Db("column:describe").Comment("描述"),
      UTILS_FIELD(UsersDisplay, Gender).Db("default:unknown").Comment("性别"),
      UTILS_FIELD(UsersDisplay, Birthday).Comment("生日"),
      UTILS_FIELD(UsersDisplay, Exp).Db("size:64").Comment("经验值"),
      UTILS_FIELD(UsersDisplay, Covers).Db("type:text").Comment("封面"),
      MODEL_TIMES(UsersDisplay));
  return r;
}

// Levels sort by Value_, stored in the column value, and not by Name or Exp.
const utils::Record& UsersLevel::Describe() {
  static const auto r = utils::Record::Make<UsersLevel>("UsersLevel",
      MODEL_ID(UsersLevel),
      UTILS_FIELD(UsersLevel, Name).Db("size:32;default:LV0").Comment("名称"),
      UTILS_FIELD(UsersLevel, Value_).Db("column:value;size:32").Comment("等级值").Sort(),
      UTILS_FIELD(UsersLevel, Describe_).Db("column:describe").Comment("描述"),
      UTILS_FIELD(UsersLevel, Exp).Db("size:32").Comment("经验值"),
      UTILS_FIELD(UsersLevel, Avatar).Db("size:256").Comment("头像"),
      MODEL_UID(UsersLevel),
      MODEL_RJT(UsersLevel),
      MODEL_RESULT(UsersLevel),
      MODEL_TIMES(UsersLevel));
  return r;
}

// Only a pair of entries for an answer: it has no id or time fields and is not in the table list.
const utils::Record& UsersLevelItems::Describe() {
  static const auto r = utils::Record::Make<UsersLevelItems>("UsersLevelItems",
      UTILS_FIELD(UsersLevelItems, Curr),
      UTILS_FIELD(UsersLevelItems, Next));
  return r;
}

// The owner field is the id itself, since a user row belongs to that user. Password is marked
// hidden. Display and Invite are linked through their uid to this id, and Level is read-only and
// has no column options but a dash.
const utils::Record& Users::Describe() {
  static const auto r = utils::Record::Make<Users>("Users",
      MODEL_ID(Users).Owner(),
      UTILS_FIELD(Users, Account).Db("size:32").Comment("帐号"),
      UTILS_FIELD(Users, Password).Comment("密码").Hidden(),
      UTILS_FIELD(Users, Nickname).Db("size:32").Comment("昵称"),
      UTILS_FIELD(Users, Email).Db("size:128").Comment("邮箱"),
      UTILS_FIELD(Users, Phone).Db("size:32").Comment("手机号"),
      UTILS_FIELD(Users, Source).Db("size:32;default:default").Comment("注册来源"),
      UTILS_FIELD(Users, SignInIp).Db("size:32").Comment("登录IP"),
      UTILS_FIELD(Users, SignInTime).Comment("登录时间"),
      UTILS_FIELD(Users, SignUpIp).Db("size:32").Comment("注册IP"),
      UTILS_FIELD(Users, Status).Db("size:32;default:normal").Comment("状态"),
      MODEL_RJT(Users),
      MODEL_TIMES(Users),
      UTILS_FIELD(Users, Display).Db("foreignKey:uid;references:id"),
      UTILS_FIELD(Users, Invite).Db("foreignKey:uid;references:id"),
      UTILS_FIELD(Users, Level).Db("-").ReadOnly());
  return r;
}

const utils::Record& UsersBadge::Describe() {
  static const auto r = utils::Record::Make<UsersBadge>("UsersBadge",
      MODEL_ID(UsersBadge),
      UTILS_FIELD(UsersBadge, Name).Db("size:32").Comment("昵称"),
      UTILS_FIELD(UsersBadge, Describe_).Db("column:describe").Comment("描述"),
      UTILS_FIELD(UsersBadge, Image).Db("type:text").Comment("图片"),
      UTILS_FIELD(UsersBadge, Uids).Db("type:text").Comment("用户ID"),
      MODEL_UID(UsersBadge),
      MODEL_RJT(UsersBadge),
      MODEL_TIMES(UsersBadge),
      MODEL_RESULT(UsersBadge),
      MODEL_USER(UsersBadge));
  return r;
}

// A result shape for UsersBrieflyOf, which fills exactly these eight members from its query.
const utils::Record& UsersBriefly::Describe() {
  static const auto r = utils::Record::Make<UsersBriefly>("UsersBriefly",
      UTILS_FIELD(UsersBriefly, Uid), UTILS_FIELD(UsersBriefly, Nickname),
      UTILS_FIELD(UsersBriefly, Phone), UTILS_FIELD(UsersBriefly, Email),
      UTILS_FIELD(UsersBriefly, Avatar), UTILS_FIELD(UsersBriefly, Gender),
      UTILS_FIELD(UsersBriefly, Status), UTILS_FIELD(UsersBriefly, Remark));
  return r;
}

// One list serves both enumeration types, so their fields and order stay the same; the macro is
// undefined again after its two uses.
#define USERS_ENUM_FIELDS(T)                               \
  UTILS_FIELD(T, Uid), UTILS_FIELD(T, Nickname),           \
      UTILS_FIELD(T, Avatar), UTILS_FIELD(T, Description), \
      UTILS_FIELD(T, Count), UTILS_FIELD(T, Ids)
const utils::Record& UsersEnumText::Describe() {
  static const auto r = utils::Record::Make<UsersEnumText>("UsersEnumText", USERS_ENUM_FIELDS(UsersEnumText));
  return r;
}
const utils::Record& UsersEnum::Describe() {
  static const auto r = utils::Record::Make<UsersEnum>("UsersEnum", USERS_ENUM_FIELDS(UsersEnum));
  return r;
}
#undef USERS_ENUM_FIELDS

// Checks email, phone and account in this order and returns the first clash, so a user with
// several clashes sees one message at a time.
Error Users::BeforeSave(const db::DB& tx) {
  if (auto e = CheckUnique<Users>(tx, "email", Value(Email), Id, "邮箱已存在"); !e.ok()) return e;
  if (auto e = CheckUnique<Users>(tx, "phone", Value(Phone), Id, "手机号已存在"); !e.ok()) return e;
  return CheckUnique<Users>(tx, "account", Value(Account), Id, "帐号已存在");
}

// Runs inside the creating transaction for the profile and leaves the cache and the default groups
// until after the commit.
Error Users::AfterCreate(const db::DB& tx) {
  // Copied into a local because the callbacks below may run when this object no longer exists;
  // they must not capture this.
  int64_t id = Id;
  // a profile that comes with the account goes in with it
  if (Display) {
    // Clears any id that came with the input, so the profile is created as a new row, and ties it
    // to the account just made.
    Display->Id = 0;
    Display->Uid = id;
    if (auto e = db::Create(tx, *Display); !e.ok()) return e;
  }
  // After the commit: the group writes go through another connection, which must neither wait
  // on this transaction's locks nor run inside it when the background queue is full.
  tx.AfterCommit([id] {
    // The cached user list (author cards, contacts) never expires by itself: without this a
    // new member shows as nobody until another write drops it.
    CacheDropTags({"users"});
    // Opens its own client, since the transaction is over by then. A failure here is logged and
    // cannot undo the account.
    utils::Background.Go([id] {
      if (auto d = Client()) LogIfFailed("default groups not joined", AuthGroup::SetDefs(d, id));
    });
  });
  return {};
}

// Takes the user out of group handling and deletes the articles, article comments, links, pages
// and banners with this uid. The first error ends the work and is returned, so the caller should
// run it in a transaction that rolls back. The users row itself is not touched here.
Error Users::Destroy(const db::DB& tx, const Value& uid) {
  int64_t id = utils::cast::Int64(uid);
  // An id of 0 ends the call as a success, so no delete ever runs for rows whose uid is 0.
  if (id == 0) return {};
  std::vector<AuthGroup> groups;
  if (auto e = db::Query<AuthGroup>(tx).Unscoped().Where("`uids` LIKE ?", {Value(LikeId(id))}).Find(groups); !e.ok())
    return e;
  if (!groups.empty()) {
    // The ids of the matching groups are collected first, so Auth gets them in one call.
    utils::List ids;
    for (const auto& g : groups) ids.push_back(Value(g.Id));
    if (auto e = AuthGroup::Auth(tx, Value(id), Value(ids), true); !e.ok()) return e;
  }
  if (auto e = db::Query<Article>(tx).Unscoped().Eq("uid", Value(id)).Delete(); !e.ok()) return e;
  if (auto e = db::Query<ArticleComment>(tx).Unscoped().Eq("uid", Value(id)).Delete(); !e.ok()) return e;
  if (auto e = db::Query<Links>(tx).Unscoped().Eq("uid", Value(id)).Delete(); !e.ok()) return e;
  if (auto e = db::Query<Pages>(tx).Unscoped().Eq("uid", Value(id)).Delete(); !e.ok()) return e;
  return db::Query<Banner>(tx).Unscoped().Eq("uid", Value(id)).Delete();
}

// Collects the permission texts of a user: groups that list the user, then the rule hashes of
// those groups, then the rules themselves. A rule with method GET and route /x becomes [GET][/x].
// A user without groups gets an empty list and no error.
Error Users::Rules(const db::DB& tx, const Value& uid, std::vector<std::string>& out) {
  std::string id = utils::cast::String(uid);
  std::string key = "rule-group&user=" + id;
  out.clear();
  bool cache = ApiCacheOn();
  Value cached;
  uint64_t since = 0;
  // A hit ends the call without any query. The lookup comes before the database reads, and since
  // passes from it to CacheSetLater, so keep this order.
  if (cache && CacheGet(key, cached, since)) {
    if (auto e = utils::Json.Unmarshal(cached, out); !e.ok()) utils::LogWarn("cached user data unreadable", utils::Map{{"error", e.message()}});
    return {};
  }
  std::vector<AuthGroup> groups;
  // The bars keep ids from matching inside longer ones: id 5 gives %|5|%, which finds |3|5| but
  // not |15|. The stored list must therefore have a bar on both sides of each id.
  if (auto e = db::Query<AuthGroup>(tx).Where("`uids` LIKE ?", {Value("%|" + id + "|%")}).Find(groups); !e.ok())
    return e;
  bool all = false;
  std::vector<Value> hashes;
  std::set<int64_t> seen;
  for (const auto& g : groups) {
    // One group with All set is enough, so the loop stops; hashes gathered before it are ignored
    // because all is tested first below.
    if (g.All != 0) {
      all = true;
      break;
    }
    // Groups may share rules; the set lets each hash into the query once and keeps the order of
    // first sight.
    for (auto h : IdsOf(Value(g.Rules)))
      if (seen.insert(h).second) hashes.push_back(Value(h));
  }
  std::vector<AuthRules> rules;
  // Stays a success when neither branch runs, which is the case for groups without any rules; this
  // also avoids a query with an empty list.
  Error found;
  if (all)
    found = db::Query<AuthRules>(tx).Find(rules);
  else if (!hashes.empty())
    found = db::Query<AuthRules>(tx).In("hash", hashes).Find(rules);
  if (!found.ok()) return found;
  // Different rules can have the same method and route; the text is then returned once.
  std::set<std::string> texts;
  for (const auto& r : rules) {
    std::string t = "[" + r.Method_ + "][" + r.Route + "]";
    if (texts.insert(t).second) out.push_back(t);
  }
  // An empty answer is stored as well. The second tag names the user, so the entry can be dropped
  // for one user or for all groups.
  if (cache) CacheSetLater(key, ToValue(out), {"rule-group", "user=" + id}, false, since);
  return {};
}

// Creates an empty profile only if the user has none, so calling it again later changes nothing.
Error UsersDisplay::OnlyGen(const db::DB& tx, int64_t uid) {
  int64_t n = 0;
  if (auto e = db::Query<UsersDisplay>(tx).Eq("uid", Value(uid)).Count(n); !e.ok()) return e;
  if (n > 0) return {};
  UsersDisplay row;
  row.Uid = uid;
  return db::Create(tx, row);
}

// Gives back the profile of a user, or a default one when there is no row. The default exists only
// in memory and the cache; nothing is inserted, unlike in OnlyGen.
Error UsersDisplay::Get(const db::DB& tx, int64_t uid, UsersDisplay& out) {
  std::string key = "users-display&uid=" + std::to_string(uid);
  bool cache = ApiCacheOn();
  out = UsersDisplay{};
  Value cached;
  uint64_t since = 0;
  if (cache && CacheGet(key, cached, since)) {
    if (auto e = utils::Json.Unmarshal(cached, out); !e.ok()) utils::LogWarn("cached user data unreadable", utils::Map{{"error", e.message()}});
    return {};
  }
  if (auto e = db::Query<UsersDisplay>(tx).Eq("uid", Value(uid)).First(out); !e.ok()) {
    // Only a missing row has the default profile; a failed read is not cached as one.
    if (!db::IsNotFound(e)) return e;
    // Starts again from a clean object, so nothing the failed read may have left behind gets into
    // the default profile.
    out = UsersDisplay{};
    out.Uid = uid;
    out.Gender = "unknown";
  }
  // The tag users is the one AfterCreate drops, so a default profile cached before the account was
  // committed goes away with it.
  if (cache)
    CacheSetLater(key, ToValue(out),
                  {"users", "users-display", "uid=" + std::to_string(uid)}, true, since);
  return {};
}

// Fills an empty level table with seven starting levels. Without a client, or when at least one
// row exists, it does nothing, so levels edited later are not overwritten.
void UsersLevel::Init() {
  auto d = Client();
  if (!d) return;
  int64_t n = 0;
  // A table that cannot be counted is left unseeded, and the failure logged.
  if (auto e = db::Query<UsersLevel>(d).Count(n); !e.ok()) return LogIfFailed("seed rows not counted", e);
  if (n > 0) return;
  struct Seed {
    int64_t value;
    const char* name;
    int64_t exp;
    const char* describe;
  };
  // Exp rises with the level value, from 0 at level 1 over 2000 at level 2 to 20000 at level 7, so
  // sorting by either gives the same order.
  static const Seed seeds[] = {
      {1, "新手", 0, "刚开始接触学习的人"},
      {2, "入门", 2000, "已经有一定学习经验的人"},
      {3, "爱好者", 4000, "喜欢学习并持续探索的人"},
      {4, "专家", 6000, "在某个领域拥有一定学习经验和专业知识的人"},
      {5, "领袖", 10000, "对某个领域拥有广泛学识和深度见解的人"},
      {6, "导师", 15000, "在某个领域掌握精深，并能分享经验和引领他人的人"},
      {7, "大师", 20000, "对某个领域拥有深厚学识、长期经验积累，并能以高超的能力指导他人的人"},
  };
  // All seven rows go in together. If only some stayed after a failure, the count above would be
  // over 0 and the next start would skip the rest.
  LogIfFailed("user levels not seeded", d.Transaction([&](const db::DB& tx) -> Error {
    for (const auto& s : seeds) {
      UsersLevel l;
      l.Value_ = s.value;
      l.Name = s.name;
      l.Exp = s.exp;
      l.Describe_ = s.describe;
      if (auto e = db::Create(tx, l); !e.ok()) return e;
    }
    return {};
  }));
}

namespace {
// The ORDER BY items of an enumeration order over its result columns; empty when any item is
// not one.
std::string EnumOrder(const db::Dialect& q, const std::string& order) {
  // Only these result columns can reach the SQL text, since a column name cannot be passed as a
  // bound value. The ids column is left out and cannot be sorted by.
  static const std::set<std::string> columns = {"uid", "nickname", "avatar", "description", "count"};
  std::string out;
  std::size_t start = 0;
  // Equality is allowed on purpose of the last item: for "uid," the start reaches 4, the size, and
  // one more pass finds an empty item and rejects the order. Plain "uid" moves the start to 4,
  // past its size 3, and ends.
  while (start <= order.size()) {
    std::size_t comma = order.find(',', start);
    if (comma == std::string::npos) comma = order.size();
    std::vector<std::string> words;
    std::string word;
    // Runs one step past the item and treats that position as a space, so the last word is pushed
    // by the same code as the others.
    for (std::size_t i = start; i <= comma; ++i) {
      char ch = i < comma ? order[i] : ' ';
      if (ch == ' ' || ch == '\t') {
        if (!word.empty()) words.push_back(std::move(word));
        word.clear();
      } else {
        // The cast to unsigned char is needed because std::tolower has undefined behaviour for
        // negative values, which bytes of non-ASCII text can be.
        word += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      }
    }
    // One bad item rejects the whole order, not just itself: an unknown column, an empty item or
    // more than two words.
    if (words.empty() || words.size() > 2 || !columns.contains(words[0])) return {};
    if (words.size() == 2 && words[1] != "asc" && words[1] != "desc") return {};
    if (!out.empty()) out += ", ";
    // A column without a direction sorts ascending: "Count desc, uid" becomes the quoted count
    // with DESC, then the quoted uid with ASC.
    out += q.Quote(words[0]) + (words.size() == 2 && words[1] == "desc" ? " DESC" : " ASC");
    start = comma + 1;
  }
  return out;
}
}  // namespace

// Lists the users who own rows in the table named by base, with the number and the ids of their
// rows. The base name comes without the prefix.
std::pair<std::vector<UsersEnum>, Error> UsersEnumOf(const db::DB& d, const std::string& base, bool with_trashed,
                                                     bool only_trashed, const std::string& order) {
  std::vector<UsersEnum> out;
  static const auto re = utils::regex::Compile("^[A-Za-z0-9_]{1,64}$");
  // The name becomes part of the SQL text, so it must consist of 1 to 64 letters, digits or
  // underscores; anything else returns an error before a query is built.
  if (!RE2::FullMatch(base, *re)) return {out, Error("invalid table name: " + base)};
  const auto& q = d.dialect();
  // The prefix of the connection wins, and the general one is used only when that is empty.
  std::string p = d.prefix().empty() ? TablePrefix() : d.prefix();
  std::string t = q.Quote("t"), u = q.Quote("u"), ds = q.Quote("ds");
  auto col = [&](const std::string& alias, const char* c) { return alias + "." + q.Quote(c); };
  // The inner join leaves out rows whose uid matches no user, while the left join keeps users who
  // have no profile row, with NULL for avatar and description.
  std::string sql = "SELECT " + col(u, "id") + " AS uid, " + col(u, "nickname") + ", " + col(ds, "avatar") + ", " +
                    col(ds, "describe") + " AS description, COUNT(" + col(t, "id") + ") AS count, " +
                    q.GroupConcat(col(t, "id")) + " AS ids FROM " + q.Quote(p + base) + " " + t + " JOIN " +
                    q.Quote(p + "users") + " " + u + " ON " + col(t, "uid") + " = " + col(u, "id") + " LEFT JOIN " +
                    q.Quote(p + "users_display") + " " + ds + " ON " + col(u, "id") + " = " + col(ds, "uid");
  // A delete_time of 0 marks a live row. only_trashed wins when both flags are set; with_trashed
  // alone adds no condition, and with neither flag only live rows count.
  if (only_trashed) sql += " WHERE " + col(t, "delete_time") + " <> 0";
  else if (!with_trashed) sql += " WHERE " + col(t, "delete_time") + " = 0";
  // Lists each selected column that is not aggregated, as strict SQL modes demand.
  sql += " GROUP BY " + col(u, "id") + ", " + col(u, "nickname") + ", " + col(ds, "avatar") + ", " +
         col(ds, "describe");
  std::string by = EnumOrder(q, order);
  // An empty or rejected order falls back to the users with the most rows first.
  if (by.empty()) by = EnumOrder(q, "count desc");
  // The user id breaks ties, so users with equal counts come in the same order on each call.
  sql += " ORDER BY " + by + ", " + col(u, "id");
  db::Rows rows;
  if (auto e = d.Query(sql, {}, rows); !e.ok()) return {out, e};
  // Values are read by position, so the indexes 0 to 5 must follow the SELECT list above.
  for (const auto& r : rows.data) {
    UsersEnum e;
    e.Uid = utils::cast::Int64(r[0]);
    e.Nickname = utils::cast::String(r[1]);
    e.Avatar = utils::cast::String(r[2]);
    e.Description = utils::cast::String(r[3]);
    e.Count = utils::cast::Int64(r[4]);
    // The joined text from GroupConcat is turned back into a list of numbers.
    e.Ids = utils::Unity.Int64(Value(utils::cast::String(r[5])));
    out.push_back(std::move(e));
  }
  return {out, {}};
}

// Reads contact data and profile basics of all live users in one query. The result has no ORDER
// BY, so callers must not rely on its order.
Error UsersBrieflyOf(const db::DB& d, std::vector<UsersBriefly>& out) {
  // Cleared first, so a failed query leaves an empty list and not the rows of an earlier call.
  out.clear();
  const auto& q = d.dialect();
  std::string p = d.prefix().empty() ? TablePrefix() : d.prefix();
  std::string u = q.Quote("u"), ds = q.Quote("ds");
  auto col = [&](const std::string& alias, const char* c) { return alias + "." + q.Quote(c); };
  // In the left join a user without a profile has NULL as the profile's delete_time; the IS NULL
  // test keeps such users. A user whose joined profile is marked deleted is left out.
  std::string sql = "SELECT " + col(u, "id") + ", " + col(u, "nickname") + ", " + col(u, "phone") + ", " +
                    col(u, "email") + ", " + col(ds, "avatar") + ", " + col(ds, "gender") + ", " + col(u, "status") +
                    ", " + col(u, "remark") + " FROM " + q.Quote(p + "users") + " " + u + " LEFT JOIN " +
                    q.Quote(p + "users_display") + " " + ds + " ON " + col(u, "id") + " = " + col(ds, "uid") +
                    " WHERE " + col(u, "delete_time") + " = 0 AND (" + col(ds, "delete_time") + " = 0 OR " +
                    col(ds, "delete_time") + " IS NULL)";
  db::Rows rows;
  if (auto e = d.Query(sql, {}, rows); !e.ok()) return e;
  // The indexes 0 to 7 follow the SELECT list, so a column added in the middle shifts the ones
  // after it.
  for (const auto& r : rows.data) {
    UsersBriefly b;
    b.Uid = utils::cast::Int64(r[0]);
    b.Nickname = utils::cast::String(r[1]);
    b.Phone = utils::cast::String(r[2]);
    b.Email = utils::cast::String(r[3]);
    b.Avatar = utils::cast::String(r[4]);
    b.Gender = utils::cast::String(r[5]);
    b.Status = utils::cast::String(r[6]);
    b.Remark = utils::cast::String(r[7]);
    out.push_back(std::move(b));
  }
  return {};
}

}  // namespace model
