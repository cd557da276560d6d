// Post groups through the whole /api/ chain: the posting right of each kind of caller for each
// scope in enum, the scope's validation and the stored id list of create, and rows cut to the
// requested fields.
#include <gtest/gtest.h>

#include "api/control/post_group.h"
#include "api/controller_fixture.h"

namespace {

using utils::Value;

class PostGroupApi : public apitest::ControllerTest {
 protected:
  void SetUp() override {
    CacheModelTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Mount(control::PostGroup, "post-group",
          {{"PUT", "sort"}, {"PUT", "update"}, {"PUT", "restore"}, {"POST", "save"}, {"POST", "create"},
           {"DELETE", "remove"}, {"DELETE", "delete"}, {"DELETE", "clear"}});
    if (HasFatalFailure()) return;
    // The tests for an empty enum and for a refused create rely on starting with no groups.
    Empty<model::PostGroup>();
    ApiCache(false);
  }
  // Inserting through the model goes past the checks of create, so a test can store a loose scope
  // such as "  Manage " and write the id list directly in its barred form.
  int64_t Group(const std::string& name, const std::string& scope, const std::string& uids = "", int64_t serial = 0) {
    model::PostGroup g;
    g.Name = name;
    g.Scope = scope;
    g.ScopeUids = uids;
    g.Serial = serial;
    return Insert(g).Id;
  }
  // name -> "disabled remark" of each option of an enum answer
  static std::map<std::string, std::string> Options(const Value& v) {
    std::map<std::string, std::string> out;
    if (!v.is_object() || !v.at("data").is_array()) return out;
    for (const auto& o : v.at("data").get_array())
      out[utils::cast::String(o.at("label"))] =
          std::string(o.at("disabled").as_bool() ? "off" : "on") + " " + utils::cast::String(o.at("remark"));
    return out;
  }
};

// The serials fall from 6 to 1 in the order of insertion, which puts "open" first in the list.
TEST_P(PostGroupApi, EnumGivesEachCallerItsRight) {
  Group("open", "everyone", "", 6);
  Group("listed", "part", "|3|8|", 5);
  // The 13 holds the digit 3 but not the id 3: user 3 must be refused here, so an id has to match
  // whole between its bars.
  Group("unlisted", "part", "|13|8|", 4);
  Group("staff", "manage", "", 3);
  // Spaces and capitals in a stored scope do not count, so this group must behave exactly like
  // "staff".
  Group("staff-loose", "  Manage ", "", 2);
  // The trashed group appears in none of the expected maps, and since whole maps are compared, an
  // option for it would fail every case.
  int64_t gone = Group("gone", "everyone", "", 1);
  ASSERT_TRUE(db::Query<model::PostGroup>(db_).Eq("id", Value(gone)).Delete().ok());

  const std::string anon = "off 请先登录账号";
  struct Case {
    const char* who;
    std::string token;
    std::map<std::string, std::string> want;
  };
  // Someone not logged in gets the login remark even for the open group. The manager gets the
  // manage groups but is refused on both part groups, so the role does not replace an entry in the
  // id list.
  std::vector<Case> cases = {
      {"anonymous", "",
       {{"open", anon}, {"listed", anon}, {"unlisted", anon}, {"staff", anon}, {"staff-loose", anon}}},
      {"listed user 3", bob_,
       {{"open", "on "},
        {"listed", "on "},
        {"unlisted", "off 暂无发帖权限"},
        {"staff", "off 仅管理员可用"},
        {"staff-loose", "off 仅管理员可用"}}},
      {"unlisted user 2", alice_,
       {{"open", "on "},
        {"listed", "off 暂无发帖权限"},
        {"unlisted", "off 暂无发帖权限"},
        {"staff", "off 仅管理员可用"},
        {"staff-loose", "off 仅管理员可用"}}},
      {"manager", manager_,
       {{"open", "on "},
        {"listed", "off 暂无发帖权限"},
        {"unlisted", "off 暂无发帖权限"},
        {"staff", "on "},
        {"staff-loose", "on "}}},
  };
  for (const auto& c : cases) {
    auto v = Call("GET", "/api/post-group/enum", c.token);
    // A refusal is told per option, so the answer as a whole is 200 even for an anonymous caller.
    EXPECT_EQ(Code(v), 200) << c.who;
    EXPECT_EQ(Msg(v), "OK！") << c.who;
    EXPECT_EQ(Options(v), c.want) << c.who;
  }
  // options in list order, each with its id twice
  auto v = Call("GET", "/api/post-group/enum", bob_);
  ASSERT_TRUE(v.at("data").is_array());
  const auto& first = v.at("data").get_array().front();
  EXPECT_EQ(utils::cast::String(first.at("label")), "open");
  EXPECT_EQ(utils::cast::Int64(first.at("id")), utils::cast::Int64(first.at("value")));
}

// An empty table is a success with null data rather than an empty array.
TEST_P(PostGroupApi, EnumWithoutGroupsAnswersNull) {
  auto v = Call("GET", "/api/post-group/enum", bob_);
  EXPECT_EQ(Code(v), 200);
  EXPECT_TRUE(v.at("data").is_null());
}

TEST_P(PostGroupApi, EnumReportsAFailedRead) {
  // Without its table the read itself fails, which must answer 500 and so stay distinct from the
  // 200 of an empty table. The name is quoted by the dialect because this is raw SQL.
  ASSERT_TRUE(db_.Exec("DROP TABLE " + db_.dialect().Quote(model::PostGroup{}.TableName())).ok());
  auto v = Call("GET", "/api/post-group/enum", bob_);
  EXPECT_EQ(Code(v), 500);
  EXPECT_TRUE(v.at("data").is_null());
}

TEST_P(PostGroupApi, CreateChecksTheScopeAndStoresTheIdList) {
  auto bad = Call("POST", "/api/post-group/create", alice_, R"({"name":"x","scope":"friends"})");
  EXPECT_EQ(Code(bad), 400);
  EXPECT_NE(Msg(bad).find("scope"), std::string::npos) << Msg(bad);
  // The refused scope must leave no row behind.
  EXPECT_EQ(CountAll<model::PostGroup>(), 0);

  // Neither scope nor owner is sent: the stored row gets "everyone" and the caller's id 2.
  auto plain = Call("POST", "/api/post-group/create", alice_, R"({"name":"plain"})");
  ASSERT_EQ(Code(plain), 200) << Msg(plain);
  // The JSON array [3,8] is stored as "|3|8|", with a bar at both ends as well as between the ids,
  // the same form the enum test inserts by hand.
  auto part = Call("POST", "/api/post-group/create", alice_, R"({"name":"part","scope":"part","scopeUids":[3,8]})");
  ASSERT_EQ(Code(part), 200) << Msg(part);
  model::PostGroup g;
  ASSERT_TRUE(db::Query<model::PostGroup>(db_).Eq("id", plain.at("data").at("id")).First(g).ok());
  EXPECT_EQ(g.Scope, "everyone");
  EXPECT_EQ(g.Uid, 2);
  ASSERT_TRUE(db::Query<model::PostGroup>(db_).Eq("id", part.at("data").at("id")).First(g).ok());
  EXPECT_EQ(g.ScopeUids, "|3|8|");
  // and the listed user may post there
  EXPECT_EQ(Options(Call("GET", "/api/post-group/enum", bob_))["part"], "on ");
}

TEST_P(PostGroupApi, RowsKeepTheRequestedFields) {
  Group("a", "everyone", "", 2);
  Group("b", "part", "|3|", 1);
  auto v = Call("GET", "/api/post-group/rows?fields[]=id&fields[]=name");
  ASSERT_EQ(Code(v), 200) << Msg(v);
  ASSERT_EQ(v.at("data").get_array().size(), 2u);
  for (const auto& row : v.at("data").get_array()) {
    // The exact size shows that no unrequested field comes along; the read without fields below
    // does contain scopeUids.
    EXPECT_EQ(row.get_object().size(), 2u) << utils::Json.Encode(row);
    EXPECT_TRUE(row.get_object().contains("id"));
    EXPECT_TRUE(row.get_object().contains("name"));
  }
  auto whole = Call("GET", "/api/post-group/rows");
  ASSERT_EQ(Code(whole), 200);
  EXPECT_TRUE(whole.at("data").get_array().front().get_object().contains("scopeUids"));
}

// A plain TEST needs no engine or database, as it looks at the generated route table alone.
TEST(PostGroupRoutes, EnumFollowsTheReadsOpenToEveryone) {
  auto r = control::PostGroup.GenRoute();
  EXPECT_EQ(r.name, "post-group");
  std::vector<std::string> rows;
  for (const auto& e : r.entries) rows.push_back(e.verb + " " + e.key);
  // The comparison covers order as well as content, so adding or moving a route means changing
  // this list.
  EXPECT_EQ(rows, (std::vector<std::string>{"GET take", "GET find", "GET rows", "GET enum", "PUT sort", "PUT update",
                                            "PUT restore", "POST save", "POST create", "DELETE remove", "DELETE delete",
                                            "DELETE clear"}));
  // Index 3 is the enum entry, right after take, find and rows in the list above.
  const auto& e = r.entries[3];
  EXPECT_EQ(api::AccessName(e.access), "common");
  EXPECT_EQ(e.name, "枚举列表");
  EXPECT_EQ(e.remark, "根据用户计算权限");
}

CACHE_ENGINES(PostGroupApi);

}  // namespace
