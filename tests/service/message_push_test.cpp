// The message-push registry, queue and dispatch, without a server: streams attached to sinks
// that keep what the connection would have sent.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "service/message_push.h"
#include "utils/record.h"

namespace {

using namespace std::chrono_literals;

// Appends each frame to one string, so the tests can search both a frame's content and its place
// relative to others. The lock is needed because, once the dispatcher runs, frames arrive from its
// thread while the test thread reads the text.
class PushSink final : public server::detail::StreamSink {
 public:
  void Send(std::string data) override {
    std::lock_guard lk(mu_);
    text_ += data;
  }
  // Records nothing, so a test that cares about closing has to ask the stream itself through
  // Closed().
  void End() override {}
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// A stream already attached to its sink: what the hub sends to `stream` can be read from
// `sink->Text()`. A test holds one for each session it registers.
struct Open {
  std::shared_ptr<server::Stream> stream = std::make_shared<server::Stream>();
  std::shared_ptr<PushSink> sink = std::make_shared<PushSink>();
  Open() { stream->Attach(sink); }
};

using Reg = std::vector<std::pair<int64_t, std::vector<std::string>>>;

TEST(MessagePushRegistry, KeepsOrderAndDropsEmptyEntries) {
  service::MessagePushClass hub;
  Open a, b, c;
  hub.AddClient(7, "s1", a.stream);
  hub.AddClient(9, "s2", b.stream);
  hub.AddClient(7, "s3", c.stream);
  EXPECT_EQ(hub.Registry(), (Reg{{7, {"s1", "s3"}}, {9, {"s2"}}}));
  // Both the user and the session must match for a removal. User 7 has no "nope", and "s1" belongs
  // to user 7 rather than 8, so neither call changes anything.
  hub.RemoveClient(7, "nope");
  hub.RemoveClient(8, "s1");
  EXPECT_EQ(hub.Registry(), (Reg{{7, {"s1", "s3"}}, {9, {"s2"}}}));
  hub.RemoveClient(7, "s1");
  EXPECT_EQ(hub.Registry(), (Reg{{7, {"s3"}}, {9, {"s2"}}}));
  // "s3" is the last session of user 7, so the whole entry has to go; a leftover {7, {}} would
  // fail the comparison.
  hub.RemoveClientByUUID("s3");
  EXPECT_EQ(hub.Registry(), (Reg{{9, {"s2"}}}));
}

TEST(MessagePushDispatch, EachStreamGetsItsOwnFrameAndFailedOnesGo) {
  service::MessagePushClass hub;
  Open a, b, c, gone;
  hub.AddClient(7, "s1", a.stream);
  hub.AddClient(7, "s2", b.stream);
  hub.AddClient(9, "s3", c.stream);
  hub.AddClient(9, "s4", gone.stream);
  // Closed but still registered: the dispatch below has to discover the failure itself and take
  // "s4" out of the registry.
  gone.stream->MarkClosed();
  model::MessagePush row;
  row.Title = "hello";
  row.Content = "world";
  row.Scope = "broadcast";
  row.Scene = "other";
  hub.DispatchBroadcast(row);
  for (auto [o, id] : {std::pair{&a, "s1"}, {&b, "s2"}, {&c, "s3"}}) {
    std::string t = o->sink->Text();
    std::string head = "event: broadcast\ndata: ";
    ASSERT_EQ(t.rfind(head, 0), 0u) << t;
    ASSERT_EQ(t.substr(t.size() - 2), "\n\n");
    utils::Value v;
    // Strips the 23-character head and the two closing newlines, leaving the JSON text alone to be
    // parsed.
    ASSERT_TRUE(utils::Json.Parse(t.substr(head.size(), t.size() - head.size() - 2), v).ok()) << t;
    std::string enc = utils::Json.Encode(v);
    // The time value changes from run to run, so the text is compared in two pieces, up to "time":
    // and from "title" on. recvId is the receiving session's id, so each stream's frame differs.
    EXPECT_EQ(enc.rfind(R"({"content":"world","id":0,"recvId":")" + std::string(id) + R"(","scene":"other","scope":"broadcast","time":)", 0), 0u) << enc;
    EXPECT_NE(enc.find(R"(,"title":"hello","type":"message"})"), std::string::npos) << enc;
  }
  EXPECT_EQ(hub.Registry(), (Reg{{7, {"s1", "s2"}}, {9, {"s3"}}})) << "the failed stream is removed";

  // The text goes out as it is, without a JSON wrapper, and only to the sessions of user 9.
  hub.DispatchUnicast(9, "to nine");
  EXPECT_NE(c.sink->Text().find("event: unicast\ndata: to nine\n\n"), std::string::npos);
  EXPECT_EQ(a.sink->Text().find("unicast"), std::string::npos);
  // User 42 has no session and is passed over without disturbing delivery to both sessions of user
  // 7.
  hub.DispatchMulticast({7, 42}, "{\"x\":1}");
  EXPECT_NE(a.sink->Text().find("event: multicast\ndata: {\"x\":1}\n\n"), std::string::npos);
  EXPECT_NE(b.sink->Text().find("event: multicast\n"), std::string::npos);
  EXPECT_EQ(c.sink->Text().find("multicast"), std::string::npos);
}

// Each delivery asks the stream's own sign-in check first: a stream whose sign-in ended gets
// nothing of any kind of delivery, is closed and leaves the registry; the others still get theirs.
TEST(MessagePushDispatch, AStreamWhoseSignInEndedGetsNothingAndCloses) {
  using Deliver = std::function<void(service::MessagePushClass&)>;
  model::MessagePush row;
  row.Title = "t";
  const std::pair<const char*, Deliver> kinds[] = {
      {"broadcast", [&row](service::MessagePushClass& h) { h.DispatchBroadcast(row); }},
      {"unicast", [](service::MessagePushClass& h) { h.DispatchUnicast(7, "u"); }},
      {"multicast", [](service::MessagePushClass& h) { h.DispatchMulticast({7}, "m"); }},
  };
  for (const auto& [kind, deliver] : kinds) {
    SCOPED_TRACE(kind);
    service::MessagePushClass hub;
    Open ended, live;
    std::atomic<int> asked{0};
    // The comma expression counts the question and then answers false, which means the sign-in has
    // ended.
    hub.AddClient(7, "ended", ended.stream, [&asked] { return ++asked, false; });
    hub.AddClient(7, "live", live.stream, [] { return true; });
    deliver(hub);
    EXPECT_EQ(asked.load(), 1);
    EXPECT_EQ(ended.sink->Text(), "");
    EXPECT_TRUE(ended.stream->Closed());
    EXPECT_NE(live.sink->Text().find(std::string("event: ") + kind + "\n"), std::string::npos) << live.sink->Text();
    EXPECT_FALSE(live.stream->Closed());
    EXPECT_EQ(hub.Registry(), (Reg{{7, {"live"}}}));
    // The first delivery took "ended" out of the registry, so a repeat must leave the counter at
    // 1.
    deliver(hub);
    EXPECT_EQ(asked.load(), 1) << "a closed stream is asked no more";
  }
}

TEST(MessagePushQueue, FullQueueBroadcastWaitsSendDropsTheOldest) {
  service::MessagePushClass hub;
  hub.StartDispatcher();
  // Pausing has to come before the sends; a running dispatcher would drain the queue and it would
  // never stay full.
  hub.PauseDispatcher(true);
  Open a;
  hub.AddClient(5, "s", a.stream);
  for (size_t i = 0; i < service::MessagePushClass::kQueueSize; ++i) hub.SendUnicast(5, "m" + std::to_string(i));
  EXPECT_EQ(hub.Queued(), service::MessagePushClass::kQueueSize);

  // the broadcast handler's queueing waits for room
  model::MessagePush row;
  row.Title = "t";
  // Push with `true` blocks its caller while the queue is full, so it runs on a thread of its own.
  auto waiting = std::async(std::launch::async, [&] {
    hub.Push({"broadcast", {}, std::make_shared<const model::MessagePush>(row), {}}, true);
  });
  // Still blocked after 200 ms, which shows the broadcast neither gave up nor pushed out a queued
  // message.
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  // a Send drops the oldest instead of waiting
  hub.SendUnicast(5, "newest");
  // "m0" left and "newest" took its slot, so the size is unchanged and the waiting broadcast still
  // finds no room.
  EXPECT_EQ(hub.Queued(), service::MessagePushClass::kQueueSize);
  EXPECT_EQ(waiting.wait_for(0ms), std::future_status::timeout);

  hub.PauseDispatcher(false);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  // Push returns once the message is queued, not once it is delivered, so the sink is polled until
  // the broadcast shows up or ten seconds pass.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (a.sink->Text().find("event: broadcast") == std::string::npos && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  std::string t = a.sink->Text();
  // The newline in the searched text matters: without it "m1" would also match "m10".
  EXPECT_EQ(t.find("data: m0\n"), std::string::npos) << "the oldest was dropped";
  EXPECT_NE(t.find("data: m1\n"), std::string::npos);
  EXPECT_NE(t.find("data: newest\n"), std::string::npos);
  EXPECT_LT(t.find("data: newest\n"), t.find("event: broadcast")) << "queue order";
}

}  // namespace
