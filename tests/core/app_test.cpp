/*
 * Checks how config/toml/app.toml is created, repaired, read and refused, inside the temporary
 * working directory that the base fixture sets up. Tests put a file there, drive a core::AppClass
 * over it and compare the resulting bytes or the decoded record. toml() and update() do their work
 * within the call, so their results are checked at once. Init() repairs and follows the file in
 * the background, so those tests poll with a time limit and call Stop() at the end.
 */
#include <sys/stat.h>

#include <thread>

#include "core/app.h"
#include "fixture.h"

namespace {

using coretest::ReadFile;
using coretest::WriteFile;

// Compared byte for byte, so spacing, comments and key order all count. "2000" must occur only
// once in it: the repair tests find that text and put another port in its place.
const char* kTemplate =
    "# ======== 基础服务配置 - 修改此文件建议重启服务 ========\n"
    "\n"
    "# 应用配置\n"
    "[app]\n"
    "# 项目运行端口\n"
    "port        = 2000\n"
    "# 调试模式\n"
    "debug       = false\n"
    "# 登录token名称（别乱改，别作死）\n"
    "token_name  = \"QUEN_LOGIN_TOKEN\"\n";

class AppTest : public coretest::TempRoot {
 protected:
  std::filesystem::path File() const { return root_ / "config/toml/app.toml"; }
};

TEST_F(AppTest, TemplateText) {
  EXPECT_EQ(core::AppTemplate(), kTemplate);
  // values are rendered as TOML strings, escaped
  std::string t = core::AppTemplate(2000, false, "a\"b\\c\n");
  // The quote, the backslash and the newline each come out as a two-character escape. A bare quote
  // would end the TOML string early, and a raw newline is not allowed in one.
  EXPECT_NE(t.find("token_name  = \"a\\\"b\\\\c\\n\"\n"), std::string::npos) << t;
}

TEST_F(AppTest, FirstStartCreatesTheTemplateAndKeepsZeroSettings) {
  core::AppClass app;
  ASSERT_TRUE(app.toml());
  EXPECT_EQ(ReadFile(File()), kTemplate);
  app.Stop();
  // A second object shares no state with the first, so the values checked below must come from the
  // file.
  core::AppClass next;  // the next start reads it
  ASSERT_TRUE(next.toml());
  auto reader = next.Response().Reader;
  ASSERT_TRUE(reader);
  core::types::Toml t;
  ASSERT_TRUE(reader->Unmarshal(t).ok());
  EXPECT_EQ(t.App.Port, 2000);
  EXPECT_EQ(t.App.TokenName, "QUEN_LOGIN_TOKEN");
}

TEST_F(AppTest, RepairAddsMissingKeysAndKeepsValues) {
  WriteFile(File(), "[app]\nport = 3000\n");
  core::AppClass app;
  app.update();
  std::string want = kTemplate;
  // The expected file is the whole template with four characters swapped: port 3000 survives,
  // while debug and token_name come from the template.
  want.replace(want.find("2000"), 4, "3000");
  EXPECT_EQ(ReadFile(File()), want);
}

// A file without a port is served on 8080: the repair writes that port, not the template's.
TEST_F(AppTest, RepairOfAFileWithoutAPortWritesThePortItIsServedOn) {
  WriteFile(File(), "[app]\ndebug = true\n");
  core::AppClass app;
  app.update();
  // Debug keeps the file's true, and the token name is the template's default.
  EXPECT_EQ(ReadFile(File()), core::AppTemplate(8080, true));
}

TEST(ServedPort, AcceptsPortsAndRefusesEverythingElse) {
  struct Case {
    const char* toml;  // the value of `port`, "" for none
    // Zero can mark a refusal because it is itself outside the accepted range.
    int port;          // 0: refused
  } cases[] = {
      {"", 8080},          {"1", 1},          {"65535", 65535},  {"2000", 2000},   {"\"8081\"", 8081},
      {"0", 0},            {"65536", 0},      {"99999", 0},      {"-1", 0},
      {"\"\"", 0},         {"\"80a\"", 0},    {"\"-80\"", 0},    {"\" 80\"", 0},   {"80.0", 0},
      {"true", 0},         {"[80]", 0},       {"{ a = 1 }", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    auto reader = utils::ConfigReader::New();
    // An empty first character leaves the port line out altogether. That differs from the case
    // holding two quotes, which writes an empty TOML string and is refused.
    std::string text = std::string("[app]\n") + (*c.toml ? std::string("port = ") + c.toml + "\n" : "");
    ASSERT_TRUE(reader->ReadConfig(text).ok());
    auto [port, err] = core::ServedPort(reader->Get("app.port"));
    if (c.port) {
      EXPECT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(port, c.port);
    } else {
      EXPECT_FALSE(err.ok());
      EXPECT_NE(err.message().find(" is not a port from 1 to 65535"), std::string::npos) << err.message();
    }
  }
}

TEST_F(AppTest, TheStartCheckRefusesAFileThatDoesNotParseOrNamesABadPort) {
  EXPECT_TRUE(core::CheckAppToml(root_.string()).ok()) << "a missing file is created later";
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {kTemplate, true}, {"[app]\ndebug = true\n", true}, {"[app]\nport = 99999\n", false},
      {"[app]\nport =\n", false}, {"this is [ not toml", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WriteFile(File(), c.text);
    auto e = core::CheckAppToml(root_.string());
    EXPECT_EQ(e.ok(), c.ok) << e.message();
    // rfind with position 0 matches only at the start, so the message must begin with the file's
    // full path.
    if (!c.ok) EXPECT_EQ(e.message().rfind(File().string() + ": ", 0), 0u) << e.message();
  }
}

// The complete file is laid out unlike the template and has an extra key, so equal bytes show it
// was neither reformatted nor trimmed.
TEST_F(AppTest, RepairLeavesCompleteOrBrokenFilesAlone) {
  for (std::string text : {std::string("[app]\nport = 1\ndebug = true\ntoken_name = \"T\"\nextra = 1\n"),
                           std::string("this is [ not toml")}) {
    WriteFile(File(), text);
    core::AppClass app;
    app.update();
    EXPECT_EQ(ReadFile(File()), text);
  }
}

// The start-up's repair comes once its interval has passed (here none), off the caller's thread.
TEST_F(AppTest, InitRepairsOnceTheIntervalHasPassed) {
  // Env is shared by the whole process, so the interval is put back at the end. Only EXPECT checks
  // lie between, and these do not leave the test early.
  auto interval = core::Env.Interval;
  core::Env.Interval = std::chrono::seconds(0);
  WriteFile(File(), "[app]\nport = 3000\n");
  std::string want = kTemplate;
  want.replace(want.find("2000"), 4, "3000");
  {
    core::AppClass app;
    app.Init();
    // Waits at most 250 times 20 ms, about 5 seconds, and stops as soon as the repaired text
    // appears.
    for (int i = 0; i < 250 && ReadFile(File()) != want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ReadFile(File()), want);
    app.Stop();
  }
  core::Env.Interval = interval;
}

TEST_F(AppTest, DecodesCaseInsensitivelyAndFollowsChanges) {
  WriteFile(File(), "[APP]\nPort = 3100\nDEBUG = true\ntoken_name = \"X\"\n");
  core::AppClass app;
  app.Init();
  auto t = app.Get();
  EXPECT_EQ(t.App.Port, 3100);
  EXPECT_TRUE(t.App.Debug);
  EXPECT_EQ(t.App.TokenName, "X");
  WriteFile(File(), "[app]\nport = 3100\ndebug = false\ntoken_name = \"X\"\n");
  // Only debug differs in the new file, so the loop ends once the change is seen, or after about 2
  // seconds.
  for (int i = 0; i < 100 && app.Get().App.Debug; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(app.Get().App.Debug);
  app.Stop();
}

}  // namespace
