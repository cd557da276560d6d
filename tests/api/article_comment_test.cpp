// The article-comment controller through the whole /api/ chain on each engine: thread paths
// from the stored parent, the write record's checks, who may change what, the reply, hot and
// wonderful listings, completed and plain reads, and the cached reads dropped by a write.
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "api/control/article_comment.h"
#include "api/controller_fixture.h"
#include "model/article.h"

namespace {

using utils::Value;

class ArticleComments : public apitest::ControllerTest {
 protected:
  void SetUp() override {
    CacheModelTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // every write route is open to signed-in users: nobody needs a rule
    Mount(control::ArticleComment, "article-comment", {});
    if (HasFatalFailure()) return;
    Empty<model::ArticleComment>();
    Empty<model::ArticleLike>();
    // the article the comments of the API go on: a comment on none is refused
    Empty<model::Article>();
    model::Article a;
    a.Id = 1;
    a.Title = "commented";
    a.Uid = 2;
    Insert(a);
    ApiCache(false);
  }

  // A comment written beside the API; id 0 lets the database choose.
  int64_t Comment(int64_t id, int64_t pid, int64_t uid, const std::string& leader, int64_t article = 1,
                  int64_t wonderful = 0) {
    model::ArticleComment c;
    c.Id = id;
    c.Pid = pid;
    c.Uid = uid;
    c.ArticleId = article;
    c.Leader = leader;
    c.Wonderful = wonderful;
    c.Content = "c" + std::to_string(id);
    return Insert(c).Id;
  }
  // An article of user 2 seen by `visible` (titled so), with a password where it asks one.
  int64_t Article(const std::string& visible) {
    model::Article a;
    a.Title = visible;
    a.Uid = 2;
    a.Visible = visible;
    a.Config_.Password = visible == "password" ? "s3cret" : "";
    return Insert(a).Id;
  }
  model::ArticleComment Stored(int64_t id) {
    model::ArticleComment c;
    auto e = db::Query<model::ArticleComment>(db_).Unscoped().Eq("id", Value(id)).First(c);
    EXPECT_TRUE(e.ok()) << e.message();
    return c;
  }
  void Trash(int64_t id) {
    ASSERT_TRUE(db::Query<model::ArticleComment>(db_).Eq("id", Value(id)).Delete().ok());
  }
  void Like(int64_t comment, int64_t uid, const std::string& status = "like", const std::string& scene = "comment") {
    model::ArticleLike l;
    l.Uid = uid;
    l.BindId = comment;
    l.Scene = scene;
    l.Status = status;
    Insert(l);
  }
  Value Create(const std::string& token, const std::string& body) {
    return Call("POST", "/api/article-comment/create", token, body);
  }
  int64_t CreatedId(const Value& v) {
    EXPECT_EQ(Code(v), 200) << utils::Json.Encode(v);
    return Code(v) == 200 ? utils::cast::Int64(v.at("data").at("id")) : 0;
  }
  // The ids of a list answer ({"data": rows, ...} or rows).
  static std::vector<int64_t> Ids(const Value& v) {
    std::vector<int64_t> out;
    if (!v.is_object()) return out;
    const Value& d = v.at("data").is_object() ? v.at("data").at("data") : v.at("data");
    if (!d.is_array()) return out;
    for (const auto& row : d.get_array()) out.push_back(utils::cast::Int64(row.at("id")));
    return out;
  }
};

TEST_P(ArticleComments, ThreadPathsComeFromTheStoredParent) {
  int64_t top = CreatedId(Create(alice_, R"({"articleId":1,"content":"top","leader":"|0|77|"})"));
  std::string body = R"({"articleId":1,"content":"r","pid":)" + std::to_string(top) + R"(,"leader":"|0|88|"})";
  int64_t reply = CreatedId(Create(bob_, body));
  int64_t deeper = CreatedId(Create(alice_, R"({"articleId":1,"content":"d","pid":)" + std::to_string(reply) + "}"));
  int64_t gone = Comment(0, 0, 2, "|0|");
  Trash(gone);
  int64_t below_trashed = CreatedId(Create(alice_, R"({"articleId":1,"content":"t","pid":)" + std::to_string(gone) + "}"));
  int64_t below_missing = CreatedId(Create(alice_, R"({"articleId":1,"content":"m","pid":99999})"));
  struct Case {
    int64_t id;
    std::string leader;
  };
  for (const auto& c : std::vector<Case>{
           {top, "|0|"},
           {reply, "|0|" + std::to_string(top) + "|"},
           {deeper, "|0|" + std::to_string(top) + "|" + std::to_string(reply) + "|"},
           {below_trashed, ""},
           {below_missing, ""},
       })
    EXPECT_EQ(Stored(c.id).Leader, c.leader) << c.id;
  // the author and address are the request's, never the body's
  auto r = Stored(reply);
  EXPECT_EQ(r.Uid, 3);
  EXPECT_EQ(r.Ip, "203.0.113.9");
}

TEST_P(ArticleComments, TheWriteRecordIsChecked) {
  std::string wide;
  for (int i = 0; i < 1024; ++i) wide += "长";
  struct Case {
    std::string token, body;
    int64_t code;
    std::string msg;
  };
  std::vector<Case> cases = {
      {alice_, R"({"articleId":1,"scene":"html"})", 400, "字段 scene 不在枚举范围内，期望得到：[markdown, rich-text]"},
      {alice_, R"({"content":"no article"})", 400, "articleId为必填字段"},
      {"", R"({"articleId":1})", 401, "请先登录！"},
      {alice_, R"({"articleId":1,"scene":"rich-text"})", 400, "content为必填字段"},
      {alice_, R"({"articleId":1,"content":"rich","scene":"rich-text"})", 200, "创建成功！"},
      {alice_, R"({"articleId":1,"images":[{"name":"a","url":"/a.png","size":3}]})", 200, "创建成功！"},
      {alice_, R"({"articleId":1,"content":")" + std::string(1024, 'x') + R"("})", 200, "创建成功！"},
      {alice_, R"({"articleId":1,"content":")" + std::string(1025, 'x') + R"("})", 400, "content长度不能超过1024个字符"},
      {alice_, R"({"articleId":1,"content":")" + wide + R"("})", 200, "创建成功！"},  // characters, not bytes
      {alice_, R"({"articleId":404,"content":"on nothing"})", 400, "数据不存在！"},
      {alice_, R"({"articleId":5,"content":"on the trash"})", 400, "数据不存在！"},
  };
  model::Article trashed;
  trashed.Id = 5;
  trashed.Title = "trashed";
  trashed.Uid = 2;
  Insert(trashed);
  ASSERT_TRUE(db::Query<model::Article>(db_).Eq("id", Value(5)).Delete().ok());
  for (const auto& c : cases) {
    int64_t before = CountAll<model::ArticleComment>(true);
    auto v = Create(c.token, c.body);
    EXPECT_EQ(Code(v), c.code) << c.body.substr(0, 80);
    EXPECT_EQ(Msg(v), c.msg) << c.body.substr(0, 80);
    EXPECT_EQ(CountAll<model::ArticleComment>(true), before + (c.code == 200 ? 1 : 0)) << c.body.substr(0, 80);
  }
  // without a scene the comment is markdown
  int64_t id = CreatedId(Create(alice_, R"({"articleId":1,"content":"x"})"));
  EXPECT_EQ(Stored(id).Scene, "markdown");
  // save without an id creates, with one updates
  auto saved = Call("POST", "/api/article-comment/save", alice_, R"({"articleId":1,"content":"saved"})");
  int64_t sid = CreatedId(saved);
  EXPECT_EQ(Stored(sid).Content, "saved");
  Call("POST", "/api/article-comment/save", alice_, R"({"id":)" + std::to_string(sid) + R"(,"articleId":1,"content":"again"})");
  EXPECT_EQ(Stored(sid).Content, "again");
}

TEST_P(ArticleComments, UpdateRules) {
  int64_t own = Comment(0, 0, 2, "|0|");
  int64_t trashed = Comment(0, 0, 2, "|0|");
  Trash(trashed);
  auto update = [&](const std::string& token, int64_t id, const std::string& rest) {
    return Call("PUT", "/api/article-comment/update", token,
                R"({"id":)" + std::to_string(id) + R"(,"articleId":1)" + rest + "}");
  };
  struct Case {
    std::string who;
    std::string token;
    int64_t id;
    std::string rest;
    int64_t code;
    std::string msg;
    int64_t wonderful;  // stored afterwards
    std::string content;
  };
  std::vector<Case> cases = {
      {"author sets content, not the flag", alice_, own, R"(,"content":"mine","wonderful":1)", 200, "更新成功！", 0, "mine"},
      {"another user", bob_, own, R"(,"content":"his")", 403, "无权限！", 0, "mine"},
      {"manager sets the flag", manager_, own, R"(,"wonderful":1)", 200, "更新成功！", 1, "mine"},
      {"an empty text keeps the stored one", alice_, own, R"(,"content":"")", 200, "更新成功！", 1, "mine"},
      {"missing row", alice_, 99999, "", 400, "数据不存在！", 1, "mine"},
      {"no id", alice_, 0, "", 400, "id 不能为空！", 1, "mine"},
  };
  for (const auto& c : cases) {
    auto v = update(c.token, c.id, c.rest);
    EXPECT_EQ(Code(v), c.code) << c.who;
    EXPECT_EQ(Msg(v), c.msg) << c.who;
    EXPECT_EQ(Stored(own).Wonderful, c.wonderful) << c.who;
    EXPECT_EQ(Stored(own).Content, c.content) << c.who;
  }
  // a trashed comment is edited by its author and stays in the trash
  auto v = update(alice_, trashed, R"(,"content":"edited")");
  EXPECT_EQ(Code(v), 200);
  EXPECT_EQ(Stored(trashed).Content, "edited");
  EXPECT_NE(Stored(trashed).DeleteTime, 0);
  // the delete family touches a non-manager's own comments only
  std::string ids = R"({"ids":[)" + std::to_string(own) + "]}";
  EXPECT_EQ(Code(Call("DELETE", "/api/article-comment/remove", bob_, ids)), 403);
  EXPECT_EQ(Stored(own).DeleteTime, 0);
  EXPECT_EQ(Code(Call("DELETE", "/api/article-comment/remove", alice_, ids)), 200);
  EXPECT_NE(Stored(own).DeleteTime, 0);
}

TEST_P(ArticleComments, ReplyListsTheDescendantsOnly) {
  Comment(5, 0, 2, "|0|");
  Comment(15, 0, 2, "|0|");
  Comment(40, 5, 3, "|0|5|");
  Comment(41, 40, 2, "|0|5|40|");
  Comment(42, 15, 3, "|0|15|");
  Comment(43, 42, 2, "|0|15|42|");
  Comment(44, 15, 3, "|0|15|5|");  // holds 5 deeper in another thread's path
  struct Case {
    std::string query;
    int64_t code;
    std::vector<int64_t> ids;
  };
  std::vector<Case> cases = {
      {"id=5", 200, {44, 41, 40}},
      {"id=15", 200, {44, 43, 42}},
      {"id=41", 204, {}},
      {"id=5&uid=3", 200, {44, 40}},
  };
  for (const auto& c : cases) {
    auto v = Call("GET", "/api/article-comment/reply?" + c.query);
    EXPECT_EQ(Code(v), c.code) << c.query;
    EXPECT_EQ(Ids(v), c.ids) << c.query;
  }
  auto missing = Call("GET", "/api/article-comment/reply");
  EXPECT_EQ(Code(missing), 400);
  EXPECT_EQ(Msg(missing), "id为必填字段");
  // the rows come with their authors and results
  auto v = Call("GET", "/api/article-comment/reply?id=40");
  ASSERT_EQ(Ids(v), (std::vector<int64_t>{41}));
  const auto& row = v.at("data").at("data").at(0);
  EXPECT_EQ(utils::cast::Int64(row.at("user").at("id")), 2);
  EXPECT_EQ(utils::cast::Int64(row.at("result").at("quote").at("id")), 40);
}

TEST_P(ArticleComments, WonderfulListsEachThreadOnce) {
  for (int64_t u : {1, 2}) {
    model::UsersDisplay d;
    d.Uid = u;
    d.Avatar = "a.png";
    Insert(d);
  }
  // thread 5: a featured reply two levels down, and another featured one; thread 15: nothing
  // featured; thread 25: a featured root nobody answered
  Comment(5, 0, 3, "|0|");
  Comment(40, 5, 2, "|0|5|");
  Comment(41, 40, 1, "|0|5|40|", 1, 1);
  Comment(42, 5, 3, "|0|5|", 1, 1);
  Comment(15, 0, 3, "|0|");
  Comment(43, 15, 2, "|0|15|");
  Comment(25, 0, 1, "|0|", 1, 1);
  auto v = Call("GET", "/api/article-comment/wonderful");
  EXPECT_EQ(Code(v), 200);
  EXPECT_EQ(Msg(v), "查询成功！");
  EXPECT_EQ(Ids(v), (std::vector<int64_t>{5, 25}));
  EXPECT_EQ(utils::cast::Int64(v.at("data").at("count")), 2);
  EXPECT_EQ(utils::cast::Int64(v.at("data").at("page")), 1);
  auto users = [](const Value& row) {
    std::vector<int64_t> out;
    for (const auto& u : row.at("result").at("users").get_array()) out.push_back(utils::cast::Int64(u.at("id")));
    return out;
  };
  // the participants with an avatar, in reply order, then the root's author (3 has none)
  const auto& rows = v.at("data").at("data");
  EXPECT_EQ(users(rows.at(0)), (std::vector<int64_t>{2, 1}));
  EXPECT_EQ(utils::cast::Int64(rows.at(0).at("user").at("id")), 3);
  EXPECT_EQ(users(rows.at(1)), (std::vector<int64_t>{1}));
  // threads holding a comment that is not featured
  EXPECT_EQ(Ids(Call("GET", "/api/article-comment/wonderful?wonderful=false")), (std::vector<int64_t>{5, 15}));
  // a page past the end answers 200 with no rows
  auto past = Call("GET", "/api/article-comment/wonderful?page=2&limit=2");
  EXPECT_EQ(Code(past), 200);
  EXPECT_EQ(Ids(past), (std::vector<int64_t>{}));
  EXPECT_EQ(utils::cast::Int64(past.at("data").at("count")), 2);
  EXPECT_EQ(Code(Call("GET", "/api/article-comment/wonderful?onlyTrashed=true", alice_)), 403);
}

TEST_P(ArticleComments, HotRanksByLikes) {
  int64_t a = Comment(0, 0, 2, "|0|");
  int64_t b = Comment(0, 0, 2, "|0|");
  int64_t c = Comment(0, 0, 2, "|0|");
  int64_t d = Comment(0, 0, 2, "|0|");
  // no likes yet: every comment
  auto none = Call("GET", "/api/article-comment/hot");
  EXPECT_EQ(Code(none), 200);
  EXPECT_EQ(Ids(none), (std::vector<int64_t>{a, b, c, d}));
  EXPECT_EQ(utils::cast::Int64(none.at("data").at("count")), 4);
  for (int64_t u : {1, 2, 3}) Like(c, u);
  Like(a, 1);
  Like(a, 2);
  Like(b, 1);
  // neither a dislike nor an article's like counts
  for (int64_t u : {2, 3}) Like(b, u, "dislike");
  for (int64_t u : {1, 2, 3}) Like(d, u, "like", "article");
  auto v = Call("GET", "/api/article-comment/hot");
  EXPECT_EQ(Msg(v), "数据请求成功！");
  EXPECT_EQ(Ids(v), (std::vector<int64_t>{c, a, b}));
  EXPECT_EQ(Ids(Call("GET", "/api/article-comment/hot?page=2&limit=2")), (std::vector<int64_t>{b}));
  EXPECT_EQ(utils::cast::Int64(Call("GET", "/api/article-comment/hot?limit=2").at("data").at("page")), 2);
  EXPECT_EQ(Code(Call("GET", "/api/article-comment/hot?onlyTrashed=true", alice_)), 403);
  // a page far past the end reads nothing
  auto far = Call("GET", "/api/article-comment/hot?page=9223372036854775807&limit=10");
  EXPECT_EQ(Ids(far), (std::vector<int64_t>{}));
  EXPECT_EQ(utils::cast::Int64(far.at("data").at("count")), 3);
  // nothing left: 204 with the page shape
  Empty<model::ArticleComment>();
  auto empty = Call("GET", "/api/article-comment/hot");
  EXPECT_EQ(Code(empty), 204);
  EXPECT_EQ(utils::cast::Int64(empty.at("data").at("count")), 0);
}

TEST_P(ArticleComments, FindCompletesRowsDoNot) {
  int64_t top = Comment(0, 0, 2, "|0|", 3);
  Comment(0, top, 3, "|0|" + std::to_string(top) + "|", 3);
  Comment(0, 0, 2, "|0|", 4);
  Like(top, 3);
  auto found = Call("GET", "/api/article-comment/find?articleId=3&order=id%20asc", bob_);
  ASSERT_EQ(Ids(found).size(), 2u) << utils::Json.Encode(found);
  const auto& first = found.at("data").at("data").at(0);
  EXPECT_EQ(utils::cast::Int64(first.at("user").at("id")), 2);
  EXPECT_EQ(utils::cast::Int64(first.at("result").at("reply").at("direct")), 1);
  EXPECT_EQ(utils::cast::Int64(first.at("result").at("like").at("likeCount")), 1);
  EXPECT_EQ(utils::cast::String(first.at("result").at("like").at("userStatus")), "like");
  auto rows = Call("GET", "/api/article-comment/rows?articleId=3");
  ASSERT_EQ(Ids(rows).size(), 2u);
  const auto& plain = rows.at("data").at(0);
  EXPECT_TRUE(plain.at("result").is_null());
  EXPECT_EQ(utils::cast::Int64(plain.at("user").at("id")), 0);
  auto taken = Call("GET", "/api/article-comment/take?id=" + std::to_string(top));
  EXPECT_EQ(utils::cast::Int64(taken.at("data").at("result").at("reply").at("direct")), 1);
  EXPECT_EQ(utils::cast::Int64(taken.at("data").at("user").at("id")), 2);
}

TEST_P(ArticleComments, WritesDropTheCachedReads) {
  ApiCache(true);
  int64_t id = Comment(0, 0, 2, "|0|");
  for (const std::string& target : {std::string("/api/article-comment/find"), std::string("/api/article-comment/rows"),
                                    "/api/article-comment/take?id=" + std::to_string(id)}) {
    EXPECT_EQ(Msg(Call("GET", target)), "数据请求成功！") << target;
    EXPECT_EQ(Msg(Call("GET", target)), "数据请求成功！（来自缓存）") << target;
    Create(alice_, R"({"articleId":1,"content":"new"})");
    EXPECT_EQ(Msg(Call("GET", target)), "数据请求成功！") << target;
  }
  // hot is kept apart: a new comment does not drop it
  EXPECT_EQ(Msg(Call("GET", "/api/article-comment/hot")), "数据请求成功！");
  Create(alice_, R"({"articleId":1,"content":"newer"})");
  EXPECT_EQ(Msg(Call("GET", "/api/article-comment/hot")), "数据请求成功！（来自缓存）");
}

// The comments of an article answer what its take would answer the reader; the like state in
// a cached list is the reader's own.
TEST_P(ArticleComments, ListsFollowTheArticleAndTheReader) {
  Empty<model::Article>();
  int64_t mine = Article("myself"), login = Article("login"), locked = Article("password"), open = Article("everyone");
  for (int64_t a : {mine, login, locked, open}) Comment(0, 0, 3, "|0|", a);
  struct Case {
    std::string route;
    int64_t article;
    std::string token;
    const char* password;
    int64_t code;
  } cases[] = {
      {"find", mine, "", "", 412},      {"rows", mine, "", "", 412},       {"wonderful", mine, "", "", 412},
      {"find", mine, bob_, "", 412},    {"find", mine, manager_, "", 412}, {"find", mine, alice_, "", 200},
      {"find", login, "", "", 412},     {"find", login, bob_, "", 200},    {"find", locked, bob_, "", 412},
      {"find", locked, bob_, "x", 400}, {"find", locked, "", "s3cret", 200}, {"find", open, "", "", 200},
  };
  for (const auto& c : cases) {
    std::string target = "/api/article-comment/" + c.route + "?articleId=" + std::to_string(c.article) +
                         (c.route == "wonderful" ? "&wonderful=false" : "") + "&password=" + c.password;
    auto v = Call("GET", target, c.token);
    EXPECT_EQ(Code(v), c.code) << target << " " << c.token.size() << " " << utils::Json.Encode(v);
  }

  ApiCache(true);
  int64_t liked = Comment(0, 0, 3, "|0|", open);
  Like(liked, 3);
  std::string target = "/api/article-comment/find?articleId=" + std::to_string(open) + "&order=id%20desc";
  auto status = [](const Value& v) { return utils::cast::String(v.at("data").at("data").at(0).at("result").at("like").at("userStatus")); };
  EXPECT_EQ(status(Call("GET", target, bob_)), "like");
  EXPECT_EQ(Msg(Call("GET", target, bob_)), "数据请求成功！（来自缓存）");
  EXPECT_EQ(status(Call("GET", target, alice_)), "none");
  EXPECT_EQ(status(Call("GET", target)), "none");
}

// The lists that name no article leave out the comments of articles the reader may not take
// (another's private or password article; to nobody signed in, one for signed-in readers), and
// a cached list never carries one reader's comments to another.
TEST_P(ArticleComments, ListsOverArticlesShowOnlyWhatTheReaderMayTake) {
  Empty<model::Article>();
  std::map<int64_t, std::string> of;  // comment id -> visibility of its article
  std::map<std::string, int64_t> top, articles;
  for (const char* v : {"myself", "login", "password", "everyone"}) {
    articles[v] = Article(v);
    int64_t c = Comment(0, 0, 3, "|0|", articles[v], 1);
    Like(c, 3);
    of[c] = v;
    top[v] = c;
  }
  // a reply under each, for the reply listing
  for (const auto& [v, c] : top) Comment(0, c, 3, "|0|" + std::to_string(c) + "|", articles[v]);
  ApiCache(true);
  using Set = std::set<std::string>;
  const Set author{"everyone", "login", "myself", "password"}, signed_in{"everyone", "login"}, anyone{"everyone"};
  struct Reader {
    std::string token;
    Set sees;
  } readers[] = {{alice_, author}, {"", anyone}, {bob_, signed_in}, {manager_, signed_in}};
  for (const char* route : {"find", "rows", "hot", "wonderful"}) {
    for (const auto& r : readers) {
      for (int round = 0; round < 2; ++round) {  // the second read may come from the cache
        auto v = Call("GET", std::string("/api/article-comment/") + route, r.token);
        Set seen;
        for (int64_t id : Ids(v))
          if (of.contains(id)) seen.insert(of[id]);
        EXPECT_EQ(seen, r.sees) << route << " reader " << r.token.size() << " round " << round << " "
                                << utils::Json.Encode(v);
      }
    }
  }
  for (const auto& r : readers) {
    for (const auto& [v, c] : top) {
      auto a = Call("GET", "/api/article-comment/reply?id=" + std::to_string(c), r.token);
      EXPECT_EQ(!Ids(a).empty(), r.sees.contains(v)) << v << " reader " << r.token.size() << " " << utils::Json.Encode(a);
    }
  }
}

// An open article named in a request does not open another article's comments: not where the
// read filters by no article (take, reply), nor where the filter reads another spelling of the
// key than the take check would.
TEST_P(ArticleComments, NamingAnOpenArticleOpensNoOther) {
  Empty<model::Article>();
  const std::string open = std::to_string(Article("everyone"));
  Comment(0, 0, 3, "|0|", std::stoll(open));
  std::set<int64_t> hidden;  // the comments of the articles no reader below may take
  std::map<std::string, int64_t> top, of;
  for (const char* v : {"myself", "password"}) {
    of[v] = Article(v);
    top[v] = Comment(0, 0, 3, "|0|", of[v], 1);
    hidden.insert(top[v]);
    hidden.insert(Comment(0, top[v], 3, "|0|" + std::to_string(top[v]) + "|", of[v]));
  }
  for (const char* v : {"myself", "password"}) {
    const std::string a = std::to_string(of[v]), t = std::to_string(top[v]);
    for (const std::string& target : {
             "take?id=" + t + "&articleId=" + open,
             "reply?id=" + t + "&articleId=" + open,
             "reply?id=" + t + "&article_id=" + open,
             "find?articleId=" + open + "&article_id=" + a,
             "find?article_id=" + a + "&articleId=" + open,
             "rows?articleId=" + open + "&article_id=" + a,
             "wonderful?wonderful=false&articleId=" + open + "&article_id=" + a,
         }) {
      for (const std::string& token : {std::string(), bob_, manager_}) {
        auto v = Call("GET", "/api/article-comment/" + target, token);
        if (target.starts_with("take")) {
          EXPECT_EQ(Code(v), 204) << target << " reader " << token.size() << " " << utils::Json.Encode(v);
          continue;
        }
        if (Code(v) != 200) continue;  // refused or empty: nothing shown
        for (int64_t id : Ids(v))
          EXPECT_FALSE(hidden.contains(id)) << target << " reader " << token.size() << " " << utils::Json.Encode(v);
      }
    }
  }
}

// Each read keeps its stored answers as it reads its rows: every list shows only what its
// reader may take, so each keeps its stored answers per reader, rows too though it completes
// nothing; reply filters by no parent nor article.
TEST_P(ArticleComments, StoredReadsFollowWhatEachReadLooks) {
  int64_t top = Comment(0, 0, 2, "|0|");
  Comment(0, top, 3, "|0|" + std::to_string(top) + "|");
  const std::string t = std::to_string(top);
  ApiCache(true);
  struct Case {
    std::string first, first_token, second, second_token;
    bool cached;
  } cases[] = {
      {"rows", alice_, "rows", alice_, true},
      {"rows", alice_, "rows", bob_, false},
      {"find", alice_, "find", bob_, false},
      {"take?id=" + t, alice_, "take?id=" + t, bob_, false},
      {"reply?id=" + t, alice_, "reply?id=" + t, bob_, false},
      {"reply?id=" + t, "", "reply?id=" + t + "&pid=5&articleId=2", "", true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(EmptyCache());
    Call("GET", "/api/article-comment/" + c.first, c.first_token);
    auto v = Call("GET", "/api/article-comment/" + c.second, c.second_token);
    EXPECT_EQ(Msg(v), c.cached ? "数据请求成功！（来自缓存）" : "数据请求成功！") << c.first << " then " << c.second;
  }
}

CACHE_ENGINES(ArticleComments);

// verb, key, access and name of every row, in the order the router mounts them
std::vector<std::string> Table(const api::API& c) {
  std::vector<std::string> out;
  for (const auto& e : c.GenRoute().entries) out.push_back(e.verb + " " + e.key + " " + std::string(api::AccessName(e.access)) + " " + e.name);
  return out;
}

TEST(ArticleCommentRoutes, ListingsOpenWritesForSignedInUsersNoSort) {
  auto r = control::ArticleComment.GenRoute();
  EXPECT_EQ(r.name, "article-comment");
  EXPECT_EQ(r.title, "文章评论 API");
  EXPECT_EQ(r.use.size(), 1u);
  EXPECT_EQ(Table(control::ArticleComment),
            (std::vector<std::string>{"GET take common ", "GET find common ", "GET rows common ", "GET hot common 热门评论",
                                      "GET reply common 评论回复列表", "GET wonderful common 精选评论",
                                      "PUT update login ", "PUT restore login ", "POST save login ",
                                      "POST create login ", "DELETE remove login ", "DELETE delete login ",
                                      "DELETE clear login "}));
}

}  // namespace
