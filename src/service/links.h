#pragma once
// Friend-link checks: one worker takes links from a bounded serial queue, requests each address and
// writes the measured time and the resulting state into the link's row. The rows are reached
// through a small store interface, so the worker does not depend on the models.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.h"
#include "utils/mutex.h"
#include "utils/serial_queue.h"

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

namespace channel {

class LinksClass {
 public:
  static constexpr std::size_t kCapacity = 20;
  // Copies offered while the queue is full wait here; past that they are dropped (the periodic
  // pass checks every link again).
  static constexpr std::size_t kWaiting = 1000;

  LinksClass();
  ~LinksClass() { Stop(); }
  LinksClass(const LinksClass&) = delete;
  LinksClass& operator=(const LinksClass&) = delete;

  // The rows the worker reads and writes; until one is set, checks are done but not stored.
  void SetStore(std::shared_ptr<LinkStore> store);
  void SetLimits(LinkCheckLimits limits);
  // Starts the one worker; later calls do nothing.
  void Start();
  // Closes the queue and waits for the worker to end, once it has checked what was queued.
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
  void Check(const LinkRow& row);
  std::shared_ptr<LinkStore> Store() const;

  utils::SerialQueue<LinkRow> queue_;
  mutable utils::Mutex mu_;
  std::shared_ptr<LinkStore> store_ GUARDED_BY(mu_);
  LinkCheckLimits limits_ GUARDED_BY(mu_);
  std::atomic<bool> passing_{false};
  std::atomic<std::size_t> checked_{0};
};

// The process's link-check worker and its queue.
LinksClass& Links();

}  // namespace channel

// The store over the links table of the main database (a fresh client for every call).
std::shared_ptr<LinkStore> ModelLinkStore();

}  // namespace service
