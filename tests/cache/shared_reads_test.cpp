// Reads held in Redis under table generations (db/shared.h) on each engine: two drivers on one
// Redis stand for two processes, and writes made with no store installed for writes made
// beside them (which raise nothing), so that a held read shows itself by not seeing them.
#include <gtest/gtest.h>

#include "cache/drivers.h"
#include "db/fixture.h"
#include "db/shared.h"
#include "fixture.h"

namespace {

using dbtest::Item;
using utils::Value;

TEST(SharedNames, AWriteRaisesItsTableAndTheColumnsItSets) {
  using V = std::vector<std::string>;
  const std::pair<std::string, V> cases[] = {
      {"SELECT * FROM t", {}},
      {" select 1", {}},
      {"INSERT INTO \"t_item\" (a) VALUES (?)", {"t_item", "t_item#rows"}},
      {"INSERT IGNORE INTO `t_item` (a) VALUES (?)", {"t_item", "t_item#rows"}},
      {"REPLACE INTO t_item VALUES (?)", {"t_item", "t_item#rows"}},
      {"DELETE FROM `t_item` WHERE `id` = ?", {"t_item", "t_item#rows"}},
      {"UPDATE \"t_item\" SET \"name\" = ?, \"status\" = ? WHERE \"id\" = ?", {"t_item", "t_item.name", "t_item.status"}},
      {"UPDATE `t_item` SET `visit` = `visit` + ?, `where_x` = (SELECT 1, 2) WHERE id = ?",
       {"t_item", "t_item.visit", "t_item.where_x"}},
      {"update t_item set a = 'x, WHERE' where id = 1", {"t_item", "t_item.a"}},
      {"UPDATE t_item SET a = ?", {"t_item", "t_item.a"}},
      // a list that cannot be read counts as a change of the rows
      {"UPDATE t_item SET (a, b) = (?, ?)", {"t_item", "t_item#rows"}},
      {"UPDATE other.t_item SET a = ?", {"*"}},
      {"CREATE TABLE t (a int)", {"*"}},
      {"ALTER TABLE t ADD b int", {"*"}},
      {"WITH x AS (SELECT 1) UPDATE t SET a = 1", {"*"}},
  };
  for (const auto& [sql, names] : cases) EXPECT_EQ(db::WrittenNames(sql), names) << sql;
  EXPECT_TRUE(db::ReadsOneTable("SELECT COUNT(*) FROM \"t\" WHERE \"a\" = ?"));
  EXPECT_FALSE(db::ReadsOneTable("SELECT a FROM t WHERE id IN (SELECT x FROM u)"));
  EXPECT_FALSE(db::ReadsOneTable("SELECT a FROM t JOIN u ON t.id = u.id"));
  EXPECT_TRUE(db::NamesWord("WHERE \"status\" = ?", "status"));
  EXPECT_FALSE(db::NamesWord("WHERE \"status_x\" = ? AND xstatus = 1", "status"));
}

class SharedReadsTest : public dbtest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto conf = cachetest::RedisFromEnv(13);
    if (!conf) GTEST_SKIP() << "TEST_REDIS_HOST/TEST_REDIS_PORT not set";
    conf->Prefix = cachetest::FreshPrefix();
    for (auto* r : {&one, &two}) {
      *r = std::make_shared<cache::RedisClass>();
      (*r)->Init(*conf);
    }
    MigrateAll();
    As(one);
    for (const char* name : {"a", "b"}) {
      Item it;
      it.Name = name;
      it.Status = "on";
      ASSERT_TRUE(db::Create(db_, it).ok());
    }
  }
  void TearDown() override {
    db::SetShared(nullptr);
    EngineTest::TearDown();
  }
  // The process whose store the reads and writes that follow use.
  void As(const std::shared_ptr<cache::RedisClass>& r) { db::SetShared(r->SharedReads()); }
  // A statement made beside the processes: it raises no generation.
  void Beside(const std::string& sql) {
    auto store = db::Shared();
    db::SetShared(nullptr);
    EXPECT_TRUE(db_.Exec(sql).ok()) << sql;
    db::SetShared(store);
  }
  std::string T() const { return db_.dialect().Quote(Item{}.TableName()); }
  std::string Col(const char* c) const { return db_.dialect().Quote(c); }
  std::string Names() {
    std::vector<Item> rows;
    EXPECT_TRUE(db::Query<Item>(db_).Order("id").Limit(10).ListFind(rows).ok());
    std::string out;
    for (const auto& r : rows) out += r.Name + " ";
    return out;
  }
  int64_t On() {
    int64_t n = -1;
    EXPECT_TRUE(db::Query<Item>(db_).Eq("status", Value("on")).ListCount(n).ok());
    return n;
  }

  std::shared_ptr<cache::RedisClass> one, two;
};

TEST_P(SharedReadsTest, APageReadByOneIsServedToTheOtherUntilAWriteOfItsTable) {
  ASSERT_EQ(Names(), "a b ");
  Beside("UPDATE " + T() + " SET " + Col("name") + " = 'beside' WHERE " + Col("id") + " = 1");
  As(two);
  EXPECT_EQ(Names(), "a b ");  // the first one's read
  // a write of another table leaves it held
  dbtest::Tag tag;
  tag.Name = "t";
  ASSERT_TRUE(db::Create(db_, tag).ok());
  EXPECT_EQ(Names(), "a b ");
  As(one);
  ASSERT_TRUE(db::Query<Item>(db_).Eq("id", Value(2)).Update("name", Value("b2")).ok());
  As(two);
  EXPECT_EQ(Names(), "beside b2 ");
}

TEST_P(SharedReadsTest, ATotalIsKeptOverWritesOfColumnsItDoesNotName) {
  ASSERT_EQ(On(), 2);
  Beside("INSERT INTO " + T() + " (" + Col("name") + ", " + Col("status") + ", " + Col("delete_time") +
         ") VALUES ('c', 'on', 0)");
  ASSERT_TRUE(db::Query<Item>(db_).Eq("id", Value(1)).Update("name", Value("a2")).ok());
  As(two);
  EXPECT_EQ(On(), 2);  // held: no status, no row added or removed through a process
  ASSERT_TRUE(db::Query<Item>(db_).Eq("id", Value(1)).Update("status", Value("off")).ok());
  As(one);
  EXPECT_EQ(On(), 2);  // 'c' now counts, 'a2' no more
  ASSERT_TRUE(db::Query<Item>(db_).Eq("id", Value(2)).Delete().ok());
  As(two);
  EXPECT_EQ(On(), 1);
  ASSERT_TRUE(db_.Transaction([&](const db::DB& tx) {
                   Item it;
                   it.Name = "d";
                   it.Status = "on";
                   return db::Create(tx, it);
                 }).ok());
  As(one);
  EXPECT_EQ(On(), 2);  // raised when the transaction committed
}

// A read that took the generation before a write and stores after the write was answered
// stores under the old generation, which no later read asks for.
TEST_P(SharedReadsTest, AReadThatRacedAWriteIsNeverServedAfterIt) {
  const std::vector<std::string> names{db::TableGeneration(Item{}.TableName())};
  auto read = [&](bool race) {
    std::shared_ptr<const std::string> out;
    auto e = db::HeldShared<std::string>(
        db_, names, "raced",
        [&](std::string& v) -> utils::Error {
          std::vector<Item> rows;
          if (auto e = db::Query<Item>(db_).Eq("id", Value(1)).Find(rows); !e.ok()) return e;
          v = rows.empty() ? "" : rows.front().Name;
          // the write lands, and is answered, before this read stores what it read
          if (race) return db::Query<Item>(db_).Eq("id", Value(1)).Update("name", Value("new"));
          return {};
        },
        [](const std::string& v) { return "=" + v; },
        [](std::string_view t, std::string& v) {
          if (!t.starts_with("=")) return false;
          v = std::string(t.substr(1));
          return true;
        },
        out);
    EXPECT_TRUE(e.ok()) << e.message();
    return out ? *out : "(none)";
  };
  EXPECT_EQ(read(true), "a");
  As(two);
  EXPECT_EQ(read(false), "new");
  As(one);
  EXPECT_EQ(read(false), "new");
}

// With the store unreachable every read goes to the database.
TEST_P(SharedReadsTest, AStoreThatDoesNotAnswerIsAMiss) {
  auto conf = cachetest::RedisFromEnv(13);
  conf->Port = 1;  // nothing listens there
  auto gone = std::make_shared<cache::RedisClass>();
  gone->Init(*conf);
  As(gone);
  ASSERT_EQ(Names(), "a b ");
  Beside("UPDATE " + T() + " SET " + Col("name") + " = 'beside' WHERE " + Col("id") + " = 1");
  EXPECT_EQ(Names(), "beside b ");
  EXPECT_TRUE(db::Query<Item>(db_).Eq("id", Value(2)).Update("name", Value("b2")).ok());
  EXPECT_EQ(On(), 2);
}

INSTANTIATE_TEST_SUITE_P(Engines, SharedReadsTest,
                         ::testing::Values(db::Engine::SQLite, db::Engine::MySQL, db::Engine::PostgreSQL),
                         dbtest::EngineParamName);

}  // namespace
