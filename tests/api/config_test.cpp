// The setting-row controller through the whole /api/ chain on each engine: rows starting with
// "SYSTEM_" kept from everyone but managers (also on a cache hit), the upsert by `no`, the
// delete family by `no`, and the site record served from the cache and dropped by writes.
#include <gtest/gtest.h>

#include "api/control/config.h"
#include "api/control/setting_row.h"
#include "api/controller_fixture.h"
#include "api/resource.h"
#include "core/comm.h"
#include "model/auth.h"
#include "utils/hash.h"

namespace {

using cachetest::kNow;
using utils::Value;

class ConfigApi : public apitest::ControllerTest {
 protected:
  void SetUp() override {
    CacheModelTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // users 2 and 3 hold every write rule of the controller, without the manager right
    Mount(control::Config, "config",
          {{"PUT", "update"}, {"PUT", "restore"}, {"PUT", "site"}, {"POST", "save"}, {"POST", "create"},
           {"DELETE", "remove"}, {"DELETE", "delete"}, {"DELETE", "clear"}});
    if (HasFatalFailure()) return;
    Empty<model::Config>();
  }

  // A setting row written beside the API.
  model::Config Row(const std::string& no, int64_t uid, const std::string& value = "") {
    model::Config c;
    c.No = no;
    c.Uid = uid;
    c.Value_ = value;
    return Insert(c);
  }
  // The row of `no`, trashed or not; id 0 when there is none.
  model::Config Stored(const std::string& no) {
    model::Config c;
    auto e = db::Query<model::Config>(db_).Unscoped().Eq("no", Value(no)).First(c);
    EXPECT_TRUE(e.ok() || db::IsNotFound(e)) << e.message();
    return c;
  }

  static std::string Data(const Value& v) { return v.is_object() ? utils::Json.Encode(v.at("data")) : "?"; }
  // The `no` of the rows of a list answer (find's data.data, rows' data, take's one row).
  static std::vector<std::string> Nos(const Value& v) {
    std::vector<std::string> out;
    if (!v.is_object()) return out;
    const Value& d = v.at("data");
    if (d.is_object() && d.get_object().contains("no")) return {utils::cast::String(d.at("no"))};
    const Value* rows = d.is_object() ? d.get_object().if_contains("data") : &d;
    if (rows && rows->is_array())
      for (const auto& row : rows->get_array()) out.push_back(utils::cast::String(row.at("no")));
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string Str(const Value& v, const char* key) {
    return v.is_object() && v.at("data").is_object() ? utils::cast::String(v.at("data").at(key)) : "?";
  }
};

TEST_P(ConfigApi, SystemRowsOnlyForManagers) {
  ApiCache(true);
  Row("SAFETY_SMS", 0);
  Row("SYSTEM", 0);             // six characters: not hidden
  Row("SYSTEMX1", 0);           // the underscore of the pattern matches any character
  Row("SYSTEM_SAFETY_API", 0);
  const std::vector<std::string> all = {"SAFETY_SMS", "SYSTEM", "SYSTEMX1", "SYSTEM_SAFETY_API"};
  const std::vector<std::string> open = {"SAFETY_SMS", "SYSTEM"};
  struct Case {
    std::string target;
    std::vector<std::string> managed, others;
  };
  const std::vector<Case> cases = {
      {"/api/config/find", all, open},
      {"/api/config/rows", all, open},
      {"/api/config/find?no=SYSTEM_SAFETY_API", {"SYSTEM_SAFETY_API"}, {}},
      {"/api/config/rows?withTrashed=true", all, open},
      {"/api/config/take?no=SYSTEM_SAFETY_API", {"SYSTEM_SAFETY_API"}, {}},
      {"/api/config/take?no=SYSTEM_SAFETY_API&withTrashed=true", {"SYSTEM_SAFETY_API"}, {}},
      {"/api/config/take?no=SAFETY_SMS", {"SAFETY_SMS"}, {"SAFETY_SMS"}},
  };
  for (const auto& c : cases) {
    // the manager reads first, so the others' reads would find its entry if the keys were shared
    for (int round = 0; round < 2; ++round) {
      const char* cached = round == 0 ? "" : "（来自缓存）";
      auto m = Call("GET", c.target, manager_);
      EXPECT_EQ(Nos(m), c.managed) << c.target << " round " << round;
      EXPECT_EQ(Msg(m), std::string("数据请求成功！") + cached) << c.target;
      for (const std::string& token : {std::string(), alice_}) {
        auto o = Call("GET", c.target, token);
        EXPECT_EQ(Nos(o), c.others) << c.target << " round " << round << (token.empty() ? " anonymous" : " alice");
        EXPECT_EQ(Code(o), c.others.empty() ? 204 : 200) << c.target;
        // the anonymous read fills the entry that every other non-manager is served
        if (!c.others.empty() && token.empty()) {
          EXPECT_EQ(Msg(o), std::string("数据请求成功！") + cached) << c.target;
        }
      }
    }
  }
  // the trash alone is for managers
  EXPECT_EQ(Code(Call("GET", "/api/config/take?no=SAFETY_SMS&onlyTrashed=true", alice_)), 403);
  EXPECT_EQ(Msg(Call("GET", "/api/config/take", alice_)), "no 不能为空！");
}

TEST_P(ConfigApi, SaveUpsertsByNo) {
  // a new no creates a row owned by the caller, whatever the request says of the owner
  auto made = Call("POST", "/api/config/save", alice_, R"({"no":"MINE","value":"v1","uid":1,"json":{"a":1}})");
  ASSERT_EQ(Code(made), 200) << Data(made);
  EXPECT_EQ(Msg(made), "创建成功！");
  auto row = Stored("MINE");
  EXPECT_EQ(row.Uid, 2);
  EXPECT_EQ(row.Value_, "v1");
  EXPECT_EQ(utils::Json.Encode(row.Json), R"({"a":1})");
  EXPECT_EQ(Data(made), R"({"id":)" + std::to_string(row.Id) + R"(,"no":"MINE"})");

  // the cached reader of the setting rows sees every write of the controller
  EXPECT_EQ(model::Configs.ReadConfig("MINE").Value_, "v1");
  Call("POST", "/api/config/save", alice_, R"({"no":"MINE","value":"v1b"})");
  EXPECT_EQ(model::Configs.ReadConfig("MINE").Value_, "v1b");

  // the same no updates that row; members the request leaves out stay
  auto again = Call("POST", "/api/config/save", alice_, R"({"no":"MINE","remark":"r"})");
  EXPECT_EQ(Msg(again), "更新成功！");
  EXPECT_EQ(Data(again), R"({"id":)" + std::to_string(row.Id) + R"(,"no":"MINE"})");
  EXPECT_EQ(Stored("MINE").Remark, "r");
  EXPECT_EQ(Stored("MINE").Value_, "v1b");
  int64_t n = 0;
  ASSERT_TRUE(db::Query<model::Config>(db_).Unscoped().Count(n).ok());
  EXPECT_EQ(n, 1);

  // someone else's row is refused; a manager may write it
  EXPECT_EQ(Code(Call("POST", "/api/config/save", bob_, R"({"no":"MINE","value":"bob"})")), 403);
  EXPECT_EQ(Msg(Call("POST", "/api/config/save", manager_, R"({"no":"MINE","value":"boss"})")), "更新成功！");
  EXPECT_EQ(Stored("MINE").Value_, "boss");

  // a trashed no is not counted: the create is refused by the uniqueness of no
  Call("DELETE", "/api/config/remove", alice_, R"({"nos":["MINE"]})");
  auto dup = Call("POST", "/api/config/save", alice_, R"({"no":"MINE","value":"x"})");
  EXPECT_EQ(Code(dup), 400);
  EXPECT_EQ(Msg(dup), "no 已存在");
  // update by no reaches the trashed row and leaves it there
  EXPECT_EQ(Msg(Call("PUT", "/api/config/update", alice_, R"({"no":"MINE","value":"v2"})")), "更新成功！");
  EXPECT_EQ(Stored("MINE").Value_, "v2");
  EXPECT_NE(Stored("MINE").DeleteTime, 0);

  struct Bad {
    std::string method, target, token, body;
    int code;
    std::string msg;
  };
  for (const auto& b : std::vector<Bad>{
           {"POST", "/api/config/save", alice_, R"({"value":"x"})", 400, "no 不能为空！"},
           {"PUT", "/api/config/update", alice_, R"({"no":"NONE"})", 400, "数据不存在！"},
           {"PUT", "/api/config/update", alice_, R"({"value":"x"})", 400, "no 不能为空！"},
       }) {
    auto r = Call(b.method, b.target, b.token, b.body);
    EXPECT_EQ(Code(r), b.code) << b.target << " " << b.body;
    EXPECT_EQ(Msg(r), b.msg) << b.target << " " << b.body;
  }
}

// The rows the chain and the site read are written by managers only, whatever rules a user
// holds: an "IPS" row in white mode from anyone else would lock everybody out.
TEST_P(ConfigApi, ReservedRowsOnlyForManagers) {
  Row("QUEN", 2);      // alice's own, from before: still not hers to change
  Row("ARTICLE", 0);
  Row("PAGE", 0);
  ASSERT_TRUE(db::Query<model::Config>(db_).Eq("no", Value("PAGE")).Delete().ok());
  struct Case {
    std::string method, target, body;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/config/create", R"({"no":"IPS","json":{"mode":"white"}})"},
      {"POST", "/api/config/create", R"({"no":"ips","json":{"mode":"white"}})"},
      {"POST", "/api/config/create", R"({"no":"SIGN_IN_UP "})"},
      {"POST", "/api/config/create", R"({"no":"SYSTEM_ANYTHING"})"},
      {"POST", "/api/config/create", R"({"no":"FILE_UPLOAD"})"},
      {"POST", "/api/config/save", R"({"no":"SAFETY_SMS"})"},
      {"POST", "/api/config/save", R"({"no":"QUEN","value":"x"})"},
      {"PUT", "/api/config/update", R"({"no":"QUEN","value":"x"})"},
      {"PUT", "/api/config/site", R"({"name":"Mine"})"},
      {"DELETE", "/api/config/remove", R"({"nos":["MINE","ARTICLE"]})"},
      {"DELETE", "/api/config/delete", R"({"nos":["PAGE"]})"},
      {"PUT", "/api/config/restore", R"({"nos":["PAGE"]})"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.target, alice_, c.body);
    EXPECT_EQ(Code(r), 403) << c.target << " " << c.body;
  }
  EXPECT_EQ(Stored("IPS").Id, 0);
  EXPECT_EQ(Stored("SITE").Id, 0);
  EXPECT_EQ(Stored("SYSTEM_ANYTHING").Id, 0);
  EXPECT_EQ(Stored("QUEN").Value_, "");
  EXPECT_EQ(Stored("ARTICLE").DeleteTime, 0);
  EXPECT_NE(Stored("PAGE").Id, 0);
  EXPECT_NE(Stored("PAGE").DeleteTime, 0);
  // clear leaves a reserved row of the caller's in the trash
  ASSERT_TRUE(db::Query<model::Config>(db_).Eq("no", Value("QUEN")).Delete().ok());
  Row("OWN", 2);
  ASSERT_TRUE(db::Query<model::Config>(db_).Eq("no", Value("OWN")).Delete().ok());
  EXPECT_EQ(Data(Call("DELETE", "/api/config/clear", alice_)), R"({"nos":["OWN"]})");
  EXPECT_NE(Stored("QUEN").Id, 0);
  // other names stay open to the rules; a manager writes the reserved ones
  EXPECT_EQ(Code(Call("POST", "/api/config/create", alice_, R"({"no":"IPSX"})")), 200);
  EXPECT_EQ(Code(Call("POST", "/api/config/create", manager_, R"({"no":"IPS","json":{"mode":"black"}})")), 200);
  EXPECT_EQ(Code(Call("PUT", "/api/config/restore", manager_, R"({"nos":["PAGE"]})")), 200);
  EXPECT_EQ(Code(Call("PUT", "/api/config/site", manager_, R"({"name":"Boss"})")), 200);
}

TEST_P(ConfigApi, DeleteFamilyByNo) {
  Row("A", 2);
  Row("B", 2);
  Row("C", 3);
  // answered as requested; alice moves only her own rows
  auto rm = Call("DELETE", "/api/config/remove", alice_, R"({"nos":["A","C","GHOST"]})");
  EXPECT_EQ(Msg(rm), "删除成功！");
  EXPECT_EQ(Data(rm), R"({"nos":["A","C","GHOST"]})");
  EXPECT_NE(Stored("A").DeleteTime, 0);
  EXPECT_EQ(Stored("C").DeleteTime, 0);
  EXPECT_EQ(Code(Call("DELETE", "/api/config/remove", alice_, R"({"nos":[]})")), 400);

  // delete takes trashed rows only: the live B stays
  Call("DELETE", "/api/config/delete", alice_, R"({"nos":["A","B"]})");
  EXPECT_EQ(Stored("A").Id, 0);
  EXPECT_NE(Stored("B").Id, 0);

  // restore brings a trashed row back
  Call("DELETE", "/api/config/remove", alice_, R"({"nos":["B"]})");
  EXPECT_EQ(Msg(Call("PUT", "/api/config/restore", alice_, R"({"nos":["B"]})")), "恢复成功！");
  EXPECT_EQ(Stored("B").DeleteTime, 0);

  // clear: bob's trash is his own; an empty trash answers 204
  Call("DELETE", "/api/config/remove", manager_, R"({"nos":["B","C"]})");
  EXPECT_EQ(Data(Call("DELETE", "/api/config/clear", bob_)), R"({"nos":["C"]})");
  EXPECT_NE(Stored("B").Id, 0);
  auto none = Call("DELETE", "/api/config/clear", bob_);
  EXPECT_EQ(Code(none), 204);
  EXPECT_EQ(Msg(none), "回收站已经清空！");
  EXPECT_EQ(Data(Call("DELETE", "/api/config/clear", manager_)), R"({"nos":["B"]})");
}

TEST_P(ConfigApi, SiteFromTheCacheAndDroppedOnWrite) {
  // the site record is cached even with the response cache off
  ApiCache(false);
  // system creates nothing and fills only the addresses
  auto sys = Call("GET", "/api/config/system");
  EXPECT_EQ(Msg(sys), "OK！");
  EXPECT_EQ(Data(sys),
            R"({"site":{"name":"","describe":"","keys":[],"logo":"http://site.test/logo.png",)"
            R"("favicon":"http://site.test/favicon.ico","lang":"","startTimeStamp":0,"icp":[]},"version":")" +
                core::Env.Version + R"("})");
  EXPECT_EQ(Stored("SITE").Id, 0);

  auto first = Call("GET", "/api/config/site");
  EXPECT_EQ(Msg(first), "站点配置初始化成功！");
  EXPECT_EQ(Str(first, "name"), "QUEN V5");
  EXPECT_EQ(Str(first, "logo"), "http://site.test/logo.png");
  EXPECT_EQ(utils::Json.Encode(first.at("data").at("icp")), "[]");
  auto row = Stored("SITE");
  ASSERT_NE(row.Id, 0);
  // the derived addresses are the reply's only
  EXPECT_EQ(utils::cast::String(row.Json.at("logo")), "");

  // a change beside the API is not seen while the entry lives
  ASSERT_TRUE(db::Query<model::Config>(db_).Eq("no", Value("SITE")).Update("json", Value(R"({"name":"beside"})")).ok());
  auto hit = Call("GET", "/api/config/site");
  EXPECT_EQ(Msg(hit), "OK！（来自缓存）");
  EXPECT_EQ(Str(hit, "name"), "QUEN V5");
  // the addresses follow the request, also on a hit
  EXPECT_EQ(Str(Call("GET", "/api/config/site", "", "", "other.test"), "logo"), "http://other.test/logo.png");

  // PUT site replaces the record as a whole and drops the entry
  auto set = Call("PUT", "/api/config/site", manager_, R"({"name":"Mine","keys":["k"]})");
  EXPECT_EQ(Msg(set), "设置成功！");
  EXPECT_EQ(Data(set), R"({"id":)" + std::to_string(row.Id) + R"(,"no":"SITE"})");
  auto fresh = Call("GET", "/api/config/site");
  EXPECT_EQ(Msg(fresh), "OK！");
  EXPECT_EQ(Str(fresh, "name"), "Mine");
  EXPECT_EQ(Str(fresh, "lang"), "zh-CN");
  EXPECT_EQ(Str(fresh, "describe"), "");
  EXPECT_EQ(utils::cast::Int64(fresh.at("data").at("startTimeStamp")), 0);

  // any other write of the setting rows drops it too
  EXPECT_EQ(Msg(Call("GET", "/api/config/site")), "OK！（来自缓存）");
  EXPECT_EQ(Msg(Call("PUT", "/api/config/update", manager_, R"({"no":"SITE","json":{"name":"Row"}})")), "更新成功！");
  auto after = Call("GET", "/api/config/site");
  EXPECT_EQ(Msg(after), "OK！");
  EXPECT_EQ(Str(after, "name"), "Row");
}

// The site record is one entry for every caller, managers too, and the writes of setting rows
// beside this controller (those of the IP list and the API keys) drop it as well.
TEST_P(ConfigApi, SiteEntrySharedAndDroppedBySettingWrites) {
  ApiCache(false);
  EXPECT_EQ(Msg(Call("GET", "/api/config/site", alice_)), "站点配置初始化成功！");
  EXPECT_EQ(Msg(Call("GET", "/api/config/site", manager_)), "OK！（来自缓存）");
  model::Config row;
  ASSERT_TRUE(control::setting::Write(db_, "ELSEWHERE", "", 1, Value(utils::Map{{"a", 1}}), std::nullopt, row).ok());
  EXPECT_EQ(Msg(Call("GET", "/api/config/site", manager_)), "OK！");
  EXPECT_EQ(Msg(Call("GET", "/api/config/site")), "OK！（来自缓存）");
}

// The response cache is keyed by the parameters a read looks at, and keeps a bounded number of
// entries per route: parameters nobody reads make no entries, and many that are read push the
// oldest out.
TEST_P(ConfigApi, ResponseCacheKeyedByWhatIsReadAndBounded) {
  ApiCache(true);
  EXPECT_EQ(Msg(Call("GET", "/api/config/site?r=1")), "站点配置初始化成功！");
  for (int r = 2; r < 6; ++r) EXPECT_EQ(Msg(Call("GET", "/api/config/site?r=" + std::to_string(r))), "OK！（来自缓存）") << r;
  Row("KNOWN", 0, "v");
  EXPECT_EQ(Msg(Call("GET", "/api/config/take?no=KNOWN&r=1")), "数据请求成功！");
  EXPECT_EQ(Msg(Call("GET", "/api/config/take?r=2&no=KNOWN")), "数据请求成功！（来自缓存）");

  const int n = static_cast<int>(api::resource::kEntriesPerRoute) + 4;
  for (int i = 0; i < n; ++i) ASSERT_EQ(Code(Call("GET", "/api/config/take?no=NONE" + std::to_string(i))), 204) << i;
  EXPECT_EQ(Msg(Call("GET", "/api/config/take?no=NONE" + std::to_string(n - 1))), "无数据！（来自缓存）");
  EXPECT_EQ(Msg(Call("GET", "/api/config/take?no=NONE0")), "无数据！") << "the oldest entry was dropped";
  EXPECT_EQ(Msg(Call("GET", "/api/config/take?no=KNOWN")), "数据请求成功！") << "and the one before it";
}

TEST_P(ConfigApi, SiteWrittenWhereNoneIs) {
  // a PUT on a database without the row stores the request's record, not the defaults
  auto set = Call("PUT", "/api/config/site", manager_, R"({"name":"First","startTimeStamp":5})");
  ASSERT_EQ(Code(set), 200) << Data(set);
  auto row = Stored("SITE");
  EXPECT_EQ(row.Uid, 1);
  EXPECT_EQ(utils::cast::String(row.Json.at("name")), "First");
  EXPECT_EQ(utils::cast::Int64(row.Json.at("startTimeStamp")), 5);
  // nobody without the rule writes it
  EXPECT_NE(Code(Call("PUT", "/api/config/site", "", R"({"name":"Anon"})")), 200);
  EXPECT_EQ(utils::cast::String(Stored("SITE").Json.at("name")), "First");
}

TEST_P(ConfigApi, AnUnreadableSiteRecordIsAFailure) {
  // the chain's own setting rows are cached by the first request
  ASSERT_EQ(Msg(Call("GET", "/api/config/system")), "OK！");
  const auto& q = db_.dialect();
  const std::string table = model::Config{}.TableName();
  ASSERT_TRUE(db_.Exec("ALTER TABLE " + q.Quote(table) + " RENAME TO " + q.Quote(table + "_away")).ok());
  for (const char* route : {"/api/config/system", "/api/config/site"}) {
    auto r = Call("GET", route);
    EXPECT_EQ(Code(r), 500) << route;
    EXPECT_EQ(Msg(r), "数据读取失败！") << route;
  }
  EXPECT_NE(Code(Call("PUT", "/api/config/site", manager_, R"({"name":"Lost"})")), 200);
  ASSERT_TRUE(db_.Exec("ALTER TABLE " + q.Quote(table + "_away") + " RENAME TO " + q.Quote(table)).ok());
  // nothing was made in its place: the first read after the failure initialises it
  EXPECT_EQ(Stored("SITE").Id, 0);
  EXPECT_EQ(Msg(Call("GET", "/api/config/site")), "站点配置初始化成功！");
}

CACHE_ENGINES(ConfigApi);

}  // namespace
