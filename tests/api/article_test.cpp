// The article controller through the whole /api/ chain on each engine: who may read an article
// (and whose reading counts as a visit), what lists show of articles, edits that must keep what
// they do not send, the links that go with a deleted article, and likes and favourites, also
// when one user's first reactions arrive at once.
#include <gtest/gtest.h>

#include <thread>

#include "api/control/article.h"
#include "api/controller_fixture.h"
#include "model/exp.h"
#include "model/visits.h"

namespace {

using cachetest::kNow;
using utils::Value;

// Fixture for the article tests. Articles, tags, groups and links are inserted directly, requests
// go through the API, and the helpers then read the tables back, so a test can compare what was
// answered with what was stored.
class Articles : public apitest::ControllerTest {
 protected:
  void SetUp() override {
    CacheModelTest::SetUp();
    // Leaving the base SetUp early does not leave this one, so a skipped or failed setup is caught
    // here before routes are mounted and articles emptied.
    if (IsSkipped() || HasFatalFailure()) return;
    Mount(control::Article, "article",
          {{"PUT", "update"}, {"PUT", "restore"}, {"POST", "save"}, {"POST", "create"}, {"DELETE", "remove"},
           {"DELETE", "delete"}, {"DELETE", "clear"}});
    if (HasFatalFailure()) return;
    Empty<model::Article>();
    // Off by default, so that a read reflects rows changed beside the API. The tests about cached
    // answers switch it on themselves.
    ApiCache(false);
  }

  // An article written beside the API.
  int64_t Art(const std::string& title, int64_t uid, const std::string& visible = "everyone",
              const std::string& password = "", const std::string& content = "body") {
    // A direct insert passes by the checks of the create route, which is how a test gets a
    // protected article with no password although create refuses one.
    model::Article a;
    a.Title = title;
    a.Uid = uid;
    a.Visible = visible;
    a.Content = content;
    a.Config_.Password = password;
    return Insert(a).Id;
  }
  // Reads trashed articles as well, so tests can look at DeleteTime and at edits made in the
  // trash. A failed read is recorded and the caller goes on with the article as it stands.
  model::Article Row(int64_t id) {
    model::Article a;
    EXPECT_TRUE(db::Query<model::Article>(db_).Unscoped().Eq("id", Value(id)).First(a).ok()) << id;
    return a;
  }
  int64_t Tag(const std::string& name) {
    model::ArticleTags t;
    t.Name = name;
    return Insert(t).Id;
  }
  int64_t Group(const std::string& name) {
    model::ArticleGroup g;
    g.Name = g.No = name;
    return Insert(g).Id;
  }
  // Writes one row to each join table, so a freshly linked article has one entry in TagsOf and a
  // GroupLinks of 1.
  void Link(int64_t article, int64_t tag, int64_t group) {
    model::ArticleJoinTags t;
    t.FromId = article;
    t.ToId = tag;
    Insert(t);
    model::ArticleJoinGroup g;
    g.FromId = article;
    g.ToId = group;
    Insert(g);
  }
  // Sorted by tag id, so that comparing with an expected vector does not depend on the order in
  // which the links were written.
  std::vector<int64_t> TagsOf(int64_t article) {
    std::vector<model::ArticleJoinTags> rows;
    EXPECT_TRUE(db::Query<model::ArticleJoinTags>(db_).Eq("article_id", Value(article)).Order("tag_id").Find(rows).ok());
    std::vector<int64_t> out;
    for (const auto& r : rows) out.push_back(r.ToId);
    return out;
  }
  int64_t GroupLinks(int64_t article) {
    int64_t n = 0;
    EXPECT_TRUE(db::Query<model::ArticleJoinGroup>(db_).Eq("article_id", Value(article)).Count(n).ok());
    return n;
  }
  // Counts a user's reward rows for visits in the Exp table. This is separate from the Visit
  // number on the article, and a read that counts has to move both.
  int64_t Visits(int64_t uid) {
    int64_t n = 0;
    EXPECT_TRUE(db::Query<model::Exp>(db_).Eq("uid", Value(uid)).Eq("scene", Value("visit")).Count(n).ok());
    return n;
  }
  // Works for likes and favourites alike. Order by id puts the row stored first at index 0, which
  // a later check on the oldest reaction relies on.
  template <db::Model R>
  std::vector<R> Reactions() {
    std::vector<R> rows;
    EXPECT_TRUE(db::Query<R>(db_).Order("id").Find(rows).ok());
    return rows;
  }
  static std::string J(const Value& v) { return utils::Json.Encode(v); }
  static std::string Id(int64_t id) { return std::to_string(id); }
  // The titles of a page (find, favourites) or a list (rows).
  static std::vector<std::string> Titles(const Value& v) {
    std::vector<std::string> out;
    if (!v.is_object()) return out;
    // A page keeps its rows one level deeper than a list does. If neither place holds an array, as
    // in a 204 answer with null data, the result is an empty vector, so "no rows" can be compared
    // like any other list.
    const Value& d = v.at("data").is_object() ? v.at("data").at("data") : v.at("data");
    if (!d.is_array()) return out;
    for (const auto& row : d.get_array()) out.push_back(utils::cast::String(row.at("title")));
    return out;
  }
  Value Like(const std::string& token, const std::string& body) { return Call("POST", "/api/article/like", token, body); }
};

TEST_P(Articles, WhoMayReadAnArticleAndWhoseReadCounts) {
  // One article for each kind of visibility, all by user 2, and a protected one whose stored
  // password is blank, which no password may open.
  int64_t open = Art("open", 2), login = Art("login", 2, "login"), mine = Art("mine", 2, "myself"),
          locked = Art("locked", 2, "password", "s3cret"), blank = Art("blank", 2, "password", "");
  struct Case {
    const char* who;
    std::string token;
    int64_t uid;
    int64_t id;
    const char* password;
    int64_t code;
    const char* msg;
  };
  // Asking without a password gives 412, a wrong one gives 400. Being a manager does not open a
  // private article, and even the author has to send the password of a protected one. "s3cre" and
  // "s3cret!" are the right password with a character cut off and one added, so a comparison by
  // prefix would fail here.
  std::vector<Case> cases = {
      {"anonymous", "", 0, open, "", 200, "数据请求成功！"},
      {"anonymous", "", 0, login, "", 412, "登录可见！"},
      {"reader", bob_, 3, login, "", 200, "数据请求成功！"},
      {"anonymous", "", 0, mine, "", 412, "私密文章，仅自己可见！"},
      {"reader", bob_, 3, mine, "", 412, "私密文章，仅自己可见！"},
      {"manager", manager_, 1, mine, "", 412, "私密文章，仅自己可见！"},
      {"author", alice_, 2, mine, "", 200, "数据请求成功！"},
      {"anonymous", "", 0, locked, "", 412, "文章密码保护，需要密码！"},
      {"author", alice_, 2, locked, "", 412, "文章密码保护，需要密码！"},
      {"reader", bob_, 3, locked, "s3cre", 400, "密码错误！"},
      {"reader", bob_, 3, locked, "s3cret!", 400, "密码错误！"},
      {"reader", bob_, 3, locked, "s3cret", 200, "数据请求成功！"},
      {"anonymous", "", 0, locked, "s3cret", 200, "数据请求成功！"},
      {"anonymous", "", 0, blank, "anything", 400, "密码错误！"},
      {"anonymous", "", 0, 99999, "", 400, "无数据！"},
      {"anonymous", "", 0, 0, "", 400, "id 不能为空！"},
  };
  ASSERT_TRUE(model::Visits.Articles.Flush(db_).ok());  // sums left by earlier tests
  for (const auto& c : cases) {
    std::string what = std::string(c.who) + " " + Id(c.id) + " " + c.password;
    // The ids 99999 and 0 have no row, so reading one would itself be recorded as a failure.
    int64_t before = c.id == 99999 || c.id == 0 ? 0 : Row(c.id).Visit;
    int64_t awards = Visits(c.uid);
    auto v = Call("GET", "/api/article/take?id=" + Id(c.id) + "&password=" + c.password, c.token);
    // Fatal on purpose: the checks below reach into data, whose shape depends on this code.
    ASSERT_EQ(Code(v), c.code) << what << " " << J(v);
    EXPECT_EQ(Msg(v), c.msg) << what;
    bool read = c.code == 200;
    if (read) {
      EXPECT_EQ(v.at("data").at("id"), c.id) << what;
      EXPECT_EQ(v.at("data").at("config").at("password"), "") << what;
      EXPECT_EQ(v.at("data").at("content"), "body") << what;
      EXPECT_EQ(v.at("data").at("visit"), before) << what << ": the reply shows the count before the visit";
      EXPECT_TRUE(v.at("data").at("result").at("like").is_object()) << what;
    } else if (c.code == 412 || std::string(c.msg) == "密码错误！") {
      // A reader who is turned away learns the kind of protection and nothing else of the article,
      // since the whole of data is compared.
      EXPECT_EQ(J(v.at("data")), R"({"visible":")" + Row(c.id).Visible + "\"}") << what;
    } else {
      EXPECT_TRUE(v.at("data").is_null()) << what;
    }
    if (c.id != 99999 && c.id != 0) {
      // Visits are gathered first and reach the table in Flush. The row is therefore checked
      // before the flush, where it must be unchanged, and again after it, where a successful read
      // has added 1 and a refused one nothing.
      EXPECT_EQ(Row(c.id).Visit, before) << what << ": a read writes nothing";
      ASSERT_TRUE(model::Visits.Articles.Flush(db_).ok());
      EXPECT_EQ(Row(c.id).Visit, before + (read ? 1 : 0)) << what;
    }
    if (c.uid != 0) {
      // A successful read by a signed-in user adds one reward row. Bob is refused the private
      // article and two wrong passwords, and gains one row each for the login article and the
      // locked one. Anonymous callers have uid 0 and are left out.
      EXPECT_EQ(Visits(c.uid), awards + (read ? 1 : 0)) << what;
    }
  }
  // a trashed article is no article to a reader
  Call("DELETE", "/api/article/remove", manager_, R"({"ids":[)" + Id(open) + "]}");
  EXPECT_EQ(J(Call("GET", "/api/article/take?id=" + Id(open))), R"({"msg":"无数据！","code":400,"data":null})");

  // a cached take is checked against the stored password, and its reply blanked as well
  ApiCache(true);
  // The first request fills the cache and the same one again is answered from it, which the
  // message shows. The password must be blank in the cached reply too.
  std::string right = "/api/article/take?id=" + Id(locked) + "&password=s3cret";
  EXPECT_EQ(Msg(Call("GET", right)), "数据请求成功！");
  auto hit = Call("GET", right);
  EXPECT_EQ(Msg(hit), "数据请求成功！（来自缓存）");
  EXPECT_EQ(hit.at("data").at("config").at("password"), "");
  EXPECT_EQ(Msg(Call("GET", "/api/article/take?id=" + Id(locked) + "&password=nope")), "密码错误！");
  // Asked twice with the same wrong password, so that a reply stored by the first request would
  // show in the second.
  EXPECT_EQ(Msg(Call("GET", "/api/article/take?id=" + Id(locked) + "&password=nope")), "密码错误！");
}

TEST_P(Articles, ListsShowNoTextAndNoPassword) {
  int64_t t = Tag("t"), g = Group("g");
  // Three articles for three views: a is alice's and locked, b is bob's and private, c is bob's
  // and open. A locked article is listed for everybody, without its text.
  int64_t a = Art("a", 2, "password", "s3cret", "needle in a locked text");
  Art("b", 3, "myself", "", "needle in a private text");
  Art("c", 3);
  Link(a, t, g);
  // bob's private article is in his lists only
  for (const std::string& token : {std::string(), bob_, manager_})
    for (const char* route : {"find", "rows"}) {
      auto v = Call("GET", std::string("/api/article/") + route, token);
      ASSERT_EQ(Code(v), 200) << route << " " << J(v);
      const Value& list = v.at("data").is_object() ? v.at("data").at("data") : v.at("data");
      // Bob sees all three. Both the anonymous caller and the manager see two, so a manager's
      // rights do not bring private articles into a list.
      ASSERT_EQ(list.get_array().size(), token == bob_ ? 3u : 2u) << route;
      for (const auto& row : list.get_array()) {
        EXPECT_EQ(row.at("content"), "") << route;
        EXPECT_EQ(row.at("config").at("password"), "") << route;
        EXPECT_TRUE(row.at("result").at("favorite").is_object()) << route;
        EXPECT_TRUE(row.at("user").is_object()) << route;
        if (row.at("id") == a) {
          EXPECT_EQ(row.at("tags").at(0).at("name"), "t") << route;
          EXPECT_EQ(row.at("groups").at(0).at("name"), "g") << route;
        }
      }
    }
  // the text is a filter for managers only: anyone else would learn what they may not read
  EXPECT_EQ(Titles(Call("GET", "/api/article/find?content=needle", manager_)), (std::vector<std::string>{"a"}));
  // Both a and b contain "needle", yet the manager's search finds a alone, because the private b
  // is hidden from the search as it is from the list.
  EXPECT_EQ(Titles(Call("GET", "/api/article/find?content=locked", manager_)), (std::vector<std::string>{"a"}));
  // For others the content filter is dropped, so the full list comes back, newest first. Had it
  // been applied, the answer would have been a alone and would have given away the word in its
  // locked text.
  EXPECT_EQ(Titles(Call("GET", "/api/article/find?content=locked")), (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(Titles(Call("GET", "/api/article/rows?content=locked")), (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(Titles(Call("GET", "/api/article/find?content=locked", bob_)), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(Titles(Call("GET", "/api/article/rows?content=locked", bob_)), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(Titles(Call("GET", "/api/article/find?title=b&uid=3", bob_)), (std::vector<std::string>{"b"}));
  // The same query finds b for bob but has no data for an anonymous caller, so naming the exact
  // title and author does not uncover a private article.
  EXPECT_EQ(Code(Call("GET", "/api/article/find?title=b&uid=3")), 204);
  // rows keeps the asked keys only
  auto kept = Call("GET", "/api/article/rows?fields=id,title&title=a");
  EXPECT_EQ(J(kept.at("data")), R"([{"id":)" + Id(a) + R"(,"title":"a"}])");

  // flat: id and title; the trash alone is a manager's
  auto flat = Call("GET", "/api/article/flat");
  EXPECT_EQ(Code(flat), 200);
  // The flat list runs in the order of creation unless asked otherwise, so a comes first, where
  // find and rows put the newest first.
  EXPECT_EQ(flat.at("data").at(0).at("value"), a);
  EXPECT_EQ(flat.at("data").at(0).at("label"), "a");
  EXPECT_EQ(flat.at("data").get_array().size(), 2u);
  EXPECT_EQ(Call("GET", "/api/article/flat", bob_).at("data").get_array().size(), 3u);
  Call("DELETE", "/api/article/remove", manager_, R"({"ids":[)" + Id(a) + "]}");
  // Asking for the trash alone without the right to it is refused here with 403, while withTrashed
  // is quietly reduced to the live articles: for bob b and c, two rows.
  EXPECT_EQ(J(Call("GET", "/api/article/flat?onlyTrashed=true", bob_)), R"({"msg":"无权限！","code":403,"data":null})");
  EXPECT_EQ(Call("GET", "/api/article/flat?withTrashed=true", bob_).at("data").get_array().size(), 2u);
  auto trash = Call("GET", "/api/article/flat?onlyTrashed=true", manager_);
  EXPECT_EQ(J(trash.at("data")), R"([{"value":)" + Id(a) + R"(,"label":"a"}])");
  // In descending order c comes first and the trashed a second; the private b of another user
  // stays out even with the trash included.
  EXPECT_EQ(Call("GET", "/api/article/flat?withTrashed=true&order=id%20desc", manager_).at("data").at(1).at("value"), a);
  Empty<model::Article>();
  // An empty flat list answers 204 with an empty array, where the other reads answer null.
  EXPECT_EQ(J(Call("GET", "/api/article/flat")), R"({"msg":"无数据！","code":204,"data":[]})");
}

// What an author asks for is what readers meet: the visibility of a create or an edit is stored,
// and a protected article cannot be made without a password.
TEST_P(Articles, CreateAndUpdateWriteTheVisibility) {
  const std::string needs = "文章密码保护，需要密码！";
  struct Case {
    const char* what;
    std::string body;
    int64_t code;
    std::string msg;
    const char* visible;  // stored, when made
    const char* password;
  };
  // A null visible marks a request that must be refused. The unknown visibility leaves msg empty,
  // so that its code is checked and its wording is not.
  const Case creates[] = {
      {"protected", R"({"title":"p","visible":"password","config":{"password":"s3cret"}})", 200, "创建成功！", "password",
       "s3cret"},
      {"protected without a password", R"({"title":"p","visible":"password"})", 400, needs, nullptr, nullptr},
      {"protected with an empty one", R"({"title":"p","visible":"password","config":{"password":""}})", 400, needs,
       nullptr, nullptr},
      {"signed-in readers", R"({"title":"l","visible":"login"})", 200, "创建成功！", "login", ""},
      {"no such visibility", R"({"title":"x","visible":"friends"})", 400, "", nullptr, nullptr},
  };
  for (const auto& c : creates) {
    int64_t before = CountAll<model::Article>(true);
    auto r = Call("POST", "/api/article/create", alice_, c.body);
    EXPECT_EQ(Code(r), c.code) << c.what << " " << J(r);
    if (!c.msg.empty()) EXPECT_EQ(Msg(r), c.msg) << c.what;
    if (!c.visible) {
      // A refused create must leave no row behind, so the count is taken before the request and
      // compared after it.
      EXPECT_EQ(CountAll<model::Article>(true), before) << c.what;
      continue;
    }
    auto row = Row(utils::cast::Int64(r.at("data").at("id")));
    EXPECT_EQ(row.Visible, c.visible) << c.what;
    EXPECT_EQ(row.Config_.Password, c.password) << c.what;
  }

  // The two articles differ in what is already stored: open has no password, kept has one although
  // its visibility does not use it yet.
  int64_t open = Art("open", 2), kept = Art("kept", 2, "login", "stored");
  // The rest starts with a comma, because it continues the object after the id.
  auto update = [&](int64_t id, const std::string& rest) {
    return Call("PUT", "/api/article/update", alice_, R"({"id":)" + Id(id) + rest + "}");
  };
  EXPECT_EQ(Msg(update(open, R"(,"visible":"password")")), needs);
  EXPECT_EQ(Row(open).Visible, "everyone");
  EXPECT_EQ(Code(update(open, R"(,"visible":"friends")")), 400);
  EXPECT_EQ(Msg(update(kept, R"(,"visible":"password")")), "更新成功！") << "the stored password protects it";
  EXPECT_EQ(Row(kept).Visible, "password");
  // The password and the visibility arrive in one request, so the check has to look at the
  // password being sent and not just at the stored one.
  ASSERT_EQ(Msg(update(open, R"(,"visible":"password","config":{"password":"new"})")), "更新成功！");
  EXPECT_EQ(Row(open).Visible, "password");
  EXPECT_EQ(Row(open).Config_.Password, "new");
  // and the take now asks for it
  EXPECT_EQ(Msg(Call("GET", "/api/article/take?id=" + Id(open))), needs);
}

TEST_P(Articles, EditsKeepWhatTheyDoNotSend) {
  int64_t t1 = Tag("t1"), t2 = Tag("t2"), g = Group("g");
  int64_t id = Art("old", 2, "password", "s3cret");
  Link(id, t1, g);
  auto update = [&](const std::string& token, const std::string& rest) {
    return Call("PUT", "/api/article/update", token, R"({"id":)" + Id(id) + rest + "}");
  };
  // the settings come back with a blank password; sending them so keeps the stored one
  auto v = update(alice_, R"(,"title":"new","visible":"login","config":{"editor":"markdown","password":""})");
  ASSERT_EQ(J(v), R"({"msg":"更新成功！","code":200,"data":{"id":)" + Id(id) + "}}");
  auto row = Row(id);
  EXPECT_EQ(row.Title, "new");
  // The edit sent a blank password together with another setting. Writing the settings as sent
  // would have wiped the stored password and left the article open to nobody.
  EXPECT_EQ(row.Config_.Password, "s3cret");
  EXPECT_EQ(row.Config_.Editor, "markdown");
  // The comment settings were not in the request, so the nested config has to be merged field by
  // field and not replaced as a whole.
  EXPECT_EQ(row.Config_.Comment.Allow, "yes");
  EXPECT_EQ(row.Visible, "login") << "visible is written by an edit";
  EXPECT_GT(row.LastUpdate, 0);
  EXPECT_EQ(TagsOf(id), (std::vector<int64_t>{t1})) << "no tags sent: the links stay";
  EXPECT_EQ(GroupLinks(id), 1);
  // Tags that are sent replace the old links: t1 goes and t2 comes. The entry with a name and no
  // id would be a new tag, which alice may not make, so it is left out without failing the edit.
  ASSERT_EQ(Code(update(alice_, R"(,"config":{"password":"other"},"tags":[{"id":)" + Id(t2) + R"(},{"name":"unknown"}])")),
            200);
  // The links are written after the answer, so they are read once that work has settled.
  Settle();
  EXPECT_EQ(Row(id).Config_.Password, "other");
  EXPECT_EQ(TagsOf(id), (std::vector<int64_t>{t2})) << "a non-manager names no new tag";
  EXPECT_EQ(GroupLinks(id), 1);

  struct Case {
    const char* what;
    std::string token;
    std::string rest;
    int64_t code;
    const char* msg;
  };
  std::string longer(200, 'x');
  // The title of 200 characters is over the limit of 128. Cases with an empty msg have the code
  // checked but not the wording.
  std::vector<Case> cases = {
      {"another editor", bob_, R"(,"title":"bob")", 403, "无权限！"},
      {"a title over 128", alice_, R"(,"title":")" + longer + "\"", 400, ""},
      {"a bad status", alice_, R"(,"status":"gone")", 400, ""},
  };
  for (const auto& c : cases) {
    auto r = update(c.token, c.rest);
    EXPECT_EQ(Code(r), c.code) << c.what << " " << J(r);
    if (*c.msg) {
      EXPECT_EQ(Msg(r), c.msg) << c.what;
    }
    // Run after each refused edit: the title is still the one from the first edit, so nothing was
    // stored in part.
    EXPECT_EQ(Row(id).Title, "new") << c.what;
  }
  EXPECT_EQ(Msg(Call("PUT", "/api/article/update", alice_, R"({"title":"x"})")), "id 不能为空！");
  EXPECT_EQ(Msg(Call("PUT", "/api/article/update", alice_, R"({"id":99999,"title":"x"})")), "数据不存在！");
  // status and top are a manager's; a trashed article is edited where it lies
  update(alice_, R"(,"status":"draft","top":1)");
  // Alice's edit of status and top is not turned into an error here; the check is that neither
  // column changed.
  EXPECT_EQ(Row(id).Status, "release");
  EXPECT_EQ(Row(id).Top, 0);
  Call("DELETE", "/api/article/remove", alice_, R"({"ids":[)" + Id(id) + "]}");
  EXPECT_EQ(Code(update(manager_, R"(,"status":"draft","top":1,"title":"trashed")")), 200);
  row = Row(id);
  EXPECT_EQ(row.Status, "draft");
  EXPECT_EQ(row.Top, 1);
  EXPECT_EQ(row.Title, "trashed");
  // The manager's edit wrote all three fields and left the delete time set, so editing a trashed
  // article does not restore it.
  EXPECT_GT(row.DeleteTime, 0);

  // create: the caller's, unvalidated, without links or a manager's columns
  auto made = Call("POST", "/api/article/save", alice_,
                   R"({"title":")" + longer + R"(","top":1,"uid":3,"tags":[{"id":)" + Id(t1) +
                       R"(}],"visible":"myself","covers":[{"name":"c","url":"/u/c.png","size":5}]})");
  ASSERT_EQ(Code(made), 200) << J(made);
  EXPECT_EQ(Msg(made), "创建成功！");
  Settle();
  row = Row(utils::cast::Int64(made.at("data").at("id")));
  // The 200 characters that an update refuses are stored by a create.
  EXPECT_EQ(row.Title, longer);
  // The request asked for uid 3, but the article belongs to alice, user 2, whatever the body says.
  EXPECT_EQ(row.Uid, 2);
  EXPECT_EQ(row.Top, 0);
  EXPECT_EQ(row.Visible, "myself");
  // The editor was not sent, so this is the value a new article starts with.
  EXPECT_EQ(row.Config_.Editor, "rich-text");
  ASSERT_EQ(row.Covers.size(), 1u);
  EXPECT_EQ(row.Covers[0].Size, 5);
  EXPECT_TRUE(TagsOf(row.Id).empty());
  // save with an id edits
  EXPECT_EQ(Msg(Call("POST", "/api/article/save", alice_, R"({"id":)" + Id(row.Id) + R"(,"title":"short"})")), "更新成功！");
  // The short title is needed for this edit, because an update checks the length that the create
  // let pass.
  EXPECT_EQ(Row(row.Id).Title, "short");
}

TEST_P(Articles, DeletingForGoodDropsTheLinks) {
  int64_t t = Tag("t"), g = Group("g");
  int64_t kept = Art("kept", 2), gone = Art("gone", 2), cleared = Art("cleared", 2);
  // Each article gets the same tag and group, so links lost by the wrong article would show in one
  // of the counts below.
  for (int64_t id : {kept, gone, cleared}) Link(id, t, g);
  auto ids = [](int64_t id) { return R"({"ids":[)" + Id(id) + "]}"; };
  // Remove moves the article to the trash, from which it can come back, so its links have to stay.
  EXPECT_EQ(Code(Call("DELETE", "/api/article/remove", alice_, ids(kept))), 200);
  Settle();
  EXPECT_EQ(TagsOf(kept).size(), 1u);
  EXPECT_EQ(GroupLinks(kept), 1);
  auto r = Call("DELETE", "/api/article/delete", alice_, ids(gone));
  EXPECT_EQ(J(r), R"({"msg":"删除成功！","code":200,"data":{"ids":[)" + Id(gone) + "]}}");
  // The links are dropped after the answer to the delete, so the tables are read once that has
  // settled.
  Settle();
  EXPECT_TRUE(TagsOf(gone).empty());
  EXPECT_EQ(GroupLinks(gone), 0);
  EXPECT_EQ(TagsOf(cleared).size(), 1u);
  // another's article is not deleted, and its links stay
  EXPECT_EQ(Code(Call("DELETE", "/api/article/delete", bob_, ids(cleared))), 403);
  // Waiting here makes the check mean something: links wrongly dropped after the refusal would be
  // gone by now.
  Settle();
  EXPECT_EQ(TagsOf(cleared).size(), 1u);
  Call("DELETE", "/api/article/remove", alice_, ids(cleared));
  // Clear takes no ids and empties the caller's trash. At this point it holds kept from the first
  // step and cleared from the line above, so both lose their links.
  EXPECT_EQ(Code(Call("DELETE", "/api/article/clear", alice_)), 200);
  Settle();
  EXPECT_TRUE(TagsOf(cleared).empty());
  EXPECT_TRUE(TagsOf(kept).empty()) << "kept was in the trash too";
  EXPECT_EQ(GroupLinks(kept), 0);
  // restore brings back what remove took, links included
  int64_t back = Art("back", 2);
  Link(back, t, g);
  Call("DELETE", "/api/article/remove", alice_, ids(back));
  EXPECT_EQ(Msg(Call("PUT", "/api/article/restore", alice_, ids(back))), "恢复成功！");
  EXPECT_EQ(Row(back).DeleteTime, 0);
  // The link was never dropped, so restoring the article is enough to have it under its tag again.
  EXPECT_EQ(TagsOf(back).size(), 1u);
}

TEST_P(Articles, LikeDislikeAndTakeBack) {
  int64_t id = Art("a", 2);
  struct Step {
    const char* status;
    std::vector<std::string> stored;  // statuses of the table's rows after the step
    int64_t likes, dislikes;
    const char* mine;
  };
  // The order matters, since each step starts from the row left by the one before. Repeating like
  // changes nothing, and dislike turns the same row over. The first cancel removes the row, so the
  // user's status is "none"; the second finds no row and stores one with "cancel", which counts as
  // neither; the last like turns that row back.
  std::vector<Step> steps = {
      {"like", {"like"}, 1, 0, "like"},          {"like", {"like"}, 1, 0, "like"},
      {"dislike", {"dislike"}, 0, 1, "dislike"}, {"cancel", {}, 0, 0, "none"},
      {"cancel", {"cancel"}, 0, 0, "cancel"},    {"like", {"like"}, 1, 0, "like"},
  };
  for (const auto& s : steps) {
    auto v = Like(bob_, R"({"bindId":)" + Id(id) + R"(,"status":")" + s.status + "\"}");
    EXPECT_EQ(J(v), R"({"msg":"OK！","code":200,"data":null})") << s.status;
    std::vector<std::string> stored;
    for (const auto& r : Reactions<model::ArticleLike>()) {
      stored.push_back(r.Status);
      EXPECT_EQ(r.Uid, 3);
      EXPECT_EQ(r.Scene, "article");
    }
    // Comparing the whole list also proves there is never more than one row for bob, whichever way
    // he changes his mind.
    EXPECT_EQ(stored, s.stored) << s.status;
    auto like = Call("GET", "/api/article/take?id=" + Id(id), bob_).at("data").at("result").at("like");
    EXPECT_EQ(like.at("likeCount"), s.likes) << s.status;
    EXPECT_EQ(like.at("dislikeCount"), s.dislikes) << s.status;
    EXPECT_EQ(like.at("userStatus"), s.mine) << s.status;
    // The counts belong to the article but the status to the viewer, so alice, who has not
    // reacted, reads "none" throughout.
    EXPECT_EQ(Call("GET", "/api/article/take?id=" + Id(id), alice_).at("data").at("result").at("like").at("userStatus"),
              "none");
  }
  // targets: live articles and comments only, when the user has no row yet
  model::ArticleComment live, trashed;
  live.ArticleId = trashed.ArticleId = id;
  // Both comments are inserted alike and one is then trashed, so the trash is the difference that
  // decides between the two comment cases below.
  live = Insert(live);
  trashed = Insert(trashed);
  ASSERT_TRUE(db::Query<model::ArticleComment>(db_).Eq("id", Value(trashed.Id)).Delete().ok());
  struct Case {
    std::string body;
    int64_t code;
    const char* msg;
  };
  // Targets that are not there fail with the like message, while an unknown status, an unknown
  // scene or a body without bindId is turned down with 400 before a row is written. Leaving out
  // scene means an article.
  std::vector<Case> cases = {
      {R"({"bindId":99999})", 400, "点赞失败，数据不存在！"},
      {R"({"bindId":)" + Id(trashed.Id) + R"(,"scene":"comment"})", 400, "点赞失败，数据不存在！"},
      {R"({"bindId":)" + Id(live.Id) + R"(,"scene":"comment","status":"dislike"})", 200, "OK！"},
      {R"({"bindId":)" + Id(id) + R"(,"status":"love"})", 400, ""},
      {R"({"bindId":)" + Id(id) + R"(,"scene":"post"})", 400, ""},
      {R"({"status":"like"})", 400, ""},
  };
  for (const auto& c : cases) {
    auto v = Like(alice_, c.body);
    EXPECT_EQ(Code(v), c.code) << c.body << " " << J(v);
    if (*c.msg) {
      EXPECT_EQ(Msg(v), c.msg) << c.body;
    }
  }
  // One row is bob's on the article and one is alice's dislike of the live comment; the five
  // refused requests stored nothing.
  EXPECT_EQ(Reactions<model::ArticleLike>().size(), 2u);
  EXPECT_NE(Code(Like("", R"({"bindId":)" + Id(id) + "}")), 200) << "anonymous callers are refused";
  // a row once stored is changed even when its target has gone
  ASSERT_TRUE(db::Query<model::Article>(db_).Eq("id", Value(id)).Delete().ok());
  EXPECT_EQ(Code(Like(bob_, R"({"bindId":)" + Id(id) + R"(,"status":"dislike"})")), 200);
  // Bob's row was stored before alice's, so it is the first by id. It went from like to dislike
  // although the article is in the trash, where a first reaction would have been refused.
  EXPECT_EQ(Reactions<model::ArticleLike>()[0].Status, "dislike");
}

// Routes of the controller's own take the handle where the standard verbs do: without a
// database a read fails as a read does and any other verb is refused, before anything runs.
TEST_P(Articles, WithoutADatabaseOwnRoutesAnswerAsTheStandardVerbs) {
  int64_t id = Art("a", 2);
  const std::string like = R"({"bindId":)" + Id(id) + R"(,"status":"like"})";
  const std::string read_failure = R"({"msg":"数据读取失败！","code":500,"data":null})";
  const std::string refused = R"({"msg":"no database connection","code":400,"data":null})";
  struct Case {
    const char* verb;
    const char* path;
    std::string body;
    // The replies are held by reference, so the two strings above have to outlive this array.
    const std::string& reply;
  } cases[] = {
      {"GET", "/api/article/flat", "", read_failure},
      {"GET", "/api/article/favorite?scene=article", "", read_failure},
      {"POST", "/api/article/like", like, refused},
      {"POST", "/api/article/favorite", R"({"bindId":)" + Id(id) + R"(,"status":"favorite"})", refused},
  };
  // the caller's sign-in and rights are read once with the database, as a running site holds them
  for (const auto& c : cases) ASSERT_NE(Code(Call(c.verb, c.path, bob_, c.body)), 500) << c.path;
  // The round with the database stored a like and a favourite. They are cleared here so that the
  // closing checks see what the second round wrote.
  Empty<model::ArticleLike>();
  Empty<model::ArticleFavorite>();
  auto& main = modeltest::ModelTest::engine_;
  // An empty handle takes the place of the connection for the round below, and db_ keeps the real
  // one so it can be put back.
  main->ReplaceConn(db::DB());
  std::vector<std::string> replies;
  // Replies are collected and not checked here: nothing in this loop returns early, so the
  // connection is put back before the first comparison.
  for (const auto& c : cases) replies.push_back(J(Call(c.verb, c.path, bob_, c.body)));
  main->ReplaceConn(db_);
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(replies[i], cases[i].reply) << cases[i].path;
  // The two refused POST requests must not have written anything, which can be read only now that
  // the connection is back.
  EXPECT_TRUE(Reactions<model::ArticleLike>().empty());
  EXPECT_TRUE(Reactions<model::ArticleFavorite>().empty());
}

TEST_P(Articles, ListedResultsMatchEachArticlesOwn) {
  // A page's results are read for all its rows at once; each must be what take shows alone.
  int64_t a1 = Art("a1", 2), a2 = Art("a2", 2), a3 = Art("a3", 3);
  // Takes the row by value with its type left open, so one helper fills both likes and favourites
  // from an empty model.
  auto react = [&](auto row, int64_t uid, int64_t bind, const char* scene, const char* status) {
    row.Uid = uid;
    row.BindId = bind;
    row.Scene = scene;
    row.Status = status;
    Insert(row);
  };
  react(model::ArticleLike{}, 3, a1, "article", "like");
  react(model::ArticleLike{}, 2, a1, "article", "dislike");
  react(model::ArticleLike{}, 2, a2, "article", "like");
  react(model::ArticleLike{}, 4, a2, "article", "like");
  // Comments and articles have ids of their own that may be equal. If the scene were ignored, this
  // row would raise the likes of a2 from 2 to 3 and show bob as having liked it.
  react(model::ArticleLike{}, 3, a2, "comment", "like");  // a comment with the same id
  react(model::ArticleFavorite{}, 3, a2, "article", "favorite");
  react(model::ArticleFavorite{}, 2, a2, "article", "cancel");
  // Three comments for a1, one for a3 and none for a2, so a count given to the wrong row of the
  // page would show.
  for (int64_t article : {a1, a1, a1, a3}) {
    model::ArticleComment c;
    c.ArticleId = article;
    Insert(c);
  }
  std::vector<model::ArticleComment> comments;
  ASSERT_TRUE(db::Query<model::ArticleComment>(db_).Eq("article_id", Value(a1)).Limit(1).Find(comments).ok());
  // One of the three comments on a1 goes to the trash, which leaves 2 to be counted.
  ASSERT_TRUE(db::Query<model::ArticleComment>(db_).Eq("id", Value(comments[0].Id)).Delete().ok());

  // Repeated for three viewers, because the like and favourite states in a result depend on who is
  // reading.
  for (const std::string& token : {bob_, alice_, std::string()}) {
    auto page = Call("GET", "/api/article/find", token);
    ASSERT_EQ(Code(page), 200) << J(page);
    const auto& rows = page.at("data").at("data").get_array();
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& row : rows) {
      auto id = utils::cast::Int64(row.at("id"));
      auto one = Call("GET", "/api/article/take?id=" + Id(id), token).at("data").at("result");
      // Compared as text, so that the order of the keys and the zeros of articles without
      // reactions have to agree as well.
      EXPECT_EQ(J(row.at("result")), J(one)) << id << " as " << token;
    }
  }
  auto mine = Call("GET", "/api/article/take?id=" + Id(a2), bob_).at("data").at("result");
  // The two likes are by users 2 and 4. Bob's own like is on a comment, so for this article he has
  // none. In the next line the cancelled favourite is not counted, which leaves 1.
  EXPECT_EQ(J(mine.at("like")), R"({"likeCount":2,"dislikeCount":0,"userStatus":"none"})");
  EXPECT_EQ(J(mine.at("favorite")), R"({"count":1,"userStatus":"favorite"})");
  EXPECT_EQ(Call("GET", "/api/article/take?id=" + Id(a1), bob_).at("data").at("result").at("comment").at("count"), 2);
}

TEST_P(Articles, FirstReactionsAtOnceStoreOneRow) {
  // a few rounds, each on a new article: a lost race shows in one of them
  constexpr int kRounds = 4, kThreads = 8;
  for (int round = 0; round < kRounds; ++round) {
    int64_t id = Art("a" + std::to_string(round), 2);
    for (const char* route : {"like", "favorite"}) {
      std::vector<std::thread> threads;
      // Sized before the threads start, so that each one writes a slot of its own without a lock
      // and the vector never moves.
      std::vector<Value> answers(kThreads);
      for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
          // The index is captured by copy, because the loop goes on changing its own i while the
          // threads run. The body has no status, so each request asks for the default reaction.
          answers[i] = Call("POST", std::string("/api/article/") + route, bob_, R"({"bindId":)" + Id(id) + "}");
        });
      // All threads have to be finished before the answers are read, and before their references
      // to answers and id end with this block.
      for (auto& t : threads) t.join();
      Settle();
      for (const auto& a : answers) EXPECT_EQ(Msg(a), "OK！") << route << " " << J(a);
    }
  }
  auto likes = Reactions<model::ArticleLike>();
  auto favorites = Reactions<model::ArticleFavorite>();
  // Eight threads in each of four rounds send 32 likes and must leave 4 rows, one for each
  // article. A check for an existing row followed by an unguarded insert could leave more.
  ASSERT_EQ(likes.size(), size_t(kRounds));
  ASSERT_EQ(favorites.size(), size_t(kRounds));
  // The seven requests that came second found the row in place and left it as it was; a repeated
  // like does not switch it off.
  for (const auto& l : likes) EXPECT_EQ(l.Status, "like");
  for (const auto& f : favorites) EXPECT_EQ(f.Status, "favorite");
}

TEST_P(Articles, FavouritesAreOnesOwnInTheirOrder) {
  // The articles are bob's and the favourites alice's, so the lists below are chosen by who marked
  // the article and not by who wrote it. The locked a1 checks what such an entry may show.
  int64_t a1 = Art("a1", 3, "password", "s3cret"), a2 = Art("a2", 3), a3 = Art("a3", 3);
  EXPECT_EQ(Code(Call("GET", "/api/article/favorite", alice_)), 204);
  for (int64_t id : {a1, a2, a3})
    ASSERT_EQ(Msg(Call("POST", "/api/article/favorite", alice_, R"({"bindId":)" + Id(id) + "}")), "OK！");
  EXPECT_EQ(Msg(Call("POST", "/api/article/favorite", alice_, R"({"bindId":99999})")), "收藏失败，数据不存在！");
  // the most recently touched favourite first
  for (auto [id, at] : {std::pair{a1, kNow - 30}, std::pair{a2, kNow - 10}, std::pair{a3, kNow - 20}})
    ASSERT_TRUE(db::Query<model::ArticleFavorite>(db_).Eq("bind_id", Value(id)).Update("update_time", Value(at)).ok());
  auto list = Call("GET", "/api/article/favorite", alice_);
  ASSERT_EQ(Code(list), 200) << J(list);
  // The times were set to 10, 20 and 30 seconds before now for a2, a3 and a1, an order that
  // neither the ids nor the order of marking would give.
  EXPECT_EQ(Titles(list), (std::vector<std::string>{"a2", "a3", "a1"}));
  EXPECT_EQ(list.at("data").at("count"), 3);
  EXPECT_EQ(list.at("data").at("page"), 1);
  for (const auto& row : list.at("data").at("data").get_array()) {
    EXPECT_EQ(row.at("content"), "");
    // An article may be marked without knowing its password, so the list has to blank it here just
    // as the other lists do.
    EXPECT_EQ(row.at("config").at("password"), "");
    EXPECT_EQ(row.at("result").at("favorite").at("userStatus"), "favorite");
  }
  auto second = Call("GET", "/api/article/favorite?limit=2&page=2", alice_);
  // Three favourites in pages of two leave one for the second page, the oldest.
  EXPECT_EQ(Titles(second), (std::vector<std::string>{"a1"}));
  EXPECT_EQ(second.at("data").at("page"), 2);
  EXPECT_EQ(Titles(Call("GET", "/api/article/favorite?order=update_time%20asc", alice_)),
            (std::vector<std::string>{"a1", "a3", "a2"}));

  // the trash is a manager's, as in every list: alice's trash-only read has no data and her
  // "with the trash" reads the live favourites
  Call("DELETE", "/api/article/remove", manager_, R"({"ids":[)" + Id(a3) + "]}");
  // Unlike the flat list, which refuses a trash-only read with 403, this one answers that there is
  // no data.
  EXPECT_EQ(J(Call("GET", "/api/article/favorite?onlyTrashed=true", alice_)), R"({"msg":"无数据！","code":204,"data":null})");
  struct Case {
    const char* query;
    std::vector<std::string> titles;
  };
  // With a3 in the trash the live list is a2, a1. The body of both is "body", so a search in the
  // text would find both; the locked a1 is passed over, since a match would tell something of its
  // text.
  std::vector<Case> cases = {
      {"", {"a2", "a1"}},
      {"onlyTrashed=true", {}},
      {"withTrashed=true", {"a2", "a1"}},
      {"search=a2", {"a2"}},
      {"search=body", {"a2"}},  // the locked article's text is not searched
      {"createTime=0,1", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Titles(Call("GET", std::string("/api/article/favorite?") + c.query, alice_)), c.titles) << c.query;
  // Alice has marked articles but no comment so far, so the known scene has no data. An unknown
  // scene, tested further down, is an error instead.
  EXPECT_EQ(Code(Call("GET", "/api/article/favorite?scene=comment", alice_)), 204);
  model::ArticleComment comment;
  comment.ArticleId = a2;
  comment.Uid = 3;
  comment.Content = "a remark";
  comment = Insert(comment);
  ASSERT_EQ(Msg(Call("POST", "/api/article/favorite", alice_, R"({"bindId":)" + Id(comment.Id) + R"(,"scene":"comment"})")),
            "OK！");
  // The same route lists comments when the scene says so, with the search applied to their text
  // and with the comment's author and result filled in.
  auto comments = Call("GET", "/api/article/favorite?scene=comment&search=remark", alice_);
  ASSERT_EQ(Code(comments), 200) << J(comments);
  EXPECT_EQ(comments.at("data").at("data").at(0).at("id"), comment.Id);
  EXPECT_TRUE(comments.at("data").at("data").at(0).at("result").is_object());
  EXPECT_EQ(comments.at("data").at("data").at(0).at("user").at("id"), 3);
  EXPECT_EQ(Code(Call("GET", "/api/article/favorite?scene=comment&search=nothing", alice_)), 204);
  EXPECT_EQ(Code(Call("GET", "/api/article/favorite?scene=post", alice_)), 400);

  // with the cache on, every user keeps a list of their own; a favourite drops the lists
  ApiCache(true);
  // Bob's favourite is stored before the first cached read, because storing one drops the cached
  // lists and would empty what the next lines fill.
  ASSERT_EQ(Msg(Call("POST", "/api/article/favorite", bob_, R"({"bindId":)" + Id(a1) + "}")), "OK！");
  EXPECT_EQ(Msg(Call("GET", "/api/article/favorite", alice_)), "数据请求成功！");
  auto mine = Call("GET", "/api/article/favorite", bob_);
  // Alice has just filled the cache with the same address. That bob's answer is not marked as
  // cached proves that the user is part of what an entry is kept under.
  EXPECT_EQ(Msg(mine), "数据请求成功！");
  EXPECT_EQ(Titles(mine), (std::vector<std::string>{"a1"}));
  auto cached = Call("GET", "/api/article/favorite", alice_);
  EXPECT_EQ(Msg(cached), "数据请求成功！（来自缓存）");
  EXPECT_EQ(Titles(cached), (std::vector<std::string>{"a2", "a1"}));
  EXPECT_EQ(cached.at("data").at("data").at(0).at("result").at("favorite").at("userStatus"), "favorite");
  Call("POST", "/api/article/favorite", alice_, R"({"bindId":)" + Id(a2) + R"(,"status":"cancel"})");
  // The cancel has to drop the cached list; otherwise a2 would still be shown from the entry read
  // two requests earlier.
  EXPECT_EQ(Titles(Call("GET", "/api/article/favorite", alice_)), (std::vector<std::string>{"a1"}));
}

// With the response cache on, what one viewer filled is never another's: the like and favourite
// states are the reader's own, and a private article shows in its author's lists only.
TEST_P(Articles, CachedReadsCarryTheReadersOwnState) {
  ApiCache(true);
  int64_t open = Art("open", 2);
  // Inserted after the open article, so in lists with the newest first it stands before it, and
  // for alice alone.
  Art("private", 2, "myself");
  ASSERT_EQ(Code(Like(alice_, R"({"bindId":)" + Id(open) + R"(,"status":"like"})")), 200);
  ASSERT_EQ(Msg(Call("POST", "/api/article/favorite", alice_, R"({"bindId":)" + Id(open) + "}")), "OK！");
  auto state = [](const Value& row, const char* part) { return utils::cast::String(row.at("result").at(part).at("userStatus")); };
  struct Route {
    std::string target;
    bool page;  // rows under data.data
  } routes[] = {{"/api/article/take?id=" + Id(open), false}, {"/api/article/find", true}, {"/api/article/rows", false}};
  for (const auto& r : routes) {
    // Finds the open article in an answer of either shape. It is the older of the two and the
    // lists run newest first, so it is the last row whether or not the private one is listed; take
    // gives the object itself.
    auto first = [&](const Value& v) -> Value {
      const Value& d = r.page ? v.at("data").at("data") : v.at("data");
      return d.is_array() ? d.at(d.get_array().size() - 1) : d;
    };
    // alice fills the entry, then the others read
    auto hers = Call("GET", r.target, alice_);
    ASSERT_EQ(Code(hers), 200) << r.target << " " << J(hers);
    EXPECT_EQ(state(first(hers), "like"), "like") << r.target;
    EXPECT_EQ(state(first(hers), "favorite"), "favorite") << r.target;
    // The second identical read has to come from the cache. Without this check the reads by others
    // below could pass merely because nothing had been stored.
    EXPECT_EQ(Msg(Call("GET", r.target, alice_)).find("来自缓存") != std::string::npos, true) << r.target;
    // Each of these viewers asks for exactly what alice has just cached. Even the manager gets a
    // state of their own and not hers.
    for (const std::string& token : {bob_, std::string(), manager_}) {
      auto v = Call("GET", r.target, token);
      ASSERT_EQ(Code(v), 200) << r.target << " " << J(v);
      EXPECT_EQ(state(first(v), "like"), "none") << r.target << " " << token.size();
      EXPECT_EQ(state(first(v), "favorite"), "none") << r.target << " " << token.size();
      if (r.page) EXPECT_EQ(Titles(v), (std::vector<std::string>{"open"})) << r.target;
    }
    // Alice reads once more after the others, so that an entry filled for one of them and handed
    // to her would lack her private article.
    if (r.page) EXPECT_EQ(Titles(Call("GET", r.target, alice_)), (std::vector<std::string>{"private", "open"}));
  }
  // the flat list of titles too
  EXPECT_EQ(Call("GET", "/api/article/flat", alice_).at("data").get_array().size(), 2u);
  // Alice's flat list has two titles and is read first; the others, who may not see the private
  // one, must get one and not her entry.
  EXPECT_EQ(Call("GET", "/api/article/flat", bob_).at("data").get_array().size(), 1u);
  EXPECT_EQ(Call("GET", "/api/article/flat").at("data").get_array().size(), 1u);
}

// A private article favourited before it became private leaves its reader's favourites.
TEST_P(Articles, APrivateArticleLeavesOtherReadersFavourites) {
  int64_t a = Art("soon private", 2), b = Art("open", 2);
  for (int64_t id : {a, b})
    ASSERT_EQ(Msg(Call("POST", "/api/article/favorite", bob_, R"({"bindId":)" + Id(id) + "}")), "OK！");
  // The visibility is changed in the table and not through the API, so the entries tagged article
  // are dropped by hand on the next line.
  ASSERT_TRUE(db::Query<model::Article>(db_).Eq("id", Value(a)).Update("visible", Value("myself")).ok());
  c_->Tags({"article"}).Delete();
  // The favourite row itself is untouched. The article is left out when the list is read, because
  // bob is not its author.
  EXPECT_EQ(Titles(Call("GET", "/api/article/favorite", bob_)), (std::vector<std::string>{"open"}));
}

// Page arithmetic cannot overflow: a page past any end has no data, a page size past any
// table is one page.
TEST_P(Articles, PagesAndSizesPastAnyEnd) {
  int64_t a = Art("a", 2);
  Art("b", 2);
  ASSERT_EQ(Msg(Call("POST", "/api/article/favorite", alice_, R"({"bindId":)" + Id(a) + "}")), "OK！");
  // Each page number makes a different sum overflow a signed 64-bit number. The first is 2^62,
  // which times 2 is already one past the largest value and times 4 wraps to 0; the second is the
  // largest value itself; the third times 10 is 9223372036854775810, three too many. A wrapped
  // offset could fall back onto real rows instead of giving 204.
  for (const char* page : {"4611686018427387904", "9223372036854775807", "922337203685477581"}) {
    auto v = Call("GET", std::string("/api/article/find?page=") + page);
    EXPECT_EQ(Code(v), 204) << page << " " << J(v);
    EXPECT_EQ(Code(Call("GET", std::string("/api/article/favorite?page=") + page, alice_)), 204) << page;
  }
  // The largest page size holds both articles on one page and must not be refused.
  auto whole = Call("GET", "/api/article/find?limit=9223372036854775807");
  ASSERT_EQ(Code(whole), 200) << J(whole);
  EXPECT_EQ(whole.at("data").at("page"), 1);
  EXPECT_EQ(whole.at("data").at("count"), 2);
  // The second page would start at the largest 64-bit value, and its end, start plus size, is past
  // what the type can hold. It has to come out as a page without data.
  auto two = Call("GET", "/api/article/find?limit=9223372036854775807&page=2");
  EXPECT_EQ(Code(two), 204) << J(two);
}

// Without an instantiation gtest has no parameters to run the TEST_P bodies above with. The route
// test below is a plain TEST and needs none.
CACHE_ENGINES(Articles);

TEST(ArticleRoutes, TheVerbsOfTheTable) {
  auto r = control::Article.GenRoute();
  std::string rows;
  // One line for each entry: verb, key, access and title, separated by single spaces. An empty
  // access name or title leaves its space behind, which is why some expected lines end in one
  // space and some in two.
  for (const auto& e : r.entries) rows += e.verb + " " + e.key + " " + std::string(api::AccessName(e.access)) + " " + e.name + "\n";
  EXPECT_EQ(r.name, "article");
  // Compared as one text, so that adding, dropping or reordering a route, or changing who may call
  // it, shows up here and has to be repeated in the expected table.
  EXPECT_EQ(rows,
            "GET take common \nGET find common \nGET rows common \nGET flat common 扁平结构\n"
            "GET favorite login 获取收藏列表\nPUT update  \nPUT restore  \nPOST save  \nPOST create  \n"
            "POST like login 点赞/点踩/取消\nPOST favorite login 收藏/取消收藏\nDELETE remove  \n"
            "DELETE delete  \nDELETE clear  \n");
}

}  // namespace
