// One suite over SQLite, MariaDB and PostgreSQL: driver, dialect, migration, model layer.
#include <chrono>
#include <set>
#include <thread>

#include "fixture.h"

using namespace dbtest;
using db::Engine;
using utils::Value;

namespace {

int64_t CountOf(const db::DB& d, const std::string& sql, std::vector<Value> args = {}) {
  db::Rows rows;
  auto e = d.Query(sql, args, rows);
  EXPECT_TRUE(e.ok()) << e.message();
  return rows.empty() ? -1 : utils::cast::Int64(rows.data[0][0]);
}

std::set<std::string> Names(const db::DB& d, const std::string& sql, const std::string& table) {
  db::Rows rows;
  auto e = d.Query(sql, {Value(table)}, rows);
  EXPECT_TRUE(e.ok()) << e.message();
  std::set<std::string> out;
  for (auto& r : rows.data) out.insert(utils::cast::String(r[0]));
  return out;
}

}  // namespace

TEST_P(EngineTest, DriverRoundTripsTypedValuesThroughBoundParameters) {
  std::string t = db_.dialect().Quote(Prefix() + "kv");
  ASSERT_TRUE(db_.Exec("CREATE TABLE " + t + " (i BIGINT, d DOUBLE PRECISION, s TEXT, n BIGINT)").ok());
  struct Case {
    Value i, d, s;
  } cases[] = {
      {Value(INT64_MAX), Value(0.1), Value("plain")},
      {Value(INT64_MIN), Value(-1e300), Value("it's \"quoted\" \\ ?")},
      {Value(0), Value(2.5), Value("中文 ✓ `x` $1")},
  };
  for (const auto& c : cases)
    ASSERT_TRUE(db_.Exec("INSERT INTO " + t + " (i, d, s, n) VALUES (?, ?, ?, ?)", {c.i, c.d, c.s, nullptr}).ok());
  db::Rows rows;
  // The same statement twice: the second run comes from the statement cache.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(db_.Query("SELECT i, d, s, n FROM " + t + " WHERE i <> ? ORDER BY s", {Value(42)}, rows).ok());
    ASSERT_EQ(rows.size(), 3u);
  }
  std::map<std::string, const Case*> want;
  for (const auto& c : cases) want[std::string(c.s.get_string())] = &c;
  for (auto& r : rows.data) {
    const Case* c = want.at(utils::cast::String(r[2]));
    EXPECT_EQ(r[0], c->i);
    EXPECT_DOUBLE_EQ(utils::cast::Float(r[1]), c->d.get_double());
    EXPECT_TRUE(r[3].is_null());
  }
  // Rows handed over one at a time carry the same typed cells as the materialised result.
  struct Collect : db::RowSink {
    std::vector<std::vector<Value>> rows;
    utils::Error Row(const db::Cell* cells, std::size_t n) override {
      auto& row = rows.emplace_back();
      for (std::size_t i = 0; i < n; ++i) row.push_back(cells[i].ToValue());
      return {};
    }
  } streamed;
  ASSERT_TRUE(db_.QueryRows("SELECT i, d, s, n FROM " + t + " WHERE i <> ? ORDER BY s", {Value(42)}, streamed).ok());
  EXPECT_EQ(streamed.rows, rows.data);
  EXPECT_EQ(CountOf(db_, "SELECT COUNT(*) FROM " + t + " WHERE s LIKE ?", {Value("%quoted%")}), 1);
}

TEST_P(EngineTest, TransactionCommitsOrRollsBack) {
  MigrateAll();
  Item a;
  a.Name = "kept";
  ASSERT_TRUE(db_.Transaction([&](const db::DB& tx) { return db::Create(tx, a); }).ok());
  auto err = db_.Transaction([&](const db::DB& tx) -> utils::Error {
    Item b;
    b.Name = "dropped";
    if (auto e = db::Create(tx, b); !e.ok()) return e;
    return utils::Error("stop");
  });
  EXPECT_EQ(err.message(), "stop");
  int64_t n = 0;
  ASSERT_TRUE(db::Query<Item>(db_).Count(n).ok());
  EXPECT_EQ(n, 1);
}

// A list total and a list page may be reused, but never across a write of this process: every
// kind of write and each commit is seen by the next read. `count` checks that the page agrees.
TEST_P(EngineTest, ListCountsAndPagesFollowEveryWrite) {
  MigrateAll();
  auto page = [&](const char* status) {
    std::vector<Item> rows;
    EXPECT_TRUE(db::Query<Item>(db_).Eq("status", Value(status)).Order("id").ListFind(rows).ok());
    std::string names;
    for (const auto& r : rows) names += r.Result + "/" + r.Check + " ";  // Result: set by AfterFind
    return names;
  };
  auto count = [&](const char* status) {
    int64_t n = -1;
    EXPECT_TRUE(db::Query<Item>(db_).Eq("status", Value(status)).ListCount(n).ok());
    std::vector<Item> rows;
    EXPECT_TRUE(db::Query<Item>(db_).Eq("status", Value(status)).Order("id").ListFind(rows).ok());
    EXPECT_EQ(static_cast<int64_t>(rows.size()), n) << status;
    for (const auto& r : rows) EXPECT_EQ(r.Status, status);
    return n;
  };
  EXPECT_EQ(count("on"), 0);
  Item a;
  a.Name = "a";
  a.Status = "on";
  ASSERT_TRUE(db::Create(db_, a).ok());
  EXPECT_EQ(count("on"), 1);
  EXPECT_EQ(count("off"), 0);  // another statement, another total
  ASSERT_TRUE(db::Query<Item>(db_).Eq("id", Value(a.Id)).Update("status", Value("off")).ok());
  EXPECT_EQ(count("on"), 0);
  EXPECT_EQ(count("off"), 1);
  const auto& q = db_.dialect();
  ASSERT_TRUE(db_.Exec("UPDATE " + q.Quote(Item{}.TableName()) + " SET " + q.Quote("status") + " = 'on'").ok());
  EXPECT_EQ(count("on"), 1);
  ASSERT_TRUE(db_.Transaction([&](const db::DB& tx) -> utils::Error {
                   Item b;
                   b.Name = "b";
                   b.Status = "on";
                   if (auto e = db::Create(tx, b); !e.ok()) return e;
                   int64_t n = 0;
                   if (auto e = db::Query<Item>(tx).Eq("status", Value("on")).ListCount(n); !e.ok()) return e;
                   EXPECT_EQ(n, 2);  // inside the transaction: its own row counts
                   return {};
                 }).ok());
  EXPECT_EQ(count("on"), 2);
  ASSERT_TRUE(db::Delete(db_, a).ok());
  EXPECT_EQ(count("on"), 1);
  // a page held while nothing was written is the page as read, texts and all
  ASSERT_TRUE(db::Query<Item>(db_).Eq("status", Value("on")).Update("check", Value("short")).ok());
  EXPECT_EQ(page("on"), "found:b/short ");
  EXPECT_EQ(page("on"), "found:b/short ");
  // a page too large to keep is read each time, and still whole
  const std::string big(70 * 1024, 'x');
  ASSERT_TRUE(db::Query<Item>(db_).Eq("status", Value("on")).Update("check", Value(big)).ok());
  for (int round = 0; round < 2; ++round) EXPECT_EQ(page("on"), "found:b/" + big + " ");
  ASSERT_TRUE(db::Query<Item>(db_).Eq("status", Value("on")).Update("check", Value("c")).ok());
  EXPECT_EQ(page("on"), "found:b/c ");
}

// A held read keeps its completion with its rows: the same statement and completion key are
// completed once and shared, another key (another viewer) is completed for itself, and a write
// of this process completes again. One row read by id is held apart from the pages and follows
// writes the same way; a missing row stays missing until a write.
TEST_P(EngineTest, HeldReadsKeepTheirCompletionPerKeyUntilAWrite) {
  MigrateAll();
  Item a;
  a.Name = "a";
  a.Status = "on";
  ASSERT_TRUE(db::Create(db_, a).ok());
  int completed = 0;
  auto page = [&](const std::string& viewer) {
    std::shared_ptr<const std::vector<Item>> rows;
    auto complete = [&](std::vector<Item>& r) -> utils::Error {
      ++completed;
      for (auto& i : r) i.Check = i.Name + "@" + viewer;
      return {};
    };
    EXPECT_TRUE(db::Query<Item>(db_).Eq("status", Value("on")).Order("id").ListFind(rows, viewer, complete).ok());
    std::string out;
    for (const auto& r : *rows) out += r.Check + " ";
    return out;
  };
  EXPECT_EQ(page("1"), "a@1 ");
  EXPECT_EQ(page("1"), "a@1 ");
  EXPECT_EQ(completed, 1);
  EXPECT_EQ(page("2"), "a@2 ");
  EXPECT_EQ(completed, 2);
  // a failed completion is the answer and is held nowhere
  std::shared_ptr<const std::vector<Item>> failed;
  EXPECT_EQ(db::Query<Item>(db_).Eq("status", Value("on")).ListFind(failed, "3", [](std::vector<Item>&) {
              return utils::Error("broken");
            }).message(),
            "broken");
  EXPECT_EQ(page("3"), "a@3 ");
  ASSERT_TRUE(db::Query<Item>(db_).Eq("id", Value(a.Id)).Update("name", Value("b")).ok());
  EXPECT_EQ(page("1"), "b@1 ");
  EXPECT_EQ(completed, 4);

  auto one = [&](int64_t id) {
    Item row;
    auto e = db::Query<Item>(db_).Eq("id", Value(id)).ListFirst(row);
    return e.ok() ? row.Name : e.message();
  };
  EXPECT_EQ(one(a.Id), "b");
  EXPECT_EQ(one(a.Id + 1), std::string(db::kNotFound));
  Item c;
  c.Name = "c";
  ASSERT_TRUE(db::Create(db_, c).ok());
  EXPECT_EQ(one(c.Id), "c");
  ASSERT_TRUE(db::Query<Item>(db_).Eq("id", Value(a.Id)).Update("name", Value("d")).ok());
  EXPECT_EQ(one(a.Id), "d");
  // inside a transaction every read sees its own writes
  ASSERT_TRUE(db_.Transaction([&](const db::DB& tx) -> utils::Error {
                   if (auto e = db::Query<Item>(tx).Eq("id", Value(a.Id)).Update("name", Value("e")); !e.ok()) return e;
                   Item row;
                   if (auto e = db::Query<Item>(tx).Eq("id", Value(a.Id)).ListFirst(row); !e.ok()) return e;
                   EXPECT_EQ(row.Name, "e");
                   return {};
                 }).ok());
}

// Another process's write (here a connection beside the pool, which this process does not count)
// shows in a list page within a second.
TEST_P(EngineTest, ListPagesShowOtherWritesWithinASecond) {
  MigrateAll();
  Item a;
  a.Name = "a";
  ASSERT_TRUE(db::Create(db_, a).ok());
  auto names = [&] {
    std::vector<Item> rows;
    EXPECT_TRUE(db::Query<Item>(db_).ListFind(rows).ok());
    return rows.size() == 1 ? rows[0].Name : "";
  };
  EXPECT_EQ(names(), "a");
  auto [raw, err] = db::Connect(opts_);
  ASSERT_TRUE(err.ok()) << err.message();
  const auto& q = db_.dialect();
  ASSERT_TRUE(raw->Exec("UPDATE " + q.Quote(Item{}.TableName()) + " SET " + q.Quote("name") + " = 'b'", {}, nullptr).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(names(), "b");
}

// Work queued inside a transaction sees its rows from any connection: it runs once the
// outermost transaction has committed, and never after a rollback.
TEST_P(EngineTest, AfterCommitWorkRunsOnceCommitted) {
  MigrateAll();
  std::vector<std::string> seen;
  auto visible = [&](const std::string& name) {
    return [this, &seen, name] {
      int64_t n = -1;
      // db_ is not the transaction's handle: this count runs on a connection of its own.
      utils::Error e = db::Query<Item>(db_).Eq("name", Value(name)).Count(n);
      seen.push_back(name + (e.ok() ? "=" + std::to_string(n) : " failed: " + e.message()));
    };
  };
  utils::Error e = db_.Transaction([&](const db::DB& tx) -> utils::Error {
    Item a;
    a.Name = "outer";
    if (utils::Error ce = db::Create(tx, a); !ce.ok()) return ce;
    tx.AfterCommit(visible("outer"));
    // A nested transaction joins the outer one, and so does its queued work.
    utils::Error ne = tx.Transaction([&](const db::DB& inner) -> utils::Error {
      Item b;
      b.Name = "inner";
      if (utils::Error ce = db::Create(inner, b); !ce.ok()) return ce;
      inner.AfterCommit(visible("inner"));
      return {};
    });
    EXPECT_TRUE(seen.empty());
    return ne;
  });
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(seen, (std::vector<std::string>{"outer=1", "inner=1"}));

  seen.clear();
  e = db_.Transaction([&](const db::DB& tx) -> utils::Error {
    Item c;
    c.Name = "dropped";
    if (utils::Error ce = db::Create(tx, c); !ce.ok()) return ce;
    tx.AfterCommit(visible("dropped"));
    return utils::Error("stop");
  });
  EXPECT_EQ(e.message(), "stop");
  EXPECT_TRUE(seen.empty());
  // Outside a transaction the work runs at once.
  db_.AfterCommit(visible("outer"));
  EXPECT_EQ(seen, (std::vector<std::string>{"outer=1"}));
}

TEST_P(EngineTest, MigrationCreatesAddsAndIsHarmlessTwice) {
  MigrateAll();
  const auto& d = db_.dialect();
  std::string table = Prefix() + "item";
  auto cols = Names(db_, d.ColumnsSQL(), table);
  for (const char* c : {"id", "name", "group", "all", "lock", "read", "check", "describe", "key", "value", "status",
                        "create_time", "update_time", "delete_time"})
    EXPECT_TRUE(cols.count(c)) << c;
  EXPECT_FALSE(cols.count("result"));
  EXPECT_FALSE(cols.count("notes"));
  auto idx = Names(db_, d.IndexesSQL(), table);
  EXPECT_TRUE(idx.count("idx_" + table + "_name"));
  EXPECT_TRUE(idx.count("idx_" + table + "_key_value"));

  Item it;
  it.Name = "before";
  ASSERT_TRUE(db::Create(db_, it).ok());
  // Second run: nothing to do, no error, the row stays.
  ASSERT_TRUE(db::AutoMigrate<Item>(db_).ok());
  // A later version adds a column with its index; nothing is dropped.
  ASSERT_TRUE(db::AutoMigrate<ItemV2>(db_).ok());
  cols = Names(db_, d.ColumnsSQL(), table);
  EXPECT_TRUE(cols.count("extra"));
  EXPECT_TRUE(cols.count("group"));
  EXPECT_TRUE(Names(db_, d.IndexesSQL(), table).count("idx_" + table + "_extra"));
  ItemV2 v;
  ASSERT_TRUE(db::Query<ItemV2>(db_).First(v).ok());
  EXPECT_EQ(v.Name, "before");
  EXPECT_EQ(v.Extra, "x");  // the column default filled the existing row
  ASSERT_TRUE(db::AutoMigrate<ItemV2>(db_).ok());
}

TEST_P(EngineTest, KeywordColumnsAreQuotedEverywhere) {
  MigrateAll();
  db::SetClock([] { return int64_t(1700000000); });
  Item it;
  it.Name = "n";
  it.Group = "g";
  it.All = 7;
  it.Lock = true;
  it.Read = 1.5;
  it.Check = "c";
  it.Describe_ = "d";
  it.Key = "k";
  it.Value = utils::Map{{"a", 1}, {"b", utils::List{1, "x"}}};
  ASSERT_TRUE(db::Create(db_, it).ok());
  EXPECT_GT(it.Id, 0);
  EXPECT_EQ(it.Status, "normal");  // default for an empty field, shown in the record
  EXPECT_EQ(it.Small, 3);
  EXPECT_EQ(it.CreateTime, 1700000000);

  std::vector<Item> got;
  ASSERT_TRUE(db::Query<Item>(db_).Eq("group", "g").Eq("key", "k").Eq("lock", true).Order("all", true).Order("read")
                   .Find(got).ok());
  ASSERT_EQ(got.size(), 1u);
  const Item& g = got[0];
  EXPECT_EQ(g.Id, it.Id);
  EXPECT_EQ(g.All, 7);
  EXPECT_TRUE(g.Lock);
  EXPECT_DOUBLE_EQ(g.Read, 1.5);
  EXPECT_EQ(g.Check, "c");
  EXPECT_EQ(g.Describe_, "d");
  EXPECT_EQ(utils::Json.Encode(g.Value), R"({"a":1,"b":[1,"x"]})");
  EXPECT_EQ(g.Result, "found:n");
  EXPECT_EQ(g.UpdateTime, 1700000000);

  // Unknown identifiers never reach SQL.
  int64_t n = 0;
  auto e = db::Query<Item>(db_).Order("name; DROP TABLE x").Count(n);
  EXPECT_FALSE(e.ok());
  std::vector<Item> none;
  EXPECT_FALSE(db::Query<Item>(db_).Eq("nope", 1).Find(none).ok());
}

TEST_P(EngineTest, SoftDeleteHidesRowsUnlessUnscoped) {
  MigrateAll();
  db::SetClock([] { return int64_t(1700000123); });
  std::vector<Item> items(3);
  for (int i = 0; i < 3; ++i) {
    items[i].Name = "s" + std::to_string(i);
    ASSERT_TRUE(db::Create(db_, items[i]).ok());
  }
  ASSERT_TRUE(db::Delete(db_, items[0]).ok());
  struct Case {
    const char* what;
    int mode;  // 0 scoped, 1 unscoped, 2 only trashed
    int64_t count;
  } cases[] = {{"scoped", 0, 2}, {"unscoped", 1, 3}, {"only trashed", 2, 1}};
  for (const auto& c : cases) {
    db::Query<Item> q(db_);
    if (c.mode == 1) q.Unscoped();
    if (c.mode == 2) q.OnlyTrashed();
    int64_t n = 0;
    ASSERT_TRUE(q.Count(n).ok());
    EXPECT_EQ(n, c.count) << c.what;
  }
  Item trashed;
  ASSERT_TRUE(db::Query<Item>(db_).OnlyTrashed().First(trashed).ok());
  EXPECT_EQ(trashed.DeleteTime, 1700000123);
  // Updates through the query builder do not reach trashed rows.
  int64_t affected = -1;
  ASSERT_TRUE(db::Query<Item>(db_).Update("group", "z", &affected).ok());
  EXPECT_EQ(affected, 2);
  // Unscoped delete removes for good.
  ASSERT_TRUE(db::Query<Item>(db_).Unscoped().Eq("id", items[0].Id).Delete().ok());
  int64_t n = 0;
  ASSERT_TRUE(db::Query<Item>(db_).Unscoped().Count(n).ok());
  EXPECT_EQ(n, 2);
  Item missing;
  EXPECT_TRUE(db::IsNotFound(db::Query<Item>(db_).Eq("id", items[0].Id).First(missing)));
}

TEST_P(EngineTest, HooksGuardWritesAndSingleColumnUpdatesSkipThem) {
  MigrateAll();
  int64_t now = 1000;
  db::SetClock([&] { return now; });
  Item a, b;
  a.Name = "alice";
  ASSERT_TRUE(db::Create(db_, a).ok());
  b.Name = "bob";
  ASSERT_TRUE(db::Create(db_, b).ok());
  ASSERT_TRUE(db::Delete(db_, b).ok());
  int creates = Item::after_create_calls, saves = Item::after_save_calls;

  // A soft-deleted row still holds its name; the row itself does not block its own update.
  Item c;
  c.Name = "bob";
  EXPECT_EQ(db::Create(db_, c).message(), "name 已存在");
  EXPECT_EQ(c.Id, 0);
  now = 2000;
  a.Group = "g2";
  ASSERT_TRUE(db::Save(db_, a).ok());
  EXPECT_EQ(a.UpdateTime, 2000);
  a.Name = "bob";
  EXPECT_EQ(db::Update(db_, a, {"name"}).message(), "name 已存在");
  EXPECT_EQ(Item::after_create_calls, creates);
  EXPECT_EQ(Item::after_save_calls, saves + 1);

  now = 3000;
  ASSERT_TRUE(db::UpdateColumn(db_, a, "check", "single").ok());
  EXPECT_EQ(Item::after_save_calls, saves + 1);
  Item read;
  ASSERT_TRUE(db::Query<Item>(db_).Eq("id", a.Id).First(read).ok());
  EXPECT_EQ(read.Check, "single");
  EXPECT_EQ(read.UpdateTime, 2000);
  EXPECT_EQ(read.Name, "alice");
  EXPECT_EQ(read.Group, "g2");
}

TEST_P(EngineTest, IdListOrderingAndGroupConcat) {
  MigrateAll();
  std::vector<int64_t> ids;
  for (const char* n : {"a", "b", "c", "d"}) {
    Item it;
    it.Name = n;
    it.Group = "same";
    ASSERT_TRUE(db::Create(db_, it).ok());
    ids.push_back(it.Id);
  }
  std::vector<Value> order = {ids[2], ids[0], ids[3], ids[1]};
  std::vector<Item> got;
  ASSERT_TRUE(db::Query<Item>(db_).In("id", order).OrderByList("id", order).Find(got).ok());
  std::string names;
  for (auto& g : got) names += g.Name;
  EXPECT_EQ(names, "cadb");
  ASSERT_TRUE(db::Query<Item>(db_).OrderByList("id", order).Limit(2).Offset(1).Find(got).ok());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Name, "a");
  EXPECT_EQ(got[1].Name, "d");

  const auto& d = db_.dialect();
  db::Rows rows;
  ASSERT_TRUE(db_.Query("SELECT " + d.Quote("group") + ", COUNT(*), " + d.GroupConcat(d.Quote("id")) + " FROM " +
                             d.Quote(Prefix() + "item") + " GROUP BY " + d.Quote("group"),
                         {}, rows).ok());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(utils::cast::Int64(rows.data[0][1]), 4);
  std::set<int64_t> listed;
  for (auto& v : utils::Unity.Ids(rows.data[0][2])) listed.insert(utils::cast::Int64(v));
  EXPECT_EQ(listed, std::set<int64_t>(ids.begin(), ids.end()));
}

TEST_P(EngineTest, RelationsPreloadReplaceAndCascade) {
  MigrateAll();
  Item owner;
  owner.Name = "owner";
  ASSERT_TRUE(db::Create(db_, owner).ok());
  for (const char* b : {"n1", "n2"}) {
    Note n;
    n.ItemId = owner.Id;
    n.Body = b;
    ASSERT_TRUE(db::Create(db_, n).ok());
  }
  std::vector<Tag> tags(3);
  for (int i = 0; i < 3; ++i) {
    tags[i].Name = "tag" + std::to_string(i);
    ASSERT_TRUE(db::Create(db_, tags[i]).ok());
  }
  owner.Tags = {tags[2], tags[0]};
  ASSERT_TRUE(db::ReplaceAssociation(db_, owner, &Item::Tags).ok());
  owner.Tags = {tags[1], tags[2]};
  ASSERT_TRUE(db::ReplaceAssociation(db_, owner, &Item::Tags).ok());

  std::vector<Item> got;
  ASSERT_TRUE(db::Query<Item>(db_).Preload(&Item::Notes).Preload(&Item::Tags).Find(got).ok());
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].Notes.size(), 2u);
  std::set<std::string> tag_names;
  for (auto& t : got[0].Tags) tag_names.insert(t.Name);
  EXPECT_EQ(tag_names, (std::set<std::string>{"tag1", "tag2"}));

  // A soft delete of the owner touches nothing but its delete time: notes and join rows stay
  // live, and a restore brings back the owner with all of them.
  ASSERT_TRUE(db::Delete(db_, owner).ok());
  int64_t n = 0;
  ASSERT_TRUE(db::Query<Item>(db_).Count(n).ok());
  EXPECT_EQ(n, 0);
  ASSERT_TRUE(db::Query<Note>(db_).Count(n).ok());
  EXPECT_EQ(n, 2);
  const auto& d = db_.dialect();
  EXPECT_EQ(CountOf(db_, "SELECT COUNT(*) FROM " + d.Quote(Prefix() + "item_join_tag")), 2);
  ASSERT_TRUE(db::Query<Item>(db_).Unscoped().Eq("id", owner.Id).Update("delete_time", Value(0)).ok());
  got.clear();
  ASSERT_TRUE(db::Query<Item>(db_).Preload(&Item::Notes).Preload(&Item::Tags).Find(got).ok());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Notes.size(), 2u);
  EXPECT_EQ(got[0].Tags.size(), 2u);
  // A permanent delete removes notes and join rows for good.
  ASSERT_TRUE(db::Delete(db_, owner, true).ok());
  ASSERT_TRUE(db::Query<Note>(db_).Unscoped().Count(n).ok());
  EXPECT_EQ(n, 0);
  EXPECT_EQ(CountOf(db_, "SELECT COUNT(*) FROM " + d.Quote(Prefix() + "item_join_tag")), 0);
}

// Many-to-many rows come with their owners in one read: each owner its own, in the order of the
// related keys, a related row shared by owners given to each, an owner without any none.
TEST_P(EngineTest, ManyToManyPreloadSharesAndOrders) {
  MigrateAll();
  std::vector<Tag> tags(3);
  for (int i = 0; i < 3; ++i) {
    tags[i].Name = "tag" + std::to_string(i);
    ASSERT_TRUE(db::Create(db_, tags[i]).ok());
  }
  std::vector<Item> items(3);
  const std::vector<std::vector<int>> linked = {{2, 0}, {0}, {}};
  for (int i = 0; i < 3; ++i) {
    items[i].Name = "item" + std::to_string(i);
    ASSERT_TRUE(db::Create(db_, items[i]).ok());
    for (int t : linked[i]) items[i].Tags.push_back(tags[t]);
    ASSERT_TRUE(db::ReplaceAssociation(db_, items[i], &Item::Tags).ok());
  }
  std::vector<Item> got;
  ASSERT_TRUE(db::Query<Item>(db_).Order("id").Preload(&Item::Tags).Find(got).ok());
  ASSERT_EQ(got.size(), 3u);
  auto names = [](const Item& it) {
    std::vector<std::string> out;
    for (const auto& t : it.Tags) out.push_back(t.Name);
    return out;
  };
  EXPECT_EQ(names(got[0]), (std::vector<std::string>{"tag0", "tag2"}));
  EXPECT_EQ(names(got[1]), (std::vector<std::string>{"tag0"}));
  EXPECT_TRUE(got[2].Tags.empty());
  EXPECT_EQ(got[1].Tags[0].Id, tags[0].Id);
}

// The linked rows of a preload may come from memory: a row renamed or deleted since shows at the
// next read, a transaction sees its own writes, and what it rolled back is seen by no one.
TEST_P(EngineTest, ManyToManyPreloadNeverServesAStaleLinkedRow) {
  MigrateAll();
  std::vector<Tag> tags(2);
  for (int i = 0; i < 2; ++i) {
    tags[i].Name = "tag" + std::to_string(i);
    ASSERT_TRUE(db::Create(db_, tags[i]).ok());
  }
  Item item;
  item.Name = "item";
  ASSERT_TRUE(db::Create(db_, item).ok());
  item.Tags = tags;
  ASSERT_TRUE(db::ReplaceAssociation(db_, item, &Item::Tags).ok());
  auto names = [](const db::DB& d) {
    std::vector<Item> got;
    auto e = db::Query<Item>(d).Preload(&Item::Tags).Find(got);
    EXPECT_TRUE(e.ok()) << e.message();
    std::vector<std::string> out;
    if (got.size() == 1)
      for (const auto& t : got[0].Tags) out.push_back(t.Name);
    return out;
  };
  EXPECT_EQ(names(db_), (std::vector<std::string>{"tag0", "tag1"}));
  EXPECT_EQ(names(db_), (std::vector<std::string>{"tag0", "tag1"}));  // the held table, read again

  tags[0].Name = "renamed";
  ASSERT_TRUE(db::Update(db_, tags[0], {"name"}).ok());
  EXPECT_EQ(names(db_), (std::vector<std::string>{"renamed", "tag1"}));
  ASSERT_TRUE(db::Delete(db_, tags[1], true).ok());  // its join row stays and links nothing
  EXPECT_EQ(names(db_), (std::vector<std::string>{"renamed"}));

  auto err = db_.Transaction([&](const db::DB& tx) -> utils::Error {
    Tag t = tags[0];
    t.Name = "inside";
    if (auto e = db::Update(tx, t, {"name"}); !e.ok()) return e;
    EXPECT_EQ(names(tx), (std::vector<std::string>{"inside"}));
    return utils::Error("roll back");
  });
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(names(db_), (std::vector<std::string>{"renamed"}));
}

// The join rows of a page may come from memory too: links replaced, added by a statement of
// this process or inside a transaction show at the next read, and a rolled-back link never does.
TEST_P(EngineTest, ManyToManyPreloadFollowsEveryLinkChange) {
  MigrateAll();
  std::vector<Tag> tags(3);
  for (int i = 0; i < 3; ++i) {
    tags[i].Name = "tag" + std::to_string(i);
    ASSERT_TRUE(db::Create(db_, tags[i]).ok());
  }
  std::vector<Item> items(2);
  for (int i = 0; i < 2; ++i) {
    items[i].Name = "item" + std::to_string(i);
    ASSERT_TRUE(db::Create(db_, items[i]).ok());
  }
  items[0].Tags = {tags[0], tags[1]};
  ASSERT_TRUE(db::ReplaceAssociation(db_, items[0], &Item::Tags).ok());
  auto names = [](const db::DB& d) {
    std::vector<Item> got;
    auto e = db::Query<Item>(d).Order("id").Preload(&Item::Tags).Find(got);
    EXPECT_TRUE(e.ok()) << e.message();
    std::vector<std::string> out;
    for (const auto& it : got) {
      std::string line = it.Name + ":";
      for (const auto& t : it.Tags) line += " " + t.Name;
      out.push_back(line);
    }
    return out;
  };
  using Lines = std::vector<std::string>;
  EXPECT_EQ(names(db_), (Lines{"item0: tag0 tag1", "item1:"}));
  EXPECT_EQ(names(db_), (Lines{"item0: tag0 tag1", "item1:"}));  // read again from memory

  items[0].Tags = {tags[2]};
  ASSERT_TRUE(db::ReplaceAssociation(db_, items[0], &Item::Tags).ok());
  EXPECT_EQ(names(db_), (Lines{"item0: tag2", "item1:"}));

  const auto& q = db_.dialect();
  ASSERT_TRUE(db_.Exec("INSERT INTO " + q.Quote(db_.prefix() + "item_join_tag") + " (" + q.Quote("item_id") + ", " +
                           q.Quote("tag_id") + ") VALUES (?, ?)",
                       {Value(items[1].Id), Value(tags[0].Id)})
                  .ok());
  EXPECT_EQ(names(db_), (Lines{"item0: tag2", "item1: tag0"}));

  auto err = db_.Transaction([&](const db::DB& tx) -> utils::Error {
    Item it = items[1];
    it.Tags = {tags[0], tags[1]};
    if (auto e = db::ReplaceAssociation(tx, it, &Item::Tags); !e.ok()) return e;
    EXPECT_EQ(names(tx), (Lines{"item0: tag2", "item1: tag0 tag1"}));
    return utils::Error("roll back");
  });
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(names(db_), (Lines{"item0: tag2", "item1: tag0"}));
}

TEST_P(EngineTest, ExplicitIdsAreNeverHandedOutAgain) {
  MigrateAll();
  Item a;
  a.Id = 50;
  a.Name = "fifty";
  ASSERT_TRUE(db::Create(db_, a).ok());
  Item b;
  b.Name = "next";
  ASSERT_TRUE(db::Create(db_, b).ok());
  EXPECT_GT(b.Id, 50);
  // Deleted for good: its id is not reused.
  ASSERT_TRUE(db::Delete(db_, b, true).ok());
  Item c;
  c.Name = "after";
  ASSERT_TRUE(db::Create(db_, c).ok());
  EXPECT_GT(c.Id, b.Id);
}

TEST_P(EngineTest, PoolAndVersion) {
  EXPECT_FALSE(db_.Version().empty());
  auto st = db_.pool()->stats();
  EXPECT_GE(st.open, 1);
  EXPECT_LE(st.idle, 20);
}

INSTANTIATE_TEST_SUITE_P(Engines, EngineTest, ::testing::Values(Engine::SQLite, Engine::MySQL, Engine::PostgreSQL),
                         EngineParamName);
