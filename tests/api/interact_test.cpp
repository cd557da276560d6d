// The interaction controller through the whole /api/ chain on each engine: the like, collect and
// share sequences with their one-time award, the target checks, the daily check-in, concurrent
// first requests of one user (one row, one award), a new award after a trash, and the filtered
// reads.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "api/control/interact.h"
#include "api/controller_fixture.h"
#include "model/article.h"
#include "model/comment.h"
#include "model/exp.h"
#include "model/interact.h"
#include "model/users.h"

namespace {

using utils::Value;

// Mounts the interaction controller and starts each test with empty interaction and award tables
// plus one article to act on. The tests count alice's rows under uid 2 and bob's under uid 3.
class Interactions : public apitest::ControllerTest {
 protected:
  void SetUp() override {
    CacheModelTest::SetUp();
    // A skip or a fatal failure in the base only returns from that call, so it has to be checked
    // here before anything is mounted.
    if (IsSkipped() || HasFatalFailure()) return;
    Mount(control::Interact, "interact",
          {{"PUT", "restore"}, {"DELETE", "remove"}, {"DELETE", "delete"}, {"DELETE", "clear"}});
    // Mount can fail in the same way, and the inserts below would then run on a half-built
    // fixture.
    if (HasFatalFailure()) return;
    // The tests compare absolute counts, so leftovers in either table would break them.
    Empty<model::Interact>();
    Empty<model::Exp>();
    model::Article a;
    a.Title = "first";
    a.Uid = 1;
    article_ = Insert(a).Id;
  }

  // Flattens a reply to "code message data", for example 200 收藏成功！ {"exp":1}, so one string
  // comparison covers all three parts.
  std::string Post(const std::string& key, const std::string& body, const std::string& token) {
    auto v = Call("POST", "/api/interact/" + key, token, body);
    return std::to_string(Code(v)) + " " + Msg(v) + " " + utils::Json.Encode(v.at("data"));
  }
  // One request through the engine without waiting for its background work: the HTTP status
  // and the body.
  std::pair<int, std::string> Raw(const std::string& method, const std::string& target, const std::string& token,
                                  const std::string& body) {
    server::Request r;
    r.method = method;
    r.SetTarget(target);
    r.remote_addr = "203.0.113.9:5000";
    // The check-in test expects this same address in the stored award.
    r.remote_ip = "203.0.113.9";
    r.host = "site.test";
    r.headers.Add("Host", "site.test");
    r.headers.Add("Authorization", "Bearer " + token);
    r.headers.Add("Content-Type", "application/json");
    r.body = body;
    server::Context ctx(std::move(r));
    engine_.Serve(ctx);
    return {ctx.response().status, ctx.response().body};
  }
  // The same request from `n` threads at once; the replies' codes and messages.
  std::vector<std::string> Together(int n, const std::string& key, const std::string& body,
                                    const std::string& token) {
    // Sized before the threads start, so each writes to a slot of its own and no lock is needed. A
    // reply that does not parse leaves its slot empty, which the callers report as a failure.
    std::vector<std::string> out(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
      threads.emplace_back([&, i] {
        Value v;
        if (utils::Json.Parse(Raw("POST", "/api/interact/" + key, token, body).second, v).ok())
          out[i] = std::to_string(Code(v)) + " " + Msg(v);
      });
    // The replies may be read only after the join; Settle comes last because Raw does not wait for
    // background work.
    for (auto& t : threads) t.join();
    Settle();
    return out;
  }
  int64_t Rows(int64_t uid, bool unscoped = false) {
    // Starts at -1, so a count that failed cannot pass for zero rows. With `unscoped` the trashed
    // rows are counted too.
    int64_t n = -1;
    db::Query<model::Interact> q(db_);
    if (unscoped) q.Unscoped();
    EXPECT_TRUE(q.Eq("uid", Value(uid)).Count(n).ok());
    return n;
  }
  int64_t Awards(int64_t uid, const std::string& scene) {
    int64_t n = -1;
    EXPECT_TRUE(db::Query<model::Exp>(db_).Eq("uid", Value(uid)).Eq("scene", Value(scene)).Count(n).ok());
    return n;
  }
  // `more` must bring its own leading comma: Target(5, R"(,"state":0)") gives
  // {"bindId":5,"state":0}.
  std::string Target(int64_t id, const std::string& more = "") const {
    return R"({"bindId":)" + std::to_string(id) + more + "}";
  }

  int64_t article_ = 0;
};

TEST_P(Interactions, CollectAndLikeSequences) {
  // The steps build on each other and must keep their order. Experience comes with the first
  // interaction of a scene alone, so collecting again after a cancel gives 0. A missing state
  // means 1, and the text "0" works like the number 0.
  const struct {
    const char* key;
    std::string body;
    const char* want;
    int64_t stored;  // the state of the user's row of that scene afterwards
  } steps[] = {
      {"collect", Target(article_), R"(200 收藏成功！ {"exp":1})", 1},
      {"collect", Target(article_), R"(400 已经收藏过啦！ {"exp":0})", 1},
      {"collect", Target(article_, R"(,"state":0)"), R"(200 取消收藏成功！ {"exp":0})", 0},
      {"collect", Target(article_, R"(,"state":"0")"), R"(200 取消收藏成功！ {"exp":0})", 0},
      {"collect", Target(article_, R"(,"state":1)"), R"(200 收藏成功！ {"exp":0})", 1},
      // a first like taken back at once is still a first interaction
      {"like", Target(article_, R"(,"state":0)"), R"(200 点踩成功！ {"exp":1})", 0},
      {"like", Target(article_, R"(,"state":1)"), R"(200 点赞成功！ {"exp":0})", 1},
      {"share", Target(article_, R"(,"content":"转给朋友")"), R"(200 分享成功！ {"exp":1})", 1},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(Post(s.key, s.body, alice_), s.want) << s.key << " " << s.body;
    model::Interact row;
    ASSERT_TRUE(db::Query<model::Interact>(db_).Eq("scene", Value(s.key)).First(row).ok()) << s.key;
    EXPECT_EQ(row.State, s.stored) << s.key << " " << s.body;
  }

  std::vector<model::Interact> rows;
  ASSERT_TRUE(db::Query<model::Interact>(db_).Order("id").Find(rows).ok());
  // Eight requests leave three rows, one for each scene: a change of state updates the row in
  // place.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Scene + "/" + rows[0].BindType + "/" + std::to_string(rows[0].State), "collect/article/1");
  EXPECT_EQ(rows[1].Scene + "/" + std::to_string(rows[1].State), "like/1");
  EXPECT_EQ(rows[0].Uid, 2);
  EXPECT_EQ(rows[0].BindId, article_);
  std::vector<model::Exp> awards;
  ASSERT_TRUE(db::Query<model::Exp>(db_).Order("id").Find(awards).ok());
  ASSERT_EQ(awards.size(), 3u);
  // The award text follows the first request of a scene. The like began with state 0, so it reads
  // 点踩奖励 even though the row ended as a like, and the share uses the content that was sent.
  EXPECT_EQ(awards[0].Content, "收藏奖励");
  EXPECT_EQ(awards[1].Content, "点踩奖励");
  EXPECT_EQ(awards[2].Content, "转给朋友");
  EXPECT_EQ(awards[2].BindType + "/" + std::to_string(awards[2].BindId), "article/" + std::to_string(article_));
  // another user's first collect of the same target earns too
  EXPECT_EQ(Post("collect", Target(article_), bob_), R"(200 收藏成功！ {"exp":1})");
}

TEST_P(Interactions, TargetsAndInput) {
  model::ArticleComment c;
  c.ArticleId = article_;
  c.Content = "gone";
  c = Insert(c);
  // The id of this comment is real but its row has been deleted, so sharing it must fail like an
  // id that never existed.
  ASSERT_TRUE(db::Query<model::ArticleComment>(db_).Eq("id", Value(c.Id)).Delete().ok());
  const std::string id = std::to_string(article_);
  // An empty `want` accepts any reply with code 400, for input whose exact message is not fixed
  // here. Without a bindType the target is taken as an article. The product and links rows show
  // that those types are accepted for ids that nothing here has created.
  const struct {
    const char* key;
    std::string body;
    const char* want;
  } cases[] = {
      {"share", R"({"bindType":"page","bindId":999})", "400 分享的页面不存在！ null"},
      {"share", R"({"bindType":"comment","bindId":)" + std::to_string(c.Id) + "}", "400 分享的评论不存在！ null"},
      {"like", R"({"bindId":999})", "400 点赞的文章不存在！ null"},
      {"collect", R"({"bindId":999,"state":0})", "400 取消收藏的文章不存在！ null"},
      {"like", R"({"bindType":"product","bindId":424242})", R"(200 点赞成功！ {"exp":1})"},
      {"like", R"({"bindType":"links","bindId":7})", R"(200 点赞成功！ {"exp":1})"},
      {"like", R"({"bindType":"users","bindId":7})", ""},
      {"like", R"({"bindId":0})", ""},
      {"like", R"({"bindId":)" + id + R"(,"state":2})", ""},
      {"like", R"({"bindId":)" + id + R"(,"content":")" + std::string(257, 'x') + R"("})", ""},
  };
  for (const auto& k : cases) {
    auto got = Post(k.key, k.body, alice_);
    if (*k.want) EXPECT_EQ(got, k.want) << k.body;
    else EXPECT_EQ(got.substr(0, 4), "400 ") << k.body << " " << got;
  }
  // the refused requests stored nothing and earned nothing
  EXPECT_EQ(Rows(2), 2);
  EXPECT_EQ(Awards(2, "like"), 2);
  // 256 characters are allowed
  EXPECT_EQ(Post("like", R"({"bindId":)" + id + R"(,"content":")" + std::string(256, 'x') + R"("})", alice_),
            R"(200 点赞成功！ {"exp":1})");
  // nobody signed in is refused by the chain
  EXPECT_NE(Post("like", Target(article_), "").substr(0, 4), "200 ");
  // A request without a user would have been stored under uid 0, so trashed rows are searched as
  // well.
  EXPECT_EQ(Rows(0, true), 0);
}

TEST_P(Interactions, DailyAllowance) {
  EXPECT_EQ(Post("check-in", "", alice_), R"(200 签到成功！ {"value":30})");
  EXPECT_EQ(Post("check-in", "", alice_), R"(202 今天已经签到过了！ {"value":0})");
  EXPECT_EQ(Post("check-in", "", bob_), R"(200 签到成功！ {"value":30})");
  EXPECT_EQ(Awards(2, "check-in"), 1);
  model::Exp award;
  ASSERT_TRUE(db::Query<model::Exp>(db_).Eq("uid", Value(2)).First(award).ok());
  EXPECT_EQ(award.BindType + "/" + std::to_string(award.BindId), "users/2");
  EXPECT_EQ(award.Ip, "203.0.113.9");
  // A check-in is kept as an award alone and leaves no interaction row.
  EXPECT_EQ(Rows(2, true), 0);
  // ten first likes a day earn; the eleventh is refused and stores no row
  for (int i = 1; i <= 10; ++i)
    ASSERT_EQ(Post("like", R"({"bindType":"product","bindId":)" + std::to_string(i) + "}", alice_),
              R"(200 点赞成功！ {"exp":1})");
  EXPECT_EQ(Post("like", R"({"bindType":"product","bindId":11})", alice_),
            R"(202 本日点赞奖励经验值次数已经用完了！ {"exp":0})");
  // The refused eleventh like must not leave a row, or a later try would count as a repeat.
  EXPECT_EQ(Rows(2), 10);
  // flipping a stored row needs no award
  EXPECT_EQ(Post("like", R"({"bindType":"product","bindId":3,"state":0})", alice_), R"(200 点踩成功！ {"exp":0})");
}

TEST_P(Interactions, TrashedRowIsBornAgain) {
  EXPECT_EQ(Post("like", Target(article_), alice_), R"(200 点赞成功！ {"exp":1})");
  model::Interact row;
  ASSERT_TRUE(db::Query<model::Interact>(db_).First(row).ok());
  // Removing through the API trashes the row instead of erasing it, which the unscoped count below
  // relies on.
  auto removed = Call("DELETE", "/api/interact/remove", alice_, R"({"ids":[)" + std::to_string(row.Id) + "]}");
  ASSERT_EQ(Code(removed), 200) << Msg(removed);
  EXPECT_EQ(Post("like", Target(article_), alice_), R"(200 点赞成功！ {"exp":1})");
  EXPECT_EQ(Post("like", Target(article_), alice_), R"(400 已经点赞过啦！ {"exp":0})");
  // One live row, and two with the trashed one: the new like inserts a row instead of reviving the
  // old, and it earns a second award.
  EXPECT_EQ(Rows(2), 1);
  EXPECT_EQ(Rows(2, true), 2);
  EXPECT_EQ(Awards(2, "like"), 2);
}

TEST_P(Interactions, FindByScene) {
  EXPECT_EQ(Post("collect", R"({"bindType":"product","bindId":5})", alice_).substr(0, 4), "200 ");
  EXPECT_EQ(Post("collect", R"({"bindType":"product","bindId":5})", bob_).substr(0, 4), "200 ");
  EXPECT_EQ(Post("like", R"({"bindType":"product","bindId":5})", alice_).substr(0, 4), "200 ");
  EXPECT_EQ(Post("collect", R"({"bindType":"product","bindId":6})", alice_).substr(0, 4), "200 ");
  // Turns the result into "scene:uid " pairs in reply order. When the data is no object, as for an
  // empty result, it returns just the code, such as "204".
  auto users = [&](const std::string& query) {
    auto v = Call("GET", "/api/interact/find?" + query);
    std::string out;
    if (!v.at("data").is_object()) return std::to_string(Code(v));
    for (const auto& r : v.at("data").at("data").get_array())
      out += utils::cast::String(r.at("scene")) + ":" + std::to_string(utils::cast::Int64(r.at("uid"))) + " ";
    return out;
  };
  // Newest first: bob collected after alice, so uid 3 leads. The extra parameters in the next
  // query must not narrow the result.
  EXPECT_EQ(users("scene=collect&bindId=5"), "collect:3 collect:2 ");
  EXPECT_EQ(users("scene=collect&bindId=5&type=whatever&describe=x&remark=y"), "collect:3 collect:2 ");
  EXPECT_EQ(users("bindId=5&uid=2"), "like:2 collect:2 ");
  EXPECT_EQ(users("scene=share"), "204");
  auto rows = Call("GET", "/api/interact/rows?scene=collect&bindType=product&bindId=6");
  ASSERT_TRUE(rows.at("data").is_array());
  EXPECT_EQ(rows.at("data").get_array().size(), 1u);
  // the route table offers no direct writes
  for (auto [method, key] : {std::pair{"POST", "create"}, {"POST", "save"}, {"PUT", "update"}, {"PUT", "sort"}})
    EXPECT_EQ(Raw(method, std::string("/api/interact/") + key, manager_, R"({"id":1,"scene":"like"})").second, "")
        << key;
  // Still the four rows stored at the top, so none of the write attempts got through.
  EXPECT_EQ(CountAll<model::Interact>(), 4);
}

TEST_P(Interactions, ConcurrentFirstRequestsEarnOnce) {
  // Generates the display row of uid 3 up front, so that the total can be read from it at the end.
  ASSERT_TRUE(model::UsersDisplay::OnlyGen(db_, 3).ok());
  auto likes = Together(8, "like", Target(article_), alice_);
  int granted = 0, repeated = 0;
  for (const auto& r : likes) {
    if (r == "200 点赞成功！") ++granted;
    else if (r == "400 已经点赞过啦！") ++repeated;
    else ADD_FAILURE() << r;
  }
  // One of the eight threads wins and the other seven must be told that they already liked it. The
  // row and award counts then show that the losers wrote nothing.
  EXPECT_EQ(granted, 1);
  EXPECT_EQ(repeated, 7);
  EXPECT_EQ(Rows(2), 1);
  EXPECT_EQ(Awards(2, "like"), 1);

  auto checkins = Together(8, "check-in", "", bob_);
  int given = 0;
  for (const auto& r : checkins) {
    if (r == "200 签到成功！") ++given;
    else EXPECT_EQ(r, "202 今天已经签到过了！");
  }
  EXPECT_EQ(given, 1);
  EXPECT_EQ(Awards(3, "check-in"), 1);
  model::UsersDisplay shown;
  ASSERT_TRUE(model::UsersDisplay::Get(db_, 3, shown).ok());
  // One check-in is worth 30, so a second award slipping through would show as 60.
  EXPECT_EQ(shown.Exp, 30);
}

// Bodies written with TEST_P run only when their suite is instantiated, which this does for the
// engines.
CACHE_ENGINES(Interactions);

}  // namespace
