#pragma once
// A fresh main database per engine with every model table migrated; the handle is published as
// MainDB so that the models' own reads, seeds and background writes reach it.
#include <gtest/gtest.h>

#include "db/fixture.h"
#include "model/tables.h"
#include "utils/background.h"

namespace modeltest {

class ModelTest : public dbtest::EngineTest {
 protected:
  void SetUp() override {
    dbtest::EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    engine_ = db::EngineFor("main", GetParam());
    engine_->ReplaceConn(db_);
    db::MainDBHolder.store(engine_);
    model::RegisterTables();
  }
  void TearDown() override {
    utils::Background.WaitIdle();
    if (db_)
      for (const auto& m : model::Tables())
        (void)db_.Exec("DROP TABLE IF EXISTS " + db_.dialect().Quote(m->TableName()));
    if (engine_) engine_->ReplaceConn(db::DB());
    db::MainDBHolder.store(nullptr);
    dbtest::EngineTest::TearDown();
  }
  // Migrates and seeds every table, waiting for the background seeding.
  void MigrateAll() {
    auto [failed, err] = db::InitTablesSync();
    ASSERT_TRUE(err.ok()) << err.message() << " " << (failed.empty() ? "" : failed.front());
    utils::Background.WaitIdle();
  }
  template <db::Model T>
  int64_t CountAll(bool unscoped = false) {
    int64_t n = -1;
    db::Query<T> q(db_);
    if (unscoped) q.Unscoped();
    auto e = q.Count(n);
    EXPECT_TRUE(e.ok()) << e.message();
    return n;
  }

  std::shared_ptr<db::EngineClass> engine_;
};

#define MODEL_ENGINES(Suite)                                                                             \
  INSTANTIATE_TEST_SUITE_P(Engines, Suite,                                                               \
                           ::testing::Values(db::Engine::SQLite, db::Engine::MySQL, db::Engine::PostgreSQL), \
                           dbtest::EngineParamName)

}  // namespace modeltest

namespace modeltest {
// Background threads end before the process does, so that the thread state the database
// clients keep (OpenSSL's per-thread queues) is released before the leak check.
class BackgroundEnd : public ::testing::Environment {
 public:
  void TearDown() override { utils::Background.Shutdown(); }
};
}  // namespace modeltest
