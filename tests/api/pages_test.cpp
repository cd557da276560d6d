// The pages through the whole /api/ chain on each engine: lists without the body and with the
// owner's card, the key and last-edit filters, the key refused while a trashed page holds it,
// the editor enumeration, and the last-edit time that only a successful update writes.
#include <gtest/gtest.h>

#include "api/control/pages.h"
#include "api/controller_fixture.h"

namespace {

using cachetest::kNow;
using utils::Value;

class PagesApi : public apitest::ControllerTest {
 protected:
  // A skip or fatal failure inside a called function returns from that function alone, so the
  // state is asked again after the base SetUp and after Mount before the table is touched.
  void SetUp() override {
    CacheModelTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Mount(control::Pages, "pages", {{"PUT", "update"}, {"POST", "save"}, {"POST", "create"}, {"DELETE", "remove"}});
    if (HasFatalFailure()) return;
    // With stored answers off, a read sees the rows a test has just written straight to the table.
    ApiCache(false);
    Empty<model::Pages>();
  }

  // The serial is the length of the key, so for a, bb and ccc both serial and id rise in the order
  // of insertion. The last-edit time is set on the column by a second query once Insert has given
  // the id.
  int64_t Page(const std::string& no, int64_t uid, int64_t last_update = 0) {
    model::Pages p;
    p.No = no;
    p.Title = "title " + no;
    p.Content = "<p>body of " + no + "</p>";
    p.Uid = uid;
    p.Serial = static_cast<int64_t>(no.size());
    p = Insert(p);
    EXPECT_TRUE(db::Query<model::Pages>(db_).Eq("id", Value(p.Id)).Update("last_update", Value(last_update)).ok());
    return p.Id;
  }
  // Unscoped also finds a trashed page, which the update test reads back after deleting it. A
  // failed read is reported with the id and yields a default page, since ASSERT macros cannot be
  // used in a function that returns a value.
  model::Pages Row(int64_t id) {
    model::Pages p;
    EXPECT_TRUE(db::Query<model::Pages>(db_).Unscoped().Eq("id", Value(id)).First(p).ok()) << id;
    return p;
  }
  // The keys of the pages of a list answer (find's data.data, rows' data), in order.
  static std::string Keys(const Value& v) {
    // The dash marks an answer that holds no list, so it cannot be mistaken for the empty string
    // of a list without rows.
    if (!v.is_object() || (!v.at("data").is_object() && !v.at("data").is_array())) return "-";
    const Value& d = v.at("data").is_object() ? v.at("data").at("data") : v.at("data");
    std::string out;
    for (const auto& row : d.get_array()) out += (out.empty() ? "" : ",") + utils::cast::String(row.at("no"));
    return out;
  }
};

TEST_P(PagesApi, ListsLeaveOutTheBody) {
  int64_t about = Page("about", 2);
  Page("terms", 3);
  for (const char* verb : {"find", "rows"}) {
    // The order is given explicitly because both keys have five letters and so share the serial 5.
    auto v = Call("GET", std::string("/api/pages/") + verb + "?order=id%20asc");
    ASSERT_EQ(Code(v), 200) << verb << " " << utils::Json.Encode(v);
    EXPECT_EQ(Keys(v), "about,terms") << verb;
    const Value& rows = v.at("data").is_object() ? v.at("data").at("data") : v.at("data");
    for (const auto& r : rows.get_array()) {
      // The content key stays in the row with an empty string, so reading it works in lists too;
      // take below returns the full body.
      EXPECT_EQ(r.at("content"), "") << verb;
      EXPECT_NE(r.at("title"), "") << verb;
    }
    EXPECT_EQ(rows.at(0).at("user").at("id"), 2) << verb;
    EXPECT_EQ(rows.at(1).at("user").at("id"), 3) << verb;
  }
  auto take = Call("GET", "/api/pages/take?id=" + std::to_string(about));
  EXPECT_EQ(take.at("data").at("content"), "<p>body of about</p>");
  EXPECT_EQ(take.at("data").at("user").at("id"), 2);
  // Naming content in fields keeps the key in the row but does not bring the body back.
  auto kept = Call("GET", "/api/pages/rows?order=id&fields=no,content");
  EXPECT_EQ(utils::Json.Encode(kept.at("data")), R"([{"no":"about","content":""},{"no":"terms","content":""}])");
}

TEST_P(PagesApi, FiltersByKeyAndLastEdit) {
  Page("a", 2, 100);
  Page("bb", 2, 200);
  Page("ccc", 3, 300);
  struct Case {
    const char* query;
    const char* keys;
  };
  // Without an order the expected keys run from the newest page to the oldest. The range 150,300
  // leaves out a at 100 and takes bb at 200 and ccc at 300, so the upper bound is included.
  // Several filters must all hold: uid=3 with no=a matches nothing. The text filters match parts,
  // so "of cc" finds "body of ccc" although lists show no body.
  std::vector<Case> cases = {
      {"no[]=a&no[]=ccc", "ccc,a"},
      {"no[]=a&no[]=bb", "bb,a"},
      {"no=zzz", ""},
      {"lastUpdate=150,300", "ccc,bb"},
      {"lastUpdate=0,150", "a"},
      {"lastUpdate=250,400", "ccc"},
      {"uid=2", "bb,a"},
      {"uid=3&no=a", ""},
      {"title=title%20b", "bb"},
      {"content=of%20cc", "ccc"},
  };
  for (const auto& c : cases)
    for (const char* verb : {"find", "rows"}) {
      auto v = Call("GET", std::string("/api/pages/") + verb + "?" + c.query);
      // A list without matches answers code 204, so there are no keys to compare.
      if (*c.keys == '\0') {
        EXPECT_EQ(Code(v), 204) << verb << " " << c.query;
      } else {
        EXPECT_EQ(Keys(v), c.keys) << verb << " " << c.query << " " << utils::Json.Encode(v);
      }
    }
}

TEST_P(PagesApi, CreateChecksKeyAndEditor) {
  int64_t old = Page("old", 2);
  // This delete leaves the row in the table as trash, and the key "old" stays taken.
  ASSERT_TRUE(db::Query<model::Pages>(db_).Eq("id", Value(old)).Delete().ok());
  auto dup = Call("POST", "/api/pages/create", alice_, R"({"no":"old","title":"again"})");
  EXPECT_EQ(Code(dup), 400);
  EXPECT_EQ(Msg(dup), "no 已存在");
  auto bad = Call("POST", "/api/pages/create", alice_, R"({"no":"new","editor":"word"})");
  EXPECT_EQ(Code(bad), 400);
  EXPECT_NE(Msg(bad).find("editor"), std::string::npos) << Msg(bad);
  // The count of 1 is the trashed page itself, so neither refused create has left a row.
  EXPECT_EQ(CountAll<model::Pages>(true), 1);

  // The body tries to set lastUpdate and uid: the stored row keeps 0 and gets the caller's id 2
  // instead of 99 and 3. The editor is left out to show its default.
  auto made = Call("POST", "/api/pages/create", alice_, R"({"no":"new","title":"t","content":"c","lastUpdate":99,"uid":3})");
  ASSERT_EQ(Code(made), 200) << utils::Json.Encode(made);
  auto row = Row(utils::cast::Int64(made.at("data").at("id")));
  EXPECT_EQ(row.Editor, "rich-text");
  EXPECT_EQ(row.LastUpdate, 0);
  EXPECT_EQ(row.Uid, 2);
  // A save without an id creates a page, here with the second accepted editor.
  auto md = Call("POST", "/api/pages/save", alice_, R"({"no":"md","editor":"markdown"})");
  ASSERT_EQ(Code(md), 200) << utils::Json.Encode(md);
  EXPECT_EQ(Row(utils::cast::Int64(md.at("data").at("id"))).Editor, "markdown");
}

TEST_P(PagesApi, UpdateStampsTheLastEdit) {
  int64_t mine = Page("mine", 2), theirs = Page("theirs", 3);
  std::string id = std::to_string(mine);
  // The lastUpdate of 5 in the body is overridden by the server's time, which the fixture holds at
  // kNow.
  auto ok = Call("PUT", "/api/pages/update", alice_, R"({"id":)" + id + R"(,"title":"new title","lastUpdate":5})");
  EXPECT_EQ(utils::Json.Encode(ok), R"({"msg":"更新成功！","code":200,"data":{"id":)" + id + "}}");
  EXPECT_EQ(Row(mine).Title, "new title");
  EXPECT_EQ(Row(mine).LastUpdate, kNow);
  EXPECT_EQ(Row(mine).Content, "<p>body of mine</p>");

  // failed updates leave the page as it was
  ASSERT_TRUE(db::Query<model::Pages>(db_).Eq("id", Value(mine)).Update("last_update", Value(7)).ok());
  struct Case {
    std::string token, body;
    int64_t code;
    const char* msg;
  };
  // All cases aim at the state left by the first update: a key held by another page, a caller who
  // is not the owner, id 0 treated as missing, an unknown id and an editor outside the
  // enumeration. A null msg leaves the text unchecked.
  std::vector<Case> cases = {
      {alice_, R"({"id":)" + id + R"(,"no":"theirs"})", 400, "no 已存在"},
      {bob_, R"({"id":)" + id + R"(,"title":"bob"})", 403, "无权限！"},
      {alice_, R"({"id":0,"title":"x"})", 400, "id 不能为空！"},
      {alice_, R"({"id":99999,"title":"x"})", 400, "数据不存在！"},
      {alice_, R"({"id":)" + id + R"(,"editor":"word"})", 400, nullptr},
  };
  for (const auto& c : cases) {
    auto v = Call("PUT", "/api/pages/update", c.token, c.body);
    EXPECT_EQ(Code(v), c.code) << c.body;
    if (c.msg) {
      EXPECT_EQ(Msg(v), c.msg) << c.body;
    }
    // The 7 written before the loop differs from kNow, so a stamp made by a refused update would
    // show here.
    EXPECT_EQ(Row(mine).LastUpdate, 7) << c.body;
    EXPECT_EQ(Row(mine).Title, "new title") << c.body;
  }
  // a manager edits anyone's page, also in the trash; save with an id updates
  ASSERT_TRUE(db::Query<model::Pages>(db_).Eq("id", Value(theirs)).Delete().ok());
  EXPECT_EQ(Code(Call("POST", "/api/pages/save", manager_, R"({"id":)" + std::to_string(theirs) + R"(,"title":"m"})")), 200);
  EXPECT_EQ(Row(theirs).Title, "m");
  EXPECT_EQ(Row(theirs).LastUpdate, kNow);
  // The edit does not bring the page back: its delete time is still set.
  EXPECT_GT(Row(theirs).DeleteTime, 0);
}

CACHE_ENGINES(PagesApi);

}  // namespace
