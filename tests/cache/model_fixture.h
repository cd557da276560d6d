#pragma once
// The cached lookups over a real main database: one engine per parameter, each with a cache
// driver (SQLite with the file driver, MariaDB and PostgreSQL with Redis), a temporary working
// directory, token settings and the cache hooks installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "cache/hooks.h"
#include "cache/lookups.h"
#include "core/env.h"
#include "core/log.h"
#include "db/prefix.h"
#include "fixture.h"
#include "model/fixture.h"

namespace cachetest {

class CacheModelTest : public modeltest::ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    old_ = std::filesystem::current_path();
    char tmpl[] = "/tmp/cache-model-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::filesystem::current_path(root_);
    core::Env.SetHostId("test-host");
    core::Env.Init();
    core::Log.Replace(nullptr);
    core::SetClock([] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); });
    core::Env.Adopt([](core::types::EnvConfig& c) {
      c.Crypt.Jwt.Key = "QUEN-JWT-TESTKEY-0123456789abcd";
      c.Crypt.Jwt.Expired = 3600;
      c.Cache.Api = true;
    });
    if (GetParam() == db::Engine::SQLite) {
      backend_ = std::make_unique<FileBackend>(FreshPrefix());
    } else {
      auto conf = RedisFromEnv(13);
      if (!conf) GTEST_SKIP() << "TEST_REDIS_HOST/TEST_REDIS_PORT not set";
      conf->Prefix = FreshPrefix();
      backend_ = std::make_unique<RedisBackend>(*conf);
    }
    c_ = backend_->Driver();
    cache::Cache.Store(c_);
    cache::InstallHooks();
    MigrateAll();
  }
  void TearDown() override {
    utils::Background.WaitIdle();
    model::SetCacheHooks({});
    model::SetDomainHooks({});
    db::SetCachedDomainSource(nullptr);
    cache::Cache.Store(nullptr);
    ModelTest::TearDown();
    core::SetClock({});
    if (!old_.empty()) {
      std::filesystem::current_path(old_);
      std::error_code ec;
      std::filesystem::remove_all(root_, ec);
    }
  }
  // Waits for the background stores of the last reads.
  static void Settle() { utils::Background.WaitIdle(); }
  void SetApiCache(bool on) {
    core::Env.Adopt([on](core::types::EnvConfig& c) { c.Cache.Api = on; });
  }
  template <db::Model T>
  T Insert(T row) {
    auto e = db::Create(db_, row);
    EXPECT_FALSE(e) << e.message();
    Settle();
    return row;
  }
  // Empties a table for good (seeded rows included).
  template <db::Model T>
  void Empty() {
    ASSERT_FALSE(db::Query<T>(db_).Unscoped().Where("1 = 1").Delete());
  }

  std::unique_ptr<Backend> backend_;
  std::shared_ptr<cache::CacheAPI> c_;
  std::filesystem::path root_, old_;
};

#define CACHE_ENGINES(Suite) MODEL_ENGINES(Suite)

}  // namespace cachetest
