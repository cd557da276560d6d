/*
 * Exercises message lookup by language, the parsing of Accept-Language headers and Sprintf. The
 * fixture writes small language files, and In makes a record that reads one of them. Value returns
 * the message with its stored type, while Text writes it as text and reports whether the file was
 * there. The later tests change, remove or alternate files to show that what is kept in memory
 * never answers for the wrong file.
 */
#include "utils/lang.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "utils/record.h"
#include "utils/temp_dir.h"

using namespace utils;

class LangTest : public testutil::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The name user.name exists both as a whole key and as a path into user, so a lookup has to
    // try the whole key before it follows the dots.
    Write("config/i18n/en.json", R"({
      "登录成功": "Signed in",
      "%s 不能为空！": "%s must not be empty!",
      "user.name": "top level wins",
      "user": {"name": "nested", "age": "nested age"},
      "empty": "",
      "count": 3
    })");
    Write("config/i18n/zh-cn.json", R"({"默认": "zh text"})");
  }
  static LangClass In(const std::string& code) {
    LangClass l;
    l.Lang = code;
    // New returns a reference to the local l, so the return by value copies the record before l
    // goes away.
    return Lang.New(l);
  }
};

TEST_F(LangTest, ValueLookups) {
  struct Case {
    const char* key;
    List args;
    Value want;
  };
  // A key that is not found becomes the message itself and is still formatted: "absent %d items"
  // with 3 gives "absent 3 items".
  const Case cases[] = {
      {"登录成功", {}, "Signed in"},
      {"%s 不能为空！", {"id"}, "id must not be empty!"},
      {"user.name", {}, "top level wins"},
      {"user.age", {}, "nested age"},
      {"empty", {}, "empty"},                // an empty text counts as absent
      {"absent %d items", {3}, "absent 3 items"},
      {"absent", {}, "absent"},
      {"count", {}, 3},                      // found values keep their type
      {"user.none", {}, "user.none"},
  };
  auto en = In("en");
  for (const auto& c : cases) {
    EXPECT_EQ(en.Value(c.key, c.args), c.want) << c.key;
    // the text form is what the replies send: the same message as text
    std::string text = "left over";
    // The preset text shows that Text replaces what its output held instead of adding to it.
    EXPECT_TRUE(en.Text(c.key, c.args, text)) << c.key;
    EXPECT_EQ(text, cast::String(c.want)) << c.key;
  }
}

TEST_F(LangTest, MissingOrBrokenFiles) {
  // A missing file gives null, unlike a missing key, which gives the key back. Text marks the same
  // difference by returning false, and it clears its output.
  EXPECT_TRUE(In("fr").Value("登录成功").is_null());
  EXPECT_EQ(cast::String(In("fr").Value("登录成功")), "");
  std::string text = "left over";
  EXPECT_FALSE(In("fr").Text("登录成功", {}, text));
  EXPECT_EQ(text, "");
  // This is valid JSON but not an object, so the file counts as present with no messages in it,
  // and lookups fall back to the key.
  Write("config/i18n/bad.json", "[1,2]");
  EXPECT_EQ(In("bad").Value("登录成功"), Value("登录成功"));
  EXPECT_TRUE(In("bad").Text("登录成功", {}, text));
  EXPECT_EQ(text, "登录成功");
}

// Files are looked at no more than once a second.
TEST_F(LangTest, AnEditedOrRemovedFileIsReadAgainWithinASecond) {
  auto en = In("en");
  auto within = [&](auto done) {
    // The limit of 2.5 seconds leaves room for the one-second interval between looks at the file,
    // and the condition is tried once more after the time is up.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return done();
  };
  EXPECT_EQ(en.Value("登录成功"), Value("Signed in"));
  std::string before;
  EXPECT_TRUE(en.Text("登录成功", {}, before));
  EXPECT_EQ(before, "Signed in");
  Write("config/i18n/en.json", R"({"登录成功": "Logged in"})");
  EXPECT_TRUE(within([&] { return en.Value("登录成功") == Value("Logged in"); })) << en.Value("登录成功");
  // the text a thread found last in the old file is not the answer from the new one
  std::string text;
  EXPECT_TRUE(en.Text("登录成功", {}, text));
  EXPECT_EQ(text, "Logged in");
  // A removed file must end in null, the answer for a missing file, and not go on giving the last
  // text read.
  std::filesystem::remove("config/i18n/en.json");
  EXPECT_TRUE(within([&] { return en.Value("登录成功").is_null(); })) << en.Value("登录成功");
}

// A thread keeps the file it read last: records that differ in their directory, language or
// file kind, asked in turn, each still read their own file.
TEST_F(LangTest, RecordsAskedInTurnReadTheirOwnFiles) {
  Write("other/en.json", R"({"登录成功": "from the other folder"})");
  // The content is JSON although the name ends in toml: Mode picks the file by its ending, and the
  // text inside is still read as JSON here.
  Write("config/i18n/en.toml", R"({"登录成功": "from another kind of file"})");
  auto en = In("en"), zh = In("zh-cn"), other = In("en"), toml = In("en");
  other.Directory = "other/";
  toml.Mode = "toml";
  // Neighbours in this list differ in directory, language or mode, so a kept file compared by too
  // few of these would give the previous record's text. The zh-cn file lacks the key, hence the
  // key itself.
  const std::pair<const LangClass*, const char*> asks[] = {
      {&en, "Signed in"}, {&other, "from the other folder"}, {&zh, "登录成功"}, {&toml, "from another kind of file"},
      {&en, "Signed in"}, {&toml, "from another kind of file"}, {&other, "from the other folder"}, {&en, "Signed in"},
  };
  for (const auto& [rec, want] : asks) {
    std::string text;
    EXPECT_TRUE(rec->Text("登录成功", {}, text)) << rec->Directory << rec->Lang << rec->Mode;
    EXPECT_EQ(text, want) << rec->Directory << rec->Lang << rec->Mode;
  }
  std::string text;
  EXPECT_FALSE(In("fr").Text("登录成功", {}, text));  // a file that is not there is not the last one
  EXPECT_TRUE(en.Text("登录成功", {}, text));
  EXPECT_EQ(text, "Signed in");
}

TEST_F(LangTest, CodesThatCouldNameOtherFilesFallBack) {
  // This file lies two levels above config/i18n/, exactly where the code ../../secret would lead
  // if it were put into the path unchecked.
  Write("secret.json", R"({"默认": "leaked"})");
  // Accepted codes are lowercased and keep their dash or underscore. Path parts, spaces, an empty
  // code and the last row's 33 characters all fall back to zh-cn.
  const std::pair<const char*, const char*> cases[] = {
      {"en", "en"},           {"EN-US", "en-us"},      {"zh_CN", "zh_cn"},
      {"../../secret", "zh-cn"}, {"en/../../x", "zh-cn"}, {"", "zh-cn"},
      {"en us", "zh-cn"},     {"abcdefghijklmnopqrstuvwxyz0123456", "zh-cn"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(LangClass::SafeCode(in), want) << in;
  EXPECT_EQ(In("../../secret").Value("默认"), Value("zh text"));
}

TEST(LangNew, Defaults) {
  auto d = Lang.New();
  EXPECT_EQ(d.Directory, "config/i18n/");
  EXPECT_EQ(d.Lang, "zh-cn");
  EXPECT_EQ(d.Mode, "json");
  LangClass rec;
  rec.Lang = "en-us";
  // New fills the empty fields of the record it is given and returns that same object, so a Lang
  // already set survives.
  LangClass& same = Lang.New(rec);
  EXPECT_EQ(&same, &rec);
  EXPECT_EQ(rec.Directory, "config/i18n/");
  EXPECT_EQ(rec.Lang, "en-us");
  EXPECT_EQ(rec.Mode, "json");
  EXPECT_EQ(rec.FilePath(), "config/i18n/en-us.json");
}

TEST(AcceptLanguageTest, Table) {
  struct Case {
    const char* header;
    const char* best;
    std::vector<std::pair<std::string, double>> entries;
  };
  // Entries keep the header's order and their leading spaces, hence " fr". Best takes the highest
  // quality, and the first entry wins a tie. An entry without a language is listed but loses to a
  // named one: de wins with 0.1 against 0.9.
  const Case cases[] = {
      {"zh-CN,zh;q=0.9,en;q=0.8", "zh-CN", {{"zh-CN", 1}, {"zh", 0.9}, {"en", 0.8}}},
      {"en;q=0.5,fr;q=0.8", "fr", {{"en", 0.5}, {"fr", 0.8}}},
      {"en;q=0.5,fr;q=0.5", "en", {{"en", 0.5}, {"fr", 0.5}}},
      {"en, fr", "en", {{"en", 1}, {" fr", 1}}},
      {"", "", {{"", 1}}},
      {";q=0.9,de;q=0.1", "de", {{"", 0.9}, {"de", 0.1}}},
      {"da;0.7", "da", {{"da", 0.7}}},
  };
  for (const auto& c : cases) {
    auto r = Lang.AcceptLanguage(c.header);
    ASSERT_TRUE(r.Error.ok()) << c.header;
    EXPECT_EQ(r.Best, c.best) << c.header;
    // The sizes must agree before the loop uses the index of one list on the other.
    ASSERT_EQ(r.Languages.size(), c.entries.size()) << c.header;
    for (size_t i = 0; i < c.entries.size(); ++i) {
      EXPECT_EQ(r.Languages[i].Language, c.entries[i].first);
      EXPECT_DOUBLE_EQ(r.Languages[i].Quality, c.entries[i].second);
    }
  }
  // The space before q makes this quality unreadable, and one bad entry fails the whole header: no
  // best and no list.
  auto bad = Lang.AcceptLanguage("en; q=0.5");
  ASSERT_FALSE(bad.Error.ok());
  EXPECT_EQ(bad.Error.message().rfind("invalid quality value: ", 0), 0u);
  EXPECT_TRUE(bad.Best.empty());
  EXPECT_TRUE(bad.Languages.empty());
}

TEST(SprintfTest, Table) {
  struct Case {
    const char* format;
    List args;
    const char* want;
  };
  // Mistakes are written into the text in the style of Go's fmt instead of failing. Zero padding
  // counts the sign, so %05d of -42 is -0042. Width and precision count characters, not bytes: %3s
  // puts two spaces before the single character 中.
  const Case cases[] = {
      {"%s 不能为空！", {"id"}, "id 不能为空！"},
      {"%d%%", {50}, "50%"},
      {"%5d|%-5d|%05d", {42, 42, -42}, "   42|42   |-0042"},
      {"%.2f %v %v", {3.14159, 2.5, 1e21}, "3.14 2.5 1e+21"},
      {"%x %X %q", {255, "hi", "a\"b"}, "ff 6869 \"a\\\"b\""},
      {"%v %v %v", {true, nullptr, List{1, "a"}}, "true <nil> [1 a]"},
      {"%d", {"abc"}, "%!d(string=abc)"},
      {"%s", {7}, "%!s(int=7)"},
      {"%d %d", {1}, "1 %!d(MISSING)"},
      {"x", {1, "y"}, "x%!(EXTRA int=1, string=y)"},
      {"%", {}, "%!(NOVERB)"},
      {"%.1s|%3s", {"密码", "中"}, "密|  中"},
      {"%t %c", {false, 20320}, "false 你"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sprintf(c.format, c.args), c.want) << c.format;
}

TEST(ShippedMessages, DefaultLanguageFileIsAnObject) {
  LangClass l = Lang.New();
  l.Directory = std::string(TEST_SOURCE_DIR) + "/config/i18n/";
  // A missing file would give null, so getting the key's own text back shows that the shipped file
  // was found.
  EXPECT_EQ(l.Value("%s 不能为空！", {"id"}), Value("id 不能为空！"));
  EXPECT_EQ(l.Value("登录成功"), Value("登录成功"));
}
