// Posts through the whole /api/ chain: the text and image limits of create and update (text
// form, code points), the posting right of the group, the reads (take counting a visit after
// the reply, find with the first comments and likes also from the cache, rows with the
// excerpt), and the like sequences with concurrent first likes storing one row.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/control/post.h"
#include "api/controller_fixture.h"
#include "model/visits.h"

namespace {

using cachetest::kNow;
using utils::Value;

// The count n is in copies of s, not bytes: Repeat("字", 2000) gives 2000 code points but 6000
// bytes of UTF-8, which is what lets the limit tests tell the two apart.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Returns raw JSON text, not a value, so callers can splice it into a body. The comma goes before
// each element but the first, and n = 0 gives "[]".
std::string Images(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += std::string(i ? "," : "") + R"({"name":"i","url":"/i.png","size":1})";
  return out + "]";
}

// The helpers write and read rows directly in the database, past the API's checks, so a test can
// set up states that a request could not and can compare a reply with what was really stored.
class PostApi : public apitest::ControllerTest {
 protected:
  void SetUp() override {
    CacheModelTest::SetUp();
    // A skip or fatal failure inside the base SetUp only returns from that function, so it has to
    // be tested here before anything is mounted on a fixture that is not ready. The same holds
    // after Mount.
    if (IsSkipped() || HasFatalFailure()) return;
    Mount(control::Post, "post", {{"DELETE", "clear"}});
    if (HasFatalFailure()) return;
    Empty<model::PostGroup>();
    // Reads start uncached, so they show rows the helpers insert or change beside the API. The
    // test of cached finds turns the cache on itself.
    ApiCache(false);
  }
  int64_t AddPost(int64_t uid, const std::string& scene, const std::string& content, int64_t group = 0) {
    model::Post p;
    p.Uid = uid;
    p.Scene = scene;
    p.Content = content;
    // A group of 0 leaves the optional GroupId unset instead of storing a zero, the same state as
    // a post created without a group.
    if (group) p.GroupId = group;
    return Insert(p).Id;
  }
  // The uids text has the stored list form with a bar on both sides of each id, as in "|2|8|".
  // Only the test with scope "part" passes one.
  int64_t Group(const std::string& scope, const std::string& uids = "") {
    model::PostGroup g;
    g.Name = scope;
    g.Scope = scope;
    g.ScopeUids = uids;
    return Insert(g).Id;
  }
  model::Post Stored(int64_t id) {
    model::Post p;
    // Unscoped also finds posts in the trash, which the update and take tests rely on. If the read
    // fails, the expectation is recorded and a default post is returned, so the caller's
    // comparisons still run.
    auto e = db::Query<model::Post>(db_).Unscoped().Eq("id", Value(id)).First(p);
    EXPECT_TRUE(e.ok()) << e.message();
    return p;
  }
  std::vector<model::PostLike> Likes() {
    std::vector<model::PostLike> out;
    // Ordering by id keeps the list stable, so tests can compare the statuses as a sequence.
    EXPECT_TRUE(db::Query<model::PostLike>(db_).Order("id").Find(out).ok());
    return out;
  }
  // One request through the engine without waiting for background work; the reply body.
  std::string Send(const std::string& target, const std::string& token, const std::string& body) {
    server::Request r;
    r.method = "POST";
    r.SetTarget(target);
    r.remote_addr = "203.0.113.9:5000";
    r.remote_ip = "203.0.113.9";
    r.host = "site.test";
    r.headers.Add("Host", "site.test");
    r.headers.Add("Authorization", "Bearer " + token);
    r.headers.Add("Content-Type", "application/json");
    r.body = body;
    // The request is moved into the context, so r must be complete by here and must not be used
    // afterwards.
    server::Context ctx(std::move(r));
    engine_.Serve(ctx);
    return ctx.response().body;
  }
};

// The cases come in pairs, one exactly at a limit and one just past it, so a limit that is off by
// one fails in one direction or the other.
TEST_P(PostApi, CreateLimitsTextAndImages) {
  struct Case {
    const char* what;
    std::string body;
    int64_t code;
    std::string msg;
  };
  // An empty scene leaves the key out altogether, which is how the case without a scene reaches
  // the default. Zero images likewise sends no images key.
  auto body = [](const std::string& scene, const std::string& content, int images = 0) {
    utils::Map m{{"content", content}};
    if (!scene.empty()) m["scene"] = scene;
    std::string out = utils::Json.Encode(Value(m));
    // Cuts the closing brace off the encoded object and appends the image list: {"content":"x"}
    // becomes {"content":"x","images":[...]}.
    if (images) out = out.substr(0, out.size() - 1) + R"(,"images":)" + Images(images) + "}";
    return out;
  };
  const std::string over2000 = "内容字数不能超过 2000 字！";
  // Lengths are taken from the text, not the raw content. 2000 copies of "<b>a</b>" are 16000 raw
  // characters but 2000 of text, and 1999 letters plus "&amp;" are 2004 raw characters but count
  // as 2000. "字" takes three bytes, so counting bytes would refuse its 2000 case.
  std::vector<Case> cases = {
      {"2000 characters", body("trend", Repeat("a", 2000)), 200, "创建成功！"},
      {"2001 characters", body("trend", Repeat("a", 2001)), 400, over2000},
      {"no scene is a short update", body("", Repeat("a", 2001)), 400, over2000},
      {"tags do not count", body("trend", "<p>" + Repeat("<b>a</b>", 2000) + "</p>"), 200, "创建成功！"},
      {"an entity is one character", body("trend", Repeat("a", 1999) + "&amp;"), 200, "创建成功！"},
      {"2000 code points", body("trend", Repeat("字", 2000)), 200, "创建成功！"},
      {"2001 code points", body("trend", Repeat("字", 2001)), 400, over2000},
      {"20000 in an article", body("article", Repeat("a", 20000)), 200, "创建成功！"},
      {"20001 in an article", body("article", Repeat("a", 20001)), 400, "内容字数不能超过 20000 字！"},
      {"20 images", body("trend", "x", 20), 200, "创建成功！"},
      {"21 images", body("trend", "x", 21), 400, "图片数量不能超过 20 张！"},
  };
  // The running number of accepted creates. The table is not emptied between cases, so comparing
  // the total after each one also shows that a refused create left no row.
  int64_t stored = 0;
  for (const auto& c : cases) {
    auto v = Call("POST", "/api/post/create", alice_, c.body);
    EXPECT_EQ(Code(v), c.code) << c.what;
    EXPECT_EQ(Msg(v), c.msg) << c.what;
    if (c.code == 200) ++stored;
    EXPECT_EQ(CountAll<model::Post>(), stored) << c.what;
  }
}

// The body mixes fields a caller may set with ones he may not. The uid, visible and visit sent
// here are ignored in favour of the caller's id 2, "everyone" and 0, while createTime is taken as
// sent.
TEST_P(PostApi, CreateStoresWhatTheRequestMayWrite) {
  auto v = Call("POST", "/api/post/create", alice_,
                R"({"title":"t","content":"<p>hi</p>","scene":"article","location":"here","visible":"private",)"
                R"("uid":3,"visit":9,"createTime":1700000000,"images":)" +
                    Images(2) + R"(,"video":{"name":"v","url":"/v.mp4","size":5}})");
  // Must be fatal: the next line reads data.id, which a refused reply does not have.
  ASSERT_EQ(Code(v), 200) << Msg(v);
  auto p = Stored(utils::cast::Int64(v.at("data").at("id")));
  EXPECT_EQ(p.Uid, 2);
  EXPECT_EQ(p.Title, "t");
  EXPECT_EQ(p.Content, "<p>hi</p>");
  EXPECT_EQ(p.Scene, "article");
  EXPECT_EQ(p.Location, "here");
  EXPECT_EQ(p.Visible, "everyone");
  EXPECT_EQ(p.Visit, 0);
  EXPECT_EQ(p.CreateTime, 1700000000);
  EXPECT_EQ(p.Images.size(), 2u);
  EXPECT_EQ(p.Video.Url, "/v.mp4");
  EXPECT_EQ(p.Ip, "203.0.113.9");
  EXPECT_FALSE(p.GroupId.has_value());
  // anonymous callers cannot post
  EXPECT_EQ(Code(Call("POST", "/api/post/create", "", R"({"content":"x"})")), 401);
}

TEST_P(PostApi, CreateAppliesTheGroupsPostingRight) {
  int64_t open = Group("everyone");
  // Lists users 2 and 8. The caller behind alice_ is user 2 and may post here; the one behind bob_
  // is not listed and gets 403.
  int64_t part = Group("part", "|2|8|");
  int64_t staff = Group("manage");
  int64_t gone = Group("everyone");
  // Moves the group to the trash. It must then answer exactly like an id that never existed, so
  // the caller learns nothing about the difference.
  ASSERT_TRUE(db::Query<model::PostGroup>(db_).Eq("id", Value(gone)).Delete().ok());
  struct Case {
    const char* what;
    std::string token;
    int64_t group;
    int64_t code;
    std::string msg;
  };
  std::vector<Case> cases = {
      {"missing group", alice_, 999999, 400, "分组不存在！"},
      {"group in the trash", alice_, gone, 400, "分组不存在！"},
      {"not listed", bob_, part, 403, "暂无发帖权限"},
      {"not a manager", alice_, staff, 403, "仅管理员可用"},
      {"listed", alice_, part, 200, "创建成功！"},
      {"a manager", manager_, staff, 200, "创建成功！"},
      {"open to everyone", bob_, open, 200, "创建成功！"},
  };
  for (const auto& c : cases) {
    // Counted anew for each case, so a case does not depend on how many posts the earlier ones
    // stored.
    int64_t before = CountAll<model::Post>();
    auto v = Call("POST", "/api/post/create", c.token, R"({"content":"x","groupId":)" + std::to_string(c.group) + "}");
    EXPECT_EQ(Code(v), c.code) << c.what;
    EXPECT_EQ(Msg(v), c.msg) << c.what;
    EXPECT_EQ(CountAll<model::Post>(), before + (c.code == 200 ? 1 : 0)) << c.what;
    if (c.code == 200) {
      // GroupId is optional, and an unset optional equals no number, so this also fails when the
      // group was not stored at all.
      EXPECT_EQ(Stored(utils::cast::Int64(v.at("data").at("id"))).GroupId, c.group) << c.what;
    }
  }
}

// The first two cases carry two faults at once, and the reply shows which check ran first: the id,
// then the text length, then whether the row exists. Whole replies are compared, so a failure that
// sent an id in data instead of null would be caught.
TEST_P(PostApi, FailedUpdatesNameNoRowAndCheckTheKeyFirst) {
  int64_t mine = AddPost(2, "trend", "<p>short</p>");
  const std::string id = std::to_string(mine);
  // Starts with a comma because it is placed right after the id, giving
  // {"id":999999,"content":"aaa..."}.
  const std::string too_long = R"(,"content":")" + Repeat("a", 2001) + R"(")";
  struct Case {
    const char* what;
    std::string token, body, reply;
  };
  const std::vector<Case> cases = {
      // the key before the record's rules, the text's length before the row
      {"no id, bad scene", alice_, R"({"scene":"poem"})", R"({"msg":"id 不能为空！","code":400,"data":null})"},
      {"too long, no row", alice_, R"({"id":999999)" + too_long + "}",
       R"({"msg":"内容字数不能超过 2000 字！","code":400,"data":null})"},
      {"no row", alice_, R"({"id":999999,"title":"x"})", R"({"msg":"数据不存在！","code":400,"data":null})"},
      {"not the author", bob_, R"({"id":)" + id + R"(,"title":"x"})", R"({"msg":"无权限！","code":403,"data":null})"},
      {"the author", alice_, R"({"id":)" + id + R"(,"title":"x"})", R"({"msg":"更新成功！","code":200,"data":{"id":)" + id + "}}"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(utils::Json.Encode(Call("PUT", "/api/post/update", c.token, c.body)), c.reply) << c.what;
}

TEST_P(PostApi, UpdateRules) {
  int64_t article = AddPost(2, "article", "<p>long</p>");
  auto upd = [&](const std::string& token, const std::string& body) { return Call("PUT", "/api/post/update", token, body); };
  // The rest must begin with a comma, since it follows the id directly inside the object.
  auto with = [&](const std::string& rest) { return R"({"id":)" + std::to_string(article) + rest + "}"; };
  // the scene of the request, a short update when it names none, whatever the stored scene
  auto v = upd(alice_, with(R"(,"content":")" + Repeat("a", 2001) + R"(")"));
  EXPECT_EQ(Code(v), 400);
  EXPECT_EQ(Msg(v), "内容字数不能超过 2000 字！");
  EXPECT_EQ(Stored(article).Content, "<p>long</p>");
  // The same 2001 characters that were just refused pass once the request itself names the article
  // scene, whose limit is 20000. The stored scene was "article" both times, so only the request
  // decides.
  v = upd(alice_, with(R"(,"scene":"article","content":")" + Repeat("a", 2001) + R"(")"));
  EXPECT_EQ(Code(v), 200) << Msg(v);
  EXPECT_EQ(Msg(v), "更新成功！");
  EXPECT_EQ(Stored(article).Content, Repeat("a", 2001));
  // images are neither counted nor written; the scene is not written either
  v = upd(alice_, with(R"(,"scene":"trend","title":"new","images":)" + Images(21)));
  // 21 images would be refused by create. Here they are accepted and dropped, and the title from
  // the same body is still written.
  EXPECT_EQ(Code(v), 200) << Msg(v);
  auto p = Stored(article);
  EXPECT_EQ(p.Title, "new");
  EXPECT_TRUE(p.Images.empty());
  EXPECT_EQ(p.Scene, "article");

  struct Case {
    const char* what;
    std::string token, body;
    int64_t code;
    std::string msg;
  };
  // The steps share one row and run in order. The manager's is the only accepted one, so "boss" is
  // the title left at the end.
  std::vector<Case> cases = {
      {"no id", alice_, R"({"title":"x"})", 400, "id 不能为空！"},
      {"missing row", alice_, R"({"id":999999,"title":"x"})", 400, "数据不存在！"},
      {"bad scene", alice_, with(R"(,"scene":"poem")"), 400, ""},
      {"not the author", bob_, with(R"(,"title":"bob")"), 403, "无权限！"},
      {"a manager", manager_, with(R"(,"title":"boss")"), 200, "更新成功！"},
  };
  for (const auto& c : cases) {
    auto r = upd(c.token, c.body);
    EXPECT_EQ(Code(r), c.code) << c.what;
    // An empty msg means that only the code is checked, as for the bad scene.
    if (!c.msg.empty()) {
      EXPECT_EQ(Msg(r), c.msg) << c.what;
    }
  }
  EXPECT_EQ(Stored(article).Title, "boss");
  // a post in the trash is written and stays there
  ASSERT_TRUE(db::Query<model::Post>(db_).Eq("id", Value(article)).Delete().ok());
  v = upd(alice_, with(R"(,"title":"trashed")"));
  EXPECT_EQ(Code(v), 200) << Msg(v);
  p = Stored(article);
  EXPECT_EQ(p.Title, "trashed");
  // A delete time above zero shows that the update did not bring the post back.
  EXPECT_GT(p.DeleteTime, 0);
}

// A visit is first added to a sum in memory, and Flush writes the sums to the rows. The test
// flushes by hand after each read to follow the stored count from 0 to 1 to 2.
TEST_P(PostApi, TakeCountsTheVisitAfterTheReply) {
  int64_t g = Group("everyone");
  int64_t id = AddPost(2, "article", "<p>whole <b>html</b></p>", g);
  ASSERT_TRUE(model::Visits.Posts.Flush(db_).ok());  // sums left by earlier tests
  auto v = Call("GET", "/api/post/take?id=" + std::to_string(id));
  ASSERT_EQ(Code(v), 200) << Msg(v);
  const auto& d = v.at("data");
  // The reply shows the count from before this visit.
  EXPECT_EQ(utils::cast::Int64(d.at("visit")), 0);
  EXPECT_EQ(utils::cast::String(d.at("content")), "<p>whole <b>html</b></p>");
  EXPECT_EQ(utils::cast::Int64(d.at("group").at("id")), g);
  EXPECT_EQ(utils::cast::Int64(d.at("user").at("id")), 2);
  // take leaves these three null; find is the read that fills them.
  EXPECT_TRUE(d.at("comments").is_null());
  EXPECT_TRUE(d.at("likes").is_null());
  EXPECT_TRUE(d.at("result").is_null());
  EXPECT_EQ(Stored(id).Visit, 0) << "a read writes nothing";
  ASSERT_TRUE(model::Visits.Posts.Flush(db_).ok());
  EXPECT_EQ(Stored(id).Visit, 1);
  Call("GET", "/api/post/take?id=" + std::to_string(id));
  ASSERT_TRUE(model::Visits.Posts.Flush(db_).ok());
  EXPECT_EQ(Stored(id).Visit, 2);

  // An id of zero is answered like an unknown one: code 400 with null data.
  for (const std::string& q : {std::string("id=999999"), std::string("id=0")}) {
    auto miss = Call("GET", "/api/post/take?" + q);
    EXPECT_EQ(Code(miss), 400) << q;
    EXPECT_TRUE(miss.at("data").is_null()) << q;
  }
  // a post in the trash is not read and counts nothing
  ASSERT_TRUE(db::Query<model::Post>(db_).Eq("id", Value(id)).Delete().ok());
  EXPECT_EQ(Code(Call("GET", "/api/post/take?id=" + std::to_string(id))), 400);
  EXPECT_EQ(Stored(id).Visit, 2);
}

TEST_P(PostApi, FindShowsTheFirstCommentsAndLikesAlsoFromTheCache) {
  int64_t id = AddPost(2, "trend", "<p>line one</p><p>line two</p>");
  // 400 characters in an article, so that the list has something to shorten to 300 plus dots.
  AddPost(3, "article", "<p>" + Repeat("b", 400) + "</p>");
  // Ids of the top-level comments in the order they are inserted, so tops[11] is the newest.
  std::vector<int64_t> tops;
  for (int i = 0; i < 12; ++i) {
    model::PostComment c;
    c.PostId = id;
    c.Uid = 3;
    c.Content = "<p>c" + std::to_string(i) + R"( <img src="/e.png"></p>)";
    // Times rise with i, so ordering by time and ordering by id give the same sequence.
    c.CreateTime = kNow - 100 + i;
    tops.push_back(Insert(c).Id);
  }
  // Replies under the oldest comment, newer than every top-level one. If the list did not leave
  // replies out, they would come first in it; they do add to the comment count.
  for (int i = 0; i < 3; ++i) {
    model::PostComment c;
    c.PostId = id;
    c.Pid = tops[0];
    c.Uid = 3;
    c.Content = "reply";
    c.CreateTime = kNow;
    Insert(c);
  }
  // Twelve users like the post, two more than are shown. The nicknames are set by hand so that the
  // names in the reply are known.
  for (int64_t u = 10; u < 22; ++u) {
    AddUser(u);
    ASSERT_TRUE(db::Query<model::Users>(db_).Eq("id", Value(u)).Update("nickname", Value("n" + std::to_string(u))).ok());
    model::PostLike l;
    l.Uid = u;
    // For a like of the post itself both ids are the post's. A like of a comment keeps the post in
    // PostId and the comment in BindId.
    l.PostId = l.BindId = id;
    l.BindType = "post";
    l.Status = "like";
    Insert(l);
  }
  model::PostLike dislike;
  dislike.Uid = 22;
  dislike.PostId = dislike.BindId = id;
  dislike.BindType = "post";
  dislike.Status = "dislike";
  Insert(dislike);

  // Turned on only after all rows are written, so the first find misses and stores its reply and
  // the second is served from that entry.
  ApiCache(true);
  for (const char* round : {"database", "cache"}) {
    auto v = Call("GET", "/api/post/find", alice_);
    ASSERT_EQ(Code(v), 200) << Msg(v);
    EXPECT_EQ(Msg(v), std::string(round) == "cache" ? "数据请求成功！（来自缓存）" : "数据请求成功！") << round;
    const auto& rows = v.at("data").at("data").get_array();
    ASSERT_EQ(rows.size(), 2u) << round;
    const auto& p = rows[1];  // newest first: `other`, then `id`
    ASSERT_EQ(utils::cast::Int64(p.at("id")), id) << round;
    // The tags are stripped and the two paragraphs are joined by a line break.
    EXPECT_EQ(utils::cast::String(p.at("content")), "line one\nline two") << round;
    EXPECT_EQ(utils::cast::String(rows[0].at("content")), Repeat("b", 300) + "...") << round;

    const auto& comments = p.at("comments").get_array();
    ASSERT_EQ(comments.size(), 10u) << round;
    for (std::size_t i = 0; i < comments.size(); ++i) {
      // Newest first: i = 0 is tops[11] and i = 9 is tops[2], so the two oldest comments are cut
      // off.
      EXPECT_EQ(utils::cast::Int64(comments[i].at("id")), tops[11 - i]) << round;
      EXPECT_EQ(utils::cast::Int64(comments[i].at("user").at("id")), 3) << round;
      std::string text = utils::cast::String(comments[i].at("content"));
      // rfind from position 0 is a test for a prefix. The paragraph tag around the comment is
      // gone, but the image inside it is kept.
      EXPECT_EQ(text.rfind("c" + std::to_string(11 - i) + " <img", 0), 0u) << round << " " << text;
      EXPECT_EQ(text.find("<p>"), std::string::npos) << round << " " << text;
    }
    const auto& likes = p.at("likes").get_array();
    ASSERT_EQ(likes.size(), 10u) << round;
    // Likes run oldest first, unlike comments: n10 to n19 are shown, and n20 and n21 fall outside
    // the ten.
    EXPECT_EQ(utils::cast::String(likes[0].at("userName")), "n10") << round;
    EXPECT_EQ(utils::cast::String(likes[9].at("userName")), "n19") << round;
    const auto& result = p.at("result");
    // 12 top-level comments plus 3 replies. The counts cover everything stored, not just the ten
    // entries shown.
    EXPECT_EQ(utils::cast::Int64(result.at("comment").at("count")), 15) << round;
    EXPECT_EQ(utils::cast::Int64(result.at("like").at("likeCount")), 12) << round;
    EXPECT_EQ(utils::cast::Int64(result.at("like").at("dislikeCount")), 1) << round;
    EXPECT_EQ(utils::cast::String(result.at("like").at("userStatus")), "none") << round;
  }
  // the viewer's own state, never another viewer's page from the cache
  for (const std::string& token : {TokenOf(users_[15]), TokenOf(users_[15])}) {
    // User 15 is among those who like the post, while the page already cached for alice_ says
    // "none". Asking twice covers both his first read and the repeated one.
    auto mine = Call("GET", "/api/post/find", token);
    ASSERT_EQ(Code(mine), 200) << Msg(mine);
    EXPECT_EQ(utils::cast::String(mine.at("data").at("data").get_array()[1].at("result").at("like").at("userStatus")),
              "like");
  }
  // Without a token the status is "none" again, even though the page of user 15 was read just
  // before.
  EXPECT_EQ(utils::cast::String(
                Call("GET", "/api/post/find").at("data").at("data").get_array()[1].at("result").at("like").at("userStatus")),
            "none");
}

TEST_P(PostApi, RowsSendTheExcerpt) {
  int64_t g = Group("everyone");
  int64_t article = AddPost(2, "article", "<p>" + Repeat("文", 400) + "</p>", g);
  int64_t trend = AddPost(2, "trend", "<p>" + Repeat("t", 400) + "</p>");
  auto v = Call("GET", "/api/post/rows?ids=" + std::to_string(article) + "," + std::to_string(trend));
  ASSERT_EQ(Code(v), 200) << Msg(v);
  const auto& rows = v.at("data").get_array();
  ASSERT_EQ(rows.size(), 2u);
  // The cut is made by code points: 300 of "文" are 900 bytes, and none is split. The trend post
  // below keeps all 400 characters, so in rows only the article is shortened.
  EXPECT_EQ(utils::cast::String(rows[0].at("content")), Repeat("文", 300) + "...");
  EXPECT_EQ(utils::cast::String(rows[1].at("content")), Repeat("t", 400));
  EXPECT_EQ(utils::cast::Int64(rows[0].at("group").at("id")), g);
  EXPECT_EQ(utils::cast::Int64(rows[0].at("user").at("id")), 2);
  EXPECT_TRUE(rows[0].at("comments").is_null());
  // filters the record does not declare filter too
  auto byGroup = Call("GET", "/api/post/rows?groupId=" + std::to_string(g));
  ASSERT_EQ(Code(byGroup), 200);
  EXPECT_EQ(byGroup.at("data").get_array().size(), 1u);
  auto keys = Call("GET", "/api/post/rows?fields[]=id&fields[]=scene");
  ASSERT_EQ(Code(keys), 200);
  // Only the two requested fields remain in a row, with no user, group or result added.
  EXPECT_EQ(keys.at("data").get_array()[0].get_object().size(), 2u);
}

TEST_P(PostApi, SignedInAuthorsTrashAndDeleteTheirOwn) {
  int64_t mine = AddPost(2, "trend", "mine");
  int64_t theirs = AddPost(3, "trend", "theirs");
  model::PostComment c;
  c.PostId = mine;
  Insert(c);
  auto ids = [](int64_t id) { return R"({"ids":[)" + std::to_string(id) + "]}"; };
  EXPECT_EQ(Code(Call("DELETE", "/api/post/remove", "", ids(mine))), 401);
  EXPECT_EQ(Code(Call("DELETE", "/api/post/remove", alice_, ids(theirs))), 403);
  EXPECT_EQ(Code(Call("DELETE", "/api/post/remove", alice_, ids(mine))), 200);
  // CountAll leaves out the trash unless it is passed true, so the count falls from 2 to 1 on
  // remove and returns to 2 on restore.
  EXPECT_EQ(CountAll<model::Post>(), 1);
  EXPECT_EQ(Code(Call("PUT", "/api/post/restore", alice_, ids(mine))), 200);
  EXPECT_EQ(CountAll<model::Post>(), 2);
  // for good, with its comments
  EXPECT_EQ(Code(Call("DELETE", "/api/post/delete", alice_, ids(mine))), 200);
  // Passing true matters here: a post merely moved to the trash would still be counted, so 1
  // proves that the row is gone.
  EXPECT_EQ(CountAll<model::Post>(true), 1);
  EXPECT_EQ(CountAll<model::PostComment>(true), 0);
}

TEST_P(PostApi, RouteTable) {
  std::vector<std::string> rows;
  // Joins verb, key and access name with spaces. An empty access name leaves a trailing space, as
  // in "DELETE clear ".
  for (const auto& e : control::Post.GenRoute().entries) rows.push_back(e.verb + " " + e.key + " " + std::string(api::AccessName(e.access)));
  // The comparison is ordered, so moving a route in the table fails here just as changing its
  // access does.
  EXPECT_EQ(rows, (std::vector<std::string>{"GET take common", "GET find common", "GET rows common", "PUT update login",
                                            "PUT restore login", "POST save login", "POST create login",
                                            "POST like login", "DELETE remove login", "DELETE delete login",
                                            "DELETE clear "}));
}

TEST_P(PostApi, LikeSequences) {
  int64_t id = AddPost(3, "trend", "x");
  model::PostComment c;
  c.PostId = id;
  c.Content = "c";
  int64_t comment = Insert(c).Id;
  auto like = [&](const std::string& status, int64_t bind, const std::string& type = "post") {
    return Call("POST", "/api/post/like", alice_,
                R"({"postId":)" + std::to_string(id) + R"(,"bindId":)" + std::to_string(bind) + R"(,"bindType":")" + type +
                    R"(","status":")" + status + R"("})");
  };
  struct Step {
    std::string status;
    std::vector<std::string> rows;  // statuses stored afterwards
  };
  // A repeated like changes nothing, and a dislike turns the one row over. Cancelling then leaves
  // no row, but cancelling with no row stores one with status "cancel", which the next like turns
  // into "like".
  std::vector<Step> steps = {
      {"like", {"like"}}, {"like", {"like"}}, {"dislike", {"dislike"}}, {"cancel", {}}, {"cancel", {"cancel"}},
      {"like", {"like"}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    auto v = like(steps[i].status, id);
    EXPECT_EQ(Code(v), 200) << i;
    EXPECT_EQ(Msg(v), "OK！") << i;
    std::vector<std::string> got;
    for (const auto& l : Likes()) got.push_back(l.Status);
    EXPECT_EQ(got, steps[i].rows) << "step " << i;
  }
  // a comment is a target of its own
  EXPECT_EQ(Code(like("like", comment, "comment")), 200);
  // One row for the post and one for the comment, from the same user.
  EXPECT_EQ(Likes().size(), 2u);
  struct Bad {
    const char* what;
    int64_t bind;
    std::string type, status, msg;
  };
  std::vector<Bad> bad = {
      {"missing comment", 999999, "comment", "like", "点赞失败，数据不存在！"},
      {"missing post", 999999, "post", "like", "点赞失败，数据不存在！"},
      {"bad type", id, "article", "like", ""},
      {"bad status", id, "post", "love", ""},
  };
  for (const auto& b : bad) {
    auto v = like(b.status, b.bind, b.type);
    EXPECT_EQ(Code(v), 400) << b.what;
    if (!b.msg.empty()) {
      EXPECT_EQ(Msg(v), b.msg) << b.what;
    }
  }
  // None of the refused requests stored anything.
  EXPECT_EQ(Likes().size(), 2u);
  EXPECT_EQ(Code(Call("POST", "/api/post/like", "", R"({"postId":1,"bindId":1})")), 401);
}

TEST_P(PostApi, ConcurrentFirstLikesStoreOneRow) {
  int64_t id = AddPost(3, "trend", "x");
  const std::string body =
      R"({"postId":)" + std::to_string(id) + R"(,"bindId":)" + std::to_string(id) + R"(,"status":"dislike"})";
  constexpr int kThreads = 6;
  std::atomic<int> ready{0};
  // Sized before the threads start, so each one writes only its own element and no lock is needed.
  std::vector<std::string> replies(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      // Each thread reports in and then spins until all six have, so the requests start close
      // together. Without this the first could finish before the last begins, and the first likes
      // would not compete.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      replies[i] = Send("/api/post/like", alice_, body);
    });
  // The threads hold references to locals of this test, and their replies may be read only once
  // they have all ended.
  for (auto& t : threads) t.join();
  Settle();
  // Every request must succeed, including those that found the row already stored by another
  // thread.
  for (const auto& r : replies) EXPECT_NE(r.find("OK！"), std::string::npos) << r;
  auto rows = Likes();
  // Fatal because the checks below index the first row.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Status, "dislike");
  EXPECT_EQ(rows[0].Uid, 2);
}

// The TEST_P bodies above are only patterns; they run once the suite is instantiated with its
// parameters.
CACHE_ENGINES(PostApi);

}  // namespace
