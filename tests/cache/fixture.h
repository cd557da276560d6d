#pragma once
// One fixture for both cache drivers: a temporary working directory (the file driver's root),
// a fixed clock, and a real Redis from TEST_REDIS_HOST / TEST_REDIS_PORT (skipped when unset).
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "cache/drivers.h"
#include "core/clock.h"
#include "core/env.h"
#include "core/fixture.h"
#include "utils/rand.h"

namespace cachetest {

inline std::optional<core::types::Redis> RedisFromEnv(int64_t database) {
  const char* host = std::getenv("TEST_REDIS_HOST");
  const char* port = std::getenv("TEST_REDIS_PORT");
  if (!host || !port || !*host || !*port) return std::nullopt;
  core::types::Redis r;
  r.Host = host;
  r.Port = std::atoll(port);
  r.Database = database;
  r.Expired = 7200;
  return r;
}

// A prefix of its own per test, so tests sharing one Redis database never meet.
inline std::string FreshPrefix() { return "T" + std::to_string(utils::SecureRandom::Below(1000000000)); }

constexpr int64_t kNow = 1700000000;
constexpr int64_t kForever = 3153600000;

// The core services' temporary working directory, with the clock fixed at kNow.
class TempRootTest : public coretest::TempRoot {
 protected:
  void SetUp() override {
    coretest::TempRoot::SetUp();
    SetTime(kNow);
  }
  void SetTime(int64_t unix_seconds) {
    now_ = unix_seconds;
    FixClock(unix_seconds);
  }
  int64_t now_ = kNow;
};

// What a test needs to see behind a driver.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::shared_ptr<cache::CacheAPI> Driver() = 0;
  // The raw stored text under a stored name (entry or index), or nothing.
  virtual std::optional<std::string> Raw(const std::string& name) = 0;
  virtual void PutRaw(const std::string& name, const std::string& text) = 0;
  // The stored name of a tag's index.
  virtual std::string Index(const std::string& tag) = 0;
  // Seconds the entry of `key` still has; -1 for no expiry; nullopt when absent.
  virtual std::optional<int64_t> Remaining(const std::string& key, int64_t now) = 0;
  // Removes this test's own entries and indexes only. Clear empties a whole Redis database,
  // which would reach into the tests that run beside this one.
  virtual bool Empty() = 0;
};

class FileBackend : public Backend {
 public:
  explicit FileBackend(std::string prefix, int64_t expired = 7200) {
    d_ = std::make_shared<cache::FileClass>();
    d_->Init({expired, std::move(prefix)});
  }
  std::shared_ptr<cache::CacheAPI> Driver() override { return d_; }
  std::optional<std::string> Raw(const std::string& name) override {
    std::string p = d_->Root + "/" + name;
    if (!std::filesystem::exists(p)) return std::nullopt;
    return coretest::ReadFile(p);
  }
  void PutRaw(const std::string& name, const std::string& text) override {
    std::filesystem::create_directories(d_->Root);
    std::ofstream(d_->Root + "/" + name, std::ios::binary | std::ios::trunc) << text;
  }
  std::string Index(const std::string& tag) override { return d_->IndexFile(cache::IndexName(tag)); }
  std::optional<int64_t> Remaining(const std::string& key, int64_t now) override {
    auto raw = Raw(d_->Name(key));
    if (!raw) return std::nullopt;
    utils::Value v;
    if (!utils::Json.Parse(*raw, v).ok()) return std::nullopt;
    int64_t left = v.as_object().at("expired").to_number<int64_t>() - now;
    return left == kForever ? -1 : left;
  }
  bool Empty() override { return d_->Clear(); }  // the root is this test's own
  std::shared_ptr<cache::FileClass> d_;
};

class RedisBackend : public Backend {
 public:
  RedisBackend(const core::types::Redis& conf) {
    d_ = std::make_shared<cache::RedisClass>();
    d_->Init(conf);
  }
  std::shared_ptr<cache::CacheAPI> Driver() override { return d_; }
  std::optional<std::string> Raw(const std::string& name) override {
    auto r = d_->Command({"GET", name});
    if (!r || r->type != REDIS_REPLY_STRING) return std::nullopt;
    return std::string(r->str, r->len);
  }
  void PutRaw(const std::string& name, const std::string& text) override { d_->Command({"SET", name, text}); }
  std::string Index(const std::string& tag) override { return d_->Defaults().Prefix + "-" + cache::IndexName(tag); }
  std::optional<int64_t> Remaining(const std::string& key, int64_t) override {
    auto r = d_->Command({"PTTL", d_->Name(key)});
    if (!r || r->type != REDIS_REPLY_INTEGER || r->integer == -2) return std::nullopt;
    if (r->integer == -1) return -1;
    return (r->integer + 999) / 1000;  // whole seconds, rounded up
  }
  bool Empty() override {
    std::string cursor = "0";
    do {
      auto r = d_->Command({"SCAN", cursor, "MATCH", d_->Defaults().Prefix + "-*", "COUNT", "1000"});
      if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 2) return false;
      cursor.assign(r->element[0]->str, r->element[0]->len);
      const auto* names = r->element[1];
      if (names->elements == 0) continue;
      std::vector<std::string> del{"DEL"};
      for (size_t i = 0; i < names->elements; ++i) {
        std::string name(names->element[i]->str, names->element[i]->len);
        // the deletion count and its stamps are no entries: without them every mark taken
        // before would stop storing
        if (name.ends_with(":gen") || name.ends_with("-GENERATION") || name.ends_with("-GENERATION-ALL")) continue;
        del.push_back(std::move(name));
      }
      if (del.size() > 1 && !d_->Command(del)) return false;
    } while (cursor != "0");
    return true;
  }
  std::shared_ptr<cache::RedisClass> d_;
};

// The parametrised fixture: GetParam() is "file" or "redis".
class DriverTest : public TempRootTest, public ::testing::WithParamInterface<std::string> {
 protected:
  // Database 14 for the shared cases; 15 for the cases that empty their database.
  std::unique_ptr<Backend> Make(std::string prefix, int64_t database = 14, int64_t expired = 7200) {
    if (GetParam() == "file") return std::make_unique<FileBackend>(std::move(prefix), expired);
    auto conf = RedisFromEnv(database);
    if (!conf) return nullptr;
    conf->Prefix = std::move(prefix);
    conf->Expired = expired;
    return std::make_unique<RedisBackend>(*conf);
  }
  void SetUp() override {
    TempRootTest::SetUp();
    if (GetParam() == "redis" && !RedisFromEnv(0)) GTEST_SKIP() << "TEST_REDIS_HOST/TEST_REDIS_PORT not set";
    b_ = Make(FreshPrefix());
    ASSERT_TRUE(b_);
    c_ = b_->Driver();
  }
  std::unique_ptr<Backend> b_;
  std::shared_ptr<cache::CacheAPI> c_;
};

}  // namespace cachetest
