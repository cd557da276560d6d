// Query scopes over every engine: the conditions each scope adds and the filters it skips.
#include <gtest/gtest.h>

#include "db/scopes.h"
#include "fixture.h"

namespace {
using dbtest::Item;
using utils::Value;

// Seeds five rows, with ids 1 to 5 in insertion order, and soft-deletes the last. The expected id
// lists below depend on that order and on these values, so a changed or inserted row means
// checking every case again.
class ScopesTest : public dbtest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so without this
    // check the code below would go on without a usable database.
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateAll();
    struct Row {
      const char* name;
      const char* group;
      double read;
      int64_t created;
    } rows[] = {
        {"abc", "", 0, 100}, {"xabcx", "g", 10, 150}, {"zzz", "", 20, 200},
        {"q", "g", 30, 250}, {"w", "h", 40, 300},
    };
    for (const auto& r : rows) {
      int64_t t = r.created;
      // The clock is pinned before each Create so that createTime becomes the row's own value, 100
      // to 300, and not the time of the run. The lambda holds its own copy of the value.
      db::SetClock([t] { return t; });
      Item it;
      it.Name = r.name;
      it.Group = r.group;
      it.Read = r.read;
      ASSERT_TRUE(db::Create(db_, it).ok());
    }
    // Ends the pinned time before the delete, so the last row's 300 is not reused.
    db::SetClock(nullptr);
    Item gone;
    ASSERT_TRUE(db::Query<Item>(db_).Eq("name", Value("w")).First(gone).ok());
    ASSERT_TRUE(db::Delete(db_, gone).ok());  // soft: id 5 is trashed
  }

  // Runs the scopes as a real query and returns the matching ids. Ordering by id makes the lists
  // comparable across engines, which promise no order of their own.
  std::vector<int64_t> Ids(const db::Scopes& scopes) {
    db::Query<Item> q(db_);
    db::ApplyScopes(q, scopes).Order("id");
    std::vector<Item> items;
    auto e = q.Find(items);
    EXPECT_TRUE(e.ok()) << e.message();
    std::vector<int64_t> ids;
    for (const auto& i : items) ids.push_back(i.Id);
    return ids;
  }
};

using Build = std::function<void(db::Scopes&)>;
struct Case {
  const char* name;
  Build build;
  std::vector<int64_t> want;
  // Tells a skipped filter from one that happens to match every row: both return ids 1 to 4, but
  // only the skipped one adds no scope.
  size_t scopes;  // how many scopes the calls added
};

TEST_P(ScopesTest, Table) {
  const auto& F = db::DbFunc;
  // The rows hold read values 0, 10, 20, 30 and 40. Between "10,20" includes both ends and gives
  // ids 2 and 3. In the smart form a zero leaves that side open: "0,15" gives 1 and 2, while
  // "20,0" gives only 4, so the lower bound itself is excluded there. Page 2 of size 2 passes over
  // two rows and gives 3 and 4.
  std::vector<Case> cases = {
      {"like", [&](auto& s) { F.Like("name", Value("abc"), s); }, {1, 2}, 1},
      {"like empty skipped", [&](auto& s) { F.Like("name", Value(""), s); }, {1, 2, 3, 4}, 0},
      {"equal empty text compared", [&](auto& s) { F.Equal("group", Value(""), s); }, {1, 3}, 1},
      {"equal nothing skipped", [&](auto& s) { F.Equal("group", Value(), s); }, {1, 2, 3, 4}, 0},
      {"equal zero compared", [&](auto& s) { F.Equal("read", Value(0), s); }, {1}, 1},
      {"or", [&](auto& s) { F.Equal("name", Value("q"), s); F.Or("name", Value("zzz"), s); }, {3, 4}, 2},
      {"in list", [&](auto& s) { F.In("id", Value(utils::List{1, 2, 3}), s); }, {1, 2, 3}, 1},
      {"in empty skipped", [&](auto& s) { F.In("id", Value(utils::List{}), s); }, {1, 2, 3, 4}, 0},
      {"not in list", [&](auto& s) { F.NotIn("id", Value(utils::List{1, 2}), s); }, {3, 4}, 1},
      {"not in single", [&](auto& s) { F.NotIn("id", Value(4), s); }, {1, 2, 3}, 1},
      {"between text", [&](auto& s) { F.Between("createTime", Value("100,200"), s); }, {1, 2, 3}, 1},
      {"between one number skipped", [&](auto& s) { F.Between("createTime", Value(100), s); }, {1, 2, 3, 4}, 0},
      {"between equal bounds skipped", [&](auto& s) { F.Between("createTime", Value("100,100"), s); }, {1, 2, 3, 4}, 0},
      {"smart below", [&](auto& s) { F.SmartBetween("read", Value("0,15"), s); }, {1, 2}, 1},
      {"smart above", [&](auto& s) { F.SmartBetween("read", Value(utils::List{20, 0}), s); }, {4}, 1},
      {"smart between", [&](auto& s) { F.SmartBetween("read", Value("10,20"), s); }, {2, 3}, 1},
      {"smart zeros skipped", [&](auto& s) { F.SmartBetween("read", Value("0,0"), s); }, {1, 2, 3, 4}, 0},
      {"smart equal skipped", [&](auto& s) { F.SmartBetween("read", Value("30,30"), s); }, {1, 2, 3, 4}, 0},
      {"paging page 2", [&](auto& s) { F.Paging(2, 2, s); }, {3, 4}, 1},
      {"paging page 1", [&](auto& s) { F.Paging(1, 3, s); }, {1, 2, 3}, 1},
      {"paging page 0 reads first", [&](auto& s) { F.Paging(0, 1, s); }, {1}, 1},
      {"with trashed", [&](auto& s) { F.WithTrashed(true, s); }, {1, 2, 3, 4, 5}, 1},
      {"with trashed false skipped", [&](auto& s) { F.WithTrashed(false, s); }, {1, 2, 3, 4}, 0},
      {"only trashed", [&](auto& s) { F.OnlyTrashed(true, s); }, {5}, 1},
      {"camel field", [&](auto& s) { F.Equal("createTime", Value(150), s); }, {2}, 1},
      {"combined", [&](auto& s) {
         // Group g matches ids 2 and 4 with reads 10 and 30; the upper bound of 25 then drops id
         // 4.
         F.Equal("group", Value("g"), s);
         F.SmartBetween("read", Value("0,25"), s);
       }, {2}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db::Scopes scopes;
    c.build(scopes);
    EXPECT_EQ(scopes.size(), c.scopes);
    EXPECT_EQ(Ids(scopes), c.want);
  }
}

TEST_P(ScopesTest, UnknownFieldFailsTheStatement) {
  db::Scopes scopes;
  // Adding the scope reports nothing. The bad field name shows up only as an error from Find, so
  // callers must check that result.
  db::DbFunc.Equal("name` = 1 OR 1=1 --", Value("x"), scopes);
  db::Query<Item> q(db_);
  std::vector<Item> items;
  EXPECT_FALSE(db::ApplyScopes(q, scopes).Find(items).ok());
  EXPECT_TRUE(items.empty());
}

TEST_P(ScopesTest, ExistSkipsTrashedRows) {
  db::Scopes live, trashed;
  db::DbFunc.Equal("name", Value("q"), live);
  // The row named w exists but is soft-deleted, so this filter matches nothing unless trashed rows
  // are asked for.
  db::DbFunc.Equal("name", Value("w"), trashed);
  EXPECT_TRUE(db::DbFunc.Exist<Item>(db_, live));
  EXPECT_FALSE(db::DbFunc.Exist<Item>(db_, trashed));
  EXPECT_FALSE(db::DbFunc.Exist<Item>(db::DB(), live));
}

TEST_P(ScopesTest, SelectGroupAndCount) {
  db::Scopes scopes;
  db::DbFunc.Select(scopes, Value("`group`, COUNT(*) AS n"));
  db::DbFunc.Group("`group`", scopes);
  db::DbFunc.Select(scopes, Value(""));  // skipped
  db::DbFunc.Group("", scopes);          // skipped
  ASSERT_EQ(scopes.size(), 2u);
  db::Query<Item> q(db_);
  // The order fixes which group is row 0: the empty name sorts before g. Ids 1 and 3 fall in the
  // first group, 2 and 4 in the second, so each count is 2.
  db::ApplyScopes(q, scopes).Order("group");
  db::Rows rows;
  ASSERT_TRUE(q.Raw(rows).ok());
  ASSERT_EQ(rows.size(), 2u);  // "" and "g" (the "h" row is trashed)
  EXPECT_EQ(utils::cast::Int64(rows.data[0][1]), 2);
  EXPECT_EQ(utils::cast::Int64(rows.data[1][1]), 2);
  int64_t groups = 0;
  // Count over a grouped query gives the number of groups, 2, and not the four live rows behind
  // them.
  ASSERT_TRUE(db::ApplyScopes(q, scopes).Count(groups).ok());
  EXPECT_EQ(groups, 2);
}

// Runs each test once per engine, with the engine in the test's name.
INSTANTIATE_TEST_SUITE_P(Engines, ScopesTest,
                         ::testing::Values(db::Engine::SQLite, db::Engine::MySQL, db::Engine::PostgreSQL),
                         dbtest::EngineParamName);

}  // namespace
