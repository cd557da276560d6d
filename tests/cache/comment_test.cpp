// The computed part of listed comments, on a small thread of each comment table.
#include "cache/comment.h"
#include "cache/users.h"
#include "model/article.h"
#include "model/post.h"
#include "model_fixture.h"
#include "no_threads.h"

namespace cachetest {
namespace {

using utils::Value;

// What the article and post twins need from a test: how to write a comment and a rating.
struct ArticleSide {
  using Row = model::ArticleComment;
  using Reply = model::ArticleCommentReply;
  using Quote = model::ArticleCommentQuote;
  using Result = model::ArticleCommentResult;
  static const cache::ArticleCommentClass& Builder() { return cache::ArticleComment; }
  static Row Comment(int64_t pid, int64_t uid, const std::string& leader, int64_t other) {
    Row r;
    r.Pid = pid;
    r.Uid = uid;
    r.Leader = leader;
    r.ArticleId = other;
    r.Content = "c";
    return r;
  }
  static model::ArticleLike Like(int64_t bind, int64_t uid, const char* status) {
    model::ArticleLike l;
    l.BindId = bind;
    l.Uid = uid;
    l.Scene = "comment";
    l.Status = status;
    return l;
  }
};
struct PostSide {
  using Row = model::PostComment;
  using Reply = model::PostCommentReply;
  using Quote = model::PostCommentQuote;
  using Result = model::PostCommentResult;
  static const cache::PostCommentClass& Builder() { return cache::PostComment; }
  static Row Comment(int64_t pid, int64_t uid, const std::string& leader, int64_t other) {
    Row r;
    r.Pid = pid;
    r.Uid = uid;
    r.Leader = leader;
    r.PostId = other;
    r.Content = "c";
    return r;
  }
  static model::PostLike Like(int64_t bind, int64_t uid, const char* status) {
    model::PostLike l;
    l.BindId = bind;
    l.Uid = uid;
    l.BindType = "comment";
    l.Status = status;
    return l;
  }
};

class Comments : public CacheModelTest {
 protected:
  void SetUp() override {
    CacheModelTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* name : {"Author", "Replier"}) {
      model::Users u;
      u.Account = name;
      u.Nickname = name;
      uids_.push_back(Insert(u).Id);
    }
  }

  // A comment with five direct replies (on another article or post for the last two) and three
  // replies below the first of them; checks counts, items, quotes and ratings.
  template <class Side>
  void Thread() {
    const auto& b = Side::Builder();
    int64_t author = uids_[0], replier = uids_[1];
    auto top = Insert(Side::Comment(0, author, "|0|", 1));
    std::string below_top = "|0|" + std::to_string(top.Id) + "|";
    std::vector<int64_t> direct;
    for (int i = 0; i < 5; ++i) direct.push_back(Insert(Side::Comment(top.Id, replier, below_top, i < 3 ? 1 : 2)).Id);
    for (int i = 0; i < 3; ++i) Insert(Side::Comment(direct[0], author, below_top + std::to_string(direct[0]) + "|", 1));
    auto trashed = Insert(Side::Comment(top.Id, replier, below_top, 1));
    ASSERT_TRUE(db::Delete(db_, trashed).ok());
    Insert(Side::Like(top.Id, replier, "like"));
    Insert(Side::Like(top.Id, author, "dislike"));
    auto reply_of = [&](int64_t id) {
      typename Side::Reply out;
      EXPECT_TRUE(b.GenReply(db_, id, out).ok());
      return out;
    };
    auto quote_of = [&](int64_t id) {
      typename Side::Quote out;
      EXPECT_TRUE(b.GetQuoteById(db_, id, out).ok());
      return out;
    };
    auto result_of = [&](int64_t id, int64_t viewer) {
      typename Side::Result out;
      EXPECT_TRUE(b.GenResult(db_, id, viewer, out).ok());
      return out;
    };

    auto reply = reply_of(top.Id);
    EXPECT_EQ(reply.Direct, 5);
    EXPECT_EQ(reply.Indirect, 8);
    ASSERT_EQ(reply.Items.size(), 2u);
    EXPECT_EQ(reply.Items[0].Id, direct[0]);
    EXPECT_EQ(reply.Items[1].Id, direct[1]);
    EXPECT_EQ(reply.Items[0].User.Nickname, "Replier");

    auto leaf = reply_of(direct[4]);
    EXPECT_EQ(leaf.Direct, 0);
    EXPECT_EQ(leaf.Indirect, 0);
    EXPECT_TRUE(leaf.Items.empty());

    // The quote names the parent and its author; the top comment quotes nothing.
    auto quote = quote_of(direct[0]);
    EXPECT_EQ(quote.Id, top.Id);
    EXPECT_EQ(quote.Uid, author);
    EXPECT_EQ(quote.Nickname, "Author");
    auto none = quote_of(top.Id);
    EXPECT_EQ(none.Id, 0);
    EXPECT_EQ(none.Uid, 0);
    EXPECT_EQ(none.Nickname, "");
    EXPECT_EQ(quote_of(0).Id, 0);
    // A parent missing from the table still gives its id; the author is unknown.
    auto orphan = Insert(Side::Comment(987654, replier, "|0|987654|", 1));
    auto lost = quote_of(orphan.Id);
    EXPECT_EQ(lost.Id, 987654);
    EXPECT_EQ(lost.Uid, 0);

    // The whole result, for an anonymous viewer and for one who rated.
    auto anon = result_of(top.Id, 0);
    EXPECT_EQ(anon.Like.LikeCount, 1);
    EXPECT_EQ(anon.Like.DislikeCount, 1);
    EXPECT_EQ(anon.Like.UserStatus, "none");
    EXPECT_EQ(anon.Reply.Direct, 5);
    EXPECT_EQ(anon.Quote.Id, 0);
    auto viewer = result_of(direct[0], replier);
    EXPECT_EQ(viewer.Quote.Nickname, "Author");
    EXPECT_EQ(viewer.Reply.Direct, 3);
    EXPECT_EQ(viewer.Like.UserStatus, "none");
    EXPECT_EQ(result_of(top.Id, author).Like.UserStatus, "dislike");

    // Inside a transaction the parts are read one after the other on its connection.
    typename Side::Result inside;
    ASSERT_TRUE(db_.Transaction([&](const db::DB& tx) { return b.GenResult(tx, direct[0], replier, inside); }).ok());
    EXPECT_EQ(inside.Reply.Direct, 3);
    EXPECT_EQ(inside.Quote.Nickname, "Author");

    // A failed read reaches the caller instead of an empty result.
    ASSERT_TRUE(db_.Exec("DROP TABLE " + db_.dialect().Quote(typename Side::Row{}.TableName())).ok());
    typename Side::Result failed;
    EXPECT_FALSE(b.GenResult(db_, top.Id, 0, failed).ok());
    typename Side::Reply no_reply;
    EXPECT_FALSE(b.GenReply(db_, top.Id, no_reply).ok());
  }
  std::vector<int64_t> uids_;
};

TEST_P(Comments, ArticleThread) { Thread<ArticleSide>(); }
TEST_P(Comments, PostThread) { Thread<PostSide>(); }

// The completion of a listed page of ten comments, and the rights read of a request, run on the
// caller's thread: none of them starts a thread.
TEST_P(Comments, APageOfTenStartsNoThread) {
  std::vector<int64_t> articles, posts;
  for (int i = 0; i < 10; ++i) {
    auto a = Insert(ArticleSide::Comment(0, uids_[0], "|0|", 1));
    Insert(ArticleSide::Comment(a.Id, uids_[1], "|0|" + std::to_string(a.Id) + "|", 1));
    Insert(ArticleSide::Like(a.Id, uids_[1], "like"));
    articles.push_back(a.Id);
    auto p = Insert(PostSide::Comment(0, uids_[0], "|0|", 1));
    Insert(PostSide::Comment(p.Id, uids_[1], "|0|" + std::to_string(p.Id) + "|", 1));
    posts.push_back(p.Id);
  }
  int64_t direct = 0;
  auto page = [&] {
    direct = 0;
    for (int64_t id : articles) {
      model::ArticleCommentResult r;
      if (auto e = cache::ArticleComment.GenResult(db_, id, uids_[1], r); !e.ok()) throw std::runtime_error(e.message());
      direct += r.Reply.Direct;
    }
    for (int64_t id : posts) {
      model::PostCommentResult r;
      if (auto e = cache::PostComment.GenResult(db_, id, uids_[1], r); !e.ok()) throw std::runtime_error(e.message());
      direct += r.Reply.Direct;
    }
    std::vector<model::AuthGroup> groups;
    std::vector<model::AuthRules> rules;
    if (auto e = cache::Users.GetAuthGroupsAndRules(uids_[0], groups, rules); !e.ok())
      throw std::runtime_error(e.message());
  };
  page();  // once as usual: whatever starts on first use has started
  ASSERT_EQ(direct, 20);
  auto run = testutil::WithoutThreads(page);
  if (!run.refused) GTEST_SKIP() << "no seccomp filter on this host";
  EXPECT_TRUE(run.ended) << run.error;
  EXPECT_EQ(direct, 20);
}

CACHE_ENGINES(Comments);

}  // namespace
}  // namespace cachetest
