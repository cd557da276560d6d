// The post-comment controller through the whole /api/ chain on each engine: what differs from
// the article comments (the post id, fewer writable fields, take without result, rows over
// every post) and the thread paths and reply listing they share.
#include <gtest/gtest.h>

#include "api/control/post_comment.h"
#include "api/controller_fixture.h"
#include "model/post.h"

namespace {

using utils::Value;

class PostComments : public apitest::ControllerTest {
 protected:
  void SetUp() override {
    CacheModelTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Mount(control::PostComment, "post-comment", {});
    if (HasFatalFailure()) return;
    Empty<model::PostComment>();
    // the live post 1 the comments of the API go on, and the trashed post 5
    Empty<model::Post>();
    for (int64_t id : {1, 5}) {
      model::Post p;
      p.Id = id;
      p.Uid = 2;
      p.Content = "post";
      Insert(p);
    }
    ASSERT_TRUE(db::Query<model::Post>(db_).Eq("id", Value(5)).Delete().ok());
    ApiCache(false);
  }
  int64_t Comment(int64_t pid, int64_t uid, int64_t post, const std::string& leader) {
    model::PostComment c;
    c.Pid = pid;
    c.Uid = uid;
    c.PostId = post;
    c.Leader = leader;
    c.Content = "c";
    return Insert(c).Id;
  }
  model::PostComment Stored(int64_t id) {
    model::PostComment c;
    auto e = db::Query<model::PostComment>(db_).Unscoped().Eq("id", Value(id)).First(c);
    EXPECT_TRUE(e.ok()) << e.message();
    return c;
  }
  static std::vector<int64_t> Ids(const Value& v) {
    std::vector<int64_t> out;
    if (!v.is_object()) return out;
    const Value& d = v.at("data").is_object() ? v.at("data").at("data") : v.at("data");
    if (!d.is_array()) return out;
    for (const auto& row : d.get_array()) out.push_back(utils::cast::Int64(row.at("id")));
    return out;
  }
};

TEST_P(PostComments, CreateChecksAndThreads) {
  struct Case {
    std::string body;
    int64_t code;
    std::string msg;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"content":"x"})", 400, "postId为必填字段"},
           {R"({"postId":1,"scene":"html"})", 400, "字段 scene 不在枚举范围内，期望得到：[markdown, rich-text]"},
           {R"({"postId":1})", 400, "content为必填字段"},
           {R"({"postId":404,"content":"on nothing"})", 400, "数据不存在！"},
           {R"({"postId":5,"content":"on the trash"})", 400, "数据不存在！"},
           {R"({"postId":1,"content":")" + std::string(5000, 'x') + R"("})", 200, "创建成功！"},  // no bound on posts
       }) {
    auto v = Call("POST", "/api/post-comment/create", alice_, c.body);
    EXPECT_EQ(Code(v), c.code) << c.body.substr(0, 80);
    EXPECT_EQ(Msg(v), c.msg) << c.body.substr(0, 80);
  }
  auto create = [&](const std::string& body) {
    auto v = Call("POST", "/api/post-comment/create", alice_, body);
    EXPECT_EQ(Code(v), 200) << utils::Json.Encode(v);
    return Code(v) == 200 ? utils::cast::Int64(v.at("data").at("id")) : 0;
  };
  int64_t top = create(R"({"postId":1,"content":"top","scene":"markdown","images":[{"name":"a","url":"/a.png","size":3}]})");
  int64_t reply = create(R"({"postId":1,"content":"r","pid":)" + std::to_string(top) + "}");
  int64_t deeper = create(R"({"postId":1,"content":"d","pid":)" + std::to_string(reply) + "}");
  int64_t orphan = create(R"({"postId":1,"content":"o","pid":99999})");
  EXPECT_EQ(Stored(top).Leader, "|0|");
  EXPECT_EQ(Stored(reply).Leader, "|0|" + std::to_string(top) + "|");
  EXPECT_EQ(Stored(deeper).Leader, "|0|" + std::to_string(top) + "|" + std::to_string(reply) + "|");
  EXPECT_EQ(Stored(orphan).Leader, "");
  ASSERT_EQ(Stored(top).Images.size(), 1u);
  EXPECT_EQ(Stored(top).Images[0].Url, "/a.png");
  // the reply listing of the thread, with authors and results
  auto v = Call("GET", "/api/post-comment/reply?id=" + std::to_string(top));
  EXPECT_EQ(Ids(v), (std::vector<int64_t>{deeper, reply}));
  EXPECT_EQ(utils::cast::Int64(v.at("data").at("data").at(1).at("result").at("quote").at("id")), top);
  EXPECT_EQ(Msg(Call("GET", "/api/post-comment/reply")), "id为必填字段");
}

TEST_P(PostComments, OnlyTheContentIsTheAuthors) {
  int64_t id = Comment(0, 2, 1, "|0|");
  auto update = [&](const std::string& token, const std::string& rest) {
    return Call("PUT", "/api/post-comment/update", token, R"({"id":)" + std::to_string(id) + R"(,"postId":1)" + rest + "}");
  };
  EXPECT_EQ(Code(update(alice_, R"(,"content":"mine","pid":7,"postId":9)")), 200);
  EXPECT_EQ(Stored(id).Content, "mine");
  EXPECT_EQ(Stored(id).Pid, 0);
  EXPECT_EQ(Stored(id).PostId, 1);
  EXPECT_EQ(Msg(update(bob_, R"(,"content":"his")")), "无权限！");
  EXPECT_EQ(Code(update(manager_, R"(,"pid":7,"postId":9)")), 200);
  EXPECT_EQ(Stored(id).Pid, 7);
  EXPECT_EQ(Stored(id).PostId, 9);
}

TEST_P(PostComments, ReadsOfTheTable) {
  int64_t a = Comment(0, 2, 1, "|0|");
  int64_t b = Comment(0, 3, 2, "|0|");
  // take: the author, no result
  auto taken = Call("GET", "/api/post-comment/take?id=" + std::to_string(a));
  EXPECT_EQ(utils::cast::Int64(taken.at("data").at("user").at("id")), 2);
  EXPECT_TRUE(taken.at("data").at("result").is_null());
  // find filters by post and completes; rows lists every post's comments
  auto found = Call("GET", "/api/post-comment/find?postId=2");
  EXPECT_EQ(Ids(found), (std::vector<int64_t>{b}));
  EXPECT_EQ(utils::cast::Int64(found.at("data").at("data").at(0).at("result").at("reply").at("direct")), 0);
  EXPECT_FALSE(found.at("data").at("data").at(0).at("result").is_null());
  EXPECT_EQ(Ids(Call("GET", "/api/post-comment/rows?postId=2")), (std::vector<int64_t>{b, a}));
  // a scene is accepted and selects nothing of its own
  EXPECT_EQ(Ids(Call("GET", "/api/post-comment/find?scene=markdown")), (std::vector<int64_t>{b, a}));
}

// Each read keeps its stored answers as it reads its rows: rows completes nothing and lists
// every post's comments, so one stored list serves everyone and a post named changes nothing;
// find, take and reply show results of the reader's own, kept per reader; reply filters by no
// parent nor post.
TEST_P(PostComments, StoredReadsFollowWhatEachReadLooks) {
  int64_t top = Comment(0, 2, 1, "|0|");
  int64_t reply = Comment(top, 3, 1, "|0|" + std::to_string(top) + "|");
  Comment(0, 3, 2, "|0|");
  const std::string t = std::to_string(top);
  ApiCache(true);
  struct Case {
    std::string first, first_token, second, second_token;
    bool cached;
  } cases[] = {
      {"rows", alice_, "rows", bob_, true},
      {"rows", "", "rows?postId=2", "", true},
      {"find", alice_, "find", bob_, false},
      {"find?postId=1", "", "find?postId=2", "", false},
      {"take?id=" + t, alice_, "take?id=" + t, bob_, false},
      {"reply?id=" + t, alice_, "reply?id=" + t, bob_, false},
      {"reply?id=" + t, "", "reply?id=" + t + "&pid=5&postId=2", "", true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(EmptyCache());
    Call("GET", "/api/post-comment/" + c.first, c.first_token);
    auto v = Call("GET", "/api/post-comment/" + c.second, c.second_token);
    EXPECT_EQ(Msg(v), c.cached ? "数据请求成功！（来自缓存）" : "数据请求成功！") << c.first << " then " << c.second;
  }
  // rows shows plain rows, reply completed ones
  auto rows = Call("GET", "/api/post-comment/rows?ids=" + t);
  ASSERT_EQ(Ids(rows), (std::vector<int64_t>{top}));
  EXPECT_TRUE(rows.at("data").at(0).at("result").is_null());
  EXPECT_EQ(utils::cast::Int64(rows.at("data").at(0).at("user").at("id")), 0);
  auto replies = Call("GET", "/api/post-comment/reply?id=" + t);
  ASSERT_EQ(Ids(replies), (std::vector<int64_t>{reply}));
  EXPECT_EQ(utils::cast::Int64(replies.at("data").at("data").at(0).at("user").at("id")), 3);
}

CACHE_ENGINES(PostComments);

TEST(PostCommentRoutes, ReplyButNoHotNorWonderful) {
  auto r = control::PostComment.GenRoute();
  EXPECT_EQ(r.name, "post-comment");
  EXPECT_EQ(r.title, "帖子评论 API");
  std::vector<std::string> rows;
  for (const auto& e : r.entries) rows.push_back(e.verb + " " + e.key + " " + std::string(api::AccessName(e.access)) + " " + e.name);
  EXPECT_EQ(rows, (std::vector<std::string>{"GET take common ", "GET find common ", "GET rows common ",
                                            "GET reply common 评论回复列表", "PUT update login ", "PUT restore login ",
                                            "POST save login ", "POST create login ", "DELETE remove login ",
                                            "DELETE delete login ", "DELETE clear login "}));
}

}  // namespace
