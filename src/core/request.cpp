/*
 * Implements the request held in plain maps and the replaceable clock behind Now and NowUnix. The
 * context map is guarded by a mutex of its request, while the other fields are plain members
 * without a lock.
 */
#include "core/request.h"

#include <atomic>
#include <memory>

#include "core/clock.h"

namespace core {

namespace {
// Folds ASCII letters only, 'A' (65) + 32 giving 'a' (97); other bytes must be equal.
bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::mutex clock_mu;
std::shared_ptr<const Clock> clock_fn;
std::atomic<bool> clock_set{false};
}  // namespace

// The mutex is not copied: the new request has its own, and o's is held just for the context.
MapRequest::MapRequest(const MapRequest& o)
    : method(o.method), path(o.path), headers(o.headers), cookies(o.cookies), query(o.query), peer(o.peer),
      status(o.status), content_type(o.content_type), body(o.body) {
  std::lock_guard lk(o.mu_);
  context_ = o.context_;
}

MapRequest& MapRequest::operator=(const MapRequest& o) {
  if (this == &o) return *this;
  // The context passes through a local copy so that the two mutexes are never held together; two
  // threads assigning in opposite directions cannot deadlock.
  utils::Map ctx;
  {
    std::lock_guard lk(o.mu_);
    ctx = o.context_;
  }
  method = o.method;
  path = o.path;
  headers = o.headers;
  cookies = o.cookies;
  query = o.query;
  peer = o.peer;
  status = o.status;
  content_type = o.content_type;
  body = o.body;
  std::lock_guard lk(mu_);
  context_ = std::move(ctx);
  return *this;
}

std::string_view MapRequest::Header(std::string_view name) const {
  // The map orders names by case, so find would miss other spellings and a scan is needed.
  for (const auto& [k, v] : headers)
    if (SameIgnoringCase(k, name)) return v;
  return {};
}

utils::Value MapRequest::Get(std::string_view key) const {
  std::lock_guard lk(mu_);
  auto it = context_.find(key);
  return it == context_.end() ? utils::Value() : it->value();
}

void MapRequest::Set(std::string_view key, utils::Value value) {
  std::lock_guard lk(mu_);
  context_[key] = std::move(value);
}

void MapRequest::Reply(int s, std::string_view ct, std::string b) {
  status = s;
  content_type = ct;
  body = std::move(b);
}

std::chrono::system_clock::time_point Now() {
  // read on the request path: no lock unless a test has put its own clock in
  if (!clock_set.load(std::memory_order_acquire)) return std::chrono::system_clock::now();
  // Copying the pointer lets the clock run outside the lock and stay alive if SetClock replaces it
  // meanwhile.
  std::shared_ptr<const Clock> fn;
  {
    std::lock_guard lk(clock_mu);
    fn = clock_fn;
  }
  // The clock may have been removed after the flag was read.
  if (fn && *fn) return (*fn)();
  return std::chrono::system_clock::now();
}

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
}

// An empty clock brings the system time back.
void SetClock(Clock clock) {
  std::lock_guard lk(clock_mu);
  clock_fn = clock ? std::make_shared<const Clock>(std::move(clock)) : nullptr;
  clock_set.store(clock_fn != nullptr, std::memory_order_release);
}

}  // namespace core
