#pragma once
// Friend-link checks: one worker takes links from a bounded queue, requests each address and
// writes the measured time and the resulting state into the link's row. The rows are reached
// through a small store interface, so the worker does not depend on the models.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "utils/error.h"

namespace service {

// The columns of a link row that a check reads or writes.
struct LinkRow {
  int64_t Id = 0;
  std::string Url;
  std::string State;  // "wait" for a new row, then "online" or "offline"
  std::string Ping;   // "235ms", "3s"
};

class LinkStore {
 public:
  virtual ~LinkStore() = default;
  // Every link that is not deleted, in the order the database gives.
  virtual std::pair<std::vector<LinkRow>, utils::Error> All() = 0;
  // Writes only the state and the ping (and the update time) of one row, so edits made while
  // the check ran stay.
  virtual utils::Error SetState(int64_t id, std::string_view state, std::string_view ping) = 0;
};

// "999ms" up to 1000 ms, whole seconds above: 1001 → "1s", 30000 → "30s".
std::string PingText(int64_t elapsed_ms);

// Limits of one check. The address comes from users: the client's address filter stays on
// unless .env QUEN_PROXY_PRIVATE lets outgoing requests reach private addresses.
struct LinkCheckLimits {
  std::chrono::milliseconds Timeout{std::chrono::seconds(30)};
  int MaxRedirects = 5;
  std::size_t MaxBodyBytes = 8 * 1024;
};

struct LinkCheck {
  std::string State;  // "online" when any HTTP answer came, whatever its status
  std::string Ping;
  int64_t ElapsedMs = 0;
  utils::Error Error;  // why it is offline
};
LinkCheck CheckLink(const std::string& url, const LinkCheckLimits& limits = {});

// A bounded queue of links with blocking senders and one receiver, and a waiting list beside it
// for senders that must never wait.
class LinkQueue {
 public:
  explicit LinkQueue(std::size_t capacity, std::size_t waiting = 0)
      : capacity_(capacity ? capacity : 1), waiting_cap_(waiting) {}
  // Waits while full; false once closed.
  bool Push(LinkRow row);
  // Never waits: into the queue when it has room, else onto the waiting list, which moves up
  // as the receiver takes links. False (nothing kept) when closed or the list is full too.
  bool Offer(LinkRow row);
  // The next link, waiting at most `wait`. Closed: false with `closed` set.
  bool Pop(LinkRow& out, std::chrono::milliseconds wait, bool& closed);
  void Close();
  std::size_t Size() const;

 private:
  std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::size_t waiting_cap_;
  std::deque<LinkRow> items_;
  std::deque<LinkRow> waiting_;
  bool closed_ = false;
};

namespace channel {

class LinksClass {
 public:
  static constexpr std::size_t kCapacity = 20;
  // Copies offered while the queue is full wait here; past that they are dropped (the periodic
  // pass checks every link again).
  static constexpr std::size_t kWaiting = 1000;

  LinksClass() : queue_(kCapacity, kWaiting) {}
  ~LinksClass() { Stop(); }
  LinksClass(const LinksClass&) = delete;
  LinksClass& operator=(const LinksClass&) = delete;

  // The rows the worker reads and writes; until one is set, checks are done but not stored.
  void SetStore(std::shared_ptr<LinkStore> store);
  void SetLimits(LinkCheckLimits limits);
  // Starts the one worker; later calls do nothing.
  void Start();
  // Closes the queue and waits for the worker to end.
  void Stop();

  // Queues a copy of a link, waiting while the queue is full.
  void Ping(const LinkRow& row);
  // Queues a copy of a link without ever waiting (request threads: a write after its reply);
  // a copy that finds the waiting list full too is dropped and logged.
  void Offer(const LinkRow& row);
  // Reads all links and queues each one. A pass that is still queuing makes this one return at
  // once (false), so slow passes never pile up; a failure ends the pass quietly.
  bool Online();

  std::size_t Checked() const { return checked_.load(); }
  // Links queued or waiting, not yet taken by the worker.
  std::size_t Queued() const { return queue_.Size(); }

 private:
  void Work();
  std::shared_ptr<LinkStore> Store() const;

  LinkQueue queue_;
  mutable std::mutex mu_;
  std::shared_ptr<LinkStore> store_;
  LinkCheckLimits limits_;
  std::thread worker_;
  std::atomic<bool> passing_{false};
  std::atomic<std::size_t> checked_{0};
};

// The process's link-check worker and its queue.
LinksClass& Links();

}  // namespace channel

// The store over the links table of the main database (a fresh client for every call).
std::shared_ptr<LinkStore> ModelLinkStore();

}  // namespace service
