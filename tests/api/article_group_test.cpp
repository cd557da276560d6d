// The article groups through the whole /api/ chain on each engine: the option tree and how it
// ends on loops in the parent links, its order and trash rules, the computed result of every
// read, rows trimmed to `fields`, the ancestor path written after a write, the duplicate refusals
// and the articles of one group.
#include <gtest/gtest.h>

#include "api/control/article_group.h"
#include "api/controller_fixture.h"

namespace {

using utils::Value;

// Fixture for the group tests. Rows are set up straight in the database while the calls under test
// go through the API, so a test can build parent links in any shape and still compare whole
// answers as text. Emptied tables make counts and orders exact.
class Groups : public apitest::ControllerTest {
 protected:
  void SetUp() override {
    CacheModelTest::SetUp();
    // A skip or a fatal failure inside the base SetUp returns from that function alone, so it has
    // to be tested here before anything is mounted or emptied.
    if (IsSkipped() || HasFatalFailure()) return;
    Mount(control::ArticleGroup, "article-group",
          {{"PUT", "update"}, {"POST", "save"}, {"POST", "create"}, {"DELETE", "remove"}});
    if (HasFatalFailure()) return;
    // The tests change rows beside the API, and a cached answer could then be older than the table
    // it is compared with.
    ApiCache(false);
    Empty<model::ArticleGroup>();
    Empty<model::Article>();
    Empty<model::ArticleJoinGroup>();
  }

  // A group written beside the API; a parent of -1 makes the group its own parent.
  int64_t Group(const std::string& name, int64_t pid = 0, int64_t uid = 2) {
    model::ArticleGroup g;
    g.Name = name;
    g.Pid = pid;
    g.Uid = uid;
    g = Insert(g);
    // The id exists only after the insert, so a group that is its own parent is first stored with
    // pid -1 and then pointed at itself.
    if (pid == -1) SetPid(g.Id, g.Id);
    return g.Id;
  }
  // A failed ASSERT returns from this helper and not from the test that called it. Unscoped lets
  // the update reach trashed groups too.
  void SetPid(int64_t id, int64_t pid) {
    ASSERT_TRUE(db::Query<model::ArticleGroup>(db_).Unscoped().Eq("id", Value(id)).Update("pid", Value(pid)).ok());
  }
  // gtest's ASSERT macros need a void function, so a failed read is recorded with its id and the
  // caller goes on with g as it stands.
  model::ArticleGroup Row(int64_t id) {
    model::ArticleGroup g;
    EXPECT_TRUE(db::Query<model::ArticleGroup>(db_).Unscoped().Eq("id", Value(id)).First(g).ok()) << id;
    return g;
  }
  int64_t Article(const std::string& title, int64_t visit, int64_t group) {
    model::Article a;
    a.Title = title;
    // The body repeats the title so that a filter on the body can tell two articles apart: "of
    // two" matches the article "two" and not "one".
    a.Content = "body of " + title;
    a.Config_.Password = "secret";
    a.Visit = visit;
    a.Uid = 3;
    a = Insert(a);
    model::ArticleJoinGroup j;
    j.FromId = a.Id;
    j.ToId = group;
    Insert(j);
    return a.Id;
  }

  // A tree answer as text: labels, with the children of a node in brackets ("a[b,c],d").
  static std::string Shape(const Value& nodes) {
    // Null stands for no nodes, so a tree without groups compares as an empty text.
    if (nodes.is_null()) return "";
    std::string out;
    for (const auto& n : nodes.get_array()) {
      if (!out.empty()) out += ",";
      out += utils::cast::String(n.at("label"));
      // Children are written by the same function, one level deeper. A node a with the leaves b
      // and c gives "a[b,c]", and a leaf, whose children are null, gives its label alone.
      if (!n.at("children").is_null()) out += "[" + Shape(n.at("children")) + "]";
    }
    return out;
  }
  std::string Tree(const std::string& query, const std::string& token = "") {
    auto v = Call("GET", "/api/article-group/tree?" + query, token);
    EXPECT_EQ(Code(v), 200) << query;
    EXPECT_EQ(Msg(v), "数据请求成功！") << query;
    // An empty tree is a valid answer that reads as an empty text, so an answer that is no object
    // gives "?" instead, which equals none of the expected shapes.
    return v.is_object() ? Shape(v.at("data")) : "?";
  }
  // Returns the whole answer as text, so that message, code and data are compared in one go. Any
  // verb other than create is sent as PUT, which suits update but not save.
  std::string Write(const std::string& verb, const std::string& body) {
    return utils::Json.Encode(
        Call(verb == "create" ? "POST" : "PUT", "/api/article-group/" + verb, manager_, body));
  }
};

TEST_P(Groups, TreeEndsOnLoops) {
  // With no groups the tree still answers 200 with null data, unlike joins, which answers 204 when
  // it has nothing to list.
  EXPECT_EQ(utils::Json.Encode(Call("GET", "/api/article-group/tree")),
            R"({"msg":"数据请求成功！","code":200,"data":null})");
  int64_t news = Group("news"), sport = Group("sport", news);
  Group("arts", news);
  Group("music", news);
  int64_t tennis = Group("tennis", sport);
  int64_t self = Group("self", -1);
  // y needs the id of x as its parent, so the loop can be closed only afterwards, by pointing x at
  // y.
  int64_t x = Group("x"), y = Group("y", x);
  SetPid(x, y);
  int64_t gone = Group("gone", news);
  ASSERT_EQ(Code(Call("DELETE", "/api/article-group/remove", manager_, R"({"ids":[)" + std::to_string(gone) + "]}")), 200);

  // a leaf carries children null
  auto leaf = Call("GET", "/api/article-group/tree?pid=" + std::to_string(sport));
  EXPECT_EQ(utils::Json.Encode(leaf.at("data")), R"([{"value":)" + std::to_string(tennis) +
                                                     R"(,"label":"tennis","children":null}])");
  struct Case {
    std::string query, token, shape;
  };
  std::string n = std::to_string(news);
  // The loops are in no tree from the top, since none of self, x and y has parent 0. Asked for
  // below x, the answer starts with y, whose child is x, and x is not opened again: "y[x]". Below
  // news the ids run sport, arts, music, so name descending gives sport, music, arts, while a
  // refused order falls back to sport, arts, music.
  std::vector<Case> cases = {
      {"", "", "news[sport[tennis],arts,music]"},
      {"pid=0", "", "news[sport[tennis],arts,music]"},
      {"pid=" + std::to_string(self), "", "self"},
      {"pid=" + std::to_string(x), "", "y[x]"},
      {"pid=" + std::to_string(y), "", "x[y]"},
      {"pid=99999", "", ""},
      {"pid=" + n + "&order=name%20desc", "", "sport[tennis],music,arts"},
      {"pid=" + n + "&order=name%20ASC,%20id%20desc", "", "arts,music,sport[tennis]"},
      // anything but columns of the table gives id order
      {"pid=" + n + "&order=name%20desc;%20DROP%20TABLE%20quen_article_group", "", "sport[tennis],arts,music"},
      {"pid=" + n + "&order=(SELECT%201)", "", "sport[tennis],arts,music"},
      {"pid=" + n + "&order=result%20desc", "", "sport[tennis],arts,music"},
      {"pid=" + n + "&order=name%20sideways", "", "sport[tennis],arts,music"},
      // the trash: read by managers, others see the live groups only
      {"pid=" + n + "&withTrashed=true", manager_, "sport[tennis],arts,music,gone"},
      {"pid=" + n + "&onlyTrashed=true", manager_, "gone"},
      {"pid=" + n + "&withTrashed=true", alice_, "sport[tennis],arts,music"},
      {"pid=" + n + "&onlyTrashed=true", alice_, ""},
      {"pid=" + n + "&onlyTrashed=true", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Tree(c.query, c.token), c.shape) << c.query;
  // a failed read is still an answer
  ASSERT_TRUE(db_.Exec("DROP TABLE " + db_.dialect().Quote(model::ArticleGroup{}.TableName())).ok());
  // The table is dropped last because the cases before it need it. The answer equals that of an
  // empty table, so a caller cannot tell the two apart.
  EXPECT_EQ(utils::Json.Encode(Call("GET", "/api/article-group/tree")),
            R"({"msg":"数据请求成功！","code":200,"data":null})");
}

TEST_P(Groups, ReadsCarryResultsAndRowsKeepFields) {
  int64_t g = Group("news"), child = Group("sport", g);
  int64_t a1 = Article("one", 3, g), a2 = Article("two", 4, g);
  ASSERT_TRUE(db::Query<model::Article>(db_).Eq("id", Value(a2)).Delete().ok());  // its visits no longer count
  // The trashed article still counts in count and ids, so both show two articles, while visit adds
  // up the live ones: 3, not 3 + 4 = 7.
  std::string expected = R"({"article":{"count":2,"ids":[)" + std::to_string(a1) + "," + std::to_string(a2) +
                         R"(],"visit":3},"children":[{"id":)" + std::to_string(child) +
                         R"(,"name":"sport","describe":"","avatar":""}]})";
  auto take = Call("GET", "/api/article-group/take?id=" + std::to_string(g));
  EXPECT_EQ(utils::Json.Encode(take.at("data").at("result")), expected);
  // The same result is expected from three answers of different shape: take holds the row in data,
  // find holds a page with its rows in data.data, and rows holds the list directly in data.
  auto find = Call("GET", "/api/article-group/find?pid=0");
  ASSERT_EQ(Code(find), 200) << utils::Json.Encode(find);
  EXPECT_EQ(utils::Json.Encode(find.at("data").at("data").at(0).at("result")), expected);
  auto rows = Call("GET", "/api/article-group/rows?order=id%20asc");
  ASSERT_EQ(Code(rows), 200) << utils::Json.Encode(rows);
  EXPECT_EQ(utils::Json.Encode(rows.at("data").at(0).at("result")), expected);
  // A group without articles or children carries zeros and empty arrays, not nulls, so a client
  // can loop over them unchecked.
  EXPECT_EQ(utils::Json.Encode(rows.at("data").at(1).at("result")),
            R"({"article":{"count":0,"ids":[],"visit":0},"children":[]})");

  // rows keeps the keys of `fields`; find ignores them
  std::string both = R"([{"id":)" + std::to_string(g) + R"(,"name":"news"},{"id":)" + std::to_string(child) +
                     R"(,"name":"sport"}])";
  // A comma list and repeated fields[] keys must give the same rows. Comparing the whole text also
  // proves that the computed result is left out when it is not asked for.
  for (const char* q : {"fields=id,name", "fields[]=id&fields[]=name"}) {
    auto kept = Call("GET", std::string("/api/article-group/rows?order=id&") + q);
    EXPECT_EQ(utils::Json.Encode(kept.at("data")), both) << q;
  }
  auto whole = Call("GET", "/api/article-group/find?fields=id,name&pid=" + std::to_string(g));
  EXPECT_EQ(whole.at("data").at("data").at(0).at("name"), "sport");
  EXPECT_TRUE(whole.at("data").at("data").at(0).get_object().contains("result"));
  // The filter on name works although name is not among the kept fields: no group matches, so the
  // answer is 204.
  EXPECT_EQ(Code(Call("GET", "/api/article-group/rows?fields=id&name=nothing")), 204);
}

TEST_P(Groups, LeaderFollowsTheParent) {
  // Takes the id out of a write's answer. A refused write is recorded as a failure and gives 0,
  // without reaching into data that may hold no id.
  auto id = [&](const std::string& answer) {
    Value v;
    EXPECT_TRUE(utils::Json.Parse(answer, v).ok());
    EXPECT_EQ(Code(v), 200) << answer;
    return Code(v) == 200 ? utils::cast::Int64(v.at("data").at("id")) : 0;
  };
  int64_t top = id(Write("create", R"({"name":"top"})"));
  int64_t mid = id(Write("create", R"({"name":"mid","pid":)" + std::to_string(top) + "}"));
  int64_t low = id(Write("create", R"({"name":"low","pid":)" + std::to_string(mid) + "}"));
  // The ancestor path is written after the answer has gone out, so the rows are read once that
  // work has settled.
  Settle();
  EXPECT_EQ(Row(top).Leader, "");
  EXPECT_EQ(Row(mid).Leader, "|" + std::to_string(top) + "|");
  // The path runs from the topmost ancestor down to the direct parent and leaves out the group's
  // own id: low below mid below top gives "|top|mid|", with ids in place of the names.
  EXPECT_EQ(Row(low).Leader, "|" + std::to_string(top) + "|" + std::to_string(mid) + "|");
  EXPECT_EQ(Row(low).Uid, 1);

  // below its own descendant: the parent is stored, the path is not, and the tree ends
  id(Write("update", R"({"id":)" + std::to_string(top) + R"(,"pid":)" + std::to_string(low) + "}"));
  Settle();
  EXPECT_EQ(Row(top).Pid, low);
  EXPECT_EQ(Row(top).Leader, "");
  // The links now form a ring: top below low, low below mid, mid below top. Reading below low
  // walks it once and stops where low would open again. No group is left with parent 0, so the
  // tree from the top is empty.
  EXPECT_EQ(Tree("pid=" + std::to_string(low)), "top[mid[low]]");
  EXPECT_EQ(Tree(""), "");

  // save updates: a group moved below another takes its path; moved to the top, it keeps it
  int64_t other = Group("other");
  auto saved = Call("POST", "/api/article-group/save", manager_,
                    R"({"id":)" + std::to_string(top) + R"(,"pid":)" + std::to_string(other) + "}");
  EXPECT_EQ(Msg(saved), "更新成功！");
  Settle();
  // The new parent is itself at the top, so the path holds its id alone and nothing of the earlier
  // ring.
  EXPECT_EQ(Row(top).Leader, "|" + std::to_string(other) + "|");
  id(Write("update", R"({"id":)" + std::to_string(top) + R"(,"pid":0})"));
  Settle();
  EXPECT_EQ(Row(top).Pid, 0);
  EXPECT_EQ(Row(top).Leader, "|" + std::to_string(other) + "|");

  // an unknown parent is stored and gives no path; the group is in no tree from the top
  int64_t lost = id(Write("create", R"({"name":"lost","pid":99999})"));
  Settle();
  EXPECT_EQ(Row(lost).Pid, 99999);
  EXPECT_EQ(Row(lost).Leader, "");
  EXPECT_EQ(Tree("").find("lost"), std::string::npos);
  // only a manager or the owner writes, and a refused write stores no path
  auto refused = Call("PUT", "/api/article-group/update", alice_,
                      R"({"id":)" + std::to_string(lost) + R"(,"pid":)" + std::to_string(other) + "}");
  EXPECT_EQ(Code(refused), 403);
  // Waiting before the check gives a path wrongly written by the refused update time to show up.
  Settle();
  EXPECT_EQ(Row(lost).Leader, "");
}

TEST_P(Groups, DuplicateKeysAreRefused) {
  Group("taken");
  model::ArticleGroup g;
  g.Name = "other";
  g.No = "n1";
  g = Insert(g);
  struct Case {
    std::string body, answer;
  };
  // Each answer names the key that clashed. When both are taken the answer names no, not name, so
  // the order in which the two are reported is part of what is tested.
  std::vector<Case> cases = {
      {R"({"name":"taken"})", R"({"msg":"name 已存在","code":400,"data":{"id":0}})"},
      {R"({"name":"fresh","no":"n1"})", R"({"msg":"no 已存在","code":400,"data":{"id":0}})"},
      {R"({"name":"taken","no":"n1"})", R"({"msg":"no 已存在","code":400,"data":{"id":0}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Write("create", c.body), c.answer) << c.body;
  // Two groups were inserted at the start, so a count of two shows that none of the refused
  // creates left a row.
  EXPECT_EQ(CountAll<model::ArticleGroup>(true), 2);
  // empty keys are not compared
  EXPECT_EQ(Code(Call("POST", "/api/article-group/create", manager_, R"({"name":"a","no":""})")), 200);
  EXPECT_EQ(Code(Call("POST", "/api/article-group/create", manager_, R"({"name":"b","no":""})")), 200);
  // an update to another group's name is refused the same way and changes nothing
  EXPECT_EQ(Write("update", R"({"id":)" + std::to_string(g.Id) + R"(,"name":"taken"})"),
            R"({"msg":"name 已存在","code":400,"data":{"id":0}})");
  EXPECT_EQ(Row(g.Id).Name, "other");
  // A group may send its own current name: the duplicate check has to leave out the row being
  // edited, or an unchanged form could not be saved.
  EXPECT_EQ(Code(Call("PUT", "/api/article-group/update", manager_, R"({"id":)" + std::to_string(g.Id) + R"(,"name":"other"})")),
            200);
}

TEST_P(Groups, JoinsListTheArticlesOfAGroup) {
  int64_t g = Group("news"), empty = Group("empty");
  int64_t a1 = Article("one", 1, g), a2 = Article("two", 2, g);
  auto missing = Call("GET", "/api/article-group/joins");
  EXPECT_EQ(Code(missing), 400);
  EXPECT_NE(Msg(missing).find("groupId"), std::string::npos) << Msg(missing);
  // A groupId of 0 is refused like one that was not sent, while an existing group without articles
  // is a proper question with the answer 204.
  EXPECT_EQ(Code(Call("GET", "/api/article-group/joins?groupId=0")), 400);
  EXPECT_EQ(utils::Json.Encode(Call("GET", "/api/article-group/joins?groupId=" + std::to_string(empty))),
            R"({"msg":"无数据！","code":204,"data":null})");
  auto list = Call("GET", "/api/article-group/joins?order=id%20asc&groupId=" + std::to_string(g));
  ASSERT_EQ(Code(list), 200) << utils::Json.Encode(list);
  EXPECT_EQ(list.at("data").at("count"), 2);
  const auto& rows = list.at("data").at("data");
  // This has to be fatal, since the lines below index the first two rows.
  ASSERT_EQ(rows.get_array().size(), 2u);
  EXPECT_EQ(rows.at(0).at("id"), a1);
  EXPECT_EQ(rows.at(1).at("id"), a2);
  for (const auto& r : rows.get_array()) {
    EXPECT_EQ(r.at("content"), "");
    EXPECT_EQ(r.at("config").at("password"), "");
    EXPECT_EQ(r.at("groups").at(0).at("name"), "news");
    EXPECT_TRUE(r.at("tags").is_array());
    EXPECT_TRUE(r.at("result").get_object().contains("like"));
    EXPECT_EQ(r.at("user").at("id"), 3);
  }
  // the body is a filter for managers only
  std::string probe = "/api/article-group/joins?content=of%20two&groupId=" + std::to_string(g);
  // The bodies are "body of one" and "body of two". An anonymous caller's content filter is
  // dropped, not refused, so both articles come back; for the manager it applies and leaves one.
  EXPECT_EQ(Call("GET", probe).at("data").at("count"), 2);
  EXPECT_EQ(Call("GET", probe, manager_).at("data").at("count"), 1);
  // trashed articles are the managers'
  ASSERT_TRUE(db::Query<model::Article>(db_).Where("1 = 1").Delete().ok());
  EXPECT_EQ(Code(Call("GET", "/api/article-group/joins?groupId=" + std::to_string(g))), 204);
  // Trashing the articles left their links to the group in place, so a manager who asks for the
  // trash still finds both.
  EXPECT_EQ(Call("GET", "/api/article-group/joins?withTrashed=true&groupId=" + std::to_string(g), manager_)
                .at("data").at("count"),
            2);
}

// TEST_P bodies run only for the parameters their suite is instantiated with, so the tests above
// depend on this line to run at all.
CACHE_ENGINES(Groups);

}  // namespace
