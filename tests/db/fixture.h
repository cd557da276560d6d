/*
 * Gives parameterized database tests a fixture that runs the same body against SQLite, MySQL or
 * PostgreSQL. SetUp picks a random table prefix, then opens a temporary SQLite file or a server
 * database named by environment variables; TearDown drops the prefixed tables. The prefix is
 * shared global state: the models read it whenever TableName is called, so it has to be set before
 * the database is opened or migrated and stay unchanged until the tables are dropped. Each model
 * pairs a plain struct with a record describing its columns, and Item adds hooks whose effects
 * tests can observe.
 */
#pragma once
// Shared pieces of the database tests: opening a test database per engine, unique table
// prefixes (test programs run in parallel against the same servers) and test models.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "db/dialect.h"
#include "db/engine.h"
#include "db/migrate.h"
#include "db/model.h"

namespace dbtest {
using utils::Value;

// Returns a reference so that SetUp can replace the value. The static inside an inline function is
// one object for the whole program, so every source file of a test program sees the same prefix.
inline std::string& Prefix() {
  static std::string p = "t_";
  return p;
}

inline std::string RandomHex(int bytes) {
  std::vector<unsigned char> b(bytes);
  RAND_bytes(b.data(), bytes);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    // High half first, so the byte 0xA7 becomes "a7" and the result has two characters per byte.
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  // A std::string must not be built from a null pointer. An unset variable therefore reads the
  // same as an empty one.
  return v ? v : "";
}

// Section settings of a test server, or nullopt when its variables are not set.
inline std::optional<db::SectionSettings> ServerSection(db::Engine e) {
  const char* p = e == db::Engine::MySQL ? "TEST_MYSQL_" : "TEST_PG_";
  auto get = [&](const char* k) { return Env((std::string(p) + k).c_str()); };
  // The host alone decides whether the server counts as configured; the other variables may be
  // missing and then come back as empty strings.
  if (get("HOST").empty()) return std::nullopt;
  db::SectionSettings s;
  s.Type = e == db::Engine::MySQL ? "MySQL" : "PostgreSQL";
  s.Hostname = get("HOST");
  s.Port = get("PORT");
  s.Username = get("USER");
  s.Password = get("PASSWORD");
  s.Database = get("DB");
  s.Prefix = Prefix();
  return s;
}

inline std::filesystem::path TempDir() {
  // Six random bytes give twelve hex digits, which keeps parallel programs in separate
  // directories. The caller has to remove the directory.
  auto dir = std::filesystem::temp_directory_path() / ("dbtest-" + RandomHex(6));
  std::filesystem::create_directories(dir);
  return dir;
}

// ---- test models ----

struct Tag {
  int64_t Id = 0;
  std::string Name;
  std::string TableName() const { return Prefix() + "tag"; }
  static const utils::Record& Describe();
};

struct ItemJoinTag {
  int64_t ItemId = 0;
  int64_t TagId = 0;
  std::string TableName() const { return Prefix() + "item_join_tag"; }
  static const utils::Record& Describe();
};

struct Note {
  int64_t Id = 0;
  int64_t ItemId = 0;
  std::string Body;
  int64_t DeleteTime = 0;
  std::string TableName() const { return Prefix() + "note"; }
  static const utils::Record& Describe();
};

// Columns named after SQL keywords on purpose.
struct Item {
  int64_t Id = 0;
  std::string Name;
  std::string Group;
  int64_t All = 0;
  bool Lock = false;
  double Read = 0;
  std::string Check;
  std::string Describe_;
  std::string Key;
  utils::Value Value;
  std::string Status;
  int32_t Small = 0;
  int64_t CreateTime = 0;
  int64_t UpdateTime = 0;
  int64_t DeleteTime = 0;
  std::vector<Note> Notes;
  std::vector<Tag> Tags;
  std::string Result;  // not stored

  std::string TableName() const { return Prefix() + "item"; }
  static const utils::Record& Describe();

  // Hooks: a unique name (soft-deleted rows count), a marker on reading.
  static inline int after_create_calls = 0;
  // Both counters are shared by all Item objects and the fixture does not reset them, so a test
  // should compare against a value taken beforehand or reset them itself.
  static inline int after_save_calls = 0;
  utils::Error BeforeSave(const db::DB& tx) {
    if (Name.empty()) return {};
    int64_t n = 0;
    // The type is written as utils::Value because inside Item the plain name Value means the
    // member.
    auto q = db::Query<Item>(tx).Unscoped().Eq("name", utils::Value(Name));
    // A stored row must not collide with itself: saving row 5 under its unchanged name counts 0
    // other rows, while a new item (Id 0) with that name counts 1 and is rejected.
    if (Id > 0) q.Where("`id` <> ?", {Id});
    if (auto e = q.Count(n); !e.ok()) return e;
    if (n > 0) return utils::Error("name 已存在");
    return {};
  }
  utils::Error AfterCreate(const db::DB&) {
    ++after_create_calls;
    return {};
  }
  utils::Error AfterSave(const db::DB&) {
    ++after_save_calls;
    return {};
  }
  utils::Error AfterFind(const db::DB&) {
    Result = "found:" + Name;
    return {};
  }
};

// The same table as Item with one more column and index: a later version of the record.
struct ItemV2 {
  int64_t Id = 0;
  std::string Name;
  std::string Extra;
  std::string TableName() const { return Prefix() + "item"; }
  static const utils::Record& Describe();
};

inline const utils::Record& Tag::Describe() {
  static const auto r = utils::Record::Make<Tag>("Tag",
      UTILS_FIELD(Tag, Id).Db("primaryKey;autoIncrement").Comment("主键"),
      UTILS_FIELD(Tag, Name).Db("size:32;uniqueIndex"));
  return r;
}

inline const utils::Record& ItemJoinTag::Describe() {
  static const auto r = utils::Record::Make<ItemJoinTag>("ItemJoinTag",
      UTILS_FIELD(ItemJoinTag, ItemId).Db("index"),
      UTILS_FIELD(ItemJoinTag, TagId).Db("index"));
  return r;
}

inline const utils::Record& Note::Describe() {
  static const auto r = utils::Record::Make<Note>("Note",
      UTILS_FIELD(Note, Id).Db("primaryKey;autoIncrement"),
      UTILS_FIELD(Note, ItemId).Db("index"),
      UTILS_FIELD(Note, Body).Db("type:text"),
      UTILS_FIELD(Note, DeleteTime).Db("softDelete"));
  return r;
}

inline const utils::Record& Item::Describe() {
  // The record is built once and kept for the whole process, while the prefix changes per test, so
  // no prefixed name may be put in here. Describe_ carries an explicit column name because
  // Describe is already the static method.
  static const auto r = utils::Record::Make<Item>("Item",
      UTILS_FIELD(Item, Id).Db("primaryKey;autoIncrement").Comment("主键"),
      UTILS_FIELD(Item, Name).Db("size:64;index").Comment("名称's"),
      UTILS_FIELD(Item, Group).Db("size:32"),
      UTILS_FIELD(Item, All),
      UTILS_FIELD(Item, Lock),
      UTILS_FIELD(Item, Read),
      UTILS_FIELD(Item, Check).Db("type:text"),
      UTILS_FIELD(Item, Describe_).Db("column:describe"),
      UTILS_FIELD(Item, Key).Db("size:32;index:key_value"),
      UTILS_FIELD(Item, Value).Db("type:text"),
      UTILS_FIELD(Item, Status).Db("size:32;default:normal;not null"),
      UTILS_FIELD(Item, Small).Db("size:8;default:3"),
      UTILS_FIELD(Item, CreateTime).Db("autoCreateTime"),
      UTILS_FIELD(Item, UpdateTime).Db("autoUpdateTime"),
      UTILS_FIELD(Item, DeleteTime).Db("softDelete;index").Comment("删除时间"),
      UTILS_FIELD(Item, Notes).Db("foreignKey:item_id;references:id;onDelete:cascade"),
      UTILS_FIELD(Item, Tags).Db("many2many:item_join_tag;joinForeignKey:item_id;joinReferences:tag_id"),
      UTILS_FIELD(Item, Result).Db("-"));
  return r;
}

inline const utils::Record& ItemV2::Describe() {
  // Extra is not null, so its default is what gives rows already stored through Item a value when
  // the column is added.
  static const auto r = utils::Record::Make<ItemV2>("ItemV2",
      UTILS_FIELD(ItemV2, Id).Db("primaryKey;autoIncrement"),
      UTILS_FIELD(ItemV2, Name).Db("size:64;index"),
      UTILS_FIELD(ItemV2, Extra).Db("size:16;default:x;not null;index"));
  return r;
}

inline const std::vector<std::string>& TestTables() {
  // Names without prefix, used by TearDown for dropping. A test that creates another prefixed
  // table needs its name added here, or the table stays behind on the server.
  static const std::vector<std::string> t = {"item", "tag", "item_join_tag", "note", "kv"};
  return t;
}

// Opens a fresh database of the engine with a unique prefix; skips when the server is not set.
class EngineTest : public ::testing::TestWithParam<db::Engine> {
 protected:
  void SetUp() override {
    // Comes first because ServerSection, Open and TableName all read it. Four bytes give a form
    // such as "t09af31c2_".
    Prefix() = "t" + RandomHex(4) + "_";
    db::ConnectOptions o;
    o.engine = GetParam();
    if (GetParam() == db::Engine::SQLite) {
      dir_ = TempDir();
      o.file = (dir_ / "test.db").string();
    } else {
      auto s = ServerSection(GetParam());
      // The skip returns from SetUp with db_ still empty; GoogleTest then leaves out the test body
      // but still runs TearDown.
      if (!s) GTEST_SKIP() << "test server variables not set";
      o.host = s->Hostname;
      o.port = s->Port;
      o.user = s->Username;
      o.password = s->Password;
      o.database = s->Database;
    }
    opts_ = o;
    auto [handle, err] = db::Open(o, Prefix());
    ASSERT_TRUE(err.ok()) << err.message();
    db_ = handle;
  }
  void TearDown() override {
    // db_ is empty after a skip or a failed open. IF EXISTS covers tables that the test never
    // created.
    if (db_)
      for (const auto& t : TestTables()) (void)db_.Exec("DROP TABLE IF EXISTS " + db_.dialect().Quote(Prefix() + t));
    // The handle is let go after the drops that need it and before the directory holding the
    // SQLite file is deleted.
    db_ = db::DB();
    // Clears a clock set by the test so that it does not carry over into the next one in this
    // process.
    db::SetClock(nullptr);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // A failed assertion returns only from this method, so the calling test continues unless it
  // checks HasFatalFailure. ItemV2 is left out, which lets a test migrate it later over the
  // existing item table.
  void MigrateAll() {
    ASSERT_TRUE(db::AutoMigrate<Item>(db_).ok());
    ASSERT_TRUE(db::AutoMigrate<Tag>(db_).ok());
    ASSERT_TRUE(db::AutoMigrate<ItemJoinTag>(db_).ok());
    ASSERT_TRUE(db::AutoMigrate<Note>(db_).ok());
  }

  db::DB db_;
  db::ConnectOptions opts_;  // a connection of its own beside the pool writes as another process would
  std::filesystem::path dir_;
};

// Name generator for INSTANTIATE_TEST_SUITE_P; GoogleTest accepts only letters, digits and
// underscores in such names, and they must be unique.
inline std::string EngineParamName(const ::testing::TestParamInfo<db::Engine>& i) {
  return std::string(db::EngineName(i.param));
}

}  // namespace dbtest
