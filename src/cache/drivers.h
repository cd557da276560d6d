#pragma once
// The two cache drivers: one JSON file per entry under runtime/cache, or a Redis database.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cache/cache.h"
#include "cache/file_copies.h"
#include "core/settings.h"
#include "utils/error.h"
#include "utils/record.h"
#include "utils/mutex.h"

struct redisContext;
struct redisReply;

namespace cache {

// The content of one entry file.
struct FileCacheResp {
  int64_t Expired = 0;  // Unix seconds up to which the entry is valid
  // The key it was stored under, in hex (any bytes survive): a read answers only an entry of
  // the key asked for.
  std::string Key;
  utils::Value Value;
  static const utils::Record& Describe();
};

// Entries and tag indexes as files in Root. Entry files hold tokens and user rows, so the folder
// is private (0700) and the files 0600; each file is written to a temporary name and renamed, so
// a reader never meets half an entry. Entries read are held decoded (see FileCopies): a hit costs
// one stat while the file is the one that was read.
class FileClass : public CacheAPI {
 public:
  std::string Root;            // the cache folder
  std::string Suffix = "json";

  // Root is <working directory>/runtime/cache; no folder is made here (Set and Clear make it).
  void Init(const core::types::FileCache& conf);

  // "<prefix>-<SHA-256 hex of the key>.json", relative to Root.
  std::string Name(std::string_view key) const override;
  // The full path of a key's entry file.
  std::string Dest(std::string_view key) const;
  // The file name of a tag index ("<prefix>-TAG-USERS.json"). A tag that is not a plain file
  // name once upper-cased is hashed, so no tag text ever becomes a path.
  std::string IndexFile(std::string_view index_name) const;

  bool Exists(std::string_view key) override;
  utils::Value Fetch(std::string_view key) override;
  std::shared_ptr<const utils::Value> FetchShared(std::string_view key) override;
  bool Store(const CacheParams& p, std::string_view key, const std::string& json) override;
  void Remove(const CacheParams& p) override;
  bool Flush() override;
  Counted Counter(std::string_view key, const CountRule& rule) override;

  // Whole-file write (temporary file, then rename; mode 0600) and read; `st`, when given, gets
  // the status of the file read.
  static utils::Error Write(const std::string& path, std::string_view bytes);
  static utils::Error Read(const std::string& path, std::string& out, struct stat* st = nullptr);
  // True for a name that can stand alone in Root: no separators, no leading dot, short.
  static bool PlainName(std::string_view name);

  // A file is held only once its last change is this old, so that a rewrite in place within
  // the same tick of the file system's clock (which leaves the times as they were) cannot go
  // unnoticed.
  std::chrono::nanoseconds Settle = std::chrono::milliseconds(50);
  FileCopies& Copies() { return copies_; }

 private:
  // Reads the entry of `key`: 1 valid, 0 missing or another key's, -1 stale or undecodable
  // (the file is then removed).
  int Load(std::string_view key, const std::string& path, FileCacheResp& out, FileIdentity* id = nullptr);
  // The valid entry of `key`: the held copy while its file is unchanged, else read (and held).
  std::shared_ptr<const FileEntry> Entry(std::string_view key);
  utils::Error MakeRoot() const;
  void SetTags(const CacheParams& p, const std::string& name);
  void DelTags(const CacheParams& p);

  FileCopies copies_;
};

// Entries as Redis strings, tag indexes as Redis strings holding JSON lists of names. Commands
// run on a small pool of connections with connect and command timeouts; a broken connection is
// dropped and a new one made on the next call. Failures are misses: nothing is reported.
class RedisClass : public CacheAPI {
 public:
  RedisClass() = default;
  ~RedisClass() override;
  RedisClass(const RedisClass&) = delete;
  RedisClass& operator=(const RedisClass&) = delete;

  // Takes the address, password, database, prefix and default lifetime; connects lazily.
  void Init(const core::types::Redis& conf);

  // "<prefix>-<SHA-256 hex of the key>". An entry, counters included, holds its key beside the
  // value, and a read answers only an entry of the key asked for.
  std::string Name(std::string_view key) const override;

  bool Exists(std::string_view key) override;
  utils::Value Fetch(std::string_view key) override;
  bool Store(const CacheParams& p, std::string_view key, const std::string& json) override;
  void Remove(const CacheParams& p) override;
  bool Flush() override;
  Counted Counter(std::string_view key, const CountRule& rule) override;

  // Every deletion raises one counter in the store and stamps each key and tag index it drops
  // with the new count (a generation per name); a fresh store lands only while none of its
  // names carries a stamp above its mark. A mark is the highest count this process has seen
  // answered, so it is never above a deletion that had not happened yet: it is read again
  // in the background once it is a quarter of a second old, and before use once it is a second
  // old. A store that is met by no stamp puts the entry and adds it to its tag indexes in the
  // same step. Stamps live ten minutes; a mark that may predate a forgotten stamp (older
  // than five minutes) stores nothing.
  bool Shared() const override { return true; }
  uint64_t Mark() override;
  bool StoreIfFresh(const CacheParams& p, std::string_view key, const std::string& json, uint64_t since) override;

  // Generations of tables (db/shared.h), one name each beside the deletion count: a raise sets
  // the names to the count raised by one, so they only ever rise, also over an emptied store
  // (the count then starts again from the server's clock). A name not raised since the store was
  // emptied reads as the count's start then.
  std::shared_ptr<db::SharedStore> SharedReads() override;
  bool TableGenerations(const std::vector<std::string>& tables, std::vector<uint64_t>& out);
  bool RaiseTables(const std::vector<std::string>& tables);

  struct ReplyFree {
    void operator()(redisReply* r) const;
  };
  using Reply = std::unique_ptr<redisReply, ReplyFree>;
  // Runs one command; null when it could not be sent or answered, or answered an error.
  Reply Command(const std::vector<std::string>& args);

  std::string Addr() const;  // "host:port"

 private:
  redisContext* Take();
  void Give(redisContext* c);
  void SetTags(const CacheParams& p, const std::string& name);
  // Reads the deletion count (made, when missing, from the server's clock: see kCountNow).
  void Refresh();
  // Takes a count the store answered; the marks only ever rise.
  void Observe(int64_t count);
  // The lowest mark that may still be stored under: the count seen at the oldest moment within
  // the stamps' safe age; 0 when nothing was seen within it.
  uint64_t Floor();
  std::string CountName() const { return defaults_.Prefix + "-GENERATION"; }
  std::string TableName(std::string_view table) const { return defaults_.Prefix + "-GENERATION-TABLE-" + std::string(table); }
  std::string AllName() const { return defaults_.Prefix + "-GENERATION-ALL"; }

  std::string host_;
  int port_ = 0;
  std::string password_;
  int64_t database_ = 0;

  std::mutex mu_;
  std::vector<redisContext*> idle_;

  std::atomic<uint64_t> seen_{0};        // the highest count answered
  std::atomic<int64_t> seen_at_{0};      // steady-clock nanoseconds of the last answer
  std::atomic<bool> refreshing_{false};  // a background read is under way
  utils::Mutex seen_mu_;
  std::deque<std::pair<int64_t, uint64_t>> seen_history_ GUARDED_BY(seen_mu_);  // (time, count), a second apart
};

}  // namespace cache
