// The database settings file: templates, creation, repair, and the watch that reloads the pool.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "db/dbconf.h"
#include "fixture.h"
#include "utils/background.h"
#include "utils/log_hook.h"

namespace {

// S stands for the section name. The uneven spaces and tabs before the equals signs are part of
// the byte comparison, so tidying them here breaks the test.
const std::string kMainKeys =
    "# 数据库类型（支持：MySQL、PostgreSQL、SQLite）\n"
    "type \t     = \"${S.type}\"\n"
    "# 数据库地址\n"
    "hostname     = \"${S.hostname}\"\n"
    "# 数据库端口\n"
    "port     \t = \"${S.port}\"\n"
    "# 数据库用户\n"
    "username     = \"${S.username}\"\n"
    "# 数据库名称\n"
    "database     = \"${S.database}\"\n"
    "# 数据库密码\n"
    "password     = \"${S.password}\"\n"
    "# 表前缀\n"
    "prefix       = \"${S.prefix}\"\n";

// Each round turns one "${S." into, say, "${main.", which no longer matches, so the loop ends. A
// section named S would never finish.
std::string Keys(const std::string& section) {
  std::string out = kMainKeys;
  for (size_t p; (p = out.find("${S.")) != std::string::npos;) out.replace(p, 4, "${" + section + ".");
  return out;
}

// The added 3 covers the dollar sign and both braces. Values go in unescaped, so callers pass them
// already escaped, and a value must not contain its own placeholder.
std::string Fill(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [k, v] : values)
    for (size_t p; (p = text.find("${" + k + "}")) != std::string::npos;) text.replace(p, k.size() + 3, v);
  return text;
}

// The section is part of each key, so the maps for main and extra can be merged without a clash.
std::map<std::string, std::string> Defaults(const std::string& s) {
  return {{s + ".type", "MySQL"}, {s + ".hostname", "localhost"}, {s + ".port", "3306"}, {s + ".username", ""},
          {s + ".database", ""},  {s + ".password", ""},           {s + ".prefix", "quen_"}};
}

// Binary mode keeps the bytes as they are for exact comparison. A missing file reads as an empty
// text.
std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// The folder must exist already: a failed open is not reported here, which is why the tests create
// the parent path first.
void WriteAll(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}
// The structure starts zeroed, so a missing file gives 0 and fails a comparison with 0600.
unsigned Mode(const std::filesystem::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class DbConfTest : public ::testing::Test {
 protected:
  // These settings and holders are global to the process. They are pointed at a fresh folder, the
  // repair delay is cut to zero, and the handle is cleared so that no test sees the previous one's
  // values.
  void SetUp() override {
    dir_ = dbtest::TempDir();
    db::SetDBTomlDir((dir_ / "config/toml").string());
    db::SetSQLiteDir((dir_ / "sqlite").string());
    db::SetServiceSide(false);
    db::SetDBTomlUpdateDelay(std::chrono::milliseconds(0));
    db::DBToml.store(nullptr);
  }
  void TearDown() override {
    // The watch is stopped and background work waited for before anything is cleared, so a late
    // repair or reload does not write into the folder being removed.
    db::StopWatchDB();
    utils::Background.WaitIdle();
    utils::SetLogHook(nullptr);
    db::DBToml.store(nullptr);
    db::MainDBHolder.store(nullptr);
    // An empty DB replaces the shared SQLite connection, so later tests do not find one that
    // points into the deleted folder.
    db::SQLiteMain->ReplaceConn(db::DB());
    // An empty optional lifts the override, whereas false would keep forcing one side.
    db::SetServiceSide(std::nullopt);
    db::SetDBTomlUpdateDelay(std::nullopt);
    db::SetDBTomlDir("config/toml");
    db::SetSQLiteDir("config/core/sqlite");
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path File() const { return dir_ / "config/toml/database.toml"; }
  std::filesystem::path dir_;
};

TEST(DatabaseTemplate, ByteForByte) {
  const std::string head = "# ======== 数据库配置 ========\n\n\n[main]\n";
  EXPECT_EQ(db::TempDatabase(false), head + Keys("main"));
  EXPECT_EQ(db::TempDatabase(true), head + Keys("main") + "\n\n# extra 数据库配置\n[extra]\n" + Keys("extra"));
  auto both = Defaults("main");
  // merge moves over the keys that are not yet present; here that is all of them.
  both.merge(Defaults("extra"));
  EXPECT_EQ(db::DefaultDatabaseToml(false), Fill(db::TempDatabase(false), Defaults("main")));
  EXPECT_EQ(db::DefaultDatabaseToml(true), Fill(db::TempDatabase(true), both));
}

TEST(DatabaseTemplate, ValuesAreEscaped) {
  // A quote, a backslash and a newline are the characters that would end or break a quoted value.
  // The text is checked in its escaped form and then parsed, which must give back the original
  // password.
  std::string out = db::FillDatabaseTemplate(false, [](const std::string& k) {
    return k == "main.password" ? std::string("a\"b\\c\n") : std::string();
  });
  EXPECT_NE(out.find("password     = \"a\\\"b\\\\c\\n\"\n"), std::string::npos) << out;
  auto r = utils::ConfigReader::New();
  ASSERT_TRUE(r->ReadConfig(out).ok());
  EXPECT_EQ(utils::cast::String(r->Get("main.password")), "a\"b\\c\n");
}

TEST_F(DbConfTest, CreatesOwnerOnlyFileFromDefaults) {
  for (bool extra : {false, true}) {
    // Without the removal, the second round would read the file of the first and never create one
    // with the extra section.
    std::filesystem::remove(File());
    db::SetServiceSide(extra);
    db::InitDBToml();
    ASSERT_TRUE(db::DBToml.load());
    EXPECT_EQ(ReadAll(File()), db::DefaultDatabaseToml(extra));
    // The file holds a password, so only its owner may read or write it.
    EXPECT_EQ(Mode(File()), 0600u);
    auto s = db::CurrentDatabaseSettings();
    EXPECT_EQ(s.Main.Type, "MySQL");
    EXPECT_EQ(s.Main.Prefix, "quen_");
    EXPECT_EQ(s.Extra.has_value(), extra);
  }
}

TEST_F(DbConfTest, BrokenFileIsReplacedByDefaults) {
  std::filesystem::create_directories(File().parent_path());
  // The section header is never closed, so parsing fails and InitDBToml writes the defaults over
  // the file.
  WriteAll(File(), "[main\ntype = ");
  db::InitDBToml();
  ASSERT_TRUE(db::DBToml.load());
  EXPECT_EQ(ReadAll(File()), db::DefaultDatabaseToml(false));
  db::DBTomlRepair();  // nothing missing now
  EXPECT_EQ(ReadAll(File()), db::DefaultDatabaseToml(false));
}

struct RepairCase {
  const char* name;
  std::string file;       // written before the handle is read
  bool service_side;
  std::string expect;     // "" : the file stays as it was
};

TEST_F(DbConfTest, RepairTable) {
  const std::string head = "# ======== 数据库配置 ========\n\n\n[main]\n";
  // All seven keys are there, but in another layout than the template, so a rewrite would be
  // noticed even if the values stayed the same.
  const std::string complete =
      "# my own comment\n[main]\ntype=\"SQLite\"\nhostname=\"h\"\nport=\"1\"\nusername=\"u\"\n"
      "database=\"d\"\npassword=\"p\"\nprefix=\"x_\"\n";
  // Values are written as they stand in the file: the password p"q appears with its quote escaped,
  // and the missing prefix becomes an empty text.
  auto values = std::map<std::string, std::string>{{"main.type", "SQLite"}, {"main.hostname", "h"},
                                                   {"main.port", "1"},      {"main.username", "u"},
                                                   {"main.database", "d"},  {"main.password", "p\\\"q"},
                                                   {"main.prefix", ""}};
  auto with_extra = values;
  // Keys that a repair adds are empty. They do not get the defaults of a newly created file, such
  // as MySQL or 3306.
  with_extra.merge(std::map<std::string, std::string>{{"extra.type", ""}, {"extra.hostname", ""}, {"extra.port", ""},
                                                      {"extra.username", ""}, {"extra.database", ""},
                                                      {"extra.password", ""}, {"extra.prefix", ""}});
  // The unquoted port, the single-quoted password, the comment and the section [other] show what a
  // rewrite does: values of known keys are kept and quoted anew, the rest is lost.
  const std::string no_prefix =
      "# mine\n[main]\ntype=\"SQLite\"\nhostname=\"h\"\nport=1\nusername=\"u\"\ndatabase=\"d\"\npassword='p\"q'\n"
      "[other]\nx=1\n";
  std::vector<RepairCase> cases = {
      {"complete file untouched", complete, false, ""},
      {"missing prefix rewritten, values kept", no_prefix, false, Fill(db::TempDatabase(false), values)},
      {"service side adds extra", complete, true, ""},
      {"service side missing prefix", no_prefix, true, Fill(db::TempDatabase(true), with_extra)},
  };
  // On the service side a file without [extra] lacks keys.
  cases[2].expect = Fill(db::TempDatabase(true),
                         [&] {
                           // The complete file differs from the other in two values, its password
                           // p and prefix x_, so those are replaced in a copy.
                           auto m = with_extra;
                           m["main.password"] = "p";
                           m["main.prefix"] = "x_";
                           return m;
                         }());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(File().parent_path());
    // The file is then opened up to 0644, so that finding 0600 afterwards proves the rewrite set
    // the mode.
    WriteAll(File(), c.file);
    ::chmod(File().c_str(), 0644);
    db::SetServiceSide(c.service_side);
    // The order matters: the service side decides which keys are required, and the repair takes
    // its values from the handle loaded here.
    db::InitDBToml();
    ASSERT_TRUE(db::DBToml.load());
    db::DBTomlRepair();
    std::string got = ReadAll(File());
    if (c.expect.empty()) {
      EXPECT_EQ(got, c.file);
      continue;
    }
    EXPECT_EQ(got, c.expect);
    EXPECT_EQ(Mode(File()), 0600u);
    auto r = utils::ConfigReader::New();
    ASSERT_TRUE(r->ReadConfig(got).ok());
    // Reading the password back shows that the escaping in the file did not change the value.
    EXPECT_EQ(utils::cast::String(r->Get("main.password")), c.file == no_prefix ? "p\"q" : "p");
  }
}

TEST_F(DbConfTest, RepairAfterDeleteOrBreak) {
  std::filesystem::create_directories(File().parent_path());
  // Six of the seven keys are missing, so a repair has a reason to write in both halves of the
  // test.
  WriteAll(File(), "[main]\ndatabase=\"keep\"\n");
  db::InitDBToml();
  // Broken by hand after the read: nothing is written.
  WriteAll(File(), "[main\n");
  db::DBTomlRepair();
  EXPECT_EQ(ReadAll(File()), "[main\n");
  // Deleted: written anew with the values the handle holds.
  std::filesystem::remove(File());
  db::DBTomlRepair();
  auto r = utils::ConfigReader::New();
  ASSERT_TRUE(r->ReadConfig(ReadAll(File())).ok());
  EXPECT_EQ(utils::cast::String(r->Get("main.database")), "keep");
  // The type was never in the file, so it is written empty and not as MySQL. A repair fills gaps;
  // it does not choose a database.
  EXPECT_EQ(utils::cast::String(r->Get("main.type")), "");
}

TEST_F(DbConfTest, WithoutHandleNothingHappens) {
  // No file has been read, so the repair has no values to write and creates nothing. InitDB
  // likewise leaves the pool holder empty, and Info answers with an empty type.
  db::DBTomlRepair();
  EXPECT_FALSE(std::filesystem::exists(File()));
  db::InitDB();
  EXPECT_FALSE(db::MainDBHolder.load());
  EXPECT_EQ(db::MainDB.Info().Type, "");
}

TEST_F(DbConfTest, WatchDBStartsDelayedRepair) {
  std::filesystem::create_directories(File().parent_path());
  WriteAll(File(), "[main]\ntype=\"sqlite\"\ndatabase=\"r\"\n");
  db::SetDBTomlUpdateDelay(std::chrono::milliseconds(20));
  db::WatchDB(false);
  // The settings are usable as soon as WatchDB returns, before the delayed repair has run.
  EXPECT_EQ(db::MainDB.Info().Type, "sqlite");
  utils::Background.WaitIdle();
  auto r = utils::ConfigReader::New();
  ASSERT_TRUE(r->ReadConfig(ReadAll(File())).ok());
  // Two keys were in the file, and the repair added the other five.
  EXPECT_EQ(r->AllKeys().size(), 7u);
  EXPECT_EQ(utils::cast::String(r->Get("main.database")), "r");

  // A stop cancels a repair that is still waiting.
  WriteAll(File(), "[main]\ndatabase=\"r\"\n");
  // With a delay of an hour, WaitIdle below could return within five seconds only because the stop
  // ended the waiting repair. The unchanged file shows that it did not simply run early.
  db::SetDBTomlUpdateDelay(std::chrono::hours(1));
  db::WatchDB(false);
  auto start = std::chrono::steady_clock::now();
  db::StopWatchDB();
  utils::Background.WaitIdle();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(ReadAll(File()), "[main]\ndatabase=\"r\"\n");
}

// The database name becomes a file in the SQLite folder, so "two" gives two.db, which shows which
// settings were used.
std::string SqliteFile(const std::string& database, const std::string& extra_line = "") {
  return "[main]\ntype=\"sqlite\"\ndatabase=\"" + database + "\"\nprefix=\"\"\n" + extra_line;
}

TEST_F(DbConfTest, ChangedFileReloadsPool) {
  std::filesystem::create_directories(File().parent_path());
  // The whole template is filled in, so the repair finds every key and does not rewrite the file,
  // which could itself count as a change and start a reload.
  WriteAll(File(), db::FillDatabaseTemplate(false, [](const std::string& k) {
             return k == "main.type" ? "SQLite" : k == "main.database" ? "one" : "";
           }));
  db::WatchDB(true);
  utils::Background.WaitIdle();  // the repair has run (nothing missing)
  // The hook may be called from the watching thread while the test searches the list, so both
  // sides take the lock.
  std::mutex mu;
  std::vector<std::string> logs;
  utils::SetLogHook([&](utils::LogLevel, std::string_view msg, const utils::Map&) {
    std::lock_guard lk(mu);
    logs.emplace_back(msg);
  });
  auto seen = [&](const std::string& m) {
    std::lock_guard lk(mu);
    return std::find(logs.begin(), logs.end(), m) != logs.end();
  };
  // Polls for up to 100 * 50 ms, about five seconds, and then asks once more, so the result is the
  // state at the end.
  auto wait_for = [&](const std::function<bool()>& ok) {
    for (int i = 0; i < 100 && !ok(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return ok();
  };

  // The file says SQLite, and the settings report the type in lower case.
  EXPECT_EQ(db::MainDB.Info().Type, "sqlite");
  auto first = db::MainDB.Client().pool();
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "sqlite/one.db"));

  // An unreachable server: the reload is skipped and the running pool stays.
  WriteAll(File(), "[main]\ntype=\"MySQL\"\nhostname=\"127.0.0.1\"\nport=\"1\"\ndatabase=\"x\"\n");
  // Waiting for this message matters: comparing the pools at once would also pass if the change
  // had not been noticed yet.
  ASSERT_TRUE(wait_for([&] { return seen("尝试建立新的主连接失败，跳过热重载"); }));
  EXPECT_EQ(db::MainDB.Client().pool(), first);

  WriteAll(File(), SqliteFile("two"));
  // This message comes at the end of a reload, so the one about the replaced connection can be
  // checked without another wait.
  ASSERT_TRUE(wait_for([&] { return seen("热重载完成：运行时 MainDB 引擎已更新"); }));
  EXPECT_TRUE(seen("热重载：主 Sqlite 连接已替换"));
  auto second = db::MainDB.Client();
  ASSERT_TRUE(second);
  EXPECT_NE(second.pool(), first);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "sqlite/two.db"));
  EXPECT_EQ(db::MainDB.Info().Type, "sqlite");
}

// Only the first caller connects; the others find the same pool (a second WatchDB would
// replace it under a migration already running).
TEST_F(DbConfTest, WatchDBOnceConnectsOnce) {
  std::filesystem::create_directories(File().parent_path());
  WriteAll(File(), SqliteFile("once"));
  // Four threads add to the counter, so it is atomic. A sum of 1 means exactly one call returned
  // true.
  std::atomic<int> ran{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) callers.emplace_back([&] { ran += db::WatchDBOnce() ? 1 : 0; });
  for (auto& t : callers) t.join();
  EXPECT_EQ(ran.load(), 1);
  auto pool = db::MainDB.Client().pool();
  ASSERT_TRUE(pool);
  // A later call on the same thread is refused too, and the pool must still be the one from
  // before.
  EXPECT_FALSE(db::WatchDBOnce());
  EXPECT_EQ(db::MainDB.Client().pool(), pool);
}

}  // namespace
