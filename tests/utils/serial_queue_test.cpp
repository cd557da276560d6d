// The serial queue: order, what a full queue does to its senders, and what Stop does to the
// items still queued.
#include <gtest/gtest.h>

#include <pthread.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "utils/serial_queue.h"

namespace {

using Queue = utils::SerialQueue<int>;

// The items a queue's handler has run, in order.
struct Ran {
  std::mutex mu;
  std::string order;
  Queue::Handler Handler() {
    return [this](int& i) {
      std::lock_guard lk(mu);
      order += std::to_string(i);
    };
  }
  std::string Order() {
    std::lock_guard lk(mu);
    return order;
  }
};

TEST(SerialQueue, RunsInOrderAndADrainingStopRunsWhatWasQueued) {
  Ran ran;
  Queue q({.name = "test-queue"}, ran.Handler());
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(q.Push(i));  // before Start: they wait for the thread
  EXPECT_EQ(q.Size(), 5u);
  q.Pause(true);
  q.Start();
  for (int i = 6; i <= 9; ++i) EXPECT_TRUE(q.Offer(i));
  q.Stop();  // a stop ends a pause too, and runs everything first
  EXPECT_EQ(ran.Order(), "123456789");
  EXPECT_FALSE(q.Push(10));
  EXPECT_FALSE(q.Offer(10));
  EXPECT_EQ(ran.Order(), "123456789");
}

TEST(SerialQueue, ADiscardingStopDropsWhatIsQueuedAndAStartTakesItemsAgain) {
  Ran ran;
  Queue q({.name = "test-queue", .at_stop = Queue::AtStop::kDiscard}, ran.Handler());
  q.Start();
  q.Pause(true);
  for (int i = 1; i <= 3; ++i) q.Push(i);
  q.Stop();
  EXPECT_EQ(ran.Order(), "");
  EXPECT_EQ(q.Size(), 0u);
  q.Pause(false);
  q.Start();
  q.Push(4);
  q.WaitIdle();
  EXPECT_EQ(ran.Order(), "4");
}

// Offers that find the queue full wait in a line that moves up before blocked senders get
// the place; past the line they are refused.
TEST(SerialQueue, OffersNeverWaitAndQueueUpBehindTheFullQueue) {
  Ran ran;
  Queue q({.name = "test-queue", .capacity = 2, .waiting = 3}, ran.Handler());
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(q.Offer(i)) << i;
  EXPECT_FALSE(q.Offer(6));  // the line is full too
  EXPECT_EQ(q.Size(), 5u);
  auto sender = std::async(std::launch::async, [&] { return q.Push(7); });
  EXPECT_EQ(sender.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << "a full queue holds Push";
  q.Start();
  EXPECT_TRUE(sender.get());
  q.WaitIdle();
  EXPECT_EQ(ran.Order(), "123457");
  q.Stop();
  EXPECT_FALSE(q.Offer(8));
}

TEST(SerialQueue, AFullQueueCanDropItsOldestForAnOffer) {
  Ran ran;
  Queue q({.name = "test-queue", .capacity = 3, .when_full = Queue::WhenFull::kDropOldest}, ran.Handler());
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(q.Offer(i));
  EXPECT_EQ(q.Size(), 3u);
  q.Start();
  q.WaitIdle();
  EXPECT_EQ(ran.Order(), "345");
}

TEST(SerialQueue, AThrowingHandlerEndsOnlyItsOwnTurnOnTheNamedThread) {
  std::mutex mu;
  std::string order, name;
  Queue q({.name = "test-queue"}, [&](int& i) {
    char buf[16] = {};
    ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
    std::lock_guard lk(mu);
    name = buf;
    if (i == 2) throw std::runtime_error("boom");
    order += std::to_string(i);
  });
  q.Start();
  for (int i = 1; i <= 3; ++i) q.Push(i);
  q.WaitIdle();
  std::lock_guard lk(mu);
  EXPECT_EQ(order, "13");
  EXPECT_EQ(name, "test-queue");
}

}  // namespace
