/*
 * Checks a locked map that is shared through the handle Async returns. The first test fixes the
 * difference between an absent key and one holding null, and shows that Result gives the live map.
 * The second lets eight threads write and read at once, and looks at the map directly only after
 * they have finished.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "utils/lockmap.h"

using utils::Value;

TEST(LockMap, GetSetHas) {
  auto m = utils::Async();
  EXPECT_TRUE(m->Get("port").is_null());
  EXPECT_FALSE(m->Has("port"));

  m->Set("port", 8080);
  EXPECT_EQ(m->Get("port"), Value(8080));
  EXPECT_TRUE(m->Has("port"));
  EXPECT_FALSE(m->Has("domain"));
  EXPECT_TRUE(m->Get("domain").is_null());

  m->Set("port", nullptr);  // present, holding nothing
  EXPECT_TRUE(m->Has("port"));
  EXPECT_TRUE(m->Get("port").is_null());

  m->Set("domain", "example.test");
  utils::Map& result = m->Result();
  EXPECT_EQ(result.size(), 2u);
  m->Set("later", true);  // the same map, not a copy
  EXPECT_EQ(result.size(), 3u);
  EXPECT_EQ(&result, &m->Result());
}

TEST(LockMap, ConcurrentWritersAndReaders) {
  auto m = utils::Async();
  constexpr int kThreads = 8, kKeys = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Counted before the thread starts; if the thread did this itself, Wait could see zero and
    // return too early.
    m->Wait.Add();
    threads.emplace_back([m, t] {
      for (int i = 0; i < kKeys; ++i) {
        std::string key = std::to_string(t) + ":" + std::to_string(i);
        m->Set(key, i);
        m->Set("shared", t);
        EXPECT_EQ(m->Get(key), Value(i));
        EXPECT_TRUE(m->Has("shared"));
      }
      m->Wait.Done();
    });
  }
  m->Wait.Wait();
  // Wait covers the work alone; a std::thread must still be joined before it is destroyed.
  for (auto& th : threads) th.join();
  auto& data = m->Result();
  // Each thread adds 200 keys of its own and all share one more: 8 * 200 + 1 = 1601.
  EXPECT_EQ(data.size(), static_cast<std::size_t>(kThreads * kKeys + 1));
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(data.at(std::to_string(t) + ":" + std::to_string(kKeys - 1)), Value(kKeys - 1));
  // Whichever thread wrote last decides this value, so only its range from 0 to 7 is certain.
  int64_t shared = data.at("shared").as_int64();
  EXPECT_GE(shared, 0);
  EXPECT_LT(shared, kThreads);
}
