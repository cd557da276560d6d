#include "utils/memo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// A thread is served the entry it was given last without the map while nothing was stored since:
// it must never be another key's, another memo's, or one that a store or Clear has replaced.
TEST(Memo, AThreadsLastEntryIsServedOnlyWhileItIsTheMapsOwn) {
  int loads = 0;
  auto load = [&loads](int& v) {
    v = ++loads;
    return utils::Error{};
  };
  auto get = [&](TestMemo& memo, const std::string& key) {
    std::shared_ptr<const int> out;
    EXPECT_TRUE(memo.TryGet(key, load, out).ok());
    return out ? *out : -1;
  };
  {
    TestMemo memo;
    EXPECT_EQ(get(memo, "a"), 1);
    EXPECT_EQ(get(memo, "a"), 1);
    EXPECT_EQ(get(memo, "b"), 2);  // not a's
    EXPECT_EQ(get(memo, "a"), 1);  // from the map, and kept again
    memo.Clear();
    EXPECT_EQ(get(memo, "a"), 3);
    EXPECT_EQ(get(memo, "a"), 3);
    // a store made by another thread replaces what this one kept
    std::thread([&] {
      memo.Clear();
      EXPECT_EQ(get(memo, "a"), 4);
    }).join();
    EXPECT_EQ(get(memo, "a"), 4);
    ++changes;
    EXPECT_EQ(get(memo, "a"), 5);
  }
  // a memo of the same type, even one made where the last one lay, has entries of its own
  std::optional<TestMemo> memo;
  memo.emplace();
  EXPECT_EQ(get(*memo, "k"), 6);
  TestMemo other;
  EXPECT_EQ(get(other, "k"), 7);
  EXPECT_EQ(get(*memo, "k"), 6);
  memo.reset();
  memo.emplace();
  EXPECT_EQ(get(*memo, "k"), 8);
  EXPECT_EQ(loads, 8);
}

// What a thread was handed stays valid however the thread's kept entry changes afterwards.
TEST(Memo, HandedOutValuesOutliveTheThreadsNextEntries) {
  TestMemo memo;
  int n = 0;
  auto load = [&n](int& v) {
    v = ++n;
    return utils::Error{};
  };
  std::vector<std::shared_ptr<const int>> held;
  for (int round = 0; round < 3; ++round) {
    std::shared_ptr<const int> a, again;
    ASSERT_TRUE(memo.TryGet("a", load, a).ok());
    ASSERT_TRUE(memo.TryGet("a", load, again).ok());
    EXPECT_EQ(a.get(), again.get());
    held.push_back(a);
    memo.Clear();
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*held[static_cast<size_t>(i)], i + 1);
}
