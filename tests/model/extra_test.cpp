// The template catalogue of the second database: prefix, hooks and migration, on every engine.
#include <gtest/gtest.h>

#include <fstream>

#include "core/env.h"
#include "core/localfile.h"
#include "db/dbconf.h"
#include "db/fixture.h"
#include "db/prefix.h"
#include "model/extra.h"
#include "utils/background.h"

namespace {

using utils::Value;
namespace fs = std::filesystem;

// database.toml in a folder of its own, read into the settings handle.
class TomlDir {
 public:
  // Only the folder is switched here. Nothing is read until Write runs, so the settings handle
  // stays as it was.
  TomlDir() : dir_(dbtest::TempDir()) { db::SetDBTomlDir(dir_.string()); }
  // Drops the loaded settings and points the loader back at the default folder before this one is
  // deleted, so later tests in the process neither see this prefix nor read from a missing path.
  ~TomlDir() {
    db::DBToml.store(nullptr);
    db::SetDBTomlDir("config/toml");
    fs::remove_all(dir_);
  }
  // The stream is a temporary, so it is flushed and closed at the end of its statement. InitDBToml
  // on the next line therefore reads the complete text.
  void Write(const std::string& text) {
    std::ofstream(dir_ / "database.toml") << text;
    db::InitDBToml();
  }
  fs::path dir_;
};

TEST(ExtraPrefix, ComesFromTheMysqlSection) {
  TomlDir toml;
  EXPECT_EQ(extra::TablePrefix(), "quen_");  // no settings read yet
  // Only a usable prefix under [mysql] counts. A missing section, an empty value and a value with
  // a backtick and spaces each fall back to quen_; the [main] and [extra] prefixes are ignored.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"[main]\nprefix = \"m_\"\n[extra]\nprefix = \"e_\"\n", "quen_"},
      {"[main]\nprefix = \"m_\"\n[mysql]\nprefix = \"t_\"\n", "t_"},
      {"[mysql]\nprefix = \"\"\n", "quen_"},
      {"[mysql]\nprefix = \"x`; DROP TABLE y\"\n", "quen_"},
  };
  for (const auto& c : cases) {
    toml.Write(c.text);
    EXPECT_EQ(extra::TablePrefix(), c.want) << c.text;
  }
  // The loop ended on the rejected prefix, so the t_ case is written again. The names below then
  // show that the prefix is applied when Tables builds its models.
  toml.Write(cases[1].text);
  std::vector<std::string> names;
  for (const auto& m : extra::Tables()) names.push_back(m->TableName());
  EXPECT_EQ(names, (std::vector<std::string>{"t_temp", "t_temp_group", "t_temp_join_group", "t_temp_join_tags",
                                             "t_temp_version"}));
}

TEST(ExtraAutoTask, WaitsForTheInstallationThenRunsOnce) {
  auto dir = dbtest::TempDir();
  std::vector<std::string> steps;
  db::AutoTaskHooks hooks;
  hooks.lock_file = (dir / "install.lock").string();
  hooks.remove_self = [&] { steps.push_back("remove"); };
  hooks.watch_db = [&] { steps.push_back("watch"); };
  // The hook records the call and checks that it got a callable task, but does not run it. The
  // test is thus about the order of the steps alone.
  hooks.spawn = [&](std::function<void()> task) {
    steps.push_back("spawn");
    EXPECT_TRUE(static_cast<bool>(task));
  };
  // Creates an empty file. Its presence alone must hold AutoTask back, so no hook may have run by
  // the next check.
  std::ofstream(hooks.lock_file) << "";
  extra::AutoTask(hooks);
  EXPECT_TRUE(steps.empty());
  fs::remove(hooks.lock_file);
  extra::AutoTask(hooks);
  EXPECT_EQ(steps, (std::vector<std::string>{"remove", "watch", "spawn"}));
  fs::remove_all(dir);
}

// A catalogue on each engine, published as the second database, with the test's own prefix.
class Extra : public dbtest::EngineTest {
 protected:
  void SetUp() override {
    dbtest::EngineTest::SetUp();
    // A skip or fatal assertion in the base SetUp returns from that function only, so the state
    // has to be tested here before db_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    toml_ = std::make_unique<TomlDir>();
    // The prefix must be in place before any table name is built, because TableName takes it from
    // these settings and TearDown drops tables by the same names.
    toml_->Write("[mysql]\nprefix = \"" + dbtest::Prefix() + "\"\n");
    engine_ = db::EngineFor("extra", GetParam());
    engine_->ReplaceConn(db_);
    db::ExtraDBHolder.store(engine_);
    // Kept so that TearDown can undo what a test adopts into the process-wide environment, such as
    // the storage domains in AddressPlaceholders.
    saved_ = core::Env.Current();
  }
  void TearDown() override {
    // Background work and the Model worker must end first; a migration still running could
    // otherwise use the connection or create a table again after the drop. The drop in turn needs
    // the test prefix, so toml_ is released only afterwards.
    utils::Background.WaitIdle();
    extra::Model.Stop();
    db::SetServiceSide(std::nullopt);
    if (db_)
      for (const auto& m : extra::Tables()) (void)db_.Exec("DROP TABLE IF EXISTS " + db_.dialect().Quote(m->TableName()));
    db::ExtraDBHolder.store(nullptr);
    // engine_ is set only when SetUp got past its skip check, so saved_ is restored only after it
    // was really filled. The empty handle makes the engine let go of this test's connection before
    // the base class cleans up.
    if (engine_) {
      core::Env.Adopt([&](core::types::EnvConfig& c) { c = saved_; });
      engine_->ReplaceConn(db::DB());
    }
    toml_.reset();
    dbtest::EngineTest::TearDown();
  }
  void Migrate() {
    // A failed assertion leaves this helper only; the calling test goes on with its next line.
    for (auto& m : extra::Tables()) ASSERT_TRUE(m->Migrate(db_).ok()) << m->TableName();
  }
  bool TableExists(const std::string& name) {
    // The condition is false for every row, so nothing is fetched and the result depends on
    // whether the statement can run against that name.
    return db_.Exec("SELECT 1 FROM " + db_.dialect().Quote(name) + " WHERE 1 = 0").ok();
  }
  // One stored cell of a catalogue row, as the database holds it.
  template <db::Model T>
  std::string Cell(int64_t id, const std::string& column) {
    db::Rows rows;
    auto e = db_.Query("SELECT " + db_.dialect().Quote(column) + " FROM " + db_.dialect().Quote(T{}.TableName()) +
                           " WHERE " + db_.dialect().Quote("id") + " = ?",
                       {Value(id)}, rows);
    EXPECT_TRUE(e.ok()) << e.message();
    // A missing row and a NULL cell both come back as empty text, so an empty result cannot tell
    // the two apart.
    if (rows.data.empty() || rows.data[0].empty() || rows.data[0][0].is_null()) return "";
    return utils::cast::String(rows.data[0][0]);
  }
  // Walks one value through its life: taken by a live row, refused to a second, saved again by its
  // owner, and still refused once the owner is in the trash. T needs the fields No and Remark, and
  // its table must have been migrated.
  template <db::Model T>
  void NoIsUnique() {
    T a;
    a.No = "n1";
    ASSERT_TRUE(db::Create(db_, a).ok());
    T b;
    b.No = "n1";
    EXPECT_EQ(db::Create(db_, b).message(), "no 已存在");
    a.Remark = "again";
    EXPECT_TRUE(db::Save(db_, a).ok()) << "its own no";
    ASSERT_TRUE(db::Delete(db_, a).ok());
    T c;
    c.No = "n1";
    EXPECT_EQ(db::Create(db_, c).message(), "no 已存在") << "a row in the trash keeps its no";
    // an empty no passes the hook; the column's own constraint refuses a second one
    T e1, e2;
    EXPECT_TRUE(db::Create(db_, e1).ok());
    auto err = db::Create(db_, e2);
    EXPECT_FALSE(err.ok());
    EXPECT_NE(err.message(), "no 已存在");
  }

  std::unique_ptr<TomlDir> toml_;
  std::shared_ptr<db::EngineClass> engine_;
  core::types::EnvConfig saved_;
};

TEST_P(Extra, NoIsUniqueForTemplatesAndGroups) {
  Migrate();
  NoIsUnique<extra::Temp>();
  NoIsUnique<extra::TempGroup>();
}

TEST_P(Extra, DisplaySettingsDefaults) {
  Migrate();
  extra::Temp t;
  t.No = "new";
  ASSERT_TRUE(db::Create(db_, t).ok());
  extra::TempConfig stored;
  Value cell;
  // The cell is parsed from the database rather than read through the model, since a model read
  // fills in defaults itself and would hide a create that stored none.
  ASSERT_TRUE(utils::Json.Parse(Cell<extra::Temp>(t.Id, "config"), cell).ok());
  ASSERT_TRUE(utils::Json.Unmarshal(cell, stored).ok());
  EXPECT_EQ(stored.Card.Type, "default");
  EXPECT_EQ(stored.Card.Span, 24);
  EXPECT_EQ(stored.Editor, "rich-text");
  EXPECT_EQ(stored.Comment.Allow, "yes");
  EXPECT_EQ(stored.Comment.Show, "yes");
  EXPECT_EQ(Cell<extra::Temp>(t.Id, "attr"), "front");

  // rows written earlier without the settings, or with some of them
  const auto& q = db_.dialect();
  std::string table = q.Quote(extra::Temp{}.TableName());
  // Plain SQL goes round the create hooks, which would have filled in the settings. That leaves
  // one row with NULL and one with only part of them.
  ASSERT_TRUE(db_.Exec("INSERT INTO " + table + " (" + q.Quote("no") + ", " + q.Quote("config") + ") VALUES ('old', NULL)").ok());
  ASSERT_TRUE(db_.Exec("INSERT INTO " + table + " (" + q.Quote("no") + ", " + q.Quote("config") +
                       ") VALUES ('set', '{\"card\":{\"type\":\"wide\",\"span\":0},\"editor\":\"markdown\"}')")
                  .ok());
  extra::Temp old, set;
  ASSERT_TRUE(db::Query<extra::Temp>(db_).Eq("no", Value("old")).First(old).ok());
  ASSERT_TRUE(db::Query<extra::Temp>(db_).Eq("no", Value("set")).First(set).ok());
  EXPECT_EQ(old.Config_.Card.Type, "default");
  EXPECT_EQ(old.Config_.Card.Span, 24);
  EXPECT_EQ(old.Config_.Editor, "rich-text");
  EXPECT_EQ(old.Config_.Comment.Allow, "yes");
  EXPECT_EQ(old.Config_.Comment.Show, "yes");
  // Defaults fill the gaps only: the stored span 0 counts as unset and becomes 24, while "wide"
  // and "markdown" are kept.
  EXPECT_EQ(set.Config_.Card.Type, "wide");
  EXPECT_EQ(set.Config_.Card.Span, 24);
  EXPECT_EQ(set.Config_.Editor, "markdown");
}

TEST_P(Extra, AddressPlaceholders) {
  Migrate();
  // With no site domain set, {{localhost}} has nothing to be replaced by, which the last read
  // relies on.
  core::Var.Set("domain", nullptr);
  core::Env.Adopt([](core::types::EnvConfig& c) {
    c.Storage.Oss = {};
    c.Storage.Cos = {};
    c.Storage.Oss.Domain = "https://cdn.test";
    c.Storage.Cos.Domain = "https://cos.test";
  });
  extra::Temp t;
  t.No = "p";
  t.Content = "<img src=\"https://cdn.test/a.png\">";
  t.Covers = "https://cdn.test/c.png";
  ASSERT_TRUE(db::Create(db_, t).ok());
  EXPECT_EQ(Cell<extra::Temp>(t.Id, "content"), "<img src=\"{{oss}}/a.png\">");
  EXPECT_EQ(Cell<extra::Temp>(t.Id, "covers"), "https://cdn.test/c.png") << "covers are stored as given";

  t.Content = "https://cos.test/b.png";
  ASSERT_TRUE(db::Save(db_, t).ok());
  EXPECT_EQ(Cell<extra::Temp>(t.Id, "content"), "{{cos}}/b.png");

  const auto& q = db_.dialect();
  // Written by SQL because a create stores covers as given, so the model would not put a
  // placeholder there. Reading has to expand it in both columns all the same.
  ASSERT_TRUE(db_.Exec("UPDATE " + q.Quote(t.TableName()) + " SET " + q.Quote("content") + " = ?, " + q.Quote("covers") +
                           " = ? WHERE " + q.Quote("id") + " = ?",
                       {Value("{{oss}}/a {{localhost}}/b"), Value("{{cos}}/c"), Value(t.Id)})
                  .ok());
  extra::Temp read;
  ASSERT_TRUE(db::Query<extra::Temp>(db_).Eq("id", Value(t.Id)).First(read).ok());
  // no site address is known: its placeholder stays
  EXPECT_EQ(read.Content, "https://cdn.test/a {{localhost}}/b");
  EXPECT_EQ(read.Covers, "https://cos.test/c");
}

TEST_P(Extra, MigratedOnlyOnTheServiceSideWithASecondDatabase) {
  // InitTable is tried three times: with a database but off the service side, on the service side
  // without a database, and with both. Only the last may create tables.
  extra::Model.Start();
  db::SetServiceSide(false);
  extra::InitTable();
  // Waits until the Model worker has nothing left to do. Without it the absence checks could pass
  // merely because a migration had not started yet.
  extra::Model.WaitIdle();
  for (const auto& m : extra::Tables()) EXPECT_FALSE(TableExists(m->TableName())) << m->TableName();

  db::SetServiceSide(true);
  db::ExtraDBHolder.store(nullptr);
  extra::InitTable();
  extra::Model.WaitIdle();
  for (const auto& m : extra::Tables()) EXPECT_FALSE(TableExists(m->TableName())) << m->TableName();

  db::ExtraDBHolder.store(engine_);
  extra::InitTable();
  extra::Model.WaitIdle();
  for (const auto& m : extra::Tables()) {
    EXPECT_TRUE(m->TableName().starts_with(dbtest::Prefix())) << m->TableName();
    EXPECT_TRUE(TableExists(m->TableName())) << m->TableName();
  }
  // a second run finds nothing to add
  extra::InitTable();
  extra::Model.WaitIdle();
  // Only Number is set, so the three values read back below must come from the defaults.
  extra::TempVersion v;
  v.Number = "1.0";
  ASSERT_TRUE(db::Create(db_, v).ok());
  EXPECT_EQ(Cell<extra::TempVersion>(v.Id, "bind_type"), "temp");
  EXPECT_EQ(Cell<extra::TempVersion>(v.Id, "lib_way"), "gte");
  EXPECT_EQ(Cell<extra::TempVersion>(v.Id, "branch"), "prod");
}

INSTANTIATE_TEST_SUITE_P(Engines, Extra,
                         ::testing::Values(db::Engine::SQLite, db::Engine::MySQL, db::Engine::PostgreSQL),
                         dbtest::EngineParamName);

}  // namespace
