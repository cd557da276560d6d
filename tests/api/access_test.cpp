// The access-control controllers through the whole /api/ chain on each engine: permission
// groups (memberships, templates, locked groups and the rights a change reaches), permission
// rules (remark-only edits, refused creation, the tree, one caller's own rights), API keys
// (generated and unique keys, the safety switch), the IP mode with the caller kept reachable,
// and the warnings of refused bursts.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "api/control/api_keys.h"
#include "api/control/auth_group.h"
#include "api/control/auth_rules.h"
#include "api/control/ips.h"
#include "api/control/qps_warn.h"
#include "api/controller_fixture.h"
#include "api/limits.h"
#include "model/api_keys.h"
#include "model/ips.h"
#include "model/qps_warn.h"
#include "utils/url.h"

namespace {

using cachetest::kNow;
using utils::Value;

// The "data" part of an answer as JSON text, for failure messages and exact comparisons. An answer
// that is no object gives "-".
std::string Data(const Value& v) { return v.is_object() ? utils::Json.Encode(v.at("data")) : "-"; }

// ---- permission groups ----

class AuthGroupApi : public apitest::ControllerTest {
 protected:
  void SetUp() override {
    CacheModelTest::SetUp();
    // A skip or a fatal failure leaves only the function it happened in, so it has to be looked
    // for after the calls that may cause one. Otherwise the routes would be mounted on a half-made
    // fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    Mount(control::AuthGroup, "auth-group", {{"PUT", "uids"}, {"PUT", "update"}, {"DELETE", "remove"}});
    if (HasFatalFailure()) return;
    ApiCache(false);
  }
  // Stores the texts as given, without a request, so a test can begin with a list the API would
  // have tidied, such as "|3|3|7|".
  int64_t Group(const std::string& no, const std::string& uids, const std::string& rules = "") {
    model::AuthGroup g;
    g.Name = "group " + no;
    g.No = no;
    g.Uids = uids;
    g.Rules = rules;
    return Insert(g).Id;
  }
  model::AuthGroup Row(int64_t id) {
    model::AuthGroup g;
    // Unscoped also finds trashed groups, which several tests read back. EXPECT is used because
    // ASSERT needs a function that returns nothing; if the row is missing, the caller gets a
    // default group.
    EXPECT_TRUE(db::Query<model::AuthGroup>(db_).Unscoped().Eq("id", Value(id)).First(g).ok()) << id;
    return g;
  }
  std::string Uids(const std::string& body) { return body; }
};

TEST_P(AuthGroupApi, PresetTemplates) {
  // Pins the hash of one known route by its number. The templates below and the create test use
  // the same number, so a changed hash function shows up here first.
  EXPECT_EQ(model::AuthRules::GenHash("PUT", "/api/test/request"), 3308945050);
  auto v = Call("GET", "/api/auth-group/preset", manager_);
  ASSERT_EQ(Code(v), 200) << Data(v);
  EXPECT_EQ(Msg(v), "预设数据！");
  const auto& list = v.at("data").get_array();
  // Fatal, because the loop and the checks after it index into the list.
  ASSERT_EQ(list.size(), 3u);
  struct Want {
    const char* no;
    int64_t manage;
    size_t hashes;
  } want[] = {{"test", 0, 5}, {"OD", 1, 240}, {"creator", 0, 65}};
  for (size_t i = 0; i < 3; ++i) {
    const auto& g = list[i].get_object();
    EXPECT_EQ(g.at("no"), want[i].no);
    EXPECT_EQ(g.at("manage"), want[i].manage) << want[i].no;
    EXPECT_EQ(g.at("id"), 0);
    EXPECT_EQ(g.at("uids"), "");
    std::string rules(g.at("rules").get_string());
    ASSERT_TRUE(rules.starts_with("|") && rules.ends_with("|")) << rules;
    // The bars enclose the hashes, so there is one bar more than there are hashes: "|a|b|" has
    // three bars and two hashes, and the five of "test" need six. This holds because the text was
    // just found to begin and end with a bar.
    EXPECT_EQ(std::count(rules.begin(), rules.end(), '|') - 1, static_cast<long>(want[i].hashes)) << want[i].no;
  }
  EXPECT_TRUE(std::string(list[0].at("rules").get_string()).starts_with("|3308945050|"));
  // block 9 of the operators' list, the stray hash, sits between the articles and the awards
  EXPECT_NE(std::string(list[1].at("rules").get_string()).find("|4047345440|"), std::string::npos);
  // nothing is stored
  int64_t n = 0;
  // Unscoped, so a template that had been stored and then trashed would be counted too.
  ASSERT_TRUE(db::Query<model::AuthGroup>(db_).Unscoped().Where("`no` = 'OD'").Count(n).ok());
  EXPECT_EQ(n, 0);
}

// The ids name the exact set of groups the user shall be in: he is added to those listed and taken
// out of the others.
TEST_P(AuthGroupApi, UidsSetsExactMembershipInNormalForm) {
  int64_t a = Group("a", "|3|3|7|");
  int64_t b = Group("b", "");
  int64_t c = Group("c", "|5|");
  int64_t trashed = Group("t", "|5|9|");
  ASSERT_TRUE(db::Query<model::AuthGroup>(db_).Eq("id", Value(trashed)).Delete().ok());

  auto v = Call("PUT", "/api/auth-group/uids", manager_, R"({"uid":5,"ids":[)" + std::to_string(b) + "," + std::to_string(a) + "]}");
  ASSERT_EQ(Code(v), 200) << Data(v);
  EXPECT_EQ(Msg(v), "更新成功！");
  // The double 3 is dropped when the list is written again, and the new member goes to the end:
  // "|3|3|7|" becomes "|3|7|5|".
  EXPECT_EQ(Row(a).Uids, "|3|7|5|");
  EXPECT_EQ(Row(b).Uids, "|5|");
  // A group that loses its last member holds an empty text, not a lone bar.
  EXPECT_EQ(Row(c).Uids, "");
  // Leaving reaches trashed groups as well, so a restored group does not bring the old membership
  // back.
  EXPECT_EQ(Row(trashed).Uids, "|9|");

  // again, then leaving every group
  ASSERT_EQ(Code(Call("PUT", "/api/auth-group/uids", manager_, R"({"uid":5,"ids":[)" + std::to_string(a) + "]}")), 200);
  // Joining a group he is already in neither doubles the 5 nor moves it.
  EXPECT_EQ(Row(a).Uids, "|3|7|5|");
  EXPECT_EQ(Row(b).Uids, "");
  ASSERT_EQ(Code(Call("PUT", "/api/auth-group/uids", manager_, R"({"uid":5,"ids":[]})")), 200);
  EXPECT_EQ(Row(a).Uids, "|3|7|");

  // without a user nothing changes
  auto none = Call("PUT", "/api/auth-group/uids", manager_, R"({"ids":[1]})");
  // A missing uid is refused by name instead of being read as some default user, and the stored
  // list stays as it was.
  EXPECT_EQ(Code(none), 400);
  EXPECT_NE(Msg(none).find("uid"), std::string::npos) << Msg(none);
  EXPECT_EQ(Row(a).Uids, "|3|7|");
}

// Both threads rewrite the member text of the same row. If one read the text before the other had
// written it, an addition would be lost and fewer than ten members would remain.
TEST_P(AuthGroupApi, ConcurrentMembershipChangesAllSurvive) {
  int64_t g = Group("shared", "");
  auto d = model::Client();
  ASSERT_TRUE(d);
  std::vector<std::thread> threads;
  // The thread number is captured by value because the loop changes it while the threads run. The
  // rest is captured by reference, so the threads have to be joined before this function ends.
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        // Gives 100 to 104 for the first thread and 110 to 114 for the second, ten different
        // users.
        int64_t uid = 100 + t * 10 + i;
        auto e = model::AuthGroup::SetMembership(d, uid, {g});
        EXPECT_TRUE(e.ok()) << e.message();
      }
    });
  for (auto& t : threads) t.join();
  auto ids = model::IdsOf(Value(Row(g).Uids));
  EXPECT_EQ(ids.size(), 10u) << Row(g).Uids;
}

// The same request is sent before and after each change of membership, in both directions, so
// rights remembered from an earlier request would show as a wrong code.
TEST_P(AuthGroupApi, RightsFollowTheMembershipOnTheNextRequest) {
  // bob holds the editors' rules; the templates are another group's
  std::string preset = "|" + std::to_string(model::AuthRules::GenHash("GET", "/api/auth-group/preset")) + "|";
  // The group's one rule is the route being tried, so the answer depends on this membership alone.
  int64_t viewers = Group("viewers", "", preset);
  model::AuthGroup editors;
  ASSERT_TRUE(db::Query<model::AuthGroup>(db_).Eq("name", Value("editors")).First(editors).ok());
  EXPECT_EQ(Code(Call("GET", "/api/auth-group/preset", bob_)), 403);
  // The editors' group is listed too, because a group left out of the ids would lose the user.
  std::string both = R"({"uid":3,"ids":[)" + std::to_string(editors.Id) + "," + std::to_string(viewers) + "]}";
  ASSERT_EQ(Code(Call("PUT", "/api/auth-group/uids", manager_, both)), 200);
  EXPECT_EQ(Code(Call("GET", "/api/auth-group/preset", bob_)), 200);
  std::string one = R"({"uid":3,"ids":[)" + std::to_string(editors.Id) + "]}";
  ASSERT_EQ(Code(Call("PUT", "/api/auth-group/uids", manager_, one)), 200);
  EXPECT_EQ(Code(Call("GET", "/api/auth-group/preset", bob_)), 403);

  // an update of the group's members reaches them too
  std::string upd = R"({"id":)" + std::to_string(viewers) + R"(,"uids":[3]})";
  // Here the change comes from the group's side: its whole member list is replaced, and no uid is
  // named outside that list.
  ASSERT_EQ(Code(Call("PUT", "/api/auth-group/update", manager_, upd)), 200);
  EXPECT_EQ(Row(viewers).Uids, "|3|");
  EXPECT_EQ(Code(Call("GET", "/api/auth-group/preset", bob_)), 200);
  // and the group's trashing
  ASSERT_EQ(Code(Call("DELETE", "/api/auth-group/remove", manager_, R"({"ids":[)" + std::to_string(viewers) + "]}")), 200);
  EXPECT_EQ(Code(Call("GET", "/api/auth-group/preset", bob_)), 403);
}

// Lists arrive as JSON arrays and are stored as text between bars, in the order given and without
// repeats: [4,4,2] becomes "|4|2|". A true becomes 1.
TEST_P(AuthGroupApi, ListsAndWritesStoreIdLists) {
  auto v = Call("POST", "/api/auth-group/create", manager_,
                R"({"name":"x","no":"OX","rules":[3308945050,3407664313],"uids":[4,4,2],"all":true,"manage":1})");
  ASSERT_EQ(Code(v), 200) << Data(v);
  int64_t id = utils::cast::Int64(v.at("data").at("id"));
  auto g = Row(id);
  EXPECT_EQ(g.Rules, "|3308945050|3407664313|");
  EXPECT_EQ(g.Uids, "|4|2|");
  EXPECT_EQ(g.All, 1);
  EXPECT_EQ(g.Manage, 1);
  // The text in "no" is unique, so a second group with "OX" is refused.
  EXPECT_EQ(Code(Call("POST", "/api/auth-group/create", manager_, R"({"name":"y","no":"OX"})")), 400);
  Group("plain", "");
  // A fragment is enough to match: "X" finds "OX". The count of one also shows that the refused
  // second group was not stored.
  auto like = Call("GET", "/api/auth-group/find?no=X&root=true");
  ASSERT_EQ(Code(like), 200);
  EXPECT_EQ(like.at("data").at("count"), 1);
  auto all = Call("GET", "/api/auth-group/find?all=1");
  ASSERT_EQ(Code(all), 200);
  for (const auto& r : all.at("data").at("data").get_array()) EXPECT_EQ(r.at("all"), 1);
}

// An update of the locked group is not refused as a whole. The new name is taken, while no, all,
// manage and rules keep their values without an error.
TEST_P(AuthGroupApi, TheLockedGroupKeepsItsRights) {
  model::AuthGroup admin;
  ASSERT_TRUE(db::Query<model::AuthGroup>(db_).Eq("lock", Value(1)).First(admin).ok());
  auto v = Call("PUT", "/api/auth-group/update", manager_,
                R"({"id":)" + std::to_string(admin.Id) + R"(,"no":"gone","all":false,"manage":0,"rules":[1],"name":"renamed"})");
  ASSERT_EQ(Code(v), 200) << Data(v);
  auto kept = Row(admin.Id);
  EXPECT_EQ(kept.Name, "renamed");
  EXPECT_EQ(kept.No, admin.No);
  EXPECT_EQ(kept.All, 1);
  EXPECT_EQ(kept.Manage, 1);
  EXPECT_EQ(kept.Rules, admin.Rules);
  // Both ways of deleting are refused, and the answer lists the ids that were dealt with, here
  // none.
  for (const char* verb : {"remove", "delete"}) {
    auto r = Call("DELETE", std::string("/api/auth-group/") + verb, manager_, R"({"ids":[)" + std::to_string(admin.Id) + "]}");
    EXPECT_EQ(Code(r), 403) << verb;
    EXPECT_EQ(Data(r), R"({"ids":[]})") << verb;
  }
  int64_t other = Group("plain", "");
  // In a mixed list the locked group is passed over and the other one goes. As something was done,
  // the code is 200, and the ids tell which.
  auto r = Call("DELETE", "/api/auth-group/remove", manager_,
                R"({"ids":[)" + std::to_string(admin.Id) + "," + std::to_string(other) + "]}");
  EXPECT_EQ(Code(r), 200);
  EXPECT_EQ(Data(r), R"({"ids":[)" + std::to_string(other) + "]}");
  // Row reads trashed groups too, so finding the group proves nothing; the delete time has to be
  // 0.
  EXPECT_EQ(Row(admin.Id).DeleteTime, 0);
  // the manager keeps his rights throughout
  EXPECT_EQ(Code(Call("GET", "/api/auth-group/preset", manager_)), 200);
}

// The locked group must keep at least one member with a live account. The test tries to empty it
// from the user's side and from the group's side.
TEST_P(AuthGroupApi, TheLockedGroupKeepsALiveMember) {
  model::AuthGroup admin;
  ASSERT_TRUE(db::Query<model::AuthGroup>(db_).Eq("lock", Value(1)).First(admin).ok());
  // What follows depends on the manager being the sole member. With a second live one, the first
  // refusal below would be wrong.
  ASSERT_EQ(admin.Uids, "|1|");
  const std::string id = std::to_string(admin.Id);
  const std::string denied = R"({"msg":"无权限！","code":403,"data":null})";
  EXPECT_EQ(utils::Json.Encode(Call("PUT", "/api/auth-group/uids", manager_, R"({"uid":1,"ids":[]})")), denied);
  // Two lists leave the group without a live member, an empty one and one that names no account.
  // With the two routes that makes four refusals.
  for (const char* uids : {"[]", "[99]"})  // 99: no such account
    for (const char* verb : {"PUT update", "POST save"}) {
      std::string v = verb;
      // The text is parted at its blank: "PUT update" gives the method PUT and the last part of
      // the path, update.
      auto r = Call(v.substr(0, v.find(' ')), "/api/auth-group/" + v.substr(v.find(' ') + 1), manager_,
                    R"({"id":)" + id + R"(,"uids":)" + uids + "}");
      EXPECT_EQ(Code(r), 403) << verb << " " << uids;
      EXPECT_EQ(Msg(r), "无权限！") << verb << " " << uids;
    }
  // The refusals above must not have written anything before they were answered.
  EXPECT_EQ(Row(admin.Id).Uids, "|1|");
  // a trashed account is no member that keeps the group
  ASSERT_TRUE(db::Query<model::Users>(db_).Eq("id", Value(3)).Delete().ok());
  EXPECT_EQ(Code(Call("PUT", "/api/auth-group/update", manager_, R"({"id":)" + id + R"(,"uids":[3]})")), 403);
  // with another live member either may leave
  ASSERT_EQ(Code(Call("PUT", "/api/auth-group/update", manager_, R"({"id":)" + id + R"(,"uids":[1,2]})")), 200);
  // User 2 was added in the step before, so user 1 remains when he leaves.
  EXPECT_EQ(Code(Call("PUT", "/api/auth-group/uids", manager_, R"({"uid":2,"ids":[]})")), 200);
  EXPECT_EQ(Row(admin.Id).Uids, "|1|");
  EXPECT_EQ(Code(Call("GET", "/api/auth-group/preset", manager_)), 200);
}

// The tests above are parameterised and run for the engines given here.
CACHE_ENGINES(AuthGroupApi);

// ---- permission rules ----

class AuthRulesApi : public apitest::ControllerTest {
 protected:
  void SetUp() override {
    CacheModelTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Mount(control::AuthRules, "auth-rules", {{"PUT", "update"}, {"GET", "tree"}});
    if (HasFatalFailure()) return;
    // The other suites turn this off. Here it is on, because several tests tell a stored answer
    // from a fresh one.
    ApiCache(true);
  }
  model::AuthRules Rule(const std::string& method, const std::string& route) {
    model::AuthRules r;
    // Method and route together pick the rule. Trashed rules are found as well, so a test can
    // still read one after removing it.
    EXPECT_TRUE(db::Query<model::AuthRules>(db_).Unscoped().Eq("method", Value(method)).Eq("route", Value(route)).First(r).ok())
        << method << " " << route;
    return r;
  }
};

// An update with forbidden fields still succeeds, but the remark is the one field it writes.
TEST_P(AuthRulesApi, OnlyTheRemarkChangesAndCreationIsRefused) {
  auto mine = Rule("GET", "/api/auth-rules/mine");
  auto v = Call("PUT", "/api/auth-rules/update", manager_,
                R"({"id":)" + std::to_string(mine.Id) + R"(,"remark":"x","method":"DELETE","route":"/x","hash":1})");
  ASSERT_EQ(Code(v), 200) << Data(v);
  auto after = Rule("GET", "/api/auth-rules/mine");
  EXPECT_EQ(after.Remark, "x");
  // Groups refer to a rule by its hash, so a hash changed by an edit would cut the rule off from
  // the groups that hold it.
  EXPECT_EQ(after.Hash, mine.Hash);
  EXPECT_EQ(after.Route, mine.Route);
  // Without an id, save would create a rule and is refused just as create is. With an id, further
  // down, it is an edit and goes through.
  for (auto [target, body] : {std::pair{"/api/auth-rules/create", R"({"remark":"y"})"}, std::pair{"/api/auth-rules/save", R"({"remark":"y"})"}}) {
    auto r = Call("POST", target, manager_, body);
    EXPECT_EQ(Code(r), 202) << target;
    EXPECT_EQ(Msg(r), "暂时禁用改接口");
  }
  auto saved = Call("POST", "/api/auth-rules/save", manager_, R"({"id":)" + std::to_string(mine.Id) + R"(,"remark":"z"})");
  EXPECT_EQ(Code(saved), 200);
  EXPECT_EQ(Rule("GET", "/api/auth-rules/mine").Remark, "z");
}

TEST_P(AuthRulesApi, FindByHashFragmentAndFullNames) {
  auto mine = Rule("GET", "/api/auth-rules/mine");
  std::string hash = std::to_string(mine.Hash);
  // The first four digits serve as the fragment, so a hash of 3308945050 would be looked for as
  // "3308". The limit leaves room for other rules that share the digits.
  auto v = Call("GET", "/api/auth-rules/find?limit=100&hash=" + hash.substr(0, 4));
  ASSERT_EQ(Code(v), 200) << Data(v);
  bool found = false;
  for (const auto& r : v.at("data").at("data").get_array()) {
    // The digits may stand anywhere in the hash, not just at its start.
    EXPECT_NE(utils::cast::String(r.at("hash")).find(hash.substr(0, 4)), std::string::npos);
    if (r.at("id") == mine.Id) {
      found = true;
      EXPECT_EQ(utils::Json.Encode(r.at("result")), R"({"fullName":"【权限规则 API】我的权限"})");
    }
  }
  // Without this check an empty list would pass, since the loop would compare nothing.
  EXPECT_TRUE(found);
  auto methods = Call("GET", "/api/auth-rules/rows?method=PUT");
  ASSERT_EQ(Code(methods), 200);
  for (const auto& r : methods.at("data").get_array()) EXPECT_EQ(r.at("method"), "PUT");
}

// Five rules may not be deleted: a locked one, the three reads take, find and rows, and restore.
// With them a manager can still see what is missing and bring it back.
TEST_P(AuthRulesApi, TheRulesThatLetAManagerBackInStay) {
  // a locked rule stands for the sign-in routes, which this mount has not
  auto locked = Rule("GET", "/api/auth-rules/tree");
  ASSERT_TRUE(db::Query<model::AuthRules>(db_).Eq("id", Value(locked.Id)).Update("lock", Value(1)).ok());
  std::vector<int64_t> kept{locked.Id};
  for (const char* key : {"take", "find", "rows"}) kept.push_back(Rule("GET", std::string("/api/auth-rules/") + key).Id);
  kept.push_back(Rule("PUT", "/api/auth-rules/restore").Id);
  auto mine = Rule("GET", "/api/auth-rules/mine");
  // Builds {"ids":[1,2]} from the numbers. An answer's data has the same form, so the helper
  // serves both as request body and as expected text.
  auto list = [](std::vector<int64_t> ids) {
    std::string out = R"({"ids":[)";
    for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + std::to_string(ids[i]);
    return out + "]}";
  };
  const std::string none = R"({"msg":"无权限！","code":403,"data":{"ids":[]}})";
  // This query leaves trashed rules out, so a rule in the trash counts as 0 and is not live.
  auto live = [&](int64_t id) {
    int64_t n = 0;
    EXPECT_TRUE(db::Query<model::AuthRules>(db_).Eq("id", Value(id)).Count(n).ok());
    return n == 1;
  };
  for (const char* verb : {"remove", "delete"}) {
    EXPECT_EQ(utils::Json.Encode(Call("DELETE", std::string("/api/auth-rules/") + verb, manager_, list(kept))), none) << verb;
    for (int64_t id : kept) EXPECT_TRUE(live(id)) << verb << " " << id;
  }
  auto all = kept;
  all.push_back(mine.Id);
  // With one ordinary rule added to the five, that rule goes and the others are passed over.
  EXPECT_EQ(Data(Call("DELETE", "/api/auth-rules/remove", manager_, list(all))), list({mine.Id}));
  for (int64_t id : kept) EXPECT_TRUE(live(id)) << id;
  // one already in the trash (put there beside the API) stays there through a clear, and can
  // be brought back
  const int64_t find = kept[2];
  // Index 2 is the find rule, after the locked one and take. It is trashed through the database
  // because the route refuses to do so.
  ASSERT_TRUE(db::Query<model::AuthRules>(db_).Eq("id", Value(find)).Delete().ok());
  EXPECT_EQ(Data(Call("DELETE", "/api/auth-rules/clear", manager_)), list({mine.Id}));
  // The first clear took the ordinary rule, so the find rule is the one thing left in the trash.
  // It is passed over again, and nothing done means 403.
  EXPECT_EQ(utils::Json.Encode(Call("DELETE", "/api/auth-rules/clear", manager_)), none);
  EXPECT_EQ(Code(Call("PUT", "/api/auth-rules/restore", manager_, list({find}))), 200);
  EXPECT_TRUE(live(find));
  EXPECT_EQ(Code(Call("GET", "/api/auth-rules/rows", manager_)), 200);
}

TEST_P(AuthRulesApi, ListFiltersTakeCommaSeparatedTexts) {
  // the methods, types and groups of a rows answer, and how many rows it holds
  auto seen = [&](const std::string& query) {
    auto v = Call("GET", "/api/auth-rules/rows?cache=true&" + query);
    std::map<std::string, std::set<std::string>> out;
    // A failed request gives an empty map, so the comparison below fails with an empty set rather
    // than with an exception.
    if (Code(v) != 200) return out;
    for (const auto& r : v.at("data").get_array())
      for (const char* k : {"method", "type", "group"}) out[k].insert(utils::cast::String(r.at(k)));
    out["n"].insert(std::to_string(v.at("data").get_array().size()));
    return out;
  };
  // one value first: its stored page must not answer another value of the same parameter
  EXPECT_EQ(seen("method=PUT")["method"], (std::set<std::string>{"PUT"}));
  EXPECT_EQ(seen("method=GET")["method"], (std::set<std::string>{"GET"}));
  EXPECT_EQ(seen("method=GET,PUT")["method"], (std::set<std::string>{"GET", "PUT"}));
  // The repeated bracket form means the same as one text with commas.
  EXPECT_EQ(seen("method[]=GET&method[]=PUT")["method"], (std::set<std::string>{"GET", "PUT"}));
  EXPECT_EQ(seen("type=default,common")["type"], (std::set<std::string>{"default", "common"}));
  // group names hold blanks; only commas part them
  std::string groups;
  // The blank goes out as "+" and the comma as %2C, so the list is parted after decoding. No row
  // belongs to a group called none, which leaves one name in the result.
  utils::QueryEscape(groups, "权限规则 API,none");
  EXPECT_EQ(seen("group=" + groups)["group"], (std::set<std::string>{"权限规则 API"}));
}

TEST_P(AuthRulesApi, TreeLeavesOutTrashedRules) {
  auto tree = Call("GET", "/api/auth-rules/tree", manager_);
  ASSERT_EQ(Code(tree), 200) << Data(tree);
  // Gathers the hashes of the rules below the group nodes. On the way it checks that a node's
  // value is the hash of its label.
  auto leaves = [](const Value& t) {
    std::set<int64_t> out;
    for (const auto& node : t.at("data").get_array()) {
      EXPECT_EQ(node.at("value"), static_cast<int64_t>(utils::Hash.Fnv1(node.at("label").get_string())));
      for (const auto& l : node.at("children").get_array()) out.insert(utils::cast::Int64(l.at("value")));
    }
    return out;
  };
  auto mine = Rule("GET", "/api/auth-rules/mine");
  // The rule has to be there first. Otherwise its absence at the end would also hold for a tree
  // that had never shown it.
  EXPECT_TRUE(leaves(tree).count(mine.Hash));
  ASSERT_EQ(Code(Call("DELETE", "/api/auth-rules/remove", manager_, R"({"ids":[)" + std::to_string(mine.Id) + "]}")), 200);
  auto again = Call("GET", "/api/auth-rules/tree", manager_);
  ASSERT_EQ(Code(again), 200);
  // No cache mark in the message: removing a rule must have the tree built anew, not answered from
  // a stored one.
  EXPECT_EQ(Msg(again).find("（来自缓存）"), std::string::npos);
  EXPECT_FALSE(leaves(again).count(mine.Hash));
}

// The same address is asked by three callers, so a stored answer must belong to one caller and not
// to the address alone.
TEST_P(AuthRulesApi, MineIsTheCallersOwn) {
  auto a = Call("GET", "/api/auth-rules/mine?cache=true", manager_);
  ASSERT_EQ(Code(a), 200);
  EXPECT_EQ(a.at("data").at("all"), true);
  // The second request of the same caller carries the cache mark, which shows that there is a
  // stored answer that could leak to the next caller.
  auto cached = Call("GET", "/api/auth-rules/mine?cache=true", manager_);
  EXPECT_EQ(Msg(cached), "数据请求成功！（来自缓存）");
  auto b = Call("GET", "/api/auth-rules/mine?cache=true", bob_);
  ASSERT_EQ(Code(b), 200);
  EXPECT_EQ(b.at("data").at("all"), false);
  // No cache mark for bob: he gets his own fresh answer, although the manager's is stored under
  // the same address.
  EXPECT_EQ(Msg(b), "数据请求成功！");
  auto anon = Call("GET", "/api/auth-rules/mine?cache=true");
  // Without a sign-in the route still answers, with no right to everything.
  EXPECT_EQ(Code(anon), 200);
  EXPECT_EQ(anon.at("data").at("all"), false);
  // a group change drops the stored rights
  c_->Tags({"auth-group"}).Delete();
  EXPECT_EQ(Msg(Call("GET", "/api/auth-rules/mine?cache=true", manager_)), "数据请求成功！");
}

CACHE_ENGINES(AuthRulesApi);

// ---- API keys ----

class ApiKeysApi : public apitest::ControllerTest {
 protected:
  void SetUp() override {
    CacheModelTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Mount(control::ApiKeys, "api-keys", {{"POST", "create"}, {"PUT", "update"}, {"PUT", "config"}});
    if (HasFatalFailure()) return;
    ApiCache(false);
    // Some tests count the keys, so none may be left from the fixture.
    Empty<model::ApiKeys>();
  }
  // Reads the settings from the database and not through a route, so a test sees what was really
  // stored. A missing row or an empty JSON gives the defaults of the struct.
  model::ConfigSystemSafetyApiJson Safety() {
    model::Config row;
    model::ConfigSystemSafetyApiJson p;
    if (db::Query<model::Config>(db_).Eq("no", Value("SYSTEM_SAFETY_API")).First(row).ok() && !row.Json.is_null())
      EXPECT_TRUE(utils::Json.Unmarshal(row.Json, p).ok());
    return p;
  }
  // The form of a generated key: exactly 32 characters, digits or capital A to F. Keys that the
  // tests supply themselves do not have it, so the two kinds can be told apart.
  static bool UpperHex32(const std::string& s) {
    if (s.size() != 32) return false;
    for (char c : s)
      if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    return true;
  }
};

TEST_P(ApiKeysApi, BlankKeysAreGeneratedAndKeysAreUnique) {
  // A key may be left blank in three ways, by no field, an empty text or null, and in each case
  // one is generated.
  for (const char* body : {R"({"remark":"a"})", R"({"value":""})", R"({"value":null})"}) {
    auto v = Call("POST", "/api/api-keys/create", manager_, body);
    ASSERT_EQ(Code(v), 200) << body << Data(v);
    EXPECT_TRUE(UpperHex32(utils::cast::String(v.at("data").at("value")))) << Data(v);
  }
  auto mine = Call("POST", "/api/api-keys/create", manager_, R"({"value":"my-own_key"})");
  ASSERT_EQ(Code(mine), 200);
  std::string id = utils::cast::String(mine.at("data").at("id"));
  // The same text again is refused with a message of its own, so a client can tell a clash from
  // other bad input.
  auto dup = Call("POST", "/api/api-keys/create", manager_, R"({"value":"my-own_key"})");
  EXPECT_EQ(Code(dup), 400);
  EXPECT_EQ(Msg(dup), "API密钥已存在！");
  EXPECT_EQ(Code(Call("POST", "/api/api-keys/create", manager_, R"({"value":"abc"})")), 400);
  // its own value is no clash; another's is
  auto own = Call("PUT", "/api/api-keys/update", manager_, R"({"id":)" + id + R"(,"value":"my-own_key","remark":"r"})");
  EXPECT_EQ(Code(own), 200) << Data(own);
  EXPECT_EQ(own.at("data").at("value"), "my-own_key");
  auto other = Call("POST", "/api/api-keys/create", manager_, R"({"value":"second-key"})");
  auto clash = Call("PUT", "/api/api-keys/update", manager_, R"({"id":)" + id + R"(,"value":"second-key"})");
  EXPECT_EQ(Code(clash), 400);
  EXPECT_EQ(Msg(clash), "API密钥已存在！");
  // an edit without a value renews the key
  auto renewed = Call("PUT", "/api/api-keys/update", manager_, R"({"id":)" + id + R"(,"remark":"only"})");
  // A caller who wants to keep the key has to send it along, as the update with "my-own_key" does.
  ASSERT_EQ(Code(renewed), 200);
  EXPECT_TRUE(UpperHex32(utils::cast::String(renewed.at("data").at("value"))));
}

// The body is merged into the stored settings: sending the paging limit alone must leave the
// paging switch, the signing and the rate limits as they were.
TEST_P(ApiKeysApi, ConfigMergesForManagersOnly) {
  auto before = Safety();
  auto v = Call("PUT", "/api/api-keys/config", manager_, R"({"json":{"paging":{"limit":50}}})");
  ASSERT_EQ(Code(v), 200) << Data(v);
  EXPECT_EQ(v.at("data").at("no"), "SYSTEM_SAFETY_API");
  auto after = Safety();
  EXPECT_EQ(after.Paging.Limit, 50);
  EXPECT_EQ(after.Paging.Enable, before.Paging.Enable);
  EXPECT_EQ(after.Sign, before.Sign);
  EXPECT_EQ(after.Qps.Limit.Point, before.Qps.Limit.Point);
  // a type error changes nothing
  auto bad = Call("PUT", "/api/api-keys/config", manager_, R"({"json":{"paging":{"limit":"many"}}})");
  EXPECT_EQ(Code(bad), 400);
  EXPECT_EQ(Msg(bad), "JSON 字段解析失败！");
  // The limit is still 50 from the request before, so the value of the wrong type was neither
  // stored nor turned into 0.
  EXPECT_EQ(Safety().Paging.Limit, 50);
  // an editor granted the route still is no manager
  EXPECT_EQ(Code(Call("PUT", "/api/api-keys/config", alice_, R"({"json":{"key":true}})")), 403);
  // The refused request must not have switched the check on.
  EXPECT_FALSE(Safety().Key);
}

TEST_P(ApiKeysApi, SwitchingTheCheckOnMakesOneFirstKeyAndAppliesAtOnce) {
  auto keys = [&] {
    std::vector<model::ApiKeys> out;
    EXPECT_TRUE(db::Query<model::ApiKeys>(db_).Find(out).ok());
    return out;
  };
  // The table is empty when the check goes on. Requests need a key from then on, so one is made
  // along with the switch.
  ASSERT_EQ(Code(Call("PUT", "/api/api-keys/config", manager_, R"({"json":{"key":true}})")), 200);
  ASSERT_EQ(keys().size(), 1u);
  EXPECT_TRUE(UpperHex32(keys()[0].Value_));
  // the very next request without a key is refused
  auto refused = Call("GET", "/api/api-keys/find", manager_);
  // The refusal comes straight after the switch, so the settings used by the check must not be an
  // older stored copy.
  EXPECT_EQ(Code(refused), 403) << Data(refused);
  // switched off behind the routes' back, then on again: the key there is kept, none is added
  model::Config row;
  ASSERT_TRUE(db::Query<model::Config>(db_).Eq("no", Value("SYSTEM_SAFETY_API")).First(row).ok());
  row.Json.as_object()["key"] = false;
  ASSERT_TRUE(db::Save(db_, row).ok());
  // The row was saved past the routes, so the stored copy of the settings is dropped by hand.
  // Otherwise the next request could still see the check as on.
  c_->Tags({"config"}).Delete();
  EXPECT_EQ(Code(Call("GET", "/api/api-keys/find", manager_)), 200);
  ASSERT_EQ(Code(Call("PUT", "/api/api-keys/config", manager_, R"({"json":{"key":true}})")), 200);
  // Still one key: the first key is made for an empty table, not at each switch.
  EXPECT_EQ(keys().size(), 1u);
}

CACHE_ENGINES(ApiKeysApi);

// ---- IP lists ----

class IpsApi : public apitest::ControllerTest {
 protected:
  static constexpr const char* kMe = "203.0.113.9";  // the fixture's client
  void SetUp() override {
    CacheModelTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Mount(control::Ips, "ips", {{"PUT", "config"}, {"POST", "create"}});
    if (HasFatalFailure()) return;
    ApiCache(false);
    Empty<model::Ips>();
  }
  // Inserts without a request, so a test can set up entries on the caller's own address that the
  // routes would refuse.
  int64_t Entry(const std::string& ip, const std::string& type) {
    model::Ips r;
    r.Ip = ip;
    r.BindType = type;
    return Insert(r).Id;
  }
  std::vector<model::Ips> Live(const std::string& type) {
    std::vector<model::Ips> rows;
    // Trashed entries are left out, so the size tells how many entries of this type still stand.
    EXPECT_TRUE(db::Query<model::Ips>(db_).Eq("bind_type", Value(type)).Find(rows).ok());
    return rows;
  }
  std::string Mode() {
    model::Config row;
    // The dash is no mode, so a missing row fails the comparison in the tests.
    if (!db::Query<model::Config>(db_).Eq("no", Value("IPS")).First(row).ok()) return "-";
    return utils::cast::String(row.Json.at("mode"));
  }
};

// Turning the white mode on while the list lacks the caller would shut him out, so he is put on
// it. Code 201 tells that an entry was added and 200 that none was needed.
TEST_P(IpsApi, WhiteModeAddsTheCallerOnce) {
  auto v = Call("PUT", "/api/ips/config", manager_, R"({"json":{"mode":"white"}})");
  ASSERT_EQ(Code(v), 201) << Data(v);
  EXPECT_NE(Msg(v).find(kMe), std::string::npos);
  ASSERT_EQ(Live("white").size(), 1u);
  EXPECT_EQ(Live("white")[0].Cause, "自动添加");
  EXPECT_EQ(Mode(), "white");
  int64_t id = utils::cast::Int64(v.at("data").at("id"));
  auto again = Call("PUT", "/api/ips/config", manager_, R"({"json":{"mode":"white"}})");
  EXPECT_EQ(Code(again), 200);
  EXPECT_EQ(Msg(again), "更新成功！");
  // Both answers name the same id, and the list still holds a single entry after the second call.
  EXPECT_EQ(again.at("data").at("id"), id);
  EXPECT_EQ(Live("white").size(), 1u);
  // the caller still passes, anybody else is refused
  EXPECT_NE(Code(Call("GET", "/api/ips/client", manager_)), 406);
  EXPECT_EQ(Call("GET", "/api/ips/client", manager_).at("data").at("ip"), kMe);
  // his own entry cannot be deleted behind him: the list would refuse him
  auto own = Call("DELETE", "/api/ips/delete", manager_, R"({"ids":[)" + std::to_string(Live("white")[0].Id) + "]}");
  // The whole answer is compared: it names the caller's address, and ids is null because nothing
  // was deleted.
  EXPECT_EQ(utils::Json.Encode(own), std::string(R"({"msg":"您的IP )") + kMe + R"( 不在白名单中","code":400,"data":{"ids":null}})");
  EXPECT_EQ(Live("white").size(), 1u);
  // Just 406 is ruled out. This call has no sign-in and may get another code, but the address
  // itself must pass.
  EXPECT_NE(Code(Call("GET", "/api/ips/find")), 406);
}

// A write is judged by the list it would leave behind: if the caller's own address would then be
// refused, the write is.
TEST_P(IpsApi, NoEntryWriteShutsOutTheCallersOwnAddress) {
  ASSERT_EQ(Code(Call("PUT", "/api/ips/config", manager_, R"({"json":{"mode":"white"}})")), 201);
  ASSERT_EQ(Live("white").size(), 1u);
  const std::string mine = std::to_string(Live("white")[0].Id);
  const std::string not_white = std::string("您的IP ") + kMe + " 不在白名单中";
  // An entry on another address, to show that the caller's own one is what counts.
  int64_t other = Entry("10.0.0.7", "white");
  // The cases run in order on the same rows. Five are refused and leave the table alone; then an
  // edit keeps the address, the other entry goes, a second white entry is made, and the first may
  // go because the second remains.
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    std::string msg;  // "" : done
  } cases[] = {
      {"DELETE", "/api/ips/remove", R"({"ids":[)" + mine + "]}", not_white},
      {"DELETE", "/api/ips/remove", R"({"ids":[)" + mine + "," + std::to_string(other) + "]}", not_white},
      {"PUT", "/api/ips/update", R"({"id":)" + mine + R"(,"ip":"10.0.0.8","bindType":"white"})", not_white},
      {"PUT", "/api/ips/update", R"({"id":)" + mine + R"(,"ip":")" + kMe + R"(","bindType":"black"})", not_white},
      {"POST", "/api/ips/create", std::string(R"({"ip":")") + kMe + R"(","bindType":"force-black"})",
       std::string("您的IP ") + kMe + " 已被永久列入黑名单"},
      {"PUT", "/api/ips/update", R"({"id":)" + mine + R"(,"ip":")" + kMe + R"(","remark":"mine"})", ""},
      {"DELETE", "/api/ips/remove", R"({"ids":[)" + std::to_string(other) + "]}", ""},
      {"POST", "/api/ips/create", std::string(R"({"ip":")") + kMe + R"(","bindType":"white"})", ""},
      // a second white entry of his own: either one may go, not both
      {"DELETE", "/api/ips/remove", R"({"ids":[)" + mine + "]}", ""},
  };
  // An empty message marks a case that must succeed; the others must give 400 with exactly this
  // text.
  for (const auto& c : cases) {
    auto v = Call(c.method, c.path, manager_, c.body);
    if (c.msg.empty()) {
      EXPECT_EQ(Code(v), 200) << c.path << " " << c.body << " " << Data(v);
    } else {
      EXPECT_EQ(Code(v), 400) << c.path << " " << c.body;
      EXPECT_EQ(Msg(v), c.msg) << c.path << " " << c.body;
    }
  }
  ASSERT_EQ(Live("white").size(), 1u);
  // The first entry is gone by now, so the id is read again. This is the entry made in the table
  // of cases, and as the last one it cannot be deleted.
  const std::string last = std::to_string(Live("white")[0].Id);
  EXPECT_EQ(Msg(Call("DELETE", "/api/ips/delete", manager_, R"({"ids":[)" + last + "]}")), not_white);
  // in black mode: a black entry of his own is refused, and so is bringing one back
  ASSERT_EQ(Code(Call("PUT", "/api/ips/config", manager_, R"({"json":{"mode":"black"}})")), 200);
  const std::string black = std::string("您的IP ") + kMe + " 已被列入黑名单";
  // The body gives no type, which means black, so this would put the caller on the black list.
  EXPECT_EQ(Msg(Call("POST", "/api/ips/create", manager_, std::string(R"({"ip":")") + kMe + R"("})")), black);
  int64_t trashed = Entry(kMe, "black");
  ASSERT_TRUE(db::Query<model::Ips>(db_).Eq("id", Value(trashed)).Delete().ok());
  // Restoring makes an old entry count again, so it is checked like a new one.
  EXPECT_EQ(Msg(Call("PUT", "/api/ips/restore", manager_, R"({"ids":[)" + std::to_string(trashed) + "]}")), black);
  EXPECT_EQ(Code(Call("GET", "/api/ips/client", manager_)), 200);
}

// Turning the black mode on takes the caller's own black entries off the list, both of them here,
// and marks why.
TEST_P(IpsApi, BlackModeTrashesTheCallersEntries) {
  int64_t a = Entry(kMe, "black");
  int64_t b = Entry(kMe, "black");
  int64_t forced = Entry(kMe, "force-black");
  // The end time lies before now, so this entry should no longer refuse the caller. That lets the
  // test see whether it is left in place.
  ASSERT_TRUE(db::Query<model::Ips>(db_).Eq("id", Value(forced)).Update("end_time", Value(kNow - 10)).ok());
  auto v = Call("PUT", "/api/ips/config", manager_, R"({"json":{"mode":"black"}})");
  ASSERT_EQ(Code(v), 201) << Data(v);
  for (int64_t id : {a, b}) {
    model::Ips r;
    // Unscoped, because the two entries are expected to be in the trash.
    ASSERT_TRUE(db::Query<model::Ips>(db_).Unscoped().Eq("id", Value(id)).First(r).ok());
    EXPECT_GT(r.DeleteTime, 0);
    EXPECT_EQ(r.Cause, "自动删除");
  }
  // The clean-up covers the type black; the force-black entry stays.
  EXPECT_EQ(Live("force-black").size(), 1u);
  EXPECT_NE(Code(Call("GET", "/api/ips/find")), 406);
}

TEST_P(IpsApi, OtherModesChangeNoEntry) {
  Entry(kMe, "black");
  // "Black" with a capital is stored as it came but does not act as the black mode, so the
  // caller's entry stays. The same goes for "close".
  for (const char* mode : {"Black", "close"}) {
    auto v = Call("PUT", "/api/ips/config", manager_, std::string(R"({"json":{"mode":")") + mode + R"("}})");
    EXPECT_EQ(Code(v), 200) << mode;
    EXPECT_EQ(Mode(), mode);
    EXPECT_EQ(Live("black").size(), 1u) << mode;
  }
  // A body without a mode is accepted and leaves the stored one, "close" from the end of the loop.
  EXPECT_EQ(Code(Call("PUT", "/api/ips/config", manager_, "{}")), 200);
  EXPECT_EQ(Mode(), "close");
  EXPECT_EQ(Code(Call("PUT", "/api/ips/config", manager_, R"({"json":{"mode":5}})")), 400);
  EXPECT_EQ(Code(Call("PUT", "/api/ips/config", alice_, R"({"json":{"mode":"white"}})")), 403);
  EXPECT_NE(Code(Call("PUT", "/api/ips/config", "", R"({"json":{"mode":"white"}})")), 200);
  // A number as the mode, an editor and a caller without a sign-in were all turned away, and none
  // of them changed the mode.
  EXPECT_EQ(Mode(), "close");
}

TEST_P(IpsApi, EntriesAreCheckedAndBlackByDefault) {
  // An entry needs an address, and its type must be a known one; "grey" is not.
  EXPECT_EQ(Code(Call("POST", "/api/ips/create", alice_, R"({"cause":"x"})")), 400);
  EXPECT_EQ(Code(Call("POST", "/api/ips/create", alice_, R"({"ip":"10.0.0.1","bindType":"grey"})")), 400);
  auto v = Call("POST", "/api/ips/create", alice_, R"({"ip":"10.0.0.1"})");
  ASSERT_EQ(Code(v), 200) << Data(v);
  auto rows = Live("black");
  // One row: the two refused requests stored nothing under black, and the entry without a type
  // went there.
  ASSERT_EQ(rows.size(), 1u);
  // The entry records who made it; 2 is the account of the caller.
  EXPECT_EQ(rows[0].Uid, 2);
  // An empty result is answered with 204, not with 200 and an empty list.
  EXPECT_EQ(Code(Call("GET", "/api/ips/find?bindType=white")), 204);
  EXPECT_EQ(Code(Call("GET", "/api/ips/client")), 401);
}

CACHE_ENGINES(IpsApi);

// ---- QPS warnings ----

class QpsWarnApi : public apitest::ControllerTest {
 protected:
  void SetUp() override {
    CacheModelTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Mount(control::QpsWarn, "qps-warn", {{"PUT", "update"}});
    if (HasFatalFailure()) return;
    ApiCache(false);
    // The test reads the first warning found, so older ones must be gone. Entries on the IP lists
    // could turn the requests away for another reason.
    Empty<model::QpsWarn>();
    Empty<model::Ips>();
  }
};

TEST_P(QpsWarnApi, ARefusedBurstShowsInFind) {
  // blocking on, with a count no burst of this test reaches
  model::Config row;
  ASSERT_TRUE(db::Query<model::Config>(db_).Eq("no", Value("SYSTEM_SAFETY_API")).First(row).ok());
  // Starts from the stored settings so that saving changes the rate limits alone. A row without an
  // object starts from an empty map.
  utils::Map payload = row.Json.is_object() ? row.Json.get_object() : utils::Map{};
  // A point limit of 1 is soon passed by repeated calls to one route, while 1000 for the global
  // limit and for blocking are out of reach of the 20 calls below.
  payload["qps"] = utils::Map{{"limit", utils::Map{{"enable", true}, {"point", 1}, {"global", 1000}}},
                              {"block", utils::Map{{"enable", true}, {"count", 1000}, {"second", 60}}}};
  row.Json = payload;
  ASSERT_TRUE(db::Save(db_, row).ok());
  c_->Tags({"config"}).Delete();
  Settle();
  bool refused = false;
  for (int i = 0; i < 20 && !refused; ++i) refused = Code(Call("POST", "/api/qps-warn/create", alice_, R"({"ip":"10.1.1.1"})")) == 429;
  ASSERT_TRUE(refused);
  Settle();
  // The limits go off again before the result is read, so the requests that check it are not
  // refused themselves.
  payload["qps"] = utils::Map{{"limit", utils::Map{{"enable", false}}}, {"block", utils::Map{{"enable", false}}}};
  row.Json = payload;
  ASSERT_TRUE(db::Save(db_, row).ok());
  c_->Tags({"config"}).Delete();
  // A part of the path is enough for the filter: "qps-warn" finds "/api/qps-warn/create".
  auto v = Call("GET", "/api/qps-warn/find?method=POST&path=qps-warn", manager_);
  ASSERT_EQ(Code(v), 200) << Data(v);
  const auto& first = v.at("data").at("data").at(0);
  // The address of the client that was refused, not the one in its body.
  EXPECT_EQ(first.at("ip"), "203.0.113.9");
  EXPECT_EQ(first.at("method"), "POST");
  EXPECT_EQ(first.at("path"), "/api/qps-warn/create");
  // reads are behind the rule check too
  EXPECT_EQ(Code(Call("GET", "/api/qps-warn/find", bob_)), 403);
}

CACHE_ENGINES(QpsWarnApi);

}  // namespace
