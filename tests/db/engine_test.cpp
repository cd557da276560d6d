// Engines, proxies, hot reload, the pool and the migration worker.
#include <atomic>
#include <mutex>
#include <fstream>
#include <thread>

#include "db/dialect.h"
#include "fixture.h"
#include "utils/log_hook.h"

using namespace dbtest;
using db::Engine;
using utils::Value;

namespace {

struct LogCapture {
  struct Line {
    std::string level, msg;
    utils::Map fields;
  };
  std::mutex mu;
  std::vector<Line> lines;
  LogCapture() {
    utils::SetLogHook([this](utils::LogLevel l, std::string_view m, const utils::Map& f) {
      std::lock_guard lk(mu);
      lines.push_back({std::string(utils::LevelName(l)), std::string(m), f});
    });
  }
  ~LogCapture() { utils::SetLogHook(nullptr); }
  bool Has(const std::string& msg) {
    std::lock_guard lk(mu);
    for (auto& l : lines)
      if (l.msg == msg) return true;
    return false;
  }
};

db::DatabaseSettings SQLiteSettings(const std::string& name) {
  db::DatabaseSettings s;
  s.Main.Type = "SQLite";
  s.Main.Database = name;
  s.Main.Prefix = Prefix();
  return s;
}

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Prefix() = "e" + RandomHex(4) + "_";
    dir_ = TempDir();
    db::SetSQLiteDir((dir_ / "config/core/sqlite").string());
  }
  void TearDown() override {
    db::MainDBHolder.store(nullptr);
    db::ExtraDBHolder.store(nullptr);
    for (auto& e : {db::SQLiteMain, db::SQLiteExtra, db::MySQLMain, db::PostgreSQLMain}) e->ReplaceConn(db::DB());
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

}  // namespace

TEST_F(EngineFixture, NothingPublishedGivesNoClientAndEmptyInfo) {
  EXPECT_FALSE(db::MainDB.Client());
  auto info = db::MainDB.Info();
  EXPECT_EQ(info.Type, "");
  EXPECT_EQ(info.Version, "");
  EXPECT_EQ(utils::Json.Encode(info), R"({"type":"","version":""})");
}

TEST_F(EngineFixture, TypeSelectsTheEngine) {
  struct Case {
    const char* type;
    Engine want;
  } cases[] = {{"SQLite", Engine::SQLite}, {"sqlite", Engine::SQLite}, {"PostgreSQL", Engine::PostgreSQL},
               {"postgresql", Engine::PostgreSQL}, {"MySQL", Engine::MySQL}, {"mysqll", Engine::MySQL},
               {"", Engine::MySQL}, {"Oracle", Engine::MySQL}};
  for (const auto& c : cases) EXPECT_EQ(db::EngineOfType(c.type), c.want) << c.type;
}

TEST_F(EngineFixture, SQLiteSectionOpensItsFileAndCreatesTheFolder) {
  LogCapture logs;
  db::InitDB(SQLiteSettings("site"), false);
  ASSERT_TRUE(db::MainDB.Client());
  EXPECT_TRUE(std::filesystem::exists(dir_ / "config/core/sqlite/site.db"));
  EXPECT_EQ(db::MainDB.Info().Type, "sqlite");
  EXPECT_FALSE(db::MainDB.Info().Version.empty());
  EXPECT_EQ(db::MainDB.Client().prefix(), Prefix());
}

TEST_F(EngineFixture, EmptyDatabasePublishesAnUnconnectedEngine) {
  db::DatabaseSettings s;  // type MySQL by default, no database
  db::InitDB(s, false);
  EXPECT_FALSE(db::MainDB.Client());
  EXPECT_EQ(db::MainDB.Info().Type, "mysql");
  EXPECT_EQ(db::MainDB.Info().Version, "");
}

TEST_F(EngineFixture, UnsafeNamesAndPrefixesAreRefused) {
  LogCapture logs;
  for (const char* name : {"../escape", "a/b", "..", "x..y"}) {
    auto [conn, err] = db::NewConnForSection("sqlite", SQLiteSettings(name).Main, SQLiteSettings(name).Main);
    EXPECT_FALSE(err.ok()) << name;
    EXPECT_FALSE(conn);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "config/core/escape.db"));
  for (const char* prefix : {"bad-prefix", "a b", "x;DROP", "abcdefghijabcdefghijabcdefghijabc"}) {
    auto s = SQLiteSettings("p");
    s.Main.Prefix = prefix;
    auto [conn, err] = db::NewConnForSection("sqlite", s.Main, s.Main);
    EXPECT_FALSE(err.ok()) << prefix;
  }
  EXPECT_TRUE(db::ValidPrefix(""));
  EXPECT_TRUE(db::ValidPrefix("quen_"));
}

TEST_F(EngineFixture, FailedReloadKeepsTheRunningConnection) {
  LogCapture logs;
  db::InitDB(SQLiteSettings("first"), false);
  auto before = db::MainDB.Client().pool();
  db::DatabaseSettings broken;
  broken.Main.Type = "MySQL";
  broken.Main.Hostname = "127.0.0.1";
  broken.Main.Port = "1";  // nothing listens there
  broken.Main.Database = "x";
  (void)db::SafeReloadDB(broken, false);
  EXPECT_TRUE(logs.Has("尝试建立新的主连接失败，跳过热重载"));
  EXPECT_EQ(db::MainDB.Client().pool(), before);
  EXPECT_TRUE(db::MainDB.Client().Ping().ok());
}

TEST_F(EngineFixture, ServiceSideReloadsExtraAndSurvivesItsFailure) {
  LogCapture logs;
  auto s = SQLiteSettings("main");
  s.Extra = db::SectionSettings{};
  s.Extra->Database = "../bad";
  (void)db::SafeReloadDB(s, true);
  EXPECT_TRUE(logs.Has("尝试建立新的额外连接失败，跳过热重载 extra"));
  EXPECT_TRUE(logs.Has("热重载：主 Sqlite 连接已替换"));
  EXPECT_TRUE(db::MainDB.Client());
  EXPECT_FALSE(db::ExtraDB.Client());
  // The extra section without a type takes the main section's type.
  s.Extra->Database = "extra";
  (void)db::SafeReloadDB(s, true);
  EXPECT_TRUE(logs.Has("热重载：extra Sqlite 连接已替换"));
  EXPECT_EQ(db::ExtraDBHolder.load(), db::SQLiteExtra);
  EXPECT_EQ(db::ExtraDB.Info().Type, "sqlite");
}

// Queries keep running on MainDB while the connection is swapped back and forth.
TEST_F(EngineFixture, HotReloadWhileQueriesRun) {
  LogCapture logs;
  for (const char* name : {"a", "b"}) {
    auto [conn, err] = db::NewConnForSection("sqlite", SQLiteSettings(name).Main, SQLiteSettings(name).Main);
    ASSERT_TRUE(err.ok()) << err.message();
    ASSERT_TRUE(db::AutoMigrate<Tag>(conn).ok());
    Tag t;
    t.Name = name;
    ASSERT_TRUE(db::Create(conn, t).ok());
  }
  db::InitDB(SQLiteSettings("a"), false);
  std::atomic<bool> stop{false};
  std::atomic<int> errors{0}, reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!stop) {
        std::vector<Tag> tags;
        // A fresh handle for each piece of work.
        if (auto e = db::Query<Tag>(db::MainDB.Client()).Find(tags); !e.ok() || tags.size() != 1) ++errors;
        ++reads;
      }
    });
  for (int i = 0; i < 20; ++i) (void)db::SafeReloadDB(SQLiteSettings(i % 2 ? "a" : "b"), false);
  while (reads < 200) std::this_thread::yield();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(errors, 0);
  EXPECT_TRUE(logs.Has("热重载完成：运行时 MainDB 引擎已更新"));
  Tag t;
  ASSERT_TRUE(db::Query<Tag>(db::MainDB.Client()).First(t).ok());
  EXPECT_EQ(t.Name, "a");  // the last reload wins
}

TEST_F(EngineFixture, ReloadCanSwitchEngines) {
  auto s = ServerSection(Engine::PostgreSQL);
  if (!s) GTEST_SKIP() << "test server variables not set";
  LogCapture logs;
  db::InitDB(SQLiteSettings("a"), false);
  db::DatabaseSettings pg;
  pg.Main = *s;
  (void)db::SafeReloadDB(pg, false);
  EXPECT_EQ(db::MainDBHolder.load(), db::PostgreSQLMain);
  EXPECT_EQ(db::MainDB.Info().Type, "postgresql");
  EXPECT_TRUE(logs.Has("热重载：主 PostgreSQL 连接已替换"));
  (void)db::SafeReloadDB(SQLiteSettings("a"), false);
  EXPECT_EQ(db::MainDB.Info().Type, "sqlite");
}

TEST_F(EngineFixture, PostgresStartCreatesTheUserSchema) {
  auto s = ServerSection(Engine::PostgreSQL);
  if (!s) GTEST_SKIP() << "test server variables not set";
  db::DatabaseSettings pg;
  pg.Main = *s;
  db::InitDB(pg, false);
  db::Rows rows;
  ASSERT_TRUE(db::MainDB.Client().Query("SELECT schema_name FROM information_schema.schemata WHERE schema_name = ?",
                                         {Value(utils::Value(s->Username))}, rows).ok());
  EXPECT_EQ(rows.size(), 1u);
}

// ---- pool ----

namespace {
struct FakeConn : db::Conn {
  std::atomic<int>* live;
  explicit FakeConn(std::atomic<int>* l) : live(l) { ++*live; }
  ~FakeConn() override { --*live; }
  utils::Error Exec(const std::string&, const std::vector<Value>&, db::ExecResult*) override { return {}; }
  utils::Error Query(const std::string&, const std::vector<Value>&, db::Rows&) override { return {}; }
  utils::Error Ping() override { return {}; }
  bool Broken() const override { return false; }
};

// A pool of FakeConns counted in `live`, of at most three connections, on the clock `now`.
std::shared_ptr<db::Pool> FakePool(std::atomic<int>& live, const db::Pool::Clock::time_point& now, int max_idle,
                                   std::chrono::milliseconds reuse_wait = std::chrono::milliseconds(1)) {
  db::PoolLimits limits;
  limits.max_open = 3;
  limits.max_idle = max_idle;
  limits.reuse_wait = reuse_wait;
  return std::make_shared<db::Pool>(
      [&live] { return std::make_pair(db::ConnPtr(std::make_unique<FakeConn>(&live)), utils::Error()); }, limits,
      [&now] { return now; });
}
}  // namespace

TEST(Pool, LimitsLifetimeAndDrain) {
  std::atomic<int> live{0};
  db::Pool::Clock::time_point now{};
  auto pool = FakePool(live, now, 1);
  {
    auto [a, e1] = pool->Acquire();
    auto [b, e2] = pool->Acquire();
    auto [c, e3] = pool->Acquire();
    EXPECT_EQ(pool->stats().open, 3);
    // A fourth user waits until one connection comes back.
    std::atomic<bool> got{false};
    std::thread t([&] {
      auto [d, e] = pool->Acquire();
      got = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(got);
    a.Release();
    t.join();
    EXPECT_TRUE(got);
  }
  // Only max_idle connections stay open.
  EXPECT_EQ(pool->stats().idle, 1);
  EXPECT_EQ(live, 1);
  // Idle for more than 30 minutes: closed instead of reused.
  now += std::chrono::minutes(31);
  {
    auto [a, e] = pool->Acquire();
    EXPECT_EQ(live, 1);
  }
  now += std::chrono::minutes(61);
  {
    auto [a, e] = pool->Acquire();  // past its lifetime: replaced
    EXPECT_EQ(pool->stats().open, 1);
    pool->Drain();
    EXPECT_EQ(live, 1);  // still in use
  }
  EXPECT_EQ(live, 0);  // closed when it came back
  EXPECT_EQ(pool->stats().open, 0);
}

// Past the idle limit a connection opened would be closed again when it comes back: a user
// there waits for one in use and is handed it, before any user that comes later; only when
// none comes back in time does it open one.
TEST(Pool, PastTheIdleLimitAUserIsHandedAConnectionGivenBack) {
  std::atomic<int> live{0};
  db::Pool::Clock::time_point now{};
  {
    auto pool = FakePool(live, now, 1, std::chrono::minutes(1));
    auto [a, e1] = pool->Acquire();
    ASSERT_TRUE(a);
    const db::Conn* first = &*a;
    std::atomic<const db::Conn*> got{nullptr};
    std::thread t([&] {
      auto [b, e] = pool->Acquire();
      got = &*b;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(got.load(), nullptr);  // waiting, not opening a second one
    a.Release();
    t.join();
    EXPECT_EQ(got.load(), first);
    EXPECT_EQ(live, 1);
  }
  EXPECT_EQ(live, 0);
  auto pool = FakePool(live, now, 1);  // waits a millisecond
  auto [a, e1] = pool->Acquire();
  auto [b, e2] = pool->Acquire();  // nothing came back in time
  ASSERT_TRUE(b);
  EXPECT_EQ(live, 2);
  EXPECT_EQ(pool->stats().open, 2);
}

// A handle with no database (before the install, say) answers each statement with an error.
TEST(Pool, AHandleWithoutADatabaseRefusesStatements) {
  db::DB none;
  db::Rows rows;
  EXPECT_EQ(none.Exec("DELETE FROM t").message(), "sql: database is closed");
  EXPECT_EQ(none.Query("SELECT 1", {}, rows).message(), "sql: database is closed");
}

// The connection given back last is taken first (its caches are warm); those left unused at
// the other end are closed once idle too long, when another comes back.
TEST(Pool, TakesTheLastReturnedAndAgesTheOthersOut) {
  std::atomic<int> live{0};
  db::Pool::Clock::time_point now{};
  auto pool = FakePool(live, now, 3);
  const db::Conn *first = nullptr, *second = nullptr;
  {
    auto [a, e1] = pool->Acquire();
    auto [b, e2] = pool->Acquire();
    auto [c, e3] = pool->Acquire();
    first = &*a;
    second = &*b;
    c.Release();
    a.Release();
    b.Release();  // returned last
  }
  auto [x, e1] = pool->Acquire();
  EXPECT_EQ(&*x, second);
  auto [y, e2] = pool->Acquire();
  EXPECT_EQ(&*y, first);
  EXPECT_EQ(live, 3);
  // the third waits idle at the front; past its idle time it is closed when another comes back
  now += std::chrono::minutes(31);
  y.Release();
  EXPECT_EQ(live, 2);
  x.Release();
  EXPECT_EQ(pool->stats().idle, 2);
  EXPECT_EQ(pool->stats().open, 2);
}

// A pinned handle runs its statements and its copies' on one connection; a statement that
// finds it busy, a transaction and a broken link each take another, as an unpinned handle does.
namespace {
struct CountedConn : db::Conn {
  struct Log {
    std::mutex mu;
    std::vector<std::pair<int, std::string>> ran;  // connection, statement
    std::function<void()> during;                    // run inside the next query, once
    int opened = 0, live = 0;
  };
  Log* log;
  int id;
  bool broken = false;
  explicit CountedConn(Log* l) : log(l) {
    std::lock_guard lk(l->mu);
    id = ++l->opened;
    ++l->live;
  }
  ~CountedConn() override {
    std::lock_guard lk(log->mu);
    --log->live;
  }
  utils::Error Exec(const std::string& sql, const std::vector<Value>&, db::ExecResult*) override {
    std::lock_guard lk(log->mu);
    log->ran.emplace_back(id, sql);
    return {};
  }
  utils::Error Query(const std::string& sql, const std::vector<Value>&, db::Rows&) override {
    std::function<void()> inner;
    {
      std::lock_guard lk(log->mu);
      log->ran.emplace_back(id, sql);
      inner.swap(log->during);
    }
    if (inner) inner();
    if (sql == "BREAK") broken = true;
    return {};
  }
  utils::Error Ping() override { return {}; }
  bool Broken() const override { return broken; }
};
}  // namespace

TEST(Pool, PinnedHandleKeepsOneConnection) {
  CountedConn::Log log;
  auto pool = std::make_shared<db::Pool>(
      [&] { return std::make_pair(db::ConnPtr(std::make_unique<CountedConn>(&log)), utils::Error()); },
      db::PoolLimits{});
  db::DB plain(pool, db::DialectFor(db::Engine::SQLite), "quen_");
  auto conn_of = [&](const std::string& sql) {
    std::lock_guard lk(log.mu);
    for (auto& [id, s] : log.ran)
      if (s == sql) return id;
    return 0;
  };
  db::Rows rows;
  {
    db::DB pinned = plain.Pinned();
    ASSERT_TRUE(pinned.Query("SELECT 1", {}, rows).ok());
    db::DB copy = pinned;
    ASSERT_TRUE(copy.Query("SELECT 2", {}, rows).ok());
    EXPECT_EQ(conn_of("SELECT 1"), conn_of("SELECT 2"));
    EXPECT_EQ(pool->stats().open, 1);
    EXPECT_EQ(pool->stats().idle, 0);  // held between statements

    // a statement begun while the pinned one runs takes its own connection instead of waiting
    log.during = [&] { ASSERT_TRUE(copy.Query("SELECT inner", {}, rows).ok()); };
    ASSERT_TRUE(pinned.Query("SELECT outer", {}, rows).ok());
    EXPECT_EQ(conn_of("SELECT outer"), conn_of("SELECT 1"));
    EXPECT_NE(conn_of("SELECT inner"), conn_of("SELECT 1"));

    // a transaction runs on a connection of its own, its statements inside it too
    ASSERT_TRUE(pinned.Transaction([&](const db::DB& tx) { return tx.Query("SELECT in tx", {}, rows); }).ok());
    EXPECT_NE(conn_of("SELECT in tx"), conn_of("SELECT 1"));

    // a broken link is given up at once: the next statement runs on a sound connection
    ASSERT_TRUE(pinned.Query("BREAK", {}, rows).ok());
    ASSERT_TRUE(pinned.Query("SELECT after", {}, rows).ok());
    EXPECT_NE(conn_of("SELECT after"), conn_of("BREAK"));
    EXPECT_EQ(conn_of("BREAK"), conn_of("SELECT 1"));
  }
  // every connection is back: the broken one closed, the others idle
  EXPECT_EQ(pool->stats().open, pool->stats().idle);
  EXPECT_EQ(log.live, pool->stats().open);
  EXPECT_LT(log.live, log.opened);
}

// ---- migration worker and table list ----

namespace {
struct Broken {
  int64_t Id = 0;
  std::string TableName() const { return ""; }
  static const utils::Record& Describe() {
    static const auto r = utils::Record::Make<Broken>("Broken", UTILS_FIELD(Broken, Id).Db("primaryKey"));
    return r;
  }
};
struct Seeded {
  int64_t Id = 0;
  std::string Name;
  static inline std::atomic<int> inits{0};
  std::string TableName() const { return Prefix() + "seeded"; }
  void Init() { ++inits; }
  static const utils::Record& Describe() {
    static const auto r = utils::Record::Make<Seeded>("Seeded",
        UTILS_FIELD(Seeded, Id).Db("primaryKey;autoIncrement"),
        UTILS_FIELD(Seeded, Name));
    return r;
  }
};
}  // namespace

TEST_F(EngineFixture, InitTablesSyncReportsFailedTables) {
  LogCapture logs;
  db::SetTables([] { return db::MakeModels<Seeded, Broken, Tag, Broken>(); });
  auto [failed0, err0] = db::InitTablesSync();
  EXPECT_EQ(err0.message(), "main db is not initialized");
  EXPECT_TRUE(failed0.empty());

  db::InitDB(SQLiteSettings("m"), false);
  Seeded::inits = 0;
  auto [failed, err] = db::InitTablesSync();
  EXPECT_EQ(err.message(), "2 table(s) failed");
  EXPECT_EQ(failed, (std::vector<std::string>{"", ""}));
  EXPECT_EQ(Seeded::inits, 1);
  EXPECT_TRUE(logs.Has(" 表迁移失败"));
  db::SetTables(nullptr);
}

TEST_F(EngineFixture, WorkerMigratesInOrderAndSkipsFailures) {
  LogCapture logs;
  db::InitDB(SQLiteSettings("w"), false);
  db::SetTables([] { return db::MakeModels<Broken, Seeded, Tag>(); });
  Seeded::inits = 0;
  db::ModelQueue.Start();
  bool removed = false;
  db::AutoTaskHooks hooks;
  hooks.lock_file = (dir_ / "install.lock").string();
  hooks.remove_self = [&] { removed = true; };
  hooks.spawn = [](std::function<void()> f) { f(); };
  {
    std::ofstream(hooks.lock_file) << "";
    db::AutoTask(hooks);  // installation pending: nothing happens
    EXPECT_FALSE(removed);
    std::filesystem::remove(hooks.lock_file);
  }
  db::AutoTask(hooks);
  EXPECT_TRUE(removed);
  db::ModelQueue.WaitIdle();
  db::ModelQueue.Stop();
  EXPECT_EQ(Seeded::inits, 1);
  EXPECT_TRUE(logs.Has("表迁移失败"));
  db::Rows rows;
  auto c = db::MainDB.Client();
  ASSERT_TRUE(c.Query(c.dialect().HasTableSQL(), {Value(Prefix() + "tag")}, rows).ok());
  EXPECT_EQ(rows.size(), 1u);
  db::SetTables(nullptr);
}

TEST(Schema, TagGrammar) {
  EXPECT_EQ(db::Snake("SignInIp"), "sign_in_ip");
  EXPECT_EQ(db::Snake("ScopeUids"), "scope_uids");
  EXPECT_EQ(db::Snake("Openid"), "openid");
  EXPECT_EQ(db::Snake("HTTPServer"), "http_server");
  const auto& s = db::SchemaOf<Item>();
  ASSERT_TRUE(s.Find("describe"));
  EXPECT_FALSE(s.Find("result"));
  EXPECT_EQ(s.Find("small")->bits, 8);
  EXPECT_EQ(s.Find("all")->bits, 64);
  EXPECT_EQ(s.Find("value")->type, db::Column::Type::Json);
  EXPECT_EQ(s.relations.size(), 2u);
  EXPECT_EQ(s.SoftDelete()->name, "delete_time");

  struct Bad {
    int64_t Id = 0;
  };
  struct Case {
    const char* tag;
  } bad[] = {{"colum:x"}, {"column:a b"}, {"size:-1"}, {"default:abc"}, {"type:int); DROP TABLE x"},
             {"index:x,priority:"}, {"index:x,priority:2a"}, {"index:x,order:1"}};
  for (const auto& c : bad) {
    auto r = utils::Record::Make<Bad>("Bad", UTILS_FIELD(Bad, Id).Db(c.tag));
    EXPECT_FALSE(db::Schema::Parse(r).second.ok()) << c.tag;
  }
}

TEST(Schema, IndexColumnsFollowTheirPriority) {
  struct Three {
    int64_t A = 0, B = 0, C = 0, D = 0;
  };
  auto r = utils::Record::Make<Three>("Three", UTILS_FIELD(Three, A).Db("index:x,priority:3"),
                                      UTILS_FIELD(Three, B).Db("index:x"),
                                      UTILS_FIELD(Three, C).Db("index:x,priority:1"),
                                      UTILS_FIELD(Three, D).Db("index;uniqueIndex:x,priority:2;index:y;index:x,priority:4"));
  auto [s, e] = db::Schema::Parse(r);
  ASSERT_TRUE(e.ok()) << e.message();
  ASSERT_EQ(s.indexes.size(), 4u);
  EXPECT_EQ(s.indexes[0].name, "x");
  EXPECT_FALSE(s.indexes[0].unique);
  // no priority counts as 10; a column can stand in several indexes
  EXPECT_EQ(s.indexes[0].columns, (std::vector<std::string>{"c", "a", "d", "b"}));
  EXPECT_EQ(s.indexes[1].name, "d");
  EXPECT_EQ(s.indexes[2].name, "y");
  EXPECT_EQ(s.indexes[2].columns, (std::vector<std::string>{"d"}));
  EXPECT_EQ(s.indexes[3].columns, (std::vector<std::string>{"d"}));
  EXPECT_TRUE(s.indexes[3].unique);
}

// A preload finds each owner's join rows by a sorted index, not by a map of lists: an owner's
// rows keep their order, wherever they stand; an owner key listed twice is asked for once.
TEST(Relations, OwnersFindTheirJoinRowsAndKeysAreAskedOnce) {
  const db::detail::JoinRows rows = {{"2", "b"}, {"10", "x"}, {"2", "a"}, {"1", "z"}, {"10", "y"}, {"2", "c"}};
  auto by_owner = db::detail::ByOwner(rows);
  struct Case {
    const char* owner;
    std::vector<std::string> related;
  } cases[] = {{"2", {"b", "a", "c"}}, {"10", {"x", "y"}}, {"1", {"z"}}, {"3", {}}, {"", {}}};
  for (const auto& c : cases) {
    auto [from, to] = db::detail::OwnerRange(rows, by_owner, c.owner);
    std::vector<std::string> got;
    for (auto it = from; it != to; ++it) got.push_back(rows[*it].second);
    EXPECT_EQ(got, c.related) << c.owner;
  }
  EXPECT_TRUE(db::detail::ByOwner({}).empty());

  std::vector<std::string> texts = {"5", "3", "5", "10", "3", "1"};
  std::vector<Value> keys = {Value(5), Value(3), Value(5), Value(10), Value(3), Value(1)};
  db::detail::KeepFirstOfEach(texts, keys);
  EXPECT_EQ(texts, (std::vector<std::string>{"5", "3", "10", "1"}));
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[2], Value(10));
  EXPECT_EQ(keys[3], Value(1));
}

TEST(Dialect, QuotingAndRewriting) {
  EXPECT_EQ(db::DialectFor(Engine::MySQL)->Quote("a`b"), "`a``b`");
  EXPECT_EQ(db::DialectFor(Engine::PostgreSQL)->Quote("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(db::DialectFor(Engine::SQLite)->Quote("group"), "\"group\"");
  EXPECT_EQ(db::RewriteForPostgres("SELECT `a` FROM t WHERE x = ? AND y = '?' AND \"z?\" = ?"),
            "SELECT \"a\" FROM t WHERE x = $1 AND y = '?' AND \"z?\" = $2");
  EXPECT_EQ(db::DialectFor(Engine::MySQL)->Literal("it's \\"), "'it''s \\\\'");
  EXPECT_EQ(db::DialectFor(Engine::PostgreSQL)->GroupConcat("id"), "string_agg(CAST(id AS TEXT), ',')");
  EXPECT_EQ(db::DialectFor(Engine::SQLite)->OrderByList("\"id\"", 2), "CASE \"id\" WHEN ? THEN 0 WHEN ? THEN 1 ELSE 2 END");
}
