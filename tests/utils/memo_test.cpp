#include "utils/memo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

std::atomic<uint64_t> changes{0};
uint64_t Changes() { return changes.load(); }
using TestMemo = utils::Memo<int, &Changes>;

// A memo whose loads count themselves and answer the count.
struct Counted {
  TestMemo memo;
  int loads = 0;
  utils::Error Get(std::shared_ptr<const int>& out, bool fail = false) {
    return memo.TryGet("k", [&](int& v) {
      ++loads;
      if (fail) return utils::Error("failed");
      v = loads;
      return utils::Error{};
    }, out);
  }
  // From an I/O thread: true when the call had to move to a worker.
  bool MustWait(std::shared_ptr<const int>& out) {
    utils::NoWait scope(true);
    try {
      std::ignore = Get(out);
    } catch (const utils::MustWait&) {
      return true;
    }
    return false;
  }
};

void Past(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

}  // namespace

TEST(Memo, AWriteThroughTheCounterDropsTheEntry) {
  Counted c;
  std::shared_ptr<const int> v;
  ASSERT_TRUE(c.Get(v).ok());
  ASSERT_TRUE(c.Get(v).ok());
  EXPECT_EQ(*v, 1);
  ++changes;
  ASSERT_TRUE(c.Get(v).ok());
  EXPECT_EQ(*v, 2);
  // a failed load keeps nothing: the next call reads again
  ++changes;
  EXPECT_FALSE(c.Get(v, true).ok());
  EXPECT_EQ(v, nullptr);
  ASSERT_TRUE(c.Get(v).ok());
  EXPECT_EQ(*v, 4);
}

// In its second half-second one caller renews the entry while the others keep it, so that under
// load nobody finds it run out.
TEST(Memo, RenewedByOneCallerBeforeItRunsOut) {
  Counted c;
  std::shared_ptr<const int> v;
  ASSERT_TRUE(c.Get(v).ok());
  EXPECT_FALSE(c.MustWait(v));  // young: from memory on an I/O thread too
  EXPECT_EQ(*v, 1);
  Past(std::chrono::milliseconds(600));
  EXPECT_TRUE(c.MustWait(v));   // the first I/O-thread caller claims the renewal
  EXPECT_FALSE(c.MustWait(v));  // the others keep the value meanwhile
  EXPECT_EQ(*v, 1);
  ASSERT_TRUE(c.Get(v).ok());   // on a worker the renewal is read
  EXPECT_EQ(*v, 2);
  ASSERT_TRUE(c.Get(v).ok());
  EXPECT_EQ(c.loads, 2);

  // a worker's renewal that fails gives the claim back
  Past(std::chrono::milliseconds(600));
  EXPECT_FALSE(c.Get(v, true).ok());
  ASSERT_TRUE(c.Get(v).ok());
  EXPECT_EQ(*v, 4);

  // never older than a second, renewed or not
  Past(std::chrono::milliseconds(600));
  EXPECT_TRUE(c.MustWait(v));
  Past(std::chrono::milliseconds(500));
  EXPECT_TRUE(c.MustWait(v));
}
