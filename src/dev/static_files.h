#pragma once
// The files of one folder as the fallback serves them: opened without leaving the folder (also
// through symbolic links), small files kept in a bounded in-memory cache that is checked against
// the file on every lookup, large files handed over open, to be streamed.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/engine.h"
#include "utils/mutex.h"

namespace dev {

// What a lookup found: the bytes of a small file, or a large file open for streaming; neither
// for a file that is missing, unreadable, not a regular file or outside the folder.
struct StaticFile {
  std::shared_ptr<const std::string> data;
  std::shared_ptr<server::FileBody> stream;
  // Where the file reached lies, relative to the folder, after every "." and symbolic link:
  // what a rule about a part of the folder looks at, whatever the request's spelling.
  std::string reached;
  bool found() const { return data || stream; }
};

class StaticFiles {
 public:
  struct Options {
    size_t max_entry = 128u << 10;   // larger files are streamed, never cached
    size_t max_total = 16u << 20;    // bytes held by the cache at most
    bool resolve_beneath = true;     // false: the check for kernels without openat2
  };
  explicit StaticFiles(std::string root) : StaticFiles(std::move(root), Options{}) {}
  StaticFiles(std::string root, Options opts);
  virtual ~StaticFiles() = default;

  // `rel` is relative to the folder. A cached copy is used only while the file still has the
  // same identity, size and modification time.
  virtual StaticFile Open(std::string_view rel);

  const std::string& root() const { return root_; }
  size_t cached_bytes() const;
  size_t cached_entries() const;
  // Whole-file reads into the cache so far (cache misses of small files).
  uint64_t disk_reads() const { return disk_reads_.load(); }

 private:
  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct Entry {
    std::string key;
    Stamp stamp;
    std::shared_ptr<const std::string> data;
  };
  // A descriptor of `rel` below the folder, or -1.
  int OpenBeneath(std::string_view rel) const;
  std::shared_ptr<const std::string> Lookup(const std::string& key, const Stamp& stamp);
  void Store(const std::string& key, const Stamp& stamp, std::shared_ptr<const std::string> data);

  std::string root_;
  Options opts_;
  mutable std::atomic<bool> beneath_;  // openat2 is available
  std::atomic<uint64_t> disk_reads_{0};
  mutable utils::Mutex mu_;
  std::list<Entry> lru_ GUARDED_BY(mu_);  // most recent first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_ GUARDED_BY(mu_);
  size_t total_ GUARDED_BY(mu_) = 0;
};

}  // namespace dev
