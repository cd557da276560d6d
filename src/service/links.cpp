#include "service/links.h"

#include <exception>

#include "core/env.h"
#include "service/timer.h"
#include "utils/curl.h"
#include "utils/log_hook.h"
#include "utils/thread_pool.h"

namespace service {

std::string PingText(int64_t ms) {
  if (ms < 0) ms = 0;
  if (ms <= 1000) return std::to_string(ms) + "ms";
  return std::to_string(ms / 1000) + "s";
}

LinkCheck CheckLink(const std::string& url, const LinkCheckLimits& limits) {
  utils::CurlRequest rq;
  rq.Url = url;
  rq.Method = "GET";
  rq.Client.Timeout = limits.Timeout;
  rq.Client.ConnectTimeout = std::min<std::chrono::milliseconds>(limits.Timeout, std::chrono::seconds(10));
  rq.Client.MaxRedirects = limits.MaxRedirects;
  rq.Client.MaxBodyBytes = limits.MaxBodyBytes;
  rq.Client.PublicOnly = !core::Env.ProxyPrivate.load();

  auto start = std::chrono::steady_clock::now();
  auto rs = utils::Curl(std::move(rq)).Send();
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);

  LinkCheck out;
  out.ElapsedMs = elapsed.count();
  out.Ping = PingText(out.ElapsedMs);
  // A page longer than the few kilobytes read still answered: the site is up.
  bool answered = rs.Error.ok() || rs.Error.message().find("response body larger than") != std::string::npos;
  out.State = answered ? "online" : "offline";
  if (!answered) out.Error = rs.Error;
  return out;
}

bool LinkQueue::Push(LinkRow row) {
  std::unique_lock lk(mu_);
  utils::Blocking waiting;  // on the consumer
  not_full_.wait(lk, [this] { return closed_ || items_.size() < capacity_; });
  if (closed_) return false;
  items_.push_back(std::move(row));
  not_empty_.notify_one();
  return true;
}

bool LinkQueue::Offer(LinkRow row) {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  if (items_.size() < capacity_ && waiting_.empty()) {
    items_.push_back(std::move(row));
    not_empty_.notify_one();
    return true;
  }
  if (waiting_.size() >= waiting_cap_) return false;
  waiting_.push_back(std::move(row));
  return true;
}

bool LinkQueue::Pop(LinkRow& out, std::chrono::milliseconds wait, bool& closed) {
  std::unique_lock lk(mu_);
  not_empty_.wait_for(lk, wait, [this] { return closed_ || !items_.empty(); });
  closed = closed_ && items_.empty();
  if (items_.empty()) return false;
  out = std::move(items_.front());
  items_.pop_front();
  if (!waiting_.empty()) {
    // the waiting list moves up before blocked senders get the place
    items_.push_back(std::move(waiting_.front()));
    waiting_.pop_front();
  } else {
    not_full_.notify_one();
  }
  return true;
}

void LinkQueue::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  not_full_.notify_all();
  not_empty_.notify_all();
}

std::size_t LinkQueue::Size() const {
  std::lock_guard lk(mu_);
  return items_.size() + waiting_.size();
}

namespace channel {

void LinksClass::SetStore(std::shared_ptr<LinkStore> store) {
  std::lock_guard lk(mu_);
  store_ = std::move(store);
}

void LinksClass::SetLimits(LinkCheckLimits limits) {
  std::lock_guard lk(mu_);
  limits_ = limits;
}

std::shared_ptr<LinkStore> LinksClass::Store() const {
  std::lock_guard lk(mu_);
  return store_;
}

void LinksClass::Start() {
  std::lock_guard lk(mu_);
  if (worker_.joinable()) return;
  worker_ = std::thread([this] { Work(); });
}

void LinksClass::Stop() {
  queue_.Close();
  std::thread w;
  {
    std::lock_guard lk(mu_);
    w = std::move(worker_);
  }
  if (w.joinable()) w.join();
}

void LinksClass::Ping(const LinkRow& row) { queue_.Push(row); }

void LinksClass::Offer(const LinkRow& row) {
  if (!queue_.Offer(row)) utils::LogWarn("link check dropped: queue full", utils::Map{{"id", row.Id}});
}

bool LinksClass::Online() {
  bool expected = false;
  if (!passing_.compare_exchange_strong(expected, true)) return false;
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag = false; }
  } done{passing_};
  try {
    auto store = Store();
    if (!store) return true;
    auto [rows, err] = store->All();
    if (!err.ok()) return true;  // the database may not be ready yet; the next pass tries again
    for (auto& row : rows)
      if (!queue_.Push(std::move(row))) break;
  } catch (...) {
    // A failing pass must never end the process; the next one starts afresh.
  }
  return true;
}

void LinksClass::Work() {
  for (;;) {
    LinkRow row;
    bool closed = false;
    if (!queue_.Pop(row, std::chrono::seconds(30), closed)) {
      if (closed) return;
      continue;
    }
    try {
      LinkCheckLimits limits;
      {
        std::lock_guard lk(mu_);
        limits = limits_;
      }
      auto result = CheckLink(row.Url, limits);
      if (auto store = Store())
        if (auto e = store->SetState(row.Id, result.State, result.Ping); !e.ok())
          utils::LogWarn("link state not stored", utils::Map{{"id", row.Id}, {"error", e.message()}});
    } catch (...) {
      // Senders wait on this queue: the worker must go on whatever one check did.
    }
    ++checked_;
  }
}

LinksClass& Links() {
  static LinksClass links;
  return links;
}

}  // namespace channel

}  // namespace service
