// Plain dashboard reads wait, holding no thread, for a shared snapshot begun after they came.
#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <thread>
#include <vector>

#include "api/control/dashboard.h"
#include "server/stream.h"
#include "utils/loose.h"

namespace {

// Releases 24 threads at once onto one DashboardClass. INDEX only leaves a deferred answer in the
// response; Wait and then Apply fill the body. A reader arriving while a sample runs needs one
// begun later, which all such readers can share, hence the bound of two.
TEST(DashboardApi, ConcurrentReadsTakeAtMostTwoSamples) {
  constexpr int kReaders = 24;
  control::DashboardClass dash;
  std::barrier start(kReaders);
  std::vector<std::string> bodies(kReaders);
  std::vector<std::chrono::steady_clock::duration> took(kReaders);
  std::vector<std::thread> threads;
  for (int i = 0; i < kReaders; ++i)
    threads.emplace_back([&, i] {
      server::Request r;
      r.method = "GET";
      r.SetTarget("/api/dashboard/system");
      server::Context ctx(std::move(r));
      // Requests are built before the barrier, so only the reads themselves compete.
      start.arrive_and_wait();
      auto t0 = std::chrono::steady_clock::now();
      dash.INDEX(ctx);
      auto later = ctx.response().later;
      ASSERT_TRUE(later) << "a plain read is deferred";
      later->Wait();
      later->Apply(ctx.response());
      // Each thread writes just its own slot, and the results are read after the joins, so no lock
      // is needed.
      took[i] = std::chrono::steady_clock::now() - t0;
      bodies[i] = ctx.response().body;
    });
  for (auto& t : threads) t.join();
  EXPECT_GE(dash.Samples(), 1u);
  EXPECT_LE(dash.Samples(), 2u);
  for (int i = 0; i < kReaders; ++i) {
    EXPECT_GE(took[i], control::DashboardClass::kSample) << "each answer is a sample begun after the read";
    utils::Value v;
    ASSERT_TRUE(utils::Json.Parse(bodies[i], v).ok()) << bodies[i];
    EXPECT_EQ(v.at("code"), 200);
    EXPECT_TRUE(v.at("data").as_object().contains("cpu")) << bodies[i].substr(0, 200);
  }
}

}  // namespace
