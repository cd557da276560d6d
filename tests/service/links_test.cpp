#include "service/links.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/env.h"
#include "service/fake_sites.h"
#include "utils/curl.h"

namespace {

using namespace service;
using testfake::FakeSites;
using testfake::Listen;

// A port nobody listens on.
std::string ClosedUrl() {
  int port = 0;
  int fd = Listen(port);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(port) + "/";
}

class LinksTest : public ::testing::Test {
 protected:
  void SetUp() override { utils::CurlClass::AllowPrivate(true); }
  void TearDown() override { utils::CurlClass::AllowPrivate(false); }
  FakeSites sites;
};

TEST(LinkPing, Text) {
  struct Case {
    int64_t ms;
    const char* want;
  } cases[] = {{0, "0ms"},      {250, "250ms"}, {999, "999ms"}, {1000, "1000ms"},
               {1001, "1s"},    {1500, "1s"},   {1999, "1s"},   {2000, "2s"},
               {30000, "30s"},  {-5, "0ms"}};
  for (const auto& c : cases) EXPECT_EQ(PingText(c.ms), c.want) << c.ms;
}

TEST_F(LinksTest, StatesOfOneCheck) {
  LinkCheckLimits quick;
  quick.Timeout = std::chrono::milliseconds(300);
  struct Case {
    std::string url;
    const char* state;
  } cases[] = {
      {sites.Url("/fast"), "online"},
      {sites.Url("/404"), "online"},     // any answer is online
      {sites.Url("/big"), "online"},     // longer than what is read, still an answer
      {sites.Url("/redirect"), "online"},
      {sites.Url("/loop"), "offline"},   // redirects are bounded
      {sites.Url("/slow"), "offline"},   // time limit
      {ClosedUrl(), "offline"},
      {"ftp://127.0.0.1/", "offline"},   // http and https only
      {"not a url", "offline"},
  };
  for (const auto& c : cases) {
    auto r = CheckLink(c.url, quick);
    EXPECT_EQ(r.State, c.state) << c.url << " " << r.Error.message();
    EXPECT_EQ(r.Ping, PingText(r.ElapsedMs));
    EXPECT_LT(r.ElapsedMs, 1000) << c.url;
  }
  auto slow = CheckLink(sites.Url("/slow"), quick);
  EXPECT_GE(slow.ElapsedMs, 250);  // the time spent up to the limit is still recorded
}

TEST_F(LinksTest, AddressFilterStaysOn) {
  utils::CurlClass::AllowPrivate(false);
  auto r = CheckLink(sites.Url("/fast"));
  EXPECT_EQ(r.State, "offline");
  EXPECT_FALSE(r.Error.ok());
}

TEST_F(LinksTest, PrivateAddressesFollowTheOutgoingRequestSwitch) {
  utils::CurlClass::AllowPrivate(false);
  core::Env.ProxyPrivate = true;
  EXPECT_EQ(CheckLink(sites.Url("/fast")).State, "online");
  core::Env.ProxyPrivate = false;
  EXPECT_EQ(CheckLink(sites.Url("/fast")).State, "offline");
}

TEST(LinkQueue, TheWorkersQueueDropsOffersPastItsWaitingList) {
  channel::LinksClass links;  // no worker: nothing is taken
  for (std::size_t i = 0; i < channel::LinksClass::kCapacity + channel::LinksClass::kWaiting + 5; ++i)
    links.Offer({.Id = static_cast<int64_t>(i + 1), .Url = "http://a.test/"});
  EXPECT_EQ(links.Queued(), channel::LinksClass::kCapacity + channel::LinksClass::kWaiting);
}

// Rows in memory; SetState writes only state and ping.
class MemoryStore : public LinkStore {
 public:
  std::pair<std::vector<LinkRow>, utils::Error> All() override {
    std::lock_guard lock(mu);
    if (fail) return {{}, utils::Error("database not ready")};
    std::vector<LinkRow> out;
    for (const auto& [id, row] : rows) out.push_back(row);
    return {out, {}};
  }
  utils::Error SetState(int64_t id, std::string_view state, std::string_view ping) override {
    std::lock_guard lock(mu);
    rows[id].State = state;
    rows[id].Ping = ping;
    ++writes;
    cv.notify_all();
    return {};
  }
  bool WaitWrites(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return writes >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::map<int64_t, LinkRow> rows;
  int writes = 0;
  bool fail = false;
};

TEST_F(LinksTest, WorkerChecksQueuedLinksAndWritesOnlyStateAndPing) {
  auto store = std::make_shared<MemoryStore>();
  store->rows[1] = {1, sites.Url("/fast"), "wait", ""};
  store->rows[2] = {2, sites.Url("/404"), "wait", ""};
  store->rows[3] = {3, ClosedUrl(), "online", "5ms"};
  channel::LinksClass links;
  links.SetStore(store);
  LinkCheckLimits quick;
  quick.Timeout = std::chrono::milliseconds(500);
  links.SetLimits(quick);
  links.Start();
  ASSERT_TRUE(links.Online());
  {
    // A manager edits a link while it is queued or checked: the edit stays.
    std::lock_guard lock(store->mu);
    store->rows[1].Url = sites.Url("/fast?edited");
  }
  ASSERT_TRUE(store->WaitWrites(3));
  std::lock_guard lock(store->mu);
  EXPECT_EQ(store->rows[1].State, "online");
  EXPECT_EQ(store->rows[1].Url, sites.Url("/fast?edited"));
  EXPECT_TRUE(store->rows[1].Ping.ends_with("ms"));
  EXPECT_EQ(store->rows[2].State, "online");
  EXPECT_EQ(store->rows[3].State, "offline");
}

TEST_F(LinksTest, PassesWaitForRoomAndDoNotPileUp) {
  auto store = std::make_shared<MemoryStore>();
  const int n = 45;  // more than the queue holds
  for (int i = 1; i <= n; ++i) store->rows[i] = {i, sites.Url("/404"), "wait", ""};
  channel::LinksClass links;
  links.SetStore(store);
  std::atomic<bool> first_done{false};
  // No worker yet: the pass fills the queue and waits for room.
  std::thread pass([&] {
    links.Online();
    first_done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(first_done.load());
  EXPECT_FALSE(links.Online());  // the running pass makes this one skip
  links.Start();
  pass.join();
  ASSERT_TRUE(store->WaitWrites(n));
  links.Stop();
  EXPECT_EQ(links.Checked(), static_cast<std::size_t>(n));
  EXPECT_TRUE(links.Online());  // the next pass starts normally (queue closed: nothing sent)
}

TEST_F(LinksTest, FailingStoreEndsThePassQuietly) {
  auto store = std::make_shared<MemoryStore>();
  store->fail = true;
  channel::LinksClass links;
  links.SetStore(store);
  EXPECT_TRUE(links.Online());
  EXPECT_TRUE(links.Online());  // the failed pass did not stay "running"
  // Without a store nothing is read; with no links nothing is queued.
  channel::LinksClass empty;
  EXPECT_TRUE(empty.Online());
  empty.SetStore(std::make_shared<MemoryStore>());
  EXPECT_TRUE(empty.Online());
}

TEST_F(LinksTest, PingQueuesOneLink) {
  auto store = std::make_shared<MemoryStore>();
  channel::LinksClass links;
  links.SetStore(store);
  links.Start();
  links.Ping({7, sites.Url("/fast"), "wait", ""});
  ASSERT_TRUE(store->WaitWrites(1));
  std::lock_guard lock(store->mu);
  EXPECT_EQ(store->rows[7].State, "online");
}

}  // namespace
