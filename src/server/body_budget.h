#pragma once
// Memory held by request bodies that are read but not yet done with. Every connection of the
// process draws from one budget; a connection that would pass it stops reading (HTTP/1.1) or
// stops granting flow-control window (HTTP/2) until other requests give their share back, so
// slow or endless uploads cannot grow the process without bound.
#include <atomic>
#include <cstddef>
#include <memory>

namespace server {

class BodyBudget {
 public:
  static constexpr size_t kDefaultLimit = 128u << 20;
  static BodyBudget& Process();

  // The limit must be at least the largest accepted body, or such a body could never finish.
  void SetLimit(size_t bytes) { limit_.store(bytes); }
  size_t limit() const { return limit_.load(); }
  size_t held() const { return held_.load(); }

  // Takes `n` bytes when they fit under the limit; false (and nothing taken) when not.
  bool TryTake(size_t n);
  // Counts bytes that are in memory already (received before they could be refused).
  void Take(size_t n) { held_.fetch_add(n); }
  void Give(size_t n) { held_.fetch_sub(n); }

  // Bodies take their share as their bytes arrive, so several half-sent bodies can spend the
  // whole budget between them and each wait for more. To keep that from stalling them all
  // until their deadlines, one body at a time may go on reading past the limit (at most one
  // more body in memory): TakeTurn is true when `who` holds that turn or now takes it; EndTurn
  // gives it up when that body is read or its connection goes.
  bool TakeTurn(const void* who) {
    const void* none = nullptr;
    return turn_.compare_exchange_strong(none, who) || none == who;
  }
  void EndTurn(const void* who) {
    const void* mine = who;
    turn_.compare_exchange_strong(mine, nullptr);
  }

 private:
  std::atomic<size_t> held_{0};
  std::atomic<const void*> turn_{nullptr};
  std::atomic<size_t> limit_{kDefaultLimit};
};

// The share one request's body holds. It rides on the request into the handler and is given
// back, to the process and to the connection's own count, when its last owner goes.
class BodyHold {
 public:
  explicit BodyHold(std::shared_ptr<std::atomic<size_t>> connection = nullptr)
      : conn_(std::move(connection)) {}
  ~BodyHold() {
    BodyBudget::Process().Give(bytes_);
    if (conn_) conn_->fetch_sub(bytes_);
  }
  BodyHold(const BodyHold&) = delete;
  BodyHold& operator=(const BodyHold&) = delete;

  // Adds bytes already taken from the process budget.
  void Add(size_t n) {
    bytes_ += n;
    if (conn_) conn_->fetch_add(n);
  }
  size_t bytes() const { return bytes_; }

 private:
  size_t bytes_ = 0;
  std::shared_ptr<std::atomic<size_t>> conn_;
};

}  // namespace server
