#pragma once
// The cached lookups over a real main database: one engine per parameter, each with a cache
// driver (SQLite with the file driver, MariaDB and PostgreSQL with Redis), a temporary working
// directory, token settings and the cache hooks installed.
#include <gtest/gtest.h>

#include "cache/hooks.h"
#include "cache/lookups.h"
#include "core/env.h"
#include "core/fixture.h"
#include "db/prefix.h"
#include "fixture.h"
#include "model/fixture.h"

namespace cachetest {

class CacheModelTest : public modeltest::ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    root_.Enter();
    if (HasFatalFailure()) return;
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
    model::SetServeSideHook(nullptr);
    db::SetCachedDomainSource(nullptr);
    cache::Cache.Store(nullptr);
    ModelTest::TearDown();
    root_.Leave();
  }
  // Empties this test's part of the cache (see Backend::Empty).
  bool EmptyCache() { return backend_->Empty(); }
  // Waits for the background stores of the last reads.
  static void Settle() { utils::Background.WaitIdle(); }
  void SetApiCache(bool on) {
    core::Env.Adopt([on](core::types::EnvConfig& c) { c.Cache.Api = on; });
  }
  template <db::Model T>
  T Insert(T row) {
    auto e = db::Create(db_, row);
    EXPECT_TRUE(e.ok()) << e.message();
    Settle();
    return row;
  }
  // Empties a table for good (seeded rows included).
  template <db::Model T>
  void Empty() {
    ASSERT_TRUE(db::Query<T>(db_).Unscoped().Where("1 = 1").Delete().ok());
  }

  std::unique_ptr<Backend> backend_;
  std::shared_ptr<cache::CacheAPI> c_;
  // The core services' temporary working directory, borrowed from their own tests.
  struct Root : coretest::TempRoot {
    void Enter() {
      SetUp();
      entered = true;
    }
    void Leave() {
      if (entered) TearDown();
      entered = false;
    }
    void TestBody() override {}
    bool entered = false;
  } root_;
};

#define CACHE_ENGINES(Suite) MODEL_ENGINES(Suite)

// The answer of a read that must succeed (a failed one fails the test).
template <class T, class F>
T Must(F&& read) {
  T out{};
  utils::Error e = read(out);
  EXPECT_TRUE(e.ok()) << e.message();
  return out;
}
inline std::vector<std::string> BindType(const char* type) {
  return Must<std::vector<std::string>>([&](auto& o) { return cache::Ips.GetBindType(utils::Value(type), o); });
}
inline model::Ips ClientIp(const char* ip, const char* type) {
  return Must<model::Ips>([&](auto& o) { return cache::Ips.GetClientIp(utils::Value(ip), utils::Value(type), o); });
}
inline std::vector<std::string> ApiKeyList() {
  return Must<std::vector<std::string>>([](auto& o) { return cache::ApiKeys.GetKeys(o); });
}
inline bool KeyValid(std::string_view key) {
  return Must<bool>([&](bool& o) { return cache::ApiKeys.Valid(key, o); });
}
inline std::vector<model::AuthRules> RuleList() {
  return Must<std::vector<model::AuthRules>>([](auto& o) { return cache::AuthRules.Find(o); });
}
inline model::AuthRules TakeRule(std::string_view method, std::string_view route) {
  return Must<model::AuthRules>([&](auto& o) { return cache::AuthRules.Take(method, route, o); });
}
inline std::vector<model::UsersLevel> LevelList() {
  return Must<std::vector<model::UsersLevel>>([](auto& o) { return cache::UsersLevel.Find(o); });
}
inline model::UsersLevelItems LevelsAround(int64_t exp) {
  return Must<model::UsersLevelItems>([&](auto& o) { return cache::UsersLevel.GetBetweenByExp(exp, o); });
}

}  // namespace cachetest
