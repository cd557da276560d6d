/*
 * Requests a link's address, times the answer and turns it into a ping text and an online or
 * offline state, on a worker fed by a bounded queue. Rows enter singly through Ping and Offer, or
 * in bulk through Online, which pushes the rows the store returns. The worker runs Check on each
 * row and writes the result back by row id. The store and the limits can change while it runs: mu_
 * guards both, and each check takes its own copy.
 */
#include "service/links.h"

#include <exception>

#include "core/env.h"
#include "service/timer.h"
#include "utils/curl.h"
#include "utils/log_hook.h"

namespace service {

// A negative time counts as 0, and whole seconds are cut, not rounded: 1999 gives "1s".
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
  // Connecting gets at most 10 s of the whole limit: a Timeout of 30 s leaves 10 s here, one of 5
  // s leaves 5 s.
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

namespace channel {

LinksClass::LinksClass()
    : queue_({.name = utils::thread_names::kLinkCheck, .capacity = kCapacity, .waiting = kWaiting},
             [this](LinkRow& row) { Check(row); }) {}

void LinksClass::SetStore(std::shared_ptr<LinkStore> store) {
  utils::MutexLock lk(mu_);
  store_ = std::move(store);
}

void LinksClass::SetLimits(LinkCheckLimits limits) {
  utils::MutexLock lk(mu_);
  limits_ = limits;
}

std::shared_ptr<LinkStore> LinksClass::Store() const {
  utils::MutexLock lk(mu_);
  return store_;
}

void LinksClass::Start() { queue_.Start(); }

void LinksClass::Stop() { queue_.Stop(); }

void LinksClass::Ping(const LinkRow& row) { queue_.Push(row); }

void LinksClass::Offer(const LinkRow& row) {
  if (!queue_.Offer(row)) utils::LogWarn("link check dropped: queue full", utils::Map{{"id", row.Id}});
}

bool LinksClass::Online() {
  bool expected = false;
  if (!passing_.compare_exchange_strong(expected, true)) return false;
  // The destructor clears passing_ on each way out, exceptions included; a flag left set would
  // make later passes return false.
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

void LinksClass::Check(const LinkRow& row) {
  try {
    LinkCheckLimits limits;
    {
      // The limits are copied in a short scope so that mu_ is not held during the request, which
      // may take the full timeout.
      utils::MutexLock lk(mu_);
      limits = limits_;
    }
    auto result = CheckLink(row.Url, limits);
    if (auto store = Store())
      if (auto e = store->SetState(row.Id, result.State, result.Ping); !e.ok())
        utils::LogWarn("link state not stored", utils::Map{{"id", row.Id}, {"error", e.message()}});
  } catch (...) {
    // Senders wait on this queue: the worker must go on whatever one check did.
  }
  // Counts finished checks, whether the link was offline, the write failed or something was
  // thrown.
  ++checked_;
}

LinksClass& Links() {
  static LinksClass links;
  return links;
}

}  // namespace channel

}  // namespace service
