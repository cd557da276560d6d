#pragma once
// Token buckets and the keyed maps that hold them, for the request-rate limits and the
// duplicate-submission guard. Times are nanoseconds on the process clock (core::Now), so tests
// move time without sleeping.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace api {

// A bucket that starts full with `capacity` tokens and gains one every `interval` nanoseconds,
// never holding more than `capacity`. Kept as the time at which it will be full again, so a
// step is one comparison and no refill loop. Not synchronised: its map's lock guards it.
class TokenBucket {
 public:
  TokenBucket(int64_t capacity, int64_t interval, int64_t now) : capacity_(capacity), interval_(interval), full_at_(now) {}
  // Takes one token; false when there is none.
  bool Take(int64_t now) {
    if (!HasToken(now)) return false;
    full_at_ = (full_at_ > now ? full_at_ : now) + interval_;
    return true;
  }
  // Whether a token could be taken now.
  bool HasToken(int64_t now) const {
    if (capacity_ <= 0) return false;
    int64_t base = full_at_ > now ? full_at_ : now;
    return base + interval_ - now <= capacity_ * interval_;
  }

 private:
  int64_t capacity_;
  int64_t interval_;
  int64_t full_at_;
};

// Buckets by key, split over shards that each have their own lock, so requests of different
// clients seldom wait for each other and no request waits on one lock for all. Each shard drops
// its buckets that hold a token at most once a second (when it is next used): an idle key goes
// within about a second and comes back with a full bucket.
class BucketMap {
 public:
  BucketMap(int64_t interval, int64_t sweep_every) : interval_(interval), sweep_every_(sweep_every) {}

  // Takes a token from the bucket of `key`, made full with `capacity` when absent.
  bool Take(std::string_view key, int64_t capacity, int64_t now) {
    Shard& s = ShardOf(key);
    std::lock_guard lk(s.mu);
    Sweep(s, now);
    auto it = s.buckets.find(key);
    if (it == s.buckets.end()) it = s.buckets.emplace(std::string(key), TokenBucket(capacity, interval_, now)).first;
    return it->second.Take(now);
  }
  // Forgets the bucket of `key`.
  void Erase(std::string_view key) {
    Shard& s = ShardOf(key);
    std::lock_guard lk(s.mu);
    auto it = s.buckets.find(key);
    if (it != s.buckets.end()) s.buckets.erase(it);
  }
  // Whether a bucket exists for `key` (for tests and the bench).
  bool Holds(std::string_view key) {
    Shard& s = ShardOf(key);
    std::lock_guard lk(s.mu);
    return s.buckets.find(key) != s.buckets.end();
  }
  size_t Size() {
    size_t n = 0;
    for (auto& s : shards_) {
      std::lock_guard lk(s.mu);
      n += s.buckets.size();
    }
    return n;
  }
  void Clear() {
    for (auto& s : shards_) {
      std::lock_guard lk(s.mu);
      s.buckets.clear();
      s.swept = 0;
    }
  }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Shard {
    std::mutex mu;
    std::unordered_map<std::string, TokenBucket, Hash, std::equal_to<>> buckets;  // guarded by mu
    int64_t swept = 0;                                                            // guarded by mu
  };
  Shard& ShardOf(std::string_view key) { return shards_[Hash{}(key) % shards_.size()]; }
  void Sweep(Shard& s, int64_t now) {
    if (now - s.swept < sweep_every_) return;
    s.swept = now;
    std::erase_if(s.buckets, [now](const auto& kv) { return kv.second.HasToken(now); });
  }

  int64_t interval_;
  int64_t sweep_every_;
  std::array<Shard, 64> shards_;
};

}  // namespace api
