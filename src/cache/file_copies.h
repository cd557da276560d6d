#pragma once
// Decoded copies of the file cache's entries, held in this process so that a hit neither opens
// nor parses the file. A copy stands for the very file it was read from: its identity (device,
// inode, size, modification and change times in nanoseconds) is kept beside it, and a reader
// compares it with one stat of the path, so a file replaced, rewritten or removed by another
// process or by hand is noticed by the next read. The driver drops a copy itself whenever it
// writes or removes the file.
//
// Copies are found by key, so a hit works out no stored name. They are shared read-only (a
// replacement never touches one a reader holds), kept in a few shards each under its own lock,
// held only for a look-up, and bounded by bytes: the least recently used go first, and an entry
// too large for a shard's share is never held.
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "utils/loose.h"
#include "utils/mutex.h"

namespace cache {

// What tells one file from another at one path.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  static FileIdentity Of(const struct stat& st);
  bool operator==(const FileIdentity&) const = default;
};

// One entry as read from its file.
struct FileEntry {
  std::string key;      // the key it was stored under (only that key's reads are answered)
  std::string name;     // its stored name
  std::string path;     // its file
  int64_t expired = 0;  // Unix seconds up to which it is valid
  utils::Value value;
  FileIdentity id;      // of the file it was read from
};

// The approximate memory a decoded value takes, its own node included.
size_t ValueBytes(const utils::Value& v);

class FileCopies {
 public:
  static constexpr size_t kShards = 8;
  // Room for a few list pages and the rule list, small beside the server's memory goal.
  static constexpr size_t kDefaultBudget = size_t(8) << 20;

  explicit FileCopies(size_t budget = kDefaultBudget) { Limit(budget); }
  FileCopies(const FileCopies&) = delete;
  FileCopies& operator=(const FileCopies&) = delete;

  // The copy held for a key, or null; a hit becomes the most recently used.
  std::shared_ptr<const FileEntry> Find(std::string_view key);
  // Holds `entry` (of `bytes`) in place of any other of its key, unless it is too large to be
  // worth its room; older copies go while the shard is over its share.
  void Put(std::shared_ptr<const FileEntry> entry, size_t bytes);
  // Forgets the copy of the file with this stored name.
  void Drop(std::string_view name);
  // Forgets `entry` while it is still the copy held for its key.
  void Forget(const FileEntry& entry);
  void DropAll();
  // Sets the total budget (each shard has an equal share) and drops what no longer fits.
  void Limit(size_t budget);

  size_t Bytes() const;  // held, in total
  size_t Count() const;  // copies held
  // The largest entry held: half a shard's share, so one never empties a shard by itself.
  size_t Largest() const { return largest_.load(std::memory_order_relaxed); }

 private:
  struct Held {
    std::shared_ptr<const FileEntry> entry;
    size_t bytes = 0;
  };
  // Keys and names point into the entries held.
  struct Shard {
    mutable utils::Mutex mu;
    std::list<Held> order GUARDED_BY(mu);  // most recently used first
    std::unordered_map<std::string_view, std::list<Held>::iterator> by_key GUARDED_BY(mu);
    std::unordered_map<std::string_view, std::list<Held>::iterator> by_name GUARDED_BY(mu);
    size_t bytes GUARDED_BY(mu) = 0;
  };
  Shard& ShardOf(std::string_view key);
  // Both move the entries out into `gone`, to be released once the lock is.
  using Gone = std::vector<std::shared_ptr<const FileEntry>>;
  static void EraseLocked(Shard& s, std::list<Held>::iterator it, Gone& gone) REQUIRES(s.mu);
  static void TrimLocked(Shard& s, size_t share, Gone& gone) REQUIRES(s.mu);

  std::array<Shard, kShards> shards_;
  std::atomic<size_t> share_{0};
  std::atomic<size_t> largest_{0};
};

}  // namespace cache
