/*
 * Keeps decoded file entries in shards, each with its own lock, a recency list and two maps into
 * that list, by key and by stored name. The key's hash picks the shard, so work by key locks one
 * shard, while dropping by name has to visit them all. Put charges an entry's estimated bytes to
 * its shard and trims from the old end of the list. Entries taken out are collected in a local
 * declared before the lock, so they are released after it.
 */
#include "cache/file_copies.h"

#include <utility>

#include "utils/hash.h"

namespace cache {

FileIdentity FileIdentity::Of(const struct stat& st) {
  FileIdentity id;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  // Seconds are widened before the multiplication, so a narrow time_t can't overflow: 2 s and 5 ns
  // give 2000000005.
  id.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.ctime_ns = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return id;
}

namespace {
constexpr size_t kBlock = 16;  // what the allocator adds to each block, about
}  // namespace

size_t ValueBytes(const utils::Value& v) {
  size_t n = sizeof(utils::Value);
  switch (v.kind()) {
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      // short texts live inside the value itself
      if (s.capacity() > sizeof(utils::Value) - 2) n += s.capacity() + 1 + 2 * sizeof(uint32_t) + kBlock;
      break;
    }
    case boost::json::kind::array: {
      const auto& a = v.get_array();
      // Only spare slots are added here, since the recursion counts each used one: capacity 4 with
      // 3 elements adds one slot.
      if (a.capacity() > 0) n += 2 * sizeof(uint32_t) + kBlock + (a.capacity() - a.size()) * sizeof(utils::Value);
      for (const auto& e : a) n += ValueBytes(e);
      break;
    }
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      // Every slot is charged for the part of a pair beyond its value; values in use come from the
      // recursion below, spare ones from here.
      if (o.capacity() > 0)
        n += 4 * sizeof(uint32_t) + kBlock + o.capacity() * (sizeof(boost::json::key_value_pair) - sizeof(utils::Value)) +
             (o.capacity() - o.size()) * sizeof(utils::Value) + o.capacity() * sizeof(uint32_t);
      for (const auto& kv : o) n += kv.key().size() + 1 + kBlock + ValueBytes(kv.value());
      break;
    }
    default:
      break;
  }
  return n;
}

FileCopies::Shard& FileCopies::ShardOf(std::string_view key) { return shards_[utils::Hash.Fnv1(key) % kShards]; }

// The map keys are views into the entry's strings, so both maps are erased before the entry is
// moved out and its node removed.
void FileCopies::EraseLocked(Shard& s, std::list<Held>::iterator it, Gone& gone) {
  s.bytes -= it->bytes;
  s.by_key.erase(std::string_view(it->entry->key));
  s.by_name.erase(std::string_view(it->entry->name));
  gone.push_back(std::move(it->entry));
  s.order.erase(it);
}

void FileCopies::TrimLocked(Shard& s, size_t share, Gone& gone) {
  while (s.bytes > share && !s.order.empty()) EraseLocked(s, std::prev(s.order.end()), gone);
}

std::shared_ptr<const FileEntry> FileCopies::Find(std::string_view key) {
  auto& s = ShardOf(key);
  utils::MutexLock lk(s.mu);
  auto it = s.by_key.find(key);
  if (it == s.by_key.end()) return nullptr;
  // Splicing relinks the node without copying it, so the iterators in both maps stay valid.
  s.order.splice(s.order.begin(), s.order, it->second);
  return it->second->entry;
}

void FileCopies::Put(std::shared_ptr<const FileEntry> entry, size_t bytes) {
  // its node in the list and in both maps
  bytes += sizeof(FileEntry) + sizeof(Held) + 8 * sizeof(void*) + 4 * kBlock;
  auto& s = ShardOf(entry->key);
  Gone gone;
  utils::MutexLock lk(s.mu);
  if (auto it = s.by_key.find(std::string_view(entry->key)); it != s.by_key.end()) EraseLocked(s, it->second, gone);
  // a name stands for one key only; this keeps a foreign entry under it from lingering
  if (auto it = s.by_name.find(std::string_view(entry->name)); it != s.by_name.end()) EraseLocked(s, it->second, gone);
  // Tested after the removals above, so an oversized replacement still ends the old copy of its
  // key.
  if (bytes > largest_.load(std::memory_order_relaxed)) return;
  s.order.push_front(Held{std::move(entry), bytes});
  // `entry` has been moved from by now; the views must point into the strings of the entry held.
  s.by_key.emplace(std::string_view(s.order.front().entry->key), s.order.begin());
  s.by_name.emplace(std::string_view(s.order.front().entry->name), s.order.begin());
  s.bytes += bytes;
  TrimLocked(s, share_.load(std::memory_order_relaxed), gone);
}

void FileCopies::Drop(std::string_view name) {
  // found by key, dropped by name (what deletions know): every shard is looked at
  for (auto& s : shards_) {
    Gone gone;
    utils::MutexLock lk(s.mu);
    if (auto it = s.by_name.find(name); it != s.by_name.end()) EraseLocked(s, it->second, gone);
  }
}

void FileCopies::Forget(const FileEntry& entry) {
  auto& s = ShardOf(entry.key);
  Gone gone;
  utils::MutexLock lk(s.mu);
  auto it = s.by_key.find(std::string_view(entry.key));
  // Compares addresses, not contents, so a newer copy put under the same key stays.
  if (it != s.by_key.end() && it->second->entry.get() == &entry) EraseLocked(s, it->second, gone);
}

void FileCopies::DropAll() {
  for (auto& s : shards_) {
    std::list<Held> gone;
    utils::MutexLock lk(s.mu);
    s.by_key.clear();
    s.by_name.clear();
    // Swapping the list out leaves the entries to be destroyed after the unlock.
    gone.swap(s.order);
    s.bytes = 0;
  }
}

void FileCopies::Limit(size_t budget) {
  size_t share = budget / kShards;
  // Stored before the shards are trimmed: a Put that still used the old share has its shard
  // trimmed below. A budget of 8 MiB gives shares of 1 MiB and a largest entry of 512 KiB.
  share_.store(share, std::memory_order_relaxed);
  largest_.store(share / 2, std::memory_order_relaxed);
  for (auto& s : shards_) {
    Gone gone;
    utils::MutexLock lk(s.mu);
    TrimLocked(s, share, gone);
  }
}

size_t FileCopies::Bytes() const {
  size_t n = 0;
  // Shards are locked one after another, so under concurrent writes the sum is no snapshot of a
  // single moment.
  for (const auto& s : shards_) {
    utils::MutexLock lk(s.mu);
    n += s.bytes;
  }
  return n;
}

size_t FileCopies::Count() const {
  size_t n = 0;
  for (const auto& s : shards_) {
    utils::MutexLock lk(s.mu);
    n += s.order.size();
  }
  return n;
}

}  // namespace cache
