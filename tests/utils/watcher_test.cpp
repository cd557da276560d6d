/*
 * Exercises the file watcher against real files in a temporary folder. The fixture writes
 * conf/env, starts a watcher on it and hands it a callback that records each event with its
 * arrival time. Tests then change files and check which calls arrive, how many and how late.
 * Because calls come on another thread, tests wait for an expected call and then sleep on, so that
 * an extra one would show up in the count.
 */
#include "utils/watcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "utils/archive.h"
#include "utils/temp_dir.h"

using namespace utils;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Calls seen by a watcher; shared with the callback, which runs on the watcher's thread.
struct Calls {
  // Guards events and at, which the callback appends to together, so at[i] is the arrival time of
  // events[i].
  std::mutex mu;
  std::condition_variable cv;
  std::vector<FileEvent> events;
  std::vector<std::chrono::steady_clock::time_point> at;

  // The lambda keeps a bare this, so the Calls object must outlive any watcher that may still
  // invoke it.
  FileWatcher::Callback Fn() {
    return [this](const FileEvent& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
      at.push_back(std::chrono::steady_clock::now());
      cv.notify_all();
    };
  }
  // Returns true at once if n events are already in, and false on timeout. More than n also
  // passes, so an exact number needs Count().
  bool WaitFor(size_t n, std::chrono::milliseconds limit = 1000ms) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return events.size() >= n; });
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return events.size();
  }
};

}  // namespace

class WatcherTest : public testutil::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The file is written before the watcher exists, so its creation is not meant to be among the
    // recorded events.
    Write("conf/env", "v1");
    calls_ = std::make_shared<Calls>();
    auto [w, err] = FileV2.Watcher("conf/env", calls_->Fn());
    ASSERT_TRUE(err.ok()) << err.message();
    watcher_ = std::move(w);
    watcher_->Start();
  }
  void TearDown() override {
    // Destroy the watcher while calls_ and the folder still exist, since its callback points into
    // calls_.
    watcher_.reset();
    TempDirTest::TearDown();
  }
  std::shared_ptr<Calls> calls_;
  std::unique_ptr<FileWatcher> watcher_;
};

TEST_F(WatcherTest, ABurstOfWritesGivesOneCallAfterTheQuietTime) {
  auto last = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    Write("conf/env", "v" + std::to_string(i));
    // Taken after each write, so the gap checked below runs from the last of the three, not the
    // first.
    last = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(30ms);
  }
  ASSERT_TRUE(calls_->WaitFor(1));
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(calls_->Count(), 1u);
  EXPECT_TRUE(calls_->events[0].Has(FileEvent::Write));
  EXPECT_EQ(calls_->events[0].Name, fs::absolute("conf/env").string());
  EXPECT_GE(calls_->at[0] - last, 190ms);
}

TEST_F(WatcherTest, AWriteThenARenameGivesTheRenameOnly) {
  Write("conf/env", "v2");
  std::this_thread::sleep_for(50ms);
  fs::rename("conf/env", "conf/env.old");
  ASSERT_TRUE(calls_->WaitFor(1));
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(calls_->Count(), 1u);
  // Compares the whole mask, unlike Has(): a Write bit left over from the earlier change would
  // fail here.
  EXPECT_EQ(calls_->events[0].Op, static_cast<uint32_t>(FileEvent::Rename));
}

TEST_F(WatcherTest, OtherFilesAndPermissionChangesAreIgnored) {
  Write("conf/other", "x");
  Write("conf/env.tmp", "x");
  ::chmod("conf/env", 0600);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(calls_->Count(), 0u);
}

TEST_F(WatcherTest, AFileDeletedAndCreatedAgainIsStillFollowed) {
  fs::remove("conf/env");
  std::this_thread::sleep_for(30ms);
  Write("conf/tmp", "v3");
  fs::rename("conf/tmp", "conf/env");  // how editors and installers replace a file
  ASSERT_TRUE(calls_->WaitFor(1));
  EXPECT_TRUE(calls_->events[0].Has(FileEvent::Create));
  EXPECT_EQ(calls_->events[0].RenamedFrom, fs::absolute("conf/tmp").string());
  // The rename put a different file at this path, so a second event shows that the path is
  // followed, not the deleted file.
  Write("conf/env", "v4");
  ASSERT_TRUE(calls_->WaitFor(2));
  EXPECT_TRUE(calls_->events[1].Has(FileEvent::Write));
}

TEST_F(WatcherTest, StopCancelsAPendingCallAndNeverBlocks) {
  Write("conf/env", "v5");
  std::this_thread::sleep_for(50ms);
  auto before = std::chrono::steady_clock::now();
  watcher_->Stop();
  watcher_->Stop();  // a second Stop is harmless
  EXPECT_LT(std::chrono::steady_clock::now() - before, 50ms);
  // Longer than the 190ms minimum delay checked in the burst test, giving an uncancelled call time
  // to appear.
  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(calls_->Count(), 0u);
}

TEST(WatcherErrors, MissingFolderAndStopWithoutStart) {
  auto [w, err] = FileV2.Watcher("/nonexistent-folder-for-test/env", nullptr);
  EXPECT_FALSE(w);
  EXPECT_EQ(err.message(), "添加监听目录失败: No such file or directory");
  auto [idle, ok] = FileV2.Watcher("/tmp/any-file", nullptr);
  ASSERT_TRUE(ok.ok()) << ok.message();
  EXPECT_EQ(idle->FilePath(), "/tmp/any-file");
  idle->Stop();  // no loop to take the request: returns at once
  idle->Start();  // a stopped watcher does not start again
}

TEST(FileEventTest, OpText) {
  FileEvent e;
  e.Op = FileEvent::Create | FileEvent::Write;
  EXPECT_EQ(e.OpText(), "CREATE|WRITE");
}
