// Visits counted in memory and written in batches, on every engine.
#include <thread>
#include <vector>

#include "fixture.h"
#include "model/article.h"
#include "model/post.h"
#include "model/visits.h"

namespace modeltest {
namespace {

// Fixture for the parameterised tests below: each test starts on migrated tables and reads rows
// back through Stored, so it checks what the database holds and not what a counter believes.
class Visits : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that method, so it has to be
    // checked here before MigrateAll touches a database that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateAll();
  }
  int64_t AddArticle(const std::string& title) {
    model::Article a;
    a.Title = title;
    a.Uid = 1;
    EXPECT_TRUE(db::Create(db_, a).ok());
    return a.Id;
  }
  // Unscoped also finds soft-deleted rows; without it the lookup of the trashed article would
  // fail.
  model::Article Stored(int64_t id) {
    model::Article a;
    EXPECT_TRUE(db::Query<model::Article>(db_).Unscoped().Eq("id", utils::Value(id)).First(a).ok());
    return a;
  }
  model::VisitCounter Counter() {
    return model::VisitCounter([] { return model::Article{}.TableName(); });
  }
};

TEST_P(Visits, SumsAreWrittenOnceAndOnlyToLiveRows) {
  int64_t a = AddArticle("a"), b = AddArticle("b"), gone = AddArticle("gone");
  ASSERT_TRUE(db::Query<model::Article>(db_).Eq("id", utils::Value(gone)).Delete().ok());
  auto c = Counter();
  for (int i = 0; i < 3; ++i) c.Add(a);
  c.Add(b);
  c.Add(gone);
  c.Add(0);  // no row: not counted
  EXPECT_EQ(Stored(a).Visit, 0) << "counting writes nothing";
  // 3 + 1 + 1 = 5: the trashed id still counts here, because whether a row is live matters first
  // in Flush, while id 0 is dropped by Add.
  EXPECT_EQ(c.Pending(), 5);
  ASSERT_TRUE(c.Flush(db_).ok());
  EXPECT_EQ(c.Pending(), 0);
  EXPECT_EQ(Stored(a).Visit, 3);
  EXPECT_EQ(Stored(b).Visit, 1);
  EXPECT_EQ(Stored(gone).Visit, 0) << "a trashed row keeps its count";
  EXPECT_GT(Stored(a).UpdateTime, 0);
  ASSERT_TRUE(c.Flush(db_).ok());
  EXPECT_EQ(Stored(a).Visit, 3) << "a written sum is forgotten";
}

TEST_P(Visits, AFailedFlushKeepsItsSums) {
  int64_t a = AddArticle("a");
  auto c = Counter();
  c.Add(a);
  c.Add(a);
  // A default-constructed DB makes Flush fail; the two visits stay pending, and the next Add
  // brings them to 3.
  EXPECT_FALSE(c.Flush(db::DB()).ok());
  c.Add(a);
  EXPECT_EQ(c.Pending(), 3);
  ASSERT_TRUE(c.Flush(db_).ok());
  EXPECT_EQ(Stored(a).Visit, 3);

  // a statement the database refuses rolls the transaction back and keeps every sum of it
  model::VisitCounter nowhere([] { return std::string("no_such_table"); });
  nowhere.Add(a);
  nowhere.Add(a + 1);
  EXPECT_FALSE(nowhere.Flush(db_).ok());
  EXPECT_EQ(nowhere.Pending(), 2);
}

// Each process adds its own sums to the stored count, so several processes keep the total.
TEST_P(Visits, ConcurrentReadsAndTwoCountersAddUp) {
  int64_t a = AddArticle("a");
  auto one = Counter(), two = Counter();
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&, t] {
      // Two threads share each counter, so Add runs concurrently: 2 × 250 = 500 visits per
      // counter. The second Flush must add its 500 to the stored 500, not overwrite it.
      for (int i = 0; i < 250; ++i) (t % 2 ? one : two).Add(a);
    });
  for (auto& r : readers) r.join();
  EXPECT_TRUE(one.Flush(db_).ok());
  EXPECT_TRUE(two.Flush(db_).ok());
  EXPECT_EQ(Stored(a).Visit, 1000);
}

}  // namespace

MODEL_ENGINES(Visits);

}  // namespace modeltest
