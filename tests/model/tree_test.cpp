// Invitation trees (recursive query and manual walk), comment paths, group paths, join
// replacement, reactions and per-user counts.
#include <algorithm>
#include <tuple>

#include "fixture.h"
#include "db/dbconf.h"
#include "db/scopes.h"
#include "model/article.h"
#include "model/auth.h"
#include "model/comment.h"
#include "model/config.h"
#include "model/logs.h"
#include "model/links.h"
#include "model/post.h"
#include "model/users.h"

namespace modeltest {
namespace {

using utils::Value;

// Each test starts from migrated tables on the db_ handle of the base fixture, and the helpers
// below fill or read the invitation table through it.
class Trees : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the migration uses the connection.
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateAll();
  }
  // Users 1..n with codes "c<uid>".
  void Invitees(int n) {
    for (int uid = 1; uid <= n; ++uid) {
      model::UsersInvite row;
      row.Uid = uid;
      row.Code = "c" + std::to_string(uid);
      // ASSERT leaves only this helper, not the calling test, which goes on with fewer rows after
      // a failure.
      ASSERT_TRUE(db::Create(db_, row).ok());
    }
  }
  model::UsersInvite RowOf(int64_t uid) {
    model::UsersInvite r;
    // EXPECT is used because ASSERT cannot appear in a function that returns a value. When the
    // read fails, the caller gets a default row.
    EXPECT_TRUE(db::Query<model::UsersInvite>(db_).Eq("uid", Value(uid)).First(r).ok());
    return r;
  }
};

// The manual walk and the recursive query may list the same people in a different order. Sorting a
// copy by level and then id lets the results be compared as sets.
std::vector<model::DistLevel> Sorted(std::vector<model::DistLevel> v) {
  std::sort(v.begin(), v.end(), [](auto& a, auto& b) { return std::tie(a.Level, a.Id) < std::tie(b.Level, b.Id); });
  return v;
}
// A tree helper's answer (its last parameter); a failed read fails the test.
template <class... A, class... P>
auto Answer(utils::Error (*f)(const db::DB&, A...), const db::DB& d, P... args) {
  // The output type is taken from the last parameter of the helper's signature with its reference
  // removed, so a helper ending in a vector reference yields that vector. A and P are deduced
  // separately, which lets a plain 1 convert to the parameter's own type.
  std::remove_reference_t<std::tuple_element_t<sizeof...(A) - 1, std::tuple<A...>>> out{};
  utils::Error e = f(d, args..., out);
  EXPECT_TRUE(e.ok()) << e.message();
  return out;
}

// Uids are sorted inside each level, but the levels keep the order the helper gave them, so a
// wrong level order still shows.
std::string Text(std::vector<model::DistDown> v) {
  std::string out;
  for (auto& d : v) {
    std::sort(d.Uids.begin(), d.Uids.end());
    out += utils::Json.Encode(d);
  }
  return out;
}

// A use of a code is one conditional statement: bounded by the total and the expiry, or not.
TEST_P(Trees, AnInvitationUseIsCountedWithinItsTotalAndTime) {
  const int64_t now = 1700000000;
  struct Case {
    const char* code;
    int64_t count, total, expired;
    bool bounded;
    bool taken;
  };
  // An expiry equal to now is still accepted ("live") and one second earlier is not ("gone"). An
  // expiry of 0 means no limit, as "free" shows. The two "open" codes are full or expired but are
  // taken all the same, because bounded is false.
  const Case cases[] = {
      {"free", 0, 1, 0, true, true},          {"full", 1, 1, 0, true, false},
      {"over", 3, 1, 0, true, false},         {"live", 0, 2, now, true, true},
      {"gone", 0, 2, now - 1, true, false},   {"open-full", 1, 1, 0, false, true},
      {"open-gone", 0, 1, now - 1, false, true},
  };
  for (const auto& c : cases) {
    model::UsersInvite row;
    // The distance from the start of the array is the case's index, giving uids 100 to 106. It
    // works only while c is a reference into cases.
    row.Uid = 100 + (&c - cases);
    row.Code = c.code;
    row.Count = c.count;
    row.Total = c.total;
    row.Expired = c.expired;
    ASSERT_TRUE(db::Create(db_, row).ok()) << c.code;
    // Starting from the opposite of the expected answer makes the test fail if Use leaves the flag
    // untouched.
    bool taken = !c.taken;
    ASSERT_TRUE(model::UsersInvite::Use(db_, c.code, c.bounded, now, taken).ok()) << c.code;
    EXPECT_EQ(taken, c.taken) << c.code;
    // The stored count moves by one exactly when the use was taken: "free" goes from 0 to 1, while
    // "full" stays at 1.
    EXPECT_EQ(RowOf(row.Uid).Count, c.count + (c.taken ? 1 : 0)) << c.code;
  }
  // An unknown code is not an error: the call succeeds and sets taken to false.
  bool taken = true;
  ASSERT_TRUE(model::UsersInvite::Use(db_, "nobody", false, now, taken).ok());
  EXPECT_FALSE(taken);
  // a trashed code is no code
  ASSERT_TRUE(db::Query<model::UsersInvite>(db_).Eq("code", Value("free")).Delete().ok());
  // By now "free" has used 1 of its total of 1. The call is unbounded, so that spent total cannot
  // be what refuses it and only the deletion can.
  ASSERT_TRUE(model::UsersInvite::Use(db_, "free", false, now, taken).ok());
  EXPECT_FALSE(taken);
}

TEST_P(Trees, InvitationTreeBothWays) {
  Invitees(7);
  // 1 invites 2 and 3; 2 invites 4; 3 invites 5; 4 invites 6.
  ASSERT_TRUE(model::UsersInvite::SetLeader(db_, 2, "c1").ok());
  // Links are made from the root down, so 2 already hangs under 1 when 4 joins it and the path of
  // 4 comes out as "|1|2|".
  ASSERT_TRUE(model::UsersInvite::SetLeader(db_, 3, "c1").ok());
  ASSERT_TRUE(model::UsersInvite::SetLeader(db_, 4, "c2").ok());
  ASSERT_TRUE(model::UsersInvite::SetLeader(db_, 5, "c3").ok());
  ASSERT_TRUE(model::UsersInvite::SetLeader(db_, 6, "c4").ok());
  // An empty code and an unknown one both succeed without linking anything, which the empty leader
  // of 7 confirms below.
  ASSERT_TRUE(model::UsersInvite::SetLeader(db_, 7, "").ok());
  ASSERT_TRUE(model::UsersInvite::SetLeader(db_, 7, "nobody").ok());
  ASSERT_TRUE(model::UsersInvite::SetLeader(db_, 1, "c6").ok());  // would close a cycle
  // The path lists the ancestors from the root to the direct parent, leaves out the user, and ends
  // with the same uid that Pid holds.
  EXPECT_EQ(RowOf(4).Leader, "|1|2|");
  EXPECT_EQ(RowOf(4).Pid, 2);
  EXPECT_EQ(RowOf(1).Pid, 0);
  EXPECT_EQ(RowOf(1).Count, 0) << "the use was counted by the sign-up (Use), not by the link";
  EXPECT_EQ(RowOf(7).Leader, "");
  // A new user whose own row is missing links nothing.
  ASSERT_TRUE(model::UsersInvite::SetLeader(db_, 8, "c5").ok());
  EXPECT_EQ(RowOf(5).Count, 0);
  // Still seven rows: linking user 8 did not create the missing one.
  EXPECT_EQ(CountAll<model::UsersInvite>(true), 7);

  using UI = model::UsersInvite;
  // Passing a helper as an auto argument works only while its name has a single overload; adding a
  // second one stops these lines from compiling.
  auto get = [&](auto f, auto... args) { return Answer(f, db_, args...); };
  // The manual walk and the recursive query are two ways to the same answer. They are compared
  // with each other, and the general entry point is then compared with a fixed expectation, so a
  // mistake shared by both is still caught.
  EXPECT_EQ(Text(get(UI::ManualDistDown, 1)), Text(get(UI::RecursiveDistDown, 1)));
  EXPECT_EQ(Text(get(UI::DistDown, 1)),
            R"({"level":1,"count":2,"uids":[2,3]}{"level":2,"count":2,"uids":[4,5]}{"level":3,"count":1,"uids":[6]})");
  EXPECT_EQ(Sorted(get(UI::ManualDistAllDown, 1)), Sorted(get(UI::RecursiveDistAllDown, 1)));
  // The five are users 2 to 6; 7 was never linked.
  EXPECT_EQ(get(UI::DistAllDown, 1).size(), 5u);
  EXPECT_EQ(Sorted(get(UI::ManualDistDownLevel, 1, 2)), Sorted(get(UI::RecursiveDistDownLevel, 1, 2)));
  EXPECT_EQ(get(UI::DistDownLevel, Value(1), Value(2)).size(), 2u);
  EXPECT_EQ(Sorted(get(UI::ManualDistAllUp, 6)), Sorted(get(UI::RecursiveDistAllUp, 6)));
  EXPECT_EQ(get(UI::DistAllUp, 6).size(), 3u);
  EXPECT_EQ(utils::Json.Encode(get(UI::ManualDistUp, 6)), utils::Json.Encode(get(UI::RecursiveDistUp, 6)));
  // Going up, levels are counted from the user outwards: 4 is the direct inviter at level 1, then
  // 2, and the root 1 is at level 3.
  EXPECT_EQ(utils::Json.Encode(get(UI::DistUp, 6)), R"([{"level":1,"uid":4},{"level":2,"uid":2},{"level":3,"uid":1}])");
  // Level 0 is the user itself, 1 the direct inviter, 3 the root, and 9 lies beyond the top of
  // this tree.
  for (int64_t level : {0, 1, 3, 9}) {
    EXPECT_EQ(get(UI::ManualDistUpLevel, 6, level), get(UI::RecursiveDistUpLevel, 6, level)) << level;
  }
  EXPECT_EQ(get(UI::DistUpLevel, Value(6), Value(0)).Uid, 6);
  // Asking above the root succeeds and leaves an empty result with Id 0, so callers have to look
  // at the Id and not at the error.
  EXPECT_EQ(get(UI::DistUpLevel, Value(6), Value(9)).Id, 0);
  EXPECT_EQ(get(UI::DistUpLevelInfo, Value(6), Value(2)).Level, 2);
  EXPECT_TRUE(get(UI::ManualDistDown, 7).empty());
  EXPECT_TRUE(get(UI::RecursiveDistDown, 7).empty());
  // A user without an invitation row has an empty tree, not a failure.
  EXPECT_TRUE(get(UI::ManualDistUp, 99).empty());
  EXPECT_TRUE(get(UI::RecursiveDistAllUp, 99).empty());
  EXPECT_EQ(get(UI::DistDownLevelInfo, Value(1), Value(2)).size(), 2u);
}

TEST_P(Trees, CyclesEnd) {
  Invitees(2);
  // Links written by hand that form a cycle.
  ASSERT_TRUE(db::Query<model::UsersInvite>(db_).Eq("uid", Value(1)).Updates({{"pid", Value(2)}, {"leader", Value("|2|1|")}}).ok());
  // The rows are updated directly because SetLeader does not write a link that closes a cycle, as
  // the tree test shows.
  ASSERT_TRUE(db::Query<model::UsersInvite>(db_).Eq("uid", Value(2)).Updates({{"pid", Value(1)}, {"leader", Value("|1|2|")}}).ok());
  using UI = model::UsersInvite;
  std::vector<model::DistLevel> down, recursive;
  std::vector<model::DistUp> up;
  ASSERT_TRUE(UI::ManualDistAllDown(db_, 1, down).ok());
  ASSERT_TRUE(UI::ManualDistUp(db_, 1, up).ok());
  ASSERT_TRUE(UI::RecursiveDistAllDown(db_, 1, recursive).ok());
  // With two users in the table, a walk that stops at someone already seen can list at most two.
  // The limit leaves open whether the starting user appears again.
  EXPECT_LE(down.size(), 2u);
  EXPECT_LE(up.size(), 2u);
  // The query is held by its depth and not by the users it has seen. In this cycle each further
  // level adds one row, so kMaxDepth also limits the number of rows.
  EXPECT_LE(recursive.size(), static_cast<size_t>(UI::kMaxDepth) + 1);
}

TEST_P(Trees, CommentAndGroupPaths) {
  // The comment is created first because SetLeader works on a stored row and needs the id that
  // Create fills in.
  auto make = [&](int64_t pid) {
    model::ArticleComment c;
    c.Pid = pid;
    EXPECT_TRUE(db::Create(db_, c).ok());
    EXPECT_TRUE(model::ArticleComment::SetLeader(db_, c.Id, c.Pid).ok());
    return c.Id;
  };
  // The path is read back from the table, since SetLeader gets only ids and cannot update a local
  // object.
  auto leader = [&](int64_t id) {
    model::ArticleComment c;
    EXPECT_TRUE(db::Query<model::ArticleComment>(db_).Eq("id", Value(id)).First(c).ok());
    return c.Leader;
  };
  // The three are initialised from left to right, so each parent exists before its answer. If
  // their ids are 1, 2 and 3, the paths are "|0|", "|0|1|" and "|0|1|2|": a leading 0, then the
  // ancestors down to the direct parent.
  int64_t top = make(0), answer = make(top), deeper = make(answer);
  EXPECT_EQ(leader(top), "|0|");
  EXPECT_EQ(leader(answer), "|0|" + std::to_string(top) + "|");
  EXPECT_EQ(leader(deeper), "|0|" + std::to_string(top) + "|" + std::to_string(answer) + "|");
  EXPECT_TRUE(model::ArticleComment::SetLeader(db_, top, deeper).ok());  // its own ancestor: nothing written
  // Naming the comment itself or a missing parent is also accepted without an error, and the
  // stored path stays "|0|".
  EXPECT_TRUE(model::ArticleComment::SetLeader(db_, top, top).ok());
  EXPECT_TRUE(model::ArticleComment::SetLeader(db_, top, 999).ok());
  EXPECT_EQ(leader(top), "|0|");
  model::PostComment pc;
  ASSERT_TRUE(db::Create(db_, pc).ok());
  EXPECT_TRUE(model::PostComment::SetLeader(db_, pc.Id, 0).ok());
  // No filter is needed because this is the only post comment in the table.
  ASSERT_TRUE(db::Query<model::PostComment>(db_).First(pc).ok());
  EXPECT_EQ(pc.Leader, "|0|");

  model::ArticleGroup g1, g3, g5;
  g1.Name = "g1";
  g3.Name = "g3";
  g5.Name = "g5";
  ASSERT_TRUE(db::Create(db_, g1).ok());
  ASSERT_TRUE(db::Create(db_, g3).ok());
  ASSERT_TRUE(db::Create(db_, g5).ok());
  EXPECT_TRUE(model::ArticleGroup::SetLeader(db_, g3.Id, g1.Id).ok());
  // g3 was placed under g1 first, so g5 takes in both ancestors.
  EXPECT_TRUE(model::ArticleGroup::SetLeader(db_, g5.Id, g3.Id).ok());
  EXPECT_TRUE(model::ArticleGroup::SetLeader(db_, g3.Id, g5.Id).ok());  // would make 3 its own ancestor
  // Both groups are read again, as the local objects still hold what they had before the links
  // were made.
  ASSERT_TRUE(db::Query<model::ArticleGroup>(db_).Eq("id", Value(g5.Id)).First(g5).ok());
  ASSERT_TRUE(db::Query<model::ArticleGroup>(db_).Eq("id", Value(g3.Id)).First(g3).ok());
  // Group paths have no leading 0, unlike comment paths: g5 has just the ids of g1 and g3.
  EXPECT_EQ(g5.Leader, "|" + std::to_string(g1.Id) + "|" + std::to_string(g3.Id) + "|");
  EXPECT_EQ(g3.Leader, "|" + std::to_string(g1.Id) + "|");
}

TEST_P(Trees, JoinReplacementLinksOnlyExistingRows) {
  model::Article art;
  art.Title = "a";
  ASSERT_TRUE(db::Create(db_, art).ok());
  model::ArticleGroup news;
  news.Name = "News";
  ASSERT_TRUE(db::Create(db_, news).ok());
  using J = model::ArticleJoinGroup;
  // Names are sorted because the order in which linked groups come back is not part of this test.
  auto linked = [&] {
    std::vector<std::string> names;
    std::vector<model::ArticleGroup> groups;
    EXPECT_TRUE(J::GetGroupByArticleId(db_, art.Id, groups).ok());
    for (auto& g : groups) names.push_back(g.Name);
    std::sort(names.begin(), names.end());
    return names;
  };
  // An entry with id 0 is matched by name, so "News" is linked. The unknown id 999, the empty
  // entry and the unknown name "Fresh" are passed over without an error, and with the flag false
  // no group is created for them.
  ASSERT_TRUE(J::ReplaceJoinByGroupIds(db_, {{0, "News"}, {999, "ghost"}, {0, ""}, {0, "Fresh"}}, 3, false, art).ok());
  EXPECT_EQ(linked(), std::vector<std::string>{"News"});
  EXPECT_EQ(CountAll<model::ArticleGroup>(), 1);
  // With the flag true the missing "Fresh" is created and linked, while News is found by its id
  // alone although the name is empty.
  ASSERT_TRUE(J::ReplaceJoinByGroupIds(db_, {{0, "Fresh"}, {news.Id, ""}}, 3, true, art).ok());
  EXPECT_EQ(linked(), (std::vector<std::string>{"Fresh", "News"}));
  ASSERT_TRUE(J::ReplaceJoinByGroupIds(db_, {}, 3, true, art).ok());  // an empty list changes nothing
  EXPECT_EQ(linked().size(), 2u);
  model::ArticleGroupResult res;
  ASSERT_TRUE(news.GenResult(db_, res).ok());
  // The group's own result counts through the same join rows, so it sees the one article linked
  // above.
  EXPECT_EQ(res.Article.Count, 1);
  EXPECT_EQ(res.Article.Ids, std::vector<int64_t>{art.Id});
  ASSERT_TRUE(model::ArticleJoinTags::ReplaceJoinByTagsIds(db_, {{0, "t"}}, 3, true, art).ok());
  std::vector<model::ArticleTags> tags;
  ASSERT_TRUE(model::ArticleJoinTags::GetTagsByArticleId(db_, art.Id, tags).ok());
  EXPECT_EQ(tags.size(), 1u);
  std::vector<model::Article> loaded;
  // Preload fills the Groups member of each loaded article through the join table, and has to find
  // the same two groups as linked().
  ASSERT_TRUE(db::Query<model::Article>(db_).Preload(&model::Article::Groups, "Groups").Find(loaded).ok());
  EXPECT_EQ(loaded.at(0).Groups.size(), 2u);
  ASSERT_TRUE(J::DelJoinByArticleIds(db_, {art.Id}).ok());
  ASSERT_TRUE(model::ArticleJoinTags::DelJoinByTagsIds(db_, {art.Id}).ok());
  EXPECT_TRUE(linked().empty());
  EXPECT_EQ(CountAll<model::ArticleJoinTags>(), 0);
}

// The helpers write through the handle they are given: a rolled-back transaction keeps nothing.
TEST_P(Trees, HelpersRunOnTheCallersTransaction) {
  model::ArticleComment top, answer;
  ASSERT_TRUE(db::Create(db_, top).ok());
  answer.Pid = top.Id;
  ASSERT_TRUE(db::Create(db_, answer).ok());
  auto e = db_.Transaction([&](const db::DB& tx) -> utils::Error {
    if (auto e = model::ArticleComment::SetLeader(tx, answer.Id, top.Id); !e.ok()) return e;
    // Returning an error is what makes Transaction roll back, and the same error comes out to the
    // caller.
    return utils::Error("undo");
  });
  EXPECT_EQ(e.message(), "undo");
  ASSERT_TRUE(db::Query<model::ArticleComment>(db_).Eq("id", Value(answer.Id)).First(answer).ok());
  // Had SetLeader written through another handle than tx, the path would have outlived the
  // rollback and would not be empty.
  EXPECT_EQ(answer.Leader, "");
}

// With the tables gone every helper answers the database's error, not an empty result.
TEST_P(Trees, FailedReadsReachTheCaller) {
  // IF EXISTS keeps a table that is already absent from failing the setup, and the dialect quotes
  // the name so the statement suits the engine under test.
  for (const auto& m : model::Tables())
    ASSERT_TRUE(db_.Exec("DROP TABLE IF EXISTS " + db_.dialect().Quote(m->TableName())).ok());
  // The outputs are declared outside the table because the lambdas capture them by reference.
  // Their contents do not matter; only the returned error is checked.
  std::vector<model::ArticleGroup> groups;
  std::vector<model::ArticleTags> tags;
  std::vector<model::LinksGroup> link_groups;
  std::vector<model::AuthGroup> auth_groups;
  std::vector<std::string> texts;
  model::GetLikeResp like;
  model::GetFavoriteResp favorite;
  model::ArticleResult article_result;
  model::ArticleGroupResult group_result;
  model::PostResult post_result;
  model::UsersDisplay display;
  std::string code;
  int64_t n = 0;
  model::Article article;
  article.Id = 1;
  model::ArticleGroup group;
  group.Id = 1;
  model::Post post;
  post.Id = 1;
  using UI = model::UsersInvite;
  std::vector<model::DistDown> down;
  std::vector<model::DistUp> up;
  std::vector<model::DistLevel> levels;
  std::vector<model::DistLevelInfo> infos;
  model::DistLevel level;
  model::DistLevelInfo info;
  model::AuthRules rule;
  rule.Id = 1;
  model::AuthGroup auth_group;
  auth_group.Id = 1;
  // The helpers have different signatures, so each call is wrapped in a function that returns just
  // its error. Write returns a pair, from which only the second part is taken. The name is what a
  // failure prints.
  const std::pair<const char*, std::function<utils::Error()>> cases[] = {
      {"GetLike", [&] { return model::ArticleLike::GetLike(db_, 1, "article", 1, like); }},
      {"GetFavorite", [&] { return model::ArticleFavorite::GetFavorite(db_, 1, "article", 1, favorite); }},
      {"Article::GenResult", [&] { return article.GenResult(db_, 1, article_result); }},
      {"ArticleGroup::GenResult", [&] { return group.GenResult(db_, group_result); }},
      {"Post::GenResult", [&] { return post.GenResult(db_, 1, post_result); }},
      {"ArticleTags::List", [&] { return model::ArticleTags::List(db_, Value("|1|"), tags); }},
      {"GetGroupByArticleId", [&] { return model::ArticleJoinGroup::GetGroupByArticleId(db_, 1, groups); }},
      {"GetTagsByArticleId", [&] { return model::ArticleJoinTags::GetTagsByArticleId(db_, 1, tags); }},
      {"DelJoinByArticleIds", [&] { return model::ArticleJoinGroup::DelJoinByArticleIds(db_, {1}); }},
      {"GetGroupByLinksId", [&] { return model::LinksJoinGroup::GetGroupByLinksId(db_, 1, link_groups); }},
      {"ArticleGroup::SetLeader", [&] { return model::ArticleGroup::SetLeader(db_, 2, 1); }},
      {"ArticleComment::SetLeader", [&] { return model::ArticleComment::SetLeader(db_, 2, 1); }},
      {"UsersInvite::SetLeader", [&] { return model::UsersInvite::SetLeader(db_, 2, "c1"); }},
      {"UsersInvite::GenCode", [&] { return model::UsersInvite::GenCode(db_, code); }},
      {"UsersInvite::OnlyGen", [&] { return model::UsersInvite::OnlyGen(db_, Value(2)); }},
      {"GroupNames", [&] { return model::AuthRules::GroupNames(db_, texts); }},
      {"GetLikeUid", [&] { return model::AuthGroup::GetLikeUid(db_, Value(1), auth_groups); }},
      {"AuthGroup::Auth", [&] { return model::AuthGroup::Auth(db_, Value(2), Value("|1|"), false); }},
      {"Users::Rules", [&] { return model::Users::Rules(db_, Value(1), texts); }},
      {"Users::Destroy", [&] { return model::Users::Destroy(db_, Value(1)); }},
      {"UsersDisplay::Get", [&] { return model::UsersDisplay::Get(db_, 1, display); }},
      {"UsersDisplay::OnlyGen", [&] { return model::UsersDisplay::OnlyGen(db_, 1); }},
      {"CountSince", [&] { return model::logs::ExpAward.CountSince(db_, 1, "check-in", 0, n); }},
      {"ExpAward.Write", [&] { return model::logs::ExpAward.Write(db_, {1, "", "", "", 0}, Value("check-in"), Value()).second; }},
      {"SeedConfig", [&] { return model::SeedConfig(db_, texts); }},
      {"FlushTaskGenRoute", [&] { return model::FlushTaskGenRoute(db_); }},
      {"AuthRules::BeforeUpdate", [&] { return rule.BeforeUpdate(db_); }},
      {"AuthGroup::BeforeUpdate", [&] { return auth_group.BeforeUpdate(db_); }},
      {"DistDown", [&] { return UI::DistDown(db_, 1, down); }},
      {"ManualDistDown", [&] { return UI::ManualDistDown(db_, 1, down); }},
      {"RecursiveDistDown", [&] { return UI::RecursiveDistDown(db_, 1, down); }},
      {"DistDownLevel", [&] { return UI::DistDownLevel(db_, Value(1), Value(1), levels); }},
      {"ManualDistDownLevel", [&] { return UI::ManualDistDownLevel(db_, 1, 1, levels); }},
      {"RecursiveDistDownLevel", [&] { return UI::RecursiveDistDownLevel(db_, 1, 1, levels); }},
      {"DistDownLevelInfo", [&] { return UI::DistDownLevelInfo(db_, Value(1), Value(1), infos); }},
      {"DistAllDown", [&] { return UI::DistAllDown(db_, 1, levels); }},
      {"ManualDistAllDown", [&] { return UI::ManualDistAllDown(db_, 1, levels); }},
      {"RecursiveDistAllDown", [&] { return UI::RecursiveDistAllDown(db_, 1, levels); }},
      {"DistUp", [&] { return UI::DistUp(db_, 1, up); }},
      {"ManualDistUp", [&] { return UI::ManualDistUp(db_, 1, up); }},
      {"RecursiveDistUp", [&] { return UI::RecursiveDistUp(db_, 1, up); }},
      {"DistUpLevel", [&] { return UI::DistUpLevel(db_, Value(1), Value(0), level); }},
      {"ManualDistUpLevel", [&] { return UI::ManualDistUpLevel(db_, 1, 0, level); }},
      {"RecursiveDistUpLevel", [&] { return UI::RecursiveDistUpLevel(db_, 1, 0, level); }},
      {"DistUpLevelInfo", [&] { return UI::DistUpLevelInfo(db_, Value(1), Value(0), info); }},
      {"DistAllUp", [&] { return UI::DistAllUp(db_, 1, levels); }},
      {"ManualDistAllUp", [&] { return UI::ManualDistAllUp(db_, 1, levels); }},
      {"RecursiveDistAllUp", [&] { return UI::RecursiveDistAllUp(db_, 1, levels); }},
  };
  // EXPECT lets the loop go on, so one run lists all helpers that swallow the error.
  for (const auto& [name, call] : cases) EXPECT_FALSE(call().ok()) << name;
}

TEST_P(Trees, ReactionsAndCounts) {
  struct Row {
    int64_t uid;
    const char* scene;
    const char* status;
  };
  // The target is always 10. Scene "article" gets two likes and one dislike, and scene "comment"
  // gets two likes.
  for (const auto& r : {Row{1, "article", "dislike"}, Row{4, "article", "like"}, Row{2, "article", "like"},
                        Row{3, "comment", "like"}, Row{1, "comment", "like"}}) {
    model::ArticleLike l;
    l.Uid = r.uid;
    l.BindId = 10;
    l.Scene = r.scene;
    l.Status = r.status;
    ASSERT_TRUE(db::Create(db_, l).ok());
  }
  // one row per user, target and scene: a twin is refused by the table
  model::ArticleLike twin;
  twin.Uid = 1;
  twin.BindId = 10;
  twin.Scene = "article";
  twin.Status = "like";
  // The twin is refused although its status differs from the first row's: the unique index covers
  // uid, bind_id and scene but not status.
  EXPECT_FALSE(db::Create(db_, twin).ok());
  auto like = [&](const std::string& scene, int64_t uid) {
    model::GetLikeResp out;
    EXPECT_TRUE(model::ArticleLike::GetLike(db_, 10, scene, uid, out).ok());
    return out;
  };
  auto mine = like("article", 1);
  EXPECT_EQ(mine.LikeCount, 2);
  EXPECT_EQ(mine.DislikeCount, 1);
  EXPECT_EQ(mine.UserStatus, "dislike");
  // Viewer 0 has no reaction row, so the status is "none" and not an empty string.
  EXPECT_EQ(like("article", 0).UserStatus, "none");
  // An empty scene counts over all scenes: two article likes plus two comment likes.
  EXPECT_EQ(like("", 0).LikeCount, 4);
  model::Post post;
  ASSERT_TRUE(db::Create(db_, post).ok());
  model::PostResult pr;
  ASSERT_TRUE(post.GenResult(db_, 0, pr).ok());
  EXPECT_EQ(pr.Comment.Count, 0);
  EXPECT_EQ(pr.Like.UserStatus, "none");
  // A post created without a group keeps the field unset, which is different from holding 0.
  EXPECT_FALSE(post.GroupId.has_value());

  model::Users u;
  u.Nickname = "ann";
  ASSERT_TRUE(db::Create(db_, u).ok());
  model::UsersDisplay disp;
  // The profile is tied to the user by uid, so the user has to be created first to have an id.
  disp.Uid = u.Id;
  disp.Describe_ = "hi";
  ASSERT_TRUE(db::Create(db_, disp).ok());
  for (int i = 0; i < 3; ++i) {
    model::Article a;
    a.Uid = u.Id;
    ASSERT_TRUE(db::Create(db_, a).ok());
    // The third article is deleted, which moves it from the live count to the trashed one: 2 live
    // and 1 trashed below.
    if (i == 2) {
      ASSERT_TRUE(db::Delete(db_, a).ok());
    }
  }
  auto [live, err] = model::UsersEnumOf(db_, "article", false, false);
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].Count, 2);
  EXPECT_EQ(live[0].Description, "hi");
  EXPECT_EQ(live[0].Ids.size(), 2u);
  // The last flag selects trashed rows alone, so the same user now counts 1.
  auto [trashed, err2] = model::UsersEnumOf(db_, "article", false, true);
  ASSERT_TRUE(err2.ok()) << err2.message();
  EXPECT_EQ(trashed.at(0).Count, 1);
  // A name that does not fit a known table comes back as an error.
  EXPECT_FALSE(model::UsersEnumOf(db_, "article; DROP", false, false).second.ok());
}

// The per-user count scope and the flat link-group options read the migrated tables, whose
// profile and group texts live in `describe`.
// The counted part of a page's results may be reused, but never across a write of this process:
// each reaction or comment shows at the next read, each viewer sees its own status, and an
// article listed twice gets its counts in both places.
TEST_P(Trees, ArticleResultsFollowEveryWrite) {
  std::vector<model::Article> rows(2);
  for (auto& a : rows) ASSERT_TRUE(db::Create(db_, a).ok());
  // The first article is added again after Create, so the copy carries its id and positions 0 and
  // 2 stand for the same row.
  rows.push_back(rows[0]);
  auto results = [&](int64_t viewer) {
    std::vector<model::ArticleResult> out;
    auto e = model::Article::GenResults(db_, viewer, rows, out);
    EXPECT_TRUE(e.ok()) << e.message();
    std::vector<std::string> lines;
    for (const auto& r : out)
      lines.push_back(std::to_string(r.Like.LikeCount) + " " + r.Like.UserStatus + " " +
                      std::to_string(r.Favorite.Count) + " " + r.Favorite.UserStatus + " " +
                      std::to_string(r.Comment.Count));
    return lines;
  };
  using Lines = std::vector<std::string>;
  EXPECT_EQ(results(7), (Lines{"0 none 0 none 0", "0 none 0 none 0", "0 none 0 none 0"}));
  // The second identical read may be answered from reused counts and must not differ from the
  // first.
  EXPECT_EQ(results(7), (Lines{"0 none 0 none 0", "0 none 0 none 0", "0 none 0 none 0"}));

  // The parameter is generic because likes and favorites are separate types that share these four
  // fields.
  auto react = [](auto& r, int64_t uid, int64_t bind, const char* status) {
    r.Uid = uid;
    r.BindId = bind;
    r.Scene = "article";
    r.Status = status;
  };
  model::ArticleLike like;
  react(like, 7, rows[0].Id, "like");
  ASSERT_TRUE(db::Create(db_, like).ok());
  EXPECT_EQ(results(7), (Lines{"1 like 0 none 0", "0 none 0 none 0", "1 like 0 none 0"}));
  // Viewer 8 sees the same count of 1 but the status "none": counts are shared between viewers,
  // statuses are not.
  EXPECT_EQ(results(8), (Lines{"1 none 0 none 0", "0 none 0 none 0", "1 none 0 none 0"}));

  model::ArticleFavorite fav;
  react(fav, 8, rows[1].Id, "favorite");
  ASSERT_TRUE(db::Create(db_, fav).ok());
  model::ArticleComment comment;
  comment.ArticleId = rows[1].Id;
  comment.Content = "first";
  ASSERT_TRUE(db::Create(db_, comment).ok());
  EXPECT_EQ(results(8), (Lines{"1 none 0 none 0", "0 none 1 favorite 1", "1 none 0 none 0"}));

  // ArticleLike has no soft-delete column, so the row leaves the table. That lets the same uid,
  // target and scene be inserted again below without meeting the unique index.
  ASSERT_TRUE(db::Delete(db_, like, true).ok());
  EXPECT_EQ(results(7), (Lines{"0 none 0 none 0", "0 none 1 none 1", "0 none 0 none 0"}));

  // inside a transaction its own rows count, and after a rollback they never did
  auto err = db_.Transaction([&](const db::DB& tx) -> utils::Error {
    model::ArticleLike l = like;
    // A zero id asks for a new key instead of reusing that of the deleted row.
    l.Id = 0;
    if (auto e = db::Create(tx, l); !e.ok()) return e;
    std::vector<model::ArticleResult> out;
    // The results are read through tx, so the uncommitted like is counted.
    if (auto e = model::Article::GenResults(tx, 7, rows, out); !e.ok()) return e;
    EXPECT_EQ(out[0].Like.UserStatus, "like");
    return utils::Error("roll back");
  });
  EXPECT_EQ(err.message(), "roll back");
  // Counts read inside the transaction must not be kept for later reads, or the like that was
  // rolled back would still show here.
  EXPECT_EQ(results(7), (Lines{"0 none 0 none 0", "0 none 1 none 1", "0 none 0 none 0"}));
}

TEST_P(Trees, UsersEnumScopeAndFlatGroupsOnMigratedTables) {
  // UsersEnum is given just the bare name "post" further down, so the table prefix of this run is
  // supplied through the global DBToml handle.
  auto reader = utils::ConfigReader::New();
  ASSERT_TRUE(reader->ReadConfig("[main]\nprefix = \"" + dbtest::Prefix() + "\"\n").ok());
  auto handle = std::make_shared<utils::ConfigFileResponse>();
  handle->Reader = reader;
  handle->HasResult = true;
  db::DBToml.store(handle);
  // The destructor also runs when an ASSERT leaves the test early, so the global handle does not
  // carry over into later tests.
  struct TomlReset {
    ~TomlReset() { db::DBToml.store(nullptr); }
  } reset;

  // The rest of the test counts on ann having id 1 and bob id 2, which holds when they are the
  // first rows of a fresh table.
  for (const char* n : {"ann", "bob"}) {
    model::Users u;
    u.Nickname = n;
    ASSERT_TRUE(db::Create(db_, u).ok());
  }
  model::UsersDisplay disp;
  disp.Uid = 1;
  disp.Avatar = "a.png";
  disp.Describe_ = "ann's words";
  ASSERT_TRUE(db::Create(db_, disp).ok());
  std::vector<int64_t> posts;
  // The posts at positions 0, 1 and 3 belong to ann and the one at 2 to bob; position 3 is trashed
  // next.
  for (int64_t uid : {1, 1, 2, 1}) {
    model::Post p;
    p.Uid = uid;
    ASSERT_TRUE(db::Create(db_, p).ok());
    posts.push_back(p.Id);
  }
  model::Post trashed;
  // The id alone is enough to tell Delete which post to trash.
  trashed.Id = posts[3];
  ASSERT_TRUE(db::Delete(db_, trashed).ok());

  // Setting with adds trashed rows to the live ones, and setting only leaves nothing but trashed
  // ones: ann counts 2, then 3, then 1. Bob has no profile row, so his description is empty, and
  // he drops out of the last case because he has no trashed post.
  struct Case {
    bool with, only;
    std::vector<std::string> want;  // "uid:nickname:description:count:ids in order of the posts"
  } cases[] = {
      {false, false, {"1:ann:ann's words:2:0,1", "2:bob::1:2"}},
      {true, false, {"1:ann:ann's words:3:0,1,3", "2:bob::1:2"}},
      {false, true, {"1:ann:ann's words:1:3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.with) + std::to_string(c.only));
    db::Query<model::Post> q(db_);
    db::ApplyScopes(q, db::DbFunc.UsersEnum("post", c.with, c.only));
    db::Rows rows;
    utils::Error e = q.Raw(rows);
    ASSERT_TRUE(e.ok()) << e.message();
    std::vector<model::UsersEnumText> lines;
    ASSERT_TRUE(db::ScanRows(rows, lines).ok());
    std::vector<std::string> got;
    for (const auto& l : lines) {
      std::vector<int64_t> at;
      // The ids arrive as one text and are turned into positions in posts, so the expected lines
      // do not depend on generated ids. An id that was never created would show as position 4.
      for (auto id : utils::Unity.Int64(Value(l.Ids)))
        at.push_back(std::find(posts.begin(), posts.end(), id) - posts.begin());
      // Neither the ids within a user nor the users themselves need come in a fixed order, so both
      // are sorted before the comparison.
      std::sort(at.begin(), at.end());
      std::string ids;
      for (auto i : at) ids += (ids.empty() ? "" : ",") + std::to_string(i);
      got.push_back(std::to_string(l.Uid) + ":" + l.Nickname + ":" + l.Description + ":" + std::to_string(l.Count) +
                    ":" + ids);
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
  }

  // The seed group plus one more, one of them trashed.
  model::LinksGroup g;
  g.Name = "friends";
  g.Describe_ = "close ones";
  g.Avatar = "f.png";
  ASSERT_TRUE(db::Create(db_, g).ok());
  model::LinksGroup gone;
  gone.Name = "gone";
  ASSERT_TRUE(db::Create(db_, gone).ok());
  ASSERT_TRUE(db::Delete(db_, gone).ok());
  db::Query<model::LinksGroup> q(db_);
  q.Order("id");
  std::vector<model::FlatLinksGroup> flat;
  utils::Error e = model::FlatLinksGroup::Find(q, flat);
  ASSERT_TRUE(e.ok()) << e.message();
  // The value is the group's id and the subtitle comes from its description. Ordering by id puts
  // the seed group first, and the trashed "gone" is left out.
  EXPECT_EQ(utils::Json.Encode(flat),
            R"([{"value":1,"label":"默认分组","avatar":"","subtitle":"默认分组"},)"
            R"({"value":)" + std::to_string(g.Id) + R"(,"label":"friends","avatar":"f.png","subtitle":"close ones"}])");
}

// The tests above are parameterised and run only through this instantiation, so it has to name the
// same fixture.
MODEL_ENGINES(Trees);

}  // namespace
}  // namespace modeltest
