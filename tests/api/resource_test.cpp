// The standard resource verbs through the whole /api/ chain, driven with the article-tags
// controller on each engine: paging, filters and ranges, hostile orders, the trash rules for
// managers and others, ownership of writes, sort at the edges, and the response cache with its
// invalidation by a write.
#include <gtest/gtest.h>

#include "api/authors.h"
#include "api/control/article_tags.h"
#include "api/controller_fixture.h"
#include "core/comm.h"
#include "model/auth.h"
#include "utils/hash.h"

namespace {

using cachetest::kNow;
using utils::Value;

class Resource : public apitest::ControllerTest {
 protected:
  void SetUp() override {
    CacheModelTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // users 2 and 3 hold every write rule of the controller, without the manager right
    Mount(control::ArticleTags, "article-tags",
          {{"PUT", "sort"}, {"PUT", "update"}, {"PUT", "restore"}, {"POST", "save"}, {"POST", "create"},
           {"DELETE", "remove"}, {"DELETE", "delete"}, {"DELETE", "clear"}});
    if (HasFatalFailure()) return;
    Empty<model::ArticleTags>();
  }

  // A tag row written beside the API.
  int64_t Tag(const std::string& name, int64_t serial, int64_t uid, int64_t create_time = kNow) {
    model::ArticleTags t;
    t.Name = name;
    t.Serial = serial;
    t.Uid = uid;
    t = Insert(t);
    EXPECT_TRUE(db::Query<model::ArticleTags>(db_).Eq("id", Value(t.Id)).Update("create_time", Value(create_time)).ok());
    return t.Id;
  }

  // The names of the rows of a list answer (find's data.data, rows' data).
  static std::vector<std::string> Names(const Value& v) {
    std::vector<std::string> out;
    if (!v.is_object() || (!v.at("data").is_object() && !v.at("data").is_array())) return out;
    const Value& d = v.at("data").is_object() ? v.at("data").at("data") : v.at("data");
    for (const auto& row : d.get_array()) out.push_back(utils::cast::String(row.at("name")));
    return out;
  }
  static std::string Ids(const Value& v) {
    return v.is_object() && v.at("data").is_object() ? utils::Json.Encode(v.at("data").at("ids")) : "?";
  }
  bool Live(int64_t id) {
    int64_t n = 0;
    EXPECT_TRUE(db::Query<model::ArticleTags>(db_).Eq("id", Value(id)).Count(n).ok());
    return n == 1;
  }
  bool Exists(int64_t id) {
    int64_t n = 0;
    EXPECT_TRUE(db::Query<model::ArticleTags>(db_).Unscoped().Eq("id", Value(id)).Count(n).ok());
    return n == 1;
  }
  int64_t SerialOf(int64_t id) {
    model::ArticleTags t;
    EXPECT_TRUE(db::Query<model::ArticleTags>(db_).Unscoped().Eq("id", Value(id)).First(t).ok());
    return t.Serial;
  }
};

TEST_P(Resource, PagesOfAFind) {
  ApiCache(false);
  for (int i = 1; i <= 21; ++i) Tag("t" + std::to_string(i), i, 1);
  struct Case {
    const char* query;
    int64_t code;
    std::vector<std::string> names;  // first and last of the page
    int64_t count, pages;
  };
  std::vector<Case> cases = {
      {"limit=10", 200, {"t21", "t12"}, 21, 3},
      {"limit=10&page=2", 200, {"t11", "t2"}, 21, 3},
      {"limit=10&page=3", 200, {"t1", "t1"}, 21, 3},
      {"limit=10&page=0", 200, {"t21", "t12"}, 21, 3},
      {"limit=10&page=4", 204, {}, 0, 0},
      {"limit=10&page=99&order=serial%20asc", 204, {}, 0, 0},
  };
  for (const auto& c : cases) {
    auto v = Call("GET", std::string("/api/article-tags/find?") + c.query);
    ASSERT_EQ(Code(v), c.code) << c.query << " " << utils::Json.Encode(v);
    if (c.code == 204) {
      EXPECT_EQ(utils::Json.Encode(v), R"({"msg":"无数据！","code":204,"data":null})") << c.query;
      continue;
    }
    auto names = Names(v);
    ASSERT_FALSE(names.empty()) << c.query;
    EXPECT_EQ(names.front(), c.names[0]) << c.query;
    EXPECT_EQ(names.back(), c.names[1]) << c.query;
    EXPECT_EQ(v.at("data").at("count"), c.count) << c.query;
    EXPECT_EQ(v.at("data").at("page"), c.pages) << c.query;
  }
  // the page size without a limit is 10
  EXPECT_EQ(Names(Call("GET", "/api/article-tags/find")).size(), 10u);
}

TEST_P(Resource, FiltersRangesAndOrders) {
  ApiCache(false);
  Tag("apple", 1, 2, 1600000000);
  Tag("banana", 2, 3, 1700000000);
  Tag("cherry", 3, 2, 1800000000);
  struct Case {
    const char* query;
    std::vector<std::string> names;
  };
  std::vector<Case> cases = {
      {"createTime=0,1700000000", {"apple"}},
      {"createTime=1700000000,0", {"cherry"}},
      {"createTime=1600000000,1700000000", {"banana", "apple"}},
      {"createTime=0,0", {"cherry", "banana", "apple"}},
      {"createTime=1700000000", {"cherry", "banana", "apple"}},
      {"name=an", {"banana"}},
      {"uid=2", {"cherry", "apple"}},
      {"uid=2&name=pp", {"apple"}},
      // orders: sortable columns with a direction in any case, else the default order
      {"order=serial%20asc", {"apple", "banana", "cherry"}},
      {"order=create_time%20DESC,%20id", {"cherry", "banana", "apple"}},
      {"order=serial", {"apple", "banana", "cherry"}},
      {"order=name%20asc", {"cherry", "banana", "apple"}},
      {"order=serial%20asc;%20DROP%20TABLE%20quen_article_tags", {"cherry", "banana", "apple"}},
      {"order=(SELECT%201)", {"cherry", "banana", "apple"}},
      {"order=serial%20asc,%20serial%20sideways", {"cherry", "banana", "apple"}},
      {"order=serial%20asc,", {"cherry", "banana", "apple"}},
      {"order=id%20desc%20--", {"cherry", "banana", "apple"}},
  };
  for (const auto& c : cases) {
    auto v = Call("GET", std::string("/api/article-tags/find?") + c.query);
    EXPECT_EQ(Names(v), c.names) << c.query << " " << utils::Json.Encode(v);
  }
  // rows: every matching row; an id list in its own order unless an order is asked for
  auto ids = [&](const std::string& q) { return Names(Call("GET", "/api/article-tags/rows?" + q)); };
  EXPECT_EQ(ids(""), (std::vector<std::string>{"cherry", "banana", "apple"}));
  model::ArticleTags a, c;
  ASSERT_TRUE(db::Query<model::ArticleTags>(db_).Eq("name", Value("apple")).First(a).ok());
  ASSERT_TRUE(db::Query<model::ArticleTags>(db_).Eq("name", Value("cherry")).First(c).ok());
  std::string list = std::to_string(a.Id) + "," + std::to_string(c.Id);
  EXPECT_EQ(ids("ids=" + list), (std::vector<std::string>{"apple", "cherry"}));
  EXPECT_EQ(ids("ids=" + std::to_string(c.Id) + "," + std::to_string(a.Id)), (std::vector<std::string>{"cherry", "apple"}));
  EXPECT_EQ(ids("ids=" + list + "&order=serial%20desc"), (std::vector<std::string>{"cherry", "apple"}));
  EXPECT_EQ(ids("createTime=1650000000,1750000000"), (std::vector<std::string>{"banana"}));
  // the table is still there and a failed read is no empty page
  EXPECT_EQ(CountAll<model::ArticleTags>(), 3);
  ASSERT_TRUE(db_.Exec("DROP TABLE " + db_.dialect().Quote(model::ArticleTags{}.TableName())).ok());
  for (const char* route : {"find", "rows", "take?id=1"}) {
    auto v = Call("GET", std::string("/api/article-tags/") + route);
    EXPECT_EQ(Code(v), 500) << route << " " << utils::Json.Encode(v);
  }
}

TEST_P(Resource, TrashForManagersAndOthers) {
  ApiCache(false);
  int64_t live = Tag("live", 1, 2), gone = Tag("gone", 2, 2);
  auto removed = Call("DELETE", "/api/article-tags/remove", manager_, R"({"ids":[)" + std::to_string(gone) + "]}");
  ASSERT_EQ(Code(removed), 200) << utils::Json.Encode(removed);
  struct Case {
    const char* who;
    std::string token;
    const char* query;
    std::vector<std::string> names;
  };
  std::vector<Case> cases = {
      {"manager", manager_, "", {"live"}},
      {"manager", manager_, "onlyTrashed=true", {"gone"}},
      {"manager", manager_, "withTrashed=1", {"gone", "live"}},
      {"manager", manager_, "onlyTrashed=true&withTrashed=true", {"gone"}},
      {"owner", alice_, "onlyTrashed=true", {}},
      {"owner", alice_, "withTrashed=true", {"live"}},
      {"anonymous", "", "onlyTrashed=1", {}},
      {"anonymous", "", "withTrashed=true", {"live"}},
  };
  for (const auto& c : cases)
    for (const char* verb : {"find", "rows"}) {
      auto v = Call("GET", std::string("/api/article-tags/") + verb + "?" + c.query, c.token);
      EXPECT_EQ(Names(v), c.names) << c.who << " " << verb << " " << c.query;
      if (c.names.empty()) {
        EXPECT_EQ(Code(v), 204) << c.who << " " << verb << " " << c.query;
      }
    }
  // take of the trash: refused to others, read by a manager
  std::string take = "/api/article-tags/take?onlyTrashed=true&id=" + std::to_string(gone);
  EXPECT_EQ(utils::Json.Encode(Call("GET", take, alice_)), R"({"msg":"无权限！","code":403,"data":null})");
  EXPECT_EQ(Call("GET", take, manager_).at("data").at("name"), "gone");
  EXPECT_EQ(Code(Call("GET", "/api/article-tags/take?id=" + std::to_string(gone))), 204);
  EXPECT_EQ(Msg(Call("GET", "/api/article-tags/take")), "id 不能为空！");
  EXPECT_EQ(Call("GET", "/api/article-tags/take?id=" + std::to_string(live)).at("data").at("name"), "live");

  // removing again keeps the time of the first removal; restore and clear
  ASSERT_TRUE(db::Query<model::ArticleTags>(db_).Unscoped().Eq("id", Value(gone)).Update("delete_time", Value(5)).ok());
  Call("DELETE", "/api/article-tags/remove", manager_, R"({"ids":[)" + std::to_string(gone) + "]}");
  model::ArticleTags row;
  ASSERT_TRUE(db::Query<model::ArticleTags>(db_).Unscoped().Eq("id", Value(gone)).First(row).ok());
  EXPECT_EQ(row.DeleteTime, 5);
  auto restored = Call("PUT", "/api/article-tags/restore", manager_, R"({"ids":[)" + std::to_string(gone) + "]}");
  EXPECT_EQ(Msg(restored), "恢复成功！");
  EXPECT_TRUE(Live(gone));
  EXPECT_EQ(utils::Json.Encode(Call("DELETE", "/api/article-tags/clear", manager_)),
            R"({"msg":"回收站已经清空！","code":204,"data":{"ids":null}})");
  // refusals of the delete family keep the shape of their data
  for (const char* verb : {"DELETE remove", "DELETE delete", "PUT restore"})
    for (const char* body : {"", R"({"ids":[]})", R"({"ids":[0]})"}) {
      std::string v = verb;
      auto space = v.find(' ');
      EXPECT_EQ(utils::Json.Encode(Call(v.substr(0, space), "/api/article-tags/" + v.substr(space + 1), manager_, body)),
                R"({"msg":"ids 不能为空！","code":400,"data":{"ids":null}})")
          << verb << " " << body;
    }
  Call("DELETE", "/api/article-tags/remove", manager_, R"({"ids":[)" + std::to_string(gone) + "]}");
  auto cleared = Call("DELETE", "/api/article-tags/clear", manager_);
  EXPECT_EQ(Ids(cleared), "[" + std::to_string(gone) + "]");
  EXPECT_FALSE(Exists(gone));
  EXPECT_TRUE(Live(live));
}

TEST_P(Resource, OwnershipNarrowsWrites) {
  ApiCache(false);
  int64_t a1 = Tag("a1", 1, 2), a2 = Tag("a2", 2, 2), b1 = Tag("b1", 3, 3);
  auto ids = [](std::initializer_list<int64_t> l) {
    std::string s = R"({"ids":[)";
    for (auto i : l) s += (s.back() == '[' ? "" : ",") + std::to_string(i);
    return s + "]}";
  };
  // a create is owned by the caller, whatever uid it sends; anonymous callers are refused first
  auto created = Call("POST", "/api/article-tags/create", alice_, R"({"name":"new","uid":3,"serial":"7"})");
  ASSERT_EQ(Code(created), 200) << utils::Json.Encode(created);
  int64_t mine = utils::cast::Int64(created.at("data").at("id"));
  model::ArticleTags row;
  ASSERT_TRUE(db::Query<model::ArticleTags>(db_).Eq("id", Value(mine)).First(row).ok());
  EXPECT_EQ(row.Uid, 2);
  EXPECT_EQ(row.Serial, 7);
  EXPECT_EQ(Code(Call("POST", "/api/article-tags/create", "", R"({"name":"x"})")), 403);
  auto bad = Call("POST", "/api/article-tags/create", alice_, R"({"name":"x","bindType":"nope"})");
  EXPECT_EQ(Code(bad), 400);
  EXPECT_NE(Msg(bad).find("bindType"), std::string::npos) << Msg(bad);
  EXPECT_EQ(Code(Call("POST", "/api/article-tags/create", alice_, R"({"name":"x","bindType":"page"})")), 200);

  // update: the owner or a manager; save picks update for a non-zero id
  EXPECT_EQ(Code(Call("PUT", "/api/article-tags/update", alice_, R"({"id":)" + std::to_string(b1) + R"(,"name":"z"})")), 403);
  EXPECT_EQ(Msg(Call("PUT", "/api/article-tags/update", alice_, R"({"id":0,"name":"z"})")), "id 不能为空！");
  EXPECT_EQ(Msg(Call("PUT", "/api/article-tags/update", alice_, R"({"id":99999,"name":"z"})")), "数据不存在！");
  auto saved = Call("POST", "/api/article-tags/save", alice_, R"({"id":)" + std::to_string(a1) + R"(,"name":"A1","json":{"k":[1]}})");
  EXPECT_EQ(utils::Json.Encode(saved), R"({"msg":"更新成功！","code":200,"data":{"id":)" + std::to_string(a1) + "}}");
  ASSERT_TRUE(db::Query<model::ArticleTags>(db_).Eq("id", Value(a1)).First(row).ok());
  EXPECT_EQ(row.Name, "A1");
  EXPECT_EQ(utils::Json.Encode(row.Json), R"({"k":[1]})");
  EXPECT_EQ(row.Serial, 1);
  EXPECT_EQ(Code(Call("PUT", "/api/article-tags/update", manager_, R"({"id":)" + std::to_string(b1) + R"(,"name":"B1"})")), 200);

  // the delete family acts on the caller's own rows among those asked for
  auto r = Call("DELETE", "/api/article-tags/remove", alice_, ids({a1, b1, 99999}));
  EXPECT_EQ(utils::Json.Encode(r), R"({"msg":"删除成功！","code":200,"data":{"ids":[)" + std::to_string(a1) + "]}}");
  EXPECT_FALSE(Live(a1));
  EXPECT_TRUE(Live(b1));
  EXPECT_EQ(utils::Json.Encode(Call("DELETE", "/api/article-tags/remove", alice_, ids({b1}))),
            R"({"msg":"无权限！","code":403,"data":{"ids":[]}})");
  EXPECT_EQ(Msg(Call("DELETE", "/api/article-tags/remove", alice_, R"({"ids":[]})")), "ids 不能为空！");
  Call("DELETE", "/api/article-tags/remove", bob_, ids({b1}));
  // a row in the trash is updated where it lies
  EXPECT_EQ(Code(Call("PUT", "/api/article-tags/update", bob_, R"({"id":)" + std::to_string(b1) + R"(,"name":"B2"})")), 200);
  ASSERT_TRUE(db::Query<model::ArticleTags>(db_).Unscoped().Eq("id", Value(b1)).First(row).ok());
  EXPECT_EQ(row.Name, "B2");
  EXPECT_GT(row.DeleteTime, 0);
  EXPECT_EQ(Ids(Call("PUT", "/api/article-tags/restore", alice_, ids({a1, b1}))), "[" + std::to_string(a1) + "]");
  EXPECT_TRUE(Live(a1));
  EXPECT_FALSE(Live(b1));
  // clear empties only the caller's own trash
  Call("DELETE", "/api/article-tags/remove", alice_, ids({a2}));
  EXPECT_EQ(Ids(Call("DELETE", "/api/article-tags/clear", alice_)), "[" + std::to_string(a2) + "]");
  EXPECT_FALSE(Exists(a2));
  EXPECT_TRUE(Exists(b1));
  EXPECT_EQ(Ids(Call("DELETE", "/api/article-tags/delete", alice_, ids({a1, b1}))), "[" + std::to_string(a1) + "]");
  EXPECT_FALSE(Exists(a1));
  EXPECT_TRUE(Exists(b1));
  EXPECT_EQ(Code(Call("DELETE", "/api/article-tags/delete", manager_, ids({b1}))), 200);
  EXPECT_FALSE(Exists(b1));
}

TEST_P(Resource, SortAtTheEdges) {
  int64_t low = Tag("low", 1, 2), mid = Tag("mid", 2, 2), top = Tag("top", 3, 2);
  auto sort = [&](int64_t id, const std::string& mode, const std::string& token) {
    return Call("PUT", "/api/article-tags/sort", token, R"({"id":)" + std::to_string(id) + R"(,"mode":")" + mode + "\"}");
  };
  struct Case {
    int64_t id;
    const char* mode;
    int64_t code;
    const char* msg;
    std::vector<int64_t> serials;  // low, mid, top after the step
  };
  std::vector<Case> cases = {
      {top, "up", 201, "已经是第一个了！", {1, 2, 3}},
      {low, "down", 201, "已经是最后一个了！", {1, 2, 3}},
      {mid, "UP", 200, "OK了！", {1, 3, 2}},
      {mid, "down", 200, "OK了！", {1, 2, 3}},
      {low, "left", 400, "参数错误！", {1, 2, 3}},
      {99999, "up", 204, "数据不存在！", {1, 2, 3}},
      {0, "up", 400, "id 不能为空！", {1, 2, 3}},
  };
  for (const auto& c : cases) {
    auto v = sort(c.id, c.mode, alice_);
    EXPECT_EQ(Code(v), c.code) << c.mode << " " << utils::Json.Encode(v);
    EXPECT_EQ(Msg(v), c.msg) << c.mode;
    EXPECT_EQ((std::vector<int64_t>{SerialOf(low), SerialOf(mid), SerialOf(top)}), c.serials) << c.id << " " << c.mode;
  }
  // another's row is refused
  EXPECT_EQ(Code(sort(mid, "up", bob_)), 403);
  // a row sharing the top serial moves above it
  ASSERT_TRUE(db::Query<model::ArticleTags>(db_).Eq("id", Value(mid)).Update("serial", Value(3)).ok());
  EXPECT_EQ(Code(sort(mid, "up", alice_)), 200);
  EXPECT_EQ(SerialOf(mid), 4);
  // all on one serial: down raises every other row, so the row ends last
  ASSERT_TRUE(db::Query<model::ArticleTags>(db_).Where("1 = 1").Update("serial", Value(5)).ok());
  EXPECT_EQ(Code(sort(mid, "down", manager_)), 200);
  EXPECT_EQ((std::vector<int64_t>{SerialOf(low), SerialOf(mid), SerialOf(top)}), (std::vector<int64_t>{6, 5, 6}));
}

// The handlers check the database handle once, before any verb: a read fails as a read does,
// and the verbs never run on an empty handle.
TEST_P(Resource, WithoutADatabaseNothingRunsOnAnEmptyHandle) {
  Tag("kept", 1, 1);
  auto& main = modeltest::ModelTest::engine_;
  main->ReplaceConn(db::DB());
  auto find = Call("GET", "/api/article-tags/find");
  auto take = Call("GET", "/api/article-tags/take?id=1");
  auto create = Call("POST", "/api/article-tags/create", manager_, R"({"name":"new"})");
  auto save = Call("POST", "/api/article-tags/save", manager_, R"({"id":0,"name":"new"})");
  main->ReplaceConn(db_);
  EXPECT_EQ(std::make_pair(Code(find), Msg(find)), std::make_pair(int64_t{500}, std::string("数据读取失败！")));
  EXPECT_EQ(Code(take), 500);
  // a signed-in write stops earlier, at the rights the chain cannot read
  for (const auto* v : {&create, &save}) EXPECT_EQ(Code(*v), 500) << utils::Json.Encode(*v);
  EXPECT_EQ(CountAll<model::ArticleTags>(), 1);
}

TEST_P(Resource, CachedReadsAreDroppedByAWrite) {
  ApiCache(true);
  int64_t id = Tag("first", 1, 2);
  for (const std::string& target : {std::string("/api/article-tags/find"), std::string("/api/article-tags/rows"),
                                    "/api/article-tags/take?id=" + std::to_string(id)}) {
    auto miss = Call("GET", target);
    EXPECT_EQ(Msg(miss), "数据请求成功！") << target;
    // a change beside the API is not seen while the entry lives
    ASSERT_TRUE(db::Query<model::ArticleTags>(db_).Eq("id", Value(id)).Update("name", Value("beside")).ok());
    auto hit = Call("GET", target);
    EXPECT_EQ(Msg(hit), "数据请求成功！（来自缓存）") << target;
    EXPECT_EQ(utils::Json.Encode(hit.at("data")), utils::Json.Encode(miss.at("data"))) << target;
    // any write of the controller drops it
    Call("PUT", "/api/article-tags/update", alice_, R"({"id":)" + std::to_string(id) + R"(,"name":"second"})");
    auto fresh = Call("GET", target);
    EXPECT_EQ(Msg(fresh), "数据请求成功！") << target;
    EXPECT_NE(utils::Json.Encode(fresh).find("second"), std::string::npos) << target;
    Call("PUT", "/api/article-tags/update", alice_, R"({"id":)" + std::to_string(id) + R"(,"name":"first"})");
  }
  // a manager's cached list with the trash is served to nobody else
  int64_t gone = Tag("gone", 2, 2);
  Call("DELETE", "/api/article-tags/remove", manager_, R"({"ids":[)" + std::to_string(gone) + "]}");
  EXPECT_EQ(Names(Call("GET", "/api/article-tags/find?withTrashed=true", manager_)),
            (std::vector<std::string>{"gone", "first"}));
  auto other = Call("GET", "/api/article-tags/find?withTrashed=true", alice_);
  EXPECT_EQ(Names(other), (std::vector<std::string>{"first"}));
  EXPECT_EQ(Msg(Call("GET", "/api/article-tags/find?withTrashed=true", manager_)), "数据请求成功！（来自缓存）");
}

TEST_P(Resource, AuthorCardsOfEveryRow) {
  std::vector<model::Article> rows(4);
  for (auto [i, uid] : std::vector<std::pair<int, int64_t>>{{0, 3}, {1, 2}, {2, 99}, {3, 2}}) rows[i].Uid = uid;
  rows[2].User.Id = 7;  // a card of no one: an unknown author has the empty card
  api::AuthorCards(rows);
  std::vector<int64_t> ids;
  for (const auto& r : rows) ids.push_back(r.User.Id);
  EXPECT_EQ(ids, (std::vector<int64_t>{3, 2, 0, 2}));
  // each the card the user's own lookup gives
  for (int i : {0, 1, 3})
    EXPECT_EQ(utils::Json.Encode(utils::ApiJson.ToValue(rows[i].User)),
              utils::Json.Encode(utils::ApiJson.ToValue(cache::Users.GetAuthorByUid(rows[i].Uid))));
}

CACHE_ENGINES(Resource);

// A table with the policy members that change one read or one write: a list filter of find
// alone, a completion per read, checks of the request before any row is read, and the data of
// a write read back.
class HookTags final : public api::API {
 public:
  api::Routes GenRoute() const override {
    auto p = control::ArticleTagsClass::Policy();
    p.route = "hook-tags";
    p.in.clear();
    p.find_in = {"uid"};
    auto mark = [](std::string m) {
      return [m](server::Context&, const db::DB&, std::vector<model::ArticleTags>& rows) {
        for (auto& r : rows) r.Remark = m;
        return utils::Error{};
      };
    };
    p.complete = mark("find");
    p.complete_take = mark("take");
    p.complete_rows = mark("rows");
    p.verify_write = [](server::Context&, api::Verb, const utils::Map&, api::BoundRecord sent) -> api::Refusal {
      if (sent.As<control::Tags>().Name == "refused") return {400, "refused"};
      return {};
    };
    p.written_data = [](const db::DB& d, int64_t id, std::string& data) -> utils::Error {
      model::ArticleTags t;
      if (auto e = db::Query<model::ArticleTags>(d).Eq("id", Value(id)).First(t); !e.ok()) return e;
      data = utils::Json.Encode(Value(utils::Map{{"stored", t.Name}}));
      return {};
    };
    return api::Standard<model::ArticleTags, control::Tags, control::TagsFind>(p, "hooks");
  }
};

class PolicyHooks : public apitest::ControllerTest {};

TEST_P(PolicyHooks, ChangeOneReadOrOneWrite) {
  HookTags hooks;
  Mount(hooks, "hook-tags", {{"PUT", "update"}, {"POST", "create"}});
  if (HasFatalFailure()) return;
  Empty<model::ArticleTags>();
  std::map<int64_t, int64_t> ids;
  for (int64_t uid : {2, 3}) {
    model::ArticleTags t;
    t.Name = "of " + std::to_string(uid);
    t.Uid = uid;
    ids[uid] = Insert(t).Id;
  }
  auto remarks = [](const Value& v) {
    std::vector<std::string> out;
    if (Code(v) != 200) return out;
    const Value& d = v.at("data").is_object() && v.at("data").as_object().contains("data") ? v.at("data").at("data") : v.at("data");
    if (d.is_object()) return std::vector<std::string>{utils::cast::String(d.at("remark"))};
    for (const auto& r : d.get_array()) out.push_back(utils::cast::String(r.at("remark")));
    return out;
  };
  EXPECT_EQ(remarks(Call("GET", "/api/hook-tags/find?uid=2")), (std::vector<std::string>{"find"}));
  EXPECT_EQ(remarks(Call("GET", "/api/hook-tags/rows?uid=2")), (std::vector<std::string>{"rows", "rows"}));
  EXPECT_EQ(remarks(Call("GET", "/api/hook-tags/take?id=" + std::to_string(ids[2]))), (std::vector<std::string>{"take"}));

  EXPECT_EQ(utils::Json.Encode(Call("POST", "/api/hook-tags/create", manager_, R"({"name":"new"})")),
            R"({"msg":"创建成功！","code":200,"data":{"stored":"new"}})");
  const std::string id = std::to_string(ids[3]);
  EXPECT_EQ(utils::Json.Encode(Call("PUT", "/api/hook-tags/update", manager_, R"({"id":)" + id + R"(,"name":"renamed"})")),
            R"({"msg":"更新成功！","code":200,"data":{"stored":"renamed"}})");
  // a failed write names no row
  EXPECT_EQ(utils::Json.Encode(Call("PUT", "/api/hook-tags/update", manager_, R"({"id":999999,"name":"x"})")),
            R"({"msg":"数据不存在！","code":400,"data":null})");
  // the checks come before any row is read, after update's key
  EXPECT_EQ(Msg(Call("PUT", "/api/hook-tags/update", manager_, R"({"id":999999,"name":"refused"})")), "refused");
  EXPECT_EQ(Msg(Call("PUT", "/api/hook-tags/update", manager_, R"({"name":"refused"})")), "id 不能为空！");
  EXPECT_EQ(Msg(Call("POST", "/api/hook-tags/create", manager_, R"({"name":"refused"})")), "refused");
  EXPECT_EQ(CountAll<model::ArticleTags>(), 3);
}

CACHE_ENGINES(PolicyHooks);

// A table whose reads depend on a fact of the caller that is not his id: signed-in readers also
// see the rows of user 3, anonymous ones do not. The fact goes into the names of stored reads.
class SignedInTags final : public api::API {
 public:
  explicit SignedInTags(bool keyed) : keyed_(keyed) {}
  api::Routes GenRoute() const override {
    auto p = control::ArticleTagsClass::Policy();
    p.route = "team-tags";
    p.scopes = [](server::Context& ctx, db::Scopes& scopes) {
      if (api::User(ctx).Id == 0) scopes.push_back([](db::Statement& st) { st.Where(st.Column("uid") + " <> 3", {}); });
    };
    if (keyed_) p.cache_key = [](server::Context& ctx) { return api::User(ctx).Id != 0 ? "&signed" : ""; };
    return api::Standard<model::ArticleTags, control::Tags, control::TagsFind>(p, "team");
  }

 private:
  bool keyed_;
};

class CallerFacts : public apitest::ControllerTest {
 protected:
  void Start(const api::API& c) {
    Mount(c, "team-tags", {});
    Empty<model::ArticleTags>();
    for (int64_t uid : {2, 3}) {
      model::ArticleTags t;
      t.Name = "of " + std::to_string(uid);
      t.Uid = uid;
      Insert(t);
    }
    ApiCache(true);
  }
  // The rows a reader is given and whether they came from the cache.
  std::pair<int64_t, bool> Count(const std::string& token) {
    auto v = Call("GET", "/api/team-tags/find", token);
    int64_t n = Code(v) == 200 ? utils::cast::Int64(v.at("data").at("count")) : 0;
    return {n, Msg(v).find("来自缓存") != std::string::npos};
  }
};

TEST_P(CallerFacts, KeyStoredReadsApart) {
  SignedInTags keyed(true);
  Start(keyed);
  if (HasFatalFailure()) return;
  EXPECT_EQ(Count(""), std::make_pair(int64_t{1}, false));
  // the anonymous entry is not the signed-in reader's
  EXPECT_EQ(Count(alice_), std::make_pair(int64_t{2}, false));
  EXPECT_EQ(Count(bob_), std::make_pair(int64_t{2}, true));
  EXPECT_EQ(Count(""), std::make_pair(int64_t{1}, true));
}

CACHE_ENGINES(CallerFacts);

}  // namespace
