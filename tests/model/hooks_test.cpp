// Duplicate checks, rule hashes and locks, group membership and user operations.
#include <thread>

#include "fixture.h"
#include "model/article.h"
#include "model/auth.h"
#include "model/comment.h"
#include "model/config.h"
#include "model/exp.h"
#include "model/links.h"
#include "model/logs.h"
#include "model/post.h"
#include "model/site.h"
#include "model/users.h"
#include "utils/text.h"

namespace modeltest {
namespace {

using utils::Value;

TEST(RuleHash, KnownVectors) {
  struct Case {
    const char* method;
    const char* route;
    int64_t hash;
  };
  // The method's case does not matter to the hash: GET and get give the same number for one route.
  for (const auto& c : {Case{"GET", "/api/config/take", 2401110209}, Case{"get", "/api/config/take", 2401110209}}) {
    EXPECT_EQ(model::AuthRules::GenHash(c.method, c.route), c.hash) << c.method;
  }
  EXPECT_EQ(model::AuthRules::ApiName("GET", "take"), "查询详情");
  EXPECT_EQ(model::AuthRules::ApiName("DELETE", "remove"), "逻辑删除（回收站）");
  // Names, unlike hashes, are looked up by the exact method, so lower-case get falls through to
  // the unknown name although GET with take is known.
  EXPECT_EQ(model::AuthRules::ApiName("get", "take"), "未知接口名称");
  EXPECT_EQ(model::AuthRules::ApiName("POST", "nothing"), "未知接口名称");
}

TEST(IdLists, ReadAndWrite) {
  // 3 and 03 are the same id and are kept once, x is no number, and 0 is not an id, which leaves
  // just 3.
  EXPECT_EQ(model::IdsOf(Value("|3|03|x|0|")), std::vector<int64_t>{3});
  // Zero and the repeated 3 are dropped. A bar stands on both sides of each id, so that a search
  // for |4| cannot hit 42; an empty list gives empty text, not a lone bar.
  EXPECT_EQ(model::JoinIds({1, 3, 3, 0, 5}), "|1|3|5|");
  EXPECT_EQ(model::JoinIds({}), "");
  // The second argument, the parent 7, is appended to the parent's own path, |0|, giving |0|7|.
  EXPECT_EQ(model::CommentPath(9, 7, "|0|"), "|0|7|");
  // Repeats in the given path collapse to their first place: 0, 3, 3, 0 becomes 0, 3 before 7 is
  // added.
  EXPECT_EQ(model::CommentPath(9, 7, "|0|3|3|0|"), "|0|3|7|");
  // Comment 3 already stands in the path it would be placed under, which would make it its own
  // ancestor, so the result is empty.
  EXPECT_EQ(model::CommentPath(3, 7, "|0|3|"), "");
}

class Hooks : public ModelTest {
 protected:
  // An assertion that fails in MigrateAll leaves that helper only, but GoogleTest does not run a
  // test body after a fatal failure in SetUp. The tests can therefore count on migrated and seeded
  // tables.
  void SetUp() override {
    ModelTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateAll();
  }
};

// Stores a row, trashes it, then stores a second row with the same value.
template <db::Model T>
std::string SecondAfterTrashed(const db::DB& d, const std::function<void(T&)>& fill) {
  T first;
  fill(first);
  // Failures of the preparing steps carry a prefix, so they cannot be mistaken for the refusal
  // under test. That one is returned bare, and empty text means the second row was accepted.
  if (auto e = db::Create(d, first); !e.ok()) return "first: " + e.message();
  if (auto e = db::Delete(d, first); !e.ok()) return "delete: " + e.message();
  T second;
  fill(second);
  return db::Create(d, second).message();
}

TEST_P(Hooks, DuplicateChecksCountTrashedRows) {
  struct Case {
    const char* name;
    std::function<std::string()> run;
    std::string message;
  };
  const db::DB& d = db_;
  std::vector<Case> cases = {
      {"email", [&] { return SecondAfterTrashed<model::Users>(d, [](auto& u) { u.Email = "a@b.c"; }); }, "邮箱已存在"},
      {"phone", [&] { return SecondAfterTrashed<model::Users>(d, [](auto& u) { u.Phone = "138"; }); }, "手机号已存在"},
      {"account", [&] { return SecondAfterTrashed<model::Users>(d, [](auto& u) { u.Account = "alice"; }); }, "帐号已存在"},
      {"config", [&] { return SecondAfterTrashed<model::Config>(d, [](auto& c) { c.No = "K"; }); }, "no 已存在"},
      {"group no", [&] { return SecondAfterTrashed<model::ArticleGroup>(d, [](auto& g) { g.No = "n"; }); }, "no 已存在"},
      {"group name", [&] { return SecondAfterTrashed<model::ArticleGroup>(d, [](auto& g) { g.Name = "x"; }); }, "name 已存在"},
      {"page", [&] { return SecondAfterTrashed<model::Pages>(d, [](auto& p) { p.No = "about"; }); }, "no 已存在"},
      {"auth group", [&] { return SecondAfterTrashed<model::AuthGroup>(d, [](auto& g) { g.No = "ed"; }); }, "no 已存在"},
  };
  // Each case fills a single field and leaves the others empty in both rows. The phone case, for
  // one, reaches its own message only because the two empty emails are not taken for duplicates.
  for (auto& c : cases) EXPECT_EQ(c.run(), c.message) << c.name;
  // A live row saved again under its own values passes; an empty value is never checked.
  model::Users self;
  self.Account = "bob";
  ASSERT_TRUE(db::Create(db_, self).ok());
  self.Nickname = "renamed";
  EXPECT_TRUE(db::Save(db_, self).ok());
  model::Config empty1, empty2;
  EXPECT_TRUE(db::Create(db_, empty1).ok());
  EXPECT_TRUE(db::Create(db_, empty2).ok());
}

TEST_P(Hooks, GroupsWithoutKeyAndLocks) {
  model::AuthGroup a, b;
  a.Name = "a";
  a.No = "";
  b.Name = "b";
  ASSERT_TRUE(db::Create(db_, a).ok());
  ASSERT_TRUE(db::Create(db_, b).ok());  // two empty keys: both stored as NULL
  {
    const auto& q = db_.dialect();
    // Read by SQL because the model answers the empty text for this column and would hide whether
    // NULL or "" was stored.
    db::Rows raw;
    ASSERT_TRUE(db_.Query("SELECT " + q.Quote("no") + " FROM " + q.Quote(a.TableName()) + " WHERE " + q.Quote("id") +
                              " = ?", {Value(a.Id)}, raw).ok());
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_TRUE(raw.data[0][0].is_null());
    // Answered as the empty text, never null, whether fresh or read back.
    model::AuthGroup back;
    ASSERT_TRUE(db::Query<model::AuthGroup>(db_).Eq("id", Value(a.Id)).First(back).ok());
    // Both ways to get a record are checked: a was filled by the caller and then created, back
    // came from the database, where the column is NULL.
    for (const auto* g : {&a, &back}) {
      utils::Value v = model::ToValue(*g);
      ASSERT_TRUE(v.is_object());
      EXPECT_EQ(v.get_object().at("no"), utils::Value("")) << utils::Json.Encode(*g);
    }
    // Going from no key to a key must update the same row, hence the comparison of ids after
    // finding it by the new key.
    back.No = "keyed";
    ASSERT_TRUE(db::Save(db_, back).ok());
    ASSERT_TRUE(db::Query<model::AuthGroup>(db_).Eq("no", Value("keyed")).First(back).ok());
    EXPECT_EQ(back.Id, a.Id);
  }
  model::AuthGroup root;
  ASSERT_TRUE(db::Query<model::AuthGroup>(db_).Eq("id", Value(1)).First(root).ok());
  root.Name = "admins";
  root.All = 0;
  // The save succeeds but only in part: the name changes, while All stays 1 and Rules stays empty
  // because the stored group is locked.
  root.Lock = 0;  // the record says unlocked; the stored row decides
  root.Rules = "|5|";
  ASSERT_TRUE(db::Save(db_, root).ok());
  model::AuthGroup stored;
  ASSERT_TRUE(db::Query<model::AuthGroup>(db_).Eq("id", Value(1)).First(stored).ok());
  EXPECT_EQ(stored.Name, "admins");
  EXPECT_EQ(stored.All, 1);
  EXPECT_EQ(stored.Rules, "");

  model::AuthRules rule;
  rule.Method_ = "get";
  rule.Route = "/api/x";
  rule.Lock = 1;
  ASSERT_TRUE(db::Create(db_, rule).ok());
  // The create hook changes the caller's record too: the method is put in upper case and the hash
  // is filled in.
  EXPECT_EQ(rule.Method_, "GET");
  EXPECT_EQ(rule.Hash, model::AuthRules::GenHash("GET", "/api/x"));
  // Clearing Lock in the record does not open the rule, as the stored row is what counts. Unlike
  // the locked group above, a locked rule refuses the whole save.
  rule.Lock = 0;
  rule.Name = "changed";
  EXPECT_EQ(db::Save(db_, rule).message(), "该规则已锁定，禁止修改！");
  model::AuthRules open;
  open.Method_ = "POST";
  open.Route = "/api/y";
  ASSERT_TRUE(db::Create(db_, open).ok());
  // The hash is derived from method and route, so a save with a new route has to compute it again;
  // a stale one would no longer match the route.
  open.Route = "/api/z";
  ASSERT_TRUE(db::Save(db_, open).ok());
  EXPECT_EQ(open.Hash, model::AuthRules::GenHash("POST", "/api/z"));
}

TEST_P(Hooks, MembershipChanges) {
  model::AuthGroup g;
  g.Name = "g";
  g.Uids = "|1|3|";
  ASSERT_TRUE(db::Create(db_, g).ok());
  auto uids = [&] {
    model::AuthGroup s;
    EXPECT_TRUE(db::Query<model::AuthGroup>(db_).Unscoped().Eq("id", Value(g.Id)).First(s).ok());
    return s.Uids;
  };
  struct Step {
    int64_t uid;
    bool remove;
    std::string want;
  };
  // The steps build on each other, each starting from the list the one before left. Adding 3 twice
  // changes nothing, and removing the last member leaves empty text rather than bars.
  for (const auto& s : {Step{5, false, "|1|3|5|"}, Step{3, false, "|1|3|5|"}, Step{3, true, "|1|5|"},
                        Step{1, true, "|5|"}, Step{5, true, ""}}) {
    // The groups are given as comma-separated text. The id 999 is none of this test's groups and
    // must not make the call fail or stop the change to g.
    ASSERT_TRUE(model::AuthGroup::Auth(db_, Value(s.uid), Value(std::to_string(g.Id) + ",999"), s.remove).ok());
    EXPECT_EQ(uids(), s.want) << s.uid;
  }
  // Concurrent additions are all kept.
  std::vector<std::thread> threads;
  // The list is empty at this point and the threads add 10 to 17. If two of them read the same old
  // list and both wrote it back, one id would be lost and the count below would fall short of 8.
  // Each thread copies i, since the loop goes on changing it.
  for (int i = 10; i < 18; ++i) threads.emplace_back([&, i] { EXPECT_TRUE(model::AuthGroup::Auth(db_, Value(i), Value(g.Id), false).ok()); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(model::IdsOf(Value(uids())).size(), 8u);

  // Default groups of the sign-up settings, once.
  model::Config sign;
  ASSERT_TRUE(db::Query<model::Config>(db_).Eq("no", Value("SIGN_IN_UP")).First(sign).ok());
  // Edits the nested settings in place, which relies on the seeded SIGN_IN_UP row holding a
  // sign_up object.
  sign.Json.as_object()["sign_up"].as_object()["auth_group_ids"] = utils::List{Value(g.Id)};
  ASSERT_TRUE(db::Save(db_, sign).ok());
  ASSERT_TRUE(model::AuthGroup::SetDefs(db_, 42).ok());
  ASSERT_TRUE(model::AuthGroup::SetDefs(db_, 42).ok());
  auto ids = model::IdsOf(Value(uids()));
  // SetDefs ran twice for user 42, yet the id may stand in the list only once.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 42), 1);
  std::vector<model::AuthGroup> mine;
  ASSERT_TRUE(model::AuthGroup::GetLikeUid(db_, Value(42), mine).ok());
  EXPECT_EQ(mine.size(), 1u);
  // User 4 must not be found inside |42|. The vector still holds the group from the call before,
  // so this also shows that GetLikeUid replaces its contents instead of appending.
  ASSERT_TRUE(model::AuthGroup::GetLikeUid(db_, Value(4), mine).ok());
  EXPECT_EQ(mine.size(), 0u);
}

TEST_P(Hooks, GeneratedRulesAndUserRules) {
  model::Method table;
  table.Get = {model::Api{0, "take", "", "", "", {}}, model::Api{0, "", "", "login", "", {}}};
  table.Post = {model::Api{1, "save", "保存", "", "r", {}}};
  table.Any = {model::Api{0, "any", "", "", "", {}}};
  // GenRoute only queues the routes; Init below writes them to the table and leaves the queue
  // empty, as the snapshot shows.
  model::AuthRules::GenRoute("api", "config", "配置 API", table);
  model::AuthRules::GenRoute("api", "misc", "", model::Method{{}, {model::Api{0, "rows", "", "", "", {}}}, {}, {}, {}, {}});
  model::AuthRules{}.Init();
  EXPECT_TRUE(model::TaskGenRouteSnapshot().empty());
  std::vector<model::AuthRules> rules;
  ASSERT_TRUE(db::Query<model::AuthRules>(db_).Order("id").Find(rules).ok());
  // Two rules from Get, one from Post and one from the misc call make 4. The entry under Any
  // produces none.
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_EQ(rules[0].Route, "/api/config/take");
  // The table gave no name, so it is looked up from GET and take. The entry with an empty path
  // below has no such name, and its route ends at the controller without a trailing slash.
  EXPECT_EQ(rules[0].Name, "查询详情");
  EXPECT_EQ(rules[0].Group, "配置 API");
  EXPECT_EQ(rules[0].Type, "default");
  EXPECT_EQ(rules[0].Hash, 2401110209);
  EXPECT_EQ(rules[1].Route, "/api/config");
  EXPECT_EQ(rules[1].Name, "未知接口名称");
  EXPECT_EQ(rules[1].Type, "login");
  EXPECT_EQ(rules[2].Lock, 1);
  // An empty group title is stored as the unknown group.
  EXPECT_EQ(rules[3].Group, "未知");
  // A second start with the same routes adds nothing; a trashed rule keeps its hash.
  ASSERT_TRUE(db::Delete(db_, rules[3]).ok());
  model::AuthRules::GenRoute("api", "config", "配置 API", table);
  model::AuthRules::GenRoute("api", "misc", "", model::Method{{}, {model::Api{0, "rows", "", "", "", {}}}, {}, {}, {}, {}});
  EXPECT_TRUE(model::FlushTaskGenRoute(db_).ok());
  // The count takes in the trash. Had the flush overlooked the trashed rule, it would have stored
  // that route a second time and the count would be 5.
  EXPECT_EQ(CountAll<model::AuthRules>(true), 4);
  std::vector<std::string> names;
  ASSERT_TRUE(model::AuthRules::GroupNames(db_, names).ok());
  // Three live rules share one group, which is listed once. The unknown group had only the trashed
  // rule and drops out.
  EXPECT_EQ(names, std::vector<std::string>{"配置 API"});

  model::AuthGroup some;
  some.Name = "some";
  some.Uids = "|7|";
  // A group refers to its rules by hash, not by row id, in the same barred form as its members.
  some.Rules = "|" + std::to_string(rules[0].Hash) + "|";
  ASSERT_TRUE(db::Create(db_, some).ok());
  auto rules_of = [&](int64_t uid) {
    std::vector<std::string> out;
    EXPECT_TRUE(model::Users::Rules(db_, Value(uid), out).ok()) << uid;
    return out;
  };
  EXPECT_EQ(rules_of(7), std::vector<std::string>{"[GET][/api/config/take]"});
  // Of the four stored rules one is in the trash, so even a user with every right gets three.
  EXPECT_EQ(rules_of(1).size(), 3u);  // the seeded group holds every right
  EXPECT_TRUE(rules_of(8).empty());
}

TEST_P(Hooks, AStartGivesAStoredRuleItsRoutesType) {
  auto gen = [] {
    model::Method table;
    table.Get = {model::Api{0, "take", "", "", "", {}}, model::Api{0, "find", "", "common", "", {}},
                 model::Api{0, "rows", "", "", "", {}}};
    model::AuthRules::GenRoute("api", "keys", "密钥", table);
  };
  gen();
  ASSERT_TRUE(model::FlushTaskGenRoute(db_).ok());
  // an earlier program stored other types; a manager renamed one and trashed another
  auto set = [&](const char* route, std::vector<std::pair<std::string, Value>> values) {
    int64_t n = 0;
    EXPECT_TRUE(db::Query<model::AuthRules>(db_).Unscoped().Eq("route", Value(route)).Updates(values, &n).ok());
    EXPECT_EQ(n, 1) << route;
  };
  set("/api/keys/take", {{"type", Value("common")}, {"name", Value("mine")}, {"remark", Value("kept")}});
  set("/api/keys/rows", {{"type", Value("login")}, {"delete_time", Value(1700000000)}});
  set("/api/keys/find", {{"type", Value("default")}});
  // The first flush emptied the queue, so the same routes have to be queued again to act out a
  // second start.
  gen();
  ASSERT_TRUE(model::FlushTaskGenRoute(db_).ok());
  EXPECT_TRUE(model::TaskGenRouteSnapshot().empty());
  std::vector<model::AuthRules> rules;
  ASSERT_TRUE(db::Query<model::AuthRules>(db_).Unscoped().Order("id").Find(rules).ok());
  ASSERT_EQ(rules.size(), 3u);
  // Types return to what the routes declare: the empty one means default for take and rows, and
  // find is common again. The name, the remark and the trash time were changed by hand and stay.
  EXPECT_EQ(rules[0].Type, "default");
  EXPECT_EQ(rules[0].Name, "mine");
  EXPECT_EQ(rules[0].Remark, "kept");
  EXPECT_EQ(rules[1].Type, "common");
  EXPECT_EQ(rules[2].Type, "default");
  EXPECT_EQ(rules[2].DeleteTime, 1700000000);
}

TEST_P(Hooks, DestroyTouchesExactlyItsTables) {
  const int64_t uid = 5;
  // Works for any model with a Uid. The row is taken by value and handed back after the create, so
  // the caller gets the stored record with its id, which the delete of the article below needs.
  auto owned = [&]<class T>(T row) {
    row.Uid = uid;
    EXPECT_TRUE(db::Create(db_, row).ok());
    return row;
  };
  auto a = owned(model::Article{});
  owned(model::ArticleComment{});
  owned(model::Links{});
  owned(model::Pages{});
  owned(model::Banner{});
  owned(model::Album{});
  owned(model::UsersLevel{});
  ASSERT_TRUE(db::Delete(db_, a).ok());  // a trashed row goes too
  model::AuthGroup g;
  g.Name = "g";
  g.Uids = "|5|6|";
  ASSERT_TRUE(db::Create(db_, g).ok());
  ASSERT_TRUE(db::Delete(db_, g).ok());
  ASSERT_TRUE(model::Users::Destroy(db_, Value(uid)).ok());
  // Cleaning up may go on in the background after Destroy returns; counting without this wait
  // could still see the user's rows.
  utils::Background.WaitIdle();
  EXPECT_EQ(CountAll<model::Article>(true), 0);
  EXPECT_EQ(CountAll<model::ArticleComment>(true), 0);
  EXPECT_EQ(CountAll<model::Links>(true), 0);
  EXPECT_EQ(CountAll<model::Pages>(true), 0);
  EXPECT_EQ(CountAll<model::Banner>(true), 0);
  // Albums and levels are outside what Destroy removes. The eight levels are the one created here
  // and the seven that were there after seeding.
  EXPECT_EQ(CountAll<model::Album>(true), 1);
  EXPECT_EQ(CountAll<model::UsersLevel>(true), 8);
  model::AuthGroup after;
  ASSERT_TRUE(db::Query<model::AuthGroup>(db_).Unscoped().Eq("id", Value(g.Id)).First(after).ok());
  // The group is in the trash, yet the user is taken out of it as well, so a restore would not
  // bring the membership back: |5|6| becomes |6|.
  EXPECT_EQ(after.Uids, "|6|");
}

TEST_P(Hooks, ProfilesAndAwards) {
  model::UsersDisplay none;
  // Reading a profile that does not exist answers the defaults and stores nothing; only OnlyGen
  // creates the row, and a second call adds no other.
  ASSERT_TRUE(model::UsersDisplay::Get(db_, 9, none).ok());
  EXPECT_EQ(none.Gender, "unknown");
  EXPECT_EQ(CountAll<model::UsersDisplay>(), 0);
  ASSERT_TRUE(model::UsersDisplay::OnlyGen(db_, 9).ok());
  ASSERT_TRUE(model::UsersDisplay::OnlyGen(db_, 9).ok());
  EXPECT_EQ(CountAll<model::UsersDisplay>(), 1);

  namespace logs = model::logs;
  // An empty writer has no user, which is refused before any award is considered. In the next call
  // an unknown award type gets the same answer as a used-up allowance.
  auto [cfg0, e0] = logs::ExpAward.Write(db_, {}, Value("check-in"), Value());
  EXPECT_EQ(e0.message(), "请先登录！");
  auto [cfg1, e1] = logs::ExpAward.Write(db_, {9, "1.2.3.4", "ua", "", 0}, Value("nope"), Value());
  EXPECT_EQ(e1.message(), "本日奖励经验值次数已经用完了！");
  EXPECT_TRUE(logs::ExpClass::Refused(e0) && logs::ExpClass::Refused(e1));
  // one check-in a day: the day ends at 23:59:59 in Asia/Shanghai (2026-03-01 here)
  const int64_t last_second = 1772380799;
  const struct {
    int64_t at;
    const char* refusal;
  } checkins[] = {{last_second - 86399, ""}, {last_second, "今天已经签到过了！"}, {last_second + 1, ""}};
  for (const auto& c : checkins) {
    db::SetClock([at = c.at] { return at; });
    auto [cfg, e] = logs::ExpAward.Write(db_, {9, "1.2.3.4", "ua", "", 0}, Value("check-in"), Value());
    EXPECT_EQ(cfg.Name, "签到");
    EXPECT_EQ(e.message(), c.refusal) << c.at;
    EXPECT_EQ(logs::ExpClass::Refused(e), !e.ok()) << c.at;
  }
  // ten visits a day, each scene counted apart
  for (int i = 1; i <= 11; ++i) {
    // The clock still stands at the last check-in time, so all eleven visits fall on one day. Each
    // has a different article id, so the eleventh is stopped by the limit of ten and not as a
    // repeat.
    auto e = logs::ExpAward.Write(db_, {9, "", "", "article", i}, Value("visit"), Value()).second;
    EXPECT_EQ(e.message(), i <= 10 ? "" : "本日访问奖励经验值次数已经用完了！") << i;
  }
  db::SetClock(nullptr);
  // Refused calls store nothing: two check-ins and ten visits make 12 rows.
  EXPECT_EQ(CountAll<model::Exp>(), 12);
  model::UsersDisplay shown;
  ASSERT_TRUE(model::UsersDisplay::Get(db_, 9, shown).ok());
  // Two check-ins at 30 give 60, and the ten visits add 1 each, which makes 70.
  EXPECT_EQ(shown.Exp, 70);
  int64_t awards = 0;
  ASSERT_TRUE(logs::ExpAward.CountSince(db_, 9, "check-in", 0, awards).ok());
  EXPECT_EQ(awards, 2);
  model::Exp award;
  ASSERT_TRUE(db::Query<model::Exp>(db_).First(award).ok());
  EXPECT_EQ(award.Content, "签到奖励");
  EXPECT_EQ(award.Value_, 30);

  logs::Log log;
  // An id of 0 binds to nothing and leaves BindId empty, though the type is still taken. A real id
  // is wrapped in bars.
  log.SetBind(Value(0), Value("users"));
  EXPECT_EQ(log.BindId, "");
  EXPECT_EQ(log.BindType, "users");
  log.SetBind(Value(7), Value("article")).SetUid(Value("3"));
  EXPECT_EQ(log.BindId, "|7|");
  EXPECT_EQ(log.Uid, 3);
}

TEST_P(Hooks, PlaceholdersAndArticleDefaults) {
  // The hooks are a pair: the first turns the placeholder into the address for reading, the second
  // turns the address into the placeholder for storing. They are shared by the whole process, so
  // the test clears them when done.
  model::SetDomainHooks(model::DomainHooks{[](std::string_view t) -> std::string { return utils::Replace(Value(t), utils::Map{{"{{localhost}}", "http://site"}}); },
                         [](std::string_view t) -> std::string { return utils::Replace(Value(t), utils::Map{{"http://site", "{{localhost}}"}}); }});
  model::Links link;
  link.Avatar = "http://site/a.png";
  ASSERT_TRUE(db::Create(db_, link).ok());
  // A link keeps the caller's address in its record and only the stored cell gets the placeholder.
  // A page differs: its own record holds the placeholder after the create.
  EXPECT_EQ(link.Avatar, "http://site/a.png");
  model::Pages page;
  page.Content = "<img src=http://site/p.png>";
  ASSERT_TRUE(db::Create(db_, page).ok());
  EXPECT_EQ(page.Content, "<img src={{localhost}}/p.png>");
  model::Article art;
  art.Content = "see http://site/x";
  art.Covers = {model::ElPlusFile{"c", "http://site/c.png", 1, ""}};
  art.Json = Value("{\"comment\":{\"allow\":2}}");
  ASSERT_TRUE(db::Create(db_, art).ok());
  // The stored cells read next are rewritten in the background; without the wait they could still
  // hold the address.
  utils::Background.WaitIdle();
  db::Rows raw;
  ASSERT_TRUE(db_.Query("SELECT " + db_.dialect().Quote("avatar") + " FROM " + db_.dialect().Quote(link.TableName()), {}, raw).ok());
  EXPECT_EQ(utils::cast::String(raw.data[0][0]), "{{localhost}}/a.png");
  ASSERT_TRUE(db_.Query("SELECT " + db_.dialect().Quote("covers") + " FROM " + db_.dialect().Quote(art.TableName()), {}, raw).ok());
  // Covers are stored as one encoded list, so the test looks for the address inside the text
  // instead of comparing the whole cell.
  EXPECT_NE(utils::cast::String(raw.data[0][0]).find("{{localhost}}/c.png"), std::string::npos);
  model::Article read;
  ASSERT_TRUE(db::Query<model::Article>(db_).First(read).ok());
  // Cleared only after the read, which needed the hooks to turn the placeholders back into
  // addresses.
  model::SetDomainHooks({});
  EXPECT_EQ(read.Content, "see http://site/x");
  EXPECT_EQ(read.Covers.at(0).Url, "http://site/c.png");
  EXPECT_EQ(read.Config_.Editor, "rich-text");
  EXPECT_EQ(read.Config_.Comment.Allow, "yes");
  // Json was assigned as text and comes back as an object. GenResult takes allow 2 from it and
  // fills the missing show with 1.
  ASSERT_TRUE(read.Json.is_object());
  model::ArticleResult res;
  ASSERT_TRUE(read.GenResult(db_, 0, res).ok());
  EXPECT_EQ(res.Comment.Allow, 2);
  EXPECT_EQ(res.Comment.Show, 1);
  EXPECT_EQ(res.Like.UserStatus, "none");
}

// The placeholder writes of the save hooks run after the commit, so they find the new row on
// every engine, even when the save is one step of a longer transaction.
TEST_P(Hooks, PlaceholdersStoredOnceCommitted) {
  model::SetDomainHooks(model::DomainHooks{
      [](std::string_view t) -> std::string { return utils::Replace(Value(t), utils::Map{{"{{localhost}}", "http://site"}}); },
      [](std::string_view t) -> std::string { return utils::Replace(Value(t), utils::Map{{"http://site", "{{localhost}}"}}); }});
  model::Links link;
  link.Avatar = "http://site/l.png";
  model::Album album;
  album.Image = "http://site/a.png";
  model::Banner banner;
  banner.Image = "http://site/b.png";
  model::Article art;
  art.Content = "see http://site/x";
  art.Covers = {model::ElPlusFile{"c", "http://site/c.png", 1, ""}};
  model::ArticleComment comment;
  comment.Content = "<img src=http://site/m.png>";
  utils::Error e = db_.Transaction([&](const db::DB& tx) -> utils::Error {
    // All four creates run, in this order, while the list is being built and before the loop looks
    // at the first result. After the loop art.Id is therefore set, and the comment can refer to
    // it.
    for (auto ce : {db::Create(tx, link), db::Create(tx, album), db::Create(tx, banner), db::Create(tx, art)})
      if (!ce.ok()) return ce;
    comment.ArticleId = art.Id;
    if (utils::Error ce = db::Create(tx, comment); !ce.ok()) return ce;
    // Nothing may start before the commit: a write from another connection would not see the
    // rows yet (or would wait on their locks).
    utils::Background.WaitIdle();
    return {};
  });
  ASSERT_TRUE(e.ok()) << e.message();
  // The commit is what releases the placeholder writes, so they have to be waited for once more.
  utils::Background.WaitIdle();
  model::SetDomainHooks({});
  // The callers' records keep the domain form.
  EXPECT_EQ(link.Avatar, "http://site/l.png");
  EXPECT_EQ(comment.Content, "<img src=http://site/m.png>");
  const auto& q = db_.dialect();
  auto stored = [&](const std::string& table, const char* column, int64_t id) {
    db::Rows raw;
    utils::Error qe = db_.Query("SELECT " + q.Quote(column) + " FROM " + q.Quote(table) + " WHERE " + q.Quote("id") + " = ?",
                                {Value(id)}, raw);
    EXPECT_TRUE(qe.ok()) << qe.message();
    // A missing row gives a text of its own, so the comparison fails with a readable value instead
    // of indexing into an empty result.
    return raw.empty() ? std::string("(no row)") : utils::cast::String(raw.data[0][0]);
  };
  EXPECT_EQ(stored(link.TableName(), "avatar", link.Id), "{{localhost}}/l.png");
  EXPECT_EQ(stored(album.TableName(), "image", album.Id), "{{localhost}}/a.png");
  EXPECT_EQ(stored(banner.TableName(), "image", banner.Id), "{{localhost}}/b.png");
  EXPECT_EQ(stored(art.TableName(), "content", art.Id), "see {{localhost}}/x");
  EXPECT_NE(stored(art.TableName(), "covers", art.Id).find("{{localhost}}/c.png"), std::string::npos);
  EXPECT_EQ(stored(comment.TableName(), "content", comment.Id), "<img src={{localhost}}/m.png>");
}

// Trashing keeps what hangs off a row, so a restore brings it back whole.
TEST_P(Hooks, TrashAndRestoreKeepCommentsAndLikes) {
  model::Article art;
  art.Title = "a";
  ASSERT_TRUE(db::Create(db_, art).ok());
  model::Post post;
  ASSERT_TRUE(db::Create(db_, post).ok());
  for (int i = 0; i < 2; ++i) {
    model::ArticleComment ac;
    ac.ArticleId = art.Id;
    ASSERT_TRUE(db::Create(db_, ac).ok());
    model::PostComment pc;
    pc.PostId = post.Id;
    ASSERT_TRUE(db::Create(db_, pc).ok());
    // The like names the post through PostId and again through BindId and BindType; GetLike below
    // is asked by id and type. The two likes come from different users, 1 and 2.
    model::PostLike like;
    like.PostId = post.Id;
    like.BindId = post.Id;
    like.BindType = "post";
    like.Uid = i + 1;
    like.Status = "like";
    ASSERT_TRUE(db::Create(db_, like).ok());
  }
  ASSERT_TRUE(db::Delete(db_, art).ok());
  ASSERT_TRUE(db::Delete(db_, post).ok());
  EXPECT_EQ(CountAll<model::Article>(), 0);
  EXPECT_EQ(CountAll<model::Post>(), 0);
  // A restore is setting delete_time back to 0. Unscoped is needed, since a plain query leaves
  // trashed rows out and would update nothing.
  ASSERT_TRUE(db::Query<model::Article>(db_).Unscoped().Eq("id", Value(art.Id)).Update("delete_time", Value(0)).ok());
  ASSERT_TRUE(db::Query<model::Post>(db_).Unscoped().Eq("id", Value(post.Id)).Update("delete_time", Value(0)).ok());
  std::vector<model::Article> arts;
  ASSERT_TRUE(db::Query<model::Article>(db_).Preload(&model::Article::Comments).Find(arts).ok());
  ASSERT_EQ(arts.size(), 1u);
  EXPECT_EQ(arts[0].Comments.size(), 2u);
  std::vector<model::Post> posts;
  ASSERT_TRUE(db::Query<model::Post>(db_).Preload(&model::Post::Comments).Preload(&model::Post::Likes).Find(posts).ok());
  ASSERT_EQ(posts.size(), 1u);
  // A post's comments and likes may be absent altogether, so they are tested before being
  // dereferenced; an article's comments are a plain list.
  ASSERT_TRUE(posts[0].Comments && posts[0].Likes);
  EXPECT_EQ(posts[0].Comments->size(), 2u);
  EXPECT_EQ(posts[0].Likes->size(), 2u);
  model::GetLikeResp likes;
  ASSERT_TRUE(model::PostLike::GetLike(db_, post.Id, "post", 0, likes).ok());
  EXPECT_EQ(likes.LikeCount, 2);
  // A permanent delete carries out the declared actions.
  ASSERT_TRUE(db::Delete(db_, post, true).ok());
  EXPECT_EQ(CountAll<model::PostLike>(), 0);
  EXPECT_EQ(CountAll<model::PostComment>(true), 0);
}

MODEL_ENGINES(Hooks);

}  // namespace
}  // namespace modeltest
