/*
 * Tests how a TOML settings file is created, read, replaced and watched, and how values are
 * written as TOML text. ConfigFile::Read loads a valid file, writes the template when the file is
 * missing, and moves a file it cannot parse to .bak before writing the template. Its result holds
 * a snapshot in Result and the live settings in Reader. Get asks the live settings, so a later
 * reload shows there and not in the snapshot. File tests use relative paths with the Read, Write
 * and Perm helpers of their fixture.
 */
#include "utils/config_file.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "utils/temp_dir.h"

using namespace utils;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Created files are compared with this text byte for byte, and its port of 2000 is what a second
// read must find.
const char* kTemplate = "# app settings\n[app]\nport = 2000\ndebug = false\ntoken_name = \"QUEN_LOGIN_TOKEN\"\n";

// Empty content means there is no template, and a missing file is then an error.
ConfigFile App(std::string content = kTemplate) { return ConfigFile{"config/toml", "toml", "app", std::move(content)}; }

struct DbSection {
  std::string Type;
  std::string HostName;
  int64_t Port = 0;
  std::string Password;
  // The names given to Json are matched to file keys without regard to case. The static record is
  // built on the first call and shared afterwards.
  static const Record& Describe() {
    static const auto r = Record::Make<DbSection>("DbSection",
        UTILS_FIELD(DbSection, Type).Json("type"),
        UTILS_FIELD(DbSection, HostName).Json("hostname"),
        UTILS_FIELD(DbSection, Port).Json("port"),
        UTILS_FIELD(DbSection, Password).Json("password"));
    return r;
  }
};
struct DbSettings {
  DbSection Main;
  // No test file sets this key, so a changed value would mean that Unmarshal resets absent fields.
  std::string Untouched = "keep";
  static const Record& Describe() {
    static const auto r = Record::Make<DbSettings>("DbSettings",
        UTILS_FIELD(DbSettings, Main).Json("main"),
        UTILS_FIELD(DbSettings, Untouched).Json("untouched"));
    return r;
  }
};

}  // namespace

class ConfigFileTest : public testutil::TempDirTest {};

TEST_F(ConfigFileTest, MissingFileIsCreatedFromTheTemplate) {
  auto r = App().Read();
  ASSERT_TRUE(r.Error.ok()) << r.Error.message();
  EXPECT_EQ(Perm("config/toml"), 0755u);
  EXPECT_EQ(Read("config/toml/app.toml"), kTemplate);
  EXPECT_EQ(Perm("config/toml/app.toml"), 0600u);  // settings files may hold passwords
  EXPECT_TRUE(r.Result.empty());
  // Read wrote the file without loading it, so the caller's default wins over the 2000 now on
  // disk.
  EXPECT_EQ(r.Get("app.port", 1234), Value(1234));  // not loaded until read again
  ASSERT_TRUE(r.Reader->ReadInConfig().ok());
  EXPECT_EQ(r.Get("app.port", 1234), Value(2000));
}

TEST_F(ConfigFileTest, MissingFileWithoutTemplateIsNotWritten) {
  auto r = App("").Read();
  ASSERT_FALSE(r.Error.ok());
  EXPECT_NE(r.Error.message().find("Config File \"app\" Not Found"), std::string::npos) << r.Error.message();
  EXPECT_FALSE(fs::exists("config/toml/app.toml"));
  // The result stays usable after a failure, and Get simply answers with the default.
  EXPECT_EQ(r.Get("app.port", 7), Value(7));
}

TEST_F(ConfigFileTest, UnparsableFileIsKeptAsBakThenReplaced) {
  // The table header lacks its closing bracket, so parsing fails. The text holds a password, which
  // is why the mode of the backup is checked too.
  const std::string broken = "[database\npassword = \"s3cret\"\n";
  Write("config/toml/app.toml", broken);
  auto r = App().Read();
  ASSERT_TRUE(r.Error.ok()) << r.Error.message();
  EXPECT_EQ(Read("config/toml/app.toml"), kTemplate);
  EXPECT_EQ(Read("config/toml/app.toml.bak"), broken);
  EXPECT_EQ(Perm("config/toml/app.toml.bak"), 0600u);
  EXPECT_TRUE(r.Result.empty());
}

TEST_F(ConfigFileTest, WhenNoBackupCanBeMadeTheFileStays) {
  Write("config/toml/app.toml", "not = [valid");
  // A directory with something in it can neither be opened for writing nor be replaced by a
  // rename.
  fs::create_directories("config/toml/app.toml.bak/blocker");  // .bak cannot be written
  auto r = App().Read();
  ASSERT_FALSE(r.Error.ok());
  EXPECT_EQ(r.Error.message().rfind("备份配置文件失败: ", 0), 0u) << r.Error.message();
  // Without a backup the broken text is the only copy, so the template must not overwrite it.
  EXPECT_EQ(Read("config/toml/app.toml"), "not = [valid");
}

TEST_F(ConfigFileTest, ValidFileIsReadNotWritten) {
  const std::string text = "[App]\nPort = 8080\ndebug = false\nzero = 0\nname = \"x\"\n[db.main]\nhost = \"h\"\n";
  Write("config/toml/app.toml", text);
  auto r = App().Read();
  ASSERT_TRUE(r.Error.ok()) << r.Error.message();
  EXPECT_EQ(Read("config/toml/app.toml"), text);
  EXPECT_FALSE(fs::exists("config/toml/app.toml.bak"));
  ASSERT_TRUE(r.Result.contains("app"));  // keys in lower case
  EXPECT_EQ(r.Result.at("app").as_object().at("port"), Value(8080));

  struct Case {
    const char* key;
    Value def;
    Value want;
  };
  // A stored 0 or false counts as unset, so app.zero gives 2000 and app.debug gives true. Key case
  // is ignored, and a path that goes on below a plain value, as in app.port.deeper, gives the
  // default.
  const Case cases[] = {
      {"app.port", 2000, 8080},     {"APP.PORT", 2000, 8080},        {"app.zero", 2000, 2000},
      {"app.debug", true, true},    {"app.missing", nullptr, nullptr}, {"app.name", "d", "x"},
      {"db.main.host", "", "h"},    {"app.port.deeper", 5, 5},
  };
  for (const auto& c : cases) EXPECT_EQ(r.Get(c.key, c.def), c.want) << c.key;
  EXPECT_EQ(r.Reader->GetStringMap("db").size(), 1u);
  // Only leaves are listed, as sorted dotted paths in lower case.
  EXPECT_EQ(r.Reader->AllKeys(),
            (std::vector<std::string>{"app.debug", "app.name", "app.port", "app.zero", "db.main.host"}));
}

TEST_F(ConfigFileTest, UnmarshalMatchesKeysWithoutCaseAndConvertsLoosely) {
  auto reader = ConfigReader::New();
  ASSERT_TRUE(reader->ReadConfig("[MAIN]\ntype = \"SQLite\"\nHostname = \"db\"\nport = \"3306\"\n").ok());
  DbSettings s;
  ASSERT_TRUE(reader->Unmarshal(s).ok());
  EXPECT_EQ(s.Main.Type, "SQLite");
  EXPECT_EQ(s.Main.HostName, "db");
  EXPECT_EQ(s.Main.Port, 3306);
  EXPECT_EQ(s.Untouched, "keep");  // keys the file lacks leave their fields

  // main is now a number and cannot fill the DbSection record, so Unmarshal reports an error.
  ASSERT_TRUE(reader->ReadConfig("main = 3\n").ok());
  EXPECT_FALSE(reader->Unmarshal(s).ok());
  EXPECT_FALSE(reader->ReadConfig("[broken").ok());
  EXPECT_EQ(reader->Get("main"), Value(3));  // a failed read keeps the settings
}

TEST_F(ConfigFileTest, AnEditWhileWatchedIsReadAgain) {
  Write("config/toml/app.toml", "[app]\nport = 1\n");
  auto r = App().Read();
  ASSERT_TRUE(r.Error.ok()) << r.Error.message();
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    int calls = 0;
  };
  // The reader keeps the callback and may run it on another thread, so the state is shared by
  // pointer and guarded by its mutex.
  auto seen = std::make_shared<Seen>();
  // Registered before WatchConfig starts, so that no change can arrive without a callback.
  r.Reader->OnConfigChange([seen](const FileEvent&) {
    std::lock_guard lock(seen->mu);
    ++seen->calls;
    seen->cv.notify_all();
  });
  ASSERT_TRUE(r.Reader->WatchConfig().ok());
  Write("config/toml/app.toml", "[app]\nport = 2\n");
  {
    std::unique_lock lock(seen->mu);
    // The predicate covers both a spurious wake and a call that came before the wait began.
    ASSERT_TRUE(seen->cv.wait_for(lock, 1s, [&] { return seen->calls >= 1; }));
  }
  EXPECT_EQ(r.Get("app.port"), Value(2));
  EXPECT_EQ(r.Result.at("app").as_object().at("port"), Value(1));  // the snapshot stays

  // A broken edit does not replace the live settings nor call back.
  Write("config/toml/app.toml", "[app\n");
  // Nothing signals that an edit was ignored, so the test can only let time pass and then look.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(r.Get("app.port"), Value(2));
  {
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->calls, 1);
  }
  r.Reader->StopWatch();
}

TEST(TomlText, EscapeAndValues) {
  const std::pair<const char*, const char*> cases[] = {
      {"plain", "plain"},
      {"a\"b", "a\\\"b"},
      {"back\\slash", "back\\\\slash"},
      {"line\nnext\ttab\r", "line\\nnext\\ttab\\r"},
      {"\x01\x7f", "\\u0001\\u007F"},
      {"密码", "密码"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TomlEscape(in), want) << in;

  // Whatever a value holds, the rendered file parses back to it.
  const std::string hostile = "x\"\n[evil]\npassword = \"owned";
  auto reader = ConfigReader::New();
  std::string text = "[main]\npassword = " + TomlQuote(hostile) + "\nport = " + TomlValue(Value(3306)) +
                     "\nratio = " + TomlValue(Value(2.0)) + "\nlist = " + TomlValue(Value(List{1, "a"})) + "\n";
  ASSERT_TRUE(reader->ReadConfig(text).ok()) << text;
  EXPECT_EQ(reader->Get("main.password"), Value(hostile));
  EXPECT_EQ(reader->Get("main.port"), Value(3306));
  // The value has to be written with a sign of being a float: a bare 2 would read back as an
  // integer and not be equal.
  EXPECT_EQ(reader->Get("main.ratio"), Value(2.0));
  EXPECT_EQ(reader->Get("main.list"), Value(List{1, "a"}));
  // Unescaped, the quote and line breaks would have ended the string and opened an [evil] table.
  // Null shows that they stayed inside the password.
  EXPECT_TRUE(reader->Get("evil").is_null());
}
