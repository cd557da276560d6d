#include <sys/stat.h>

#include <thread>

#include "core/app.h"
#include "fixture.h"

namespace {

using coretest::ReadFile;
using coretest::WriteFile;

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
  EXPECT_NE(t.find("token_name  = \"a\\\"b\\\\c\\n\"\n"), std::string::npos) << t;
}

TEST_F(AppTest, FirstStartCreatesTheTemplateAndKeepsZeroSettings) {
  core::AppClass app;
  ASSERT_TRUE(app.toml());
  EXPECT_EQ(ReadFile(File()), kTemplate);
  app.Stop();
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
  want.replace(want.find("2000"), 4, "3000");
  EXPECT_EQ(ReadFile(File()), want);
}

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
  auto interval = core::Env.Interval;
  core::Env.Interval = std::chrono::seconds(0);
  WriteFile(File(), "[app]\nport = 3000\n");
  std::string want = kTemplate;
  want.replace(want.find("2000"), 4, "3000");
  {
    core::AppClass app;
    app.Init();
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
  for (int i = 0; i < 100 && app.Get().App.Debug; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(app.Get().App.Debug);
  app.Stop();
}

}  // namespace
