// The chart's figures: cached for 5 seconds of the process clock, twenty in table order.
#include <gtest/gtest.h>

#include <atomic>

#include "api/control/chart.h"
#include "core/clock.h"

namespace {

// Seconds since the epoch as the chart sees them. The value lives outside the test because the
// lambda given to core::SetClock has an empty capture list, and it is atomic so that a read from
// another thread is well defined.
std::atomic<int64_t> chart_now{1'800'000'000};

TEST(ChartPerf, FreshEveryFiveSecondsAndInTableOrder) {
  core::SetClock([] { return std::chrono::system_clock::time_point(std::chrono::seconds(chart_now.load())); });
  control::ChartClass chart;
  auto first = chart.GetPerf();
  ASSERT_EQ(first->size(), 20u);
  const char* keys[] = {"threads", "cpuCores", "maxThreads", "allocMem", "totalAlloc", "sysMem", "heapInuse",
                        "heapIdle", "heapReleased", "stackInuse", "gcCycles", "lastGcPause", "avgGcPause",
                        "totalGcPause", "nextGcThreshold", "gcCpuFraction", "malloc", "frees", "liveObjects",
                        "pointerLookups"};
  const char* units[] = {"", "", "", "MB", "MB", "MB", "MB", "MB", "MB", "MB", "", "ms", "ms", "ms", "MB", "", "", "", "", ""};
  for (size_t i = 0; i < 20; ++i) {
    EXPECT_EQ((*first)[i].No, keys[i]);
    EXPECT_EQ((*first)[i].Unit, units[i]) << keys[i];
  }
  EXPECT_GE((*first)[0].Value.to_number<int64_t>(), 1);
  EXPECT_GE((*first)[1].Value.to_number<int64_t>(), 1);
  // Indices 10 to 12 are gcCycles, lastGcPause and avgGcPause, which are expected to stay at zero.
  for (size_t i : {10u, 11u, 12u}) EXPECT_EQ((*first)[i].Value.to_number<double>(), 0) << keys[i];

  chart_now += 2;
  EXPECT_EQ(chart.GetPerf(), first) << "2 s later: the same figures";
  chart_now += 4;
  auto fresh = chart.GetPerf();
  EXPECT_NE(fresh, first) << "6 s after the first: computed anew";
  EXPECT_EQ(first->size(), 20u) << "a list handed out is never changed";
  // One second after the second computation but seven after the first: the age counts from the
  // latest computation, otherwise this call would compute again.
  chart_now += 1;
  EXPECT_EQ(chart.GetPerf(), fresh);
  // Later code in this process must not go on reading chart_now.
  core::SetClock(nullptr);
}

}  // namespace
