/*
 * Writes records through the logging layer and reads the files back, so the checks are on the
 * exact JSON text on disk. LogBuilder.Init builds the shared set of level loggers, core::Log
 * writes to it, and Log.Current() gives the paths to read. The clock is fixed first where a time
 * or date is part of the expected text. The rotation tests build a LevelLogger of their own with
 * small limits.
 */
#include <algorithm>
#include <thread>

#include "core/log.h"
#include "fixture.h"
#include "utils/log_hook.h"

namespace {

using coretest::ReadFile;

class LogTest : public coretest::TempRoot {
 protected:
  // An empty text gives no lines, and a last line without a newline still counts, so the size of
  // the result is the number of records.
  std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(path));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

TEST_F(LogTest, RecordLayout) {
  FixClock(1'700'000'000);
  core::LogBuilder.Init();
  auto set = core::Log.Current();
  ASSERT_TRUE(set);
  EXPECT_EQ(set->info->path(), "runtime/logs/" + core::LocalDateText(1'700'000'000) + "/info.log");
  // The fields come out sorted by key, so a precedes b. The first text is the message and the
  // second is dropped; without a text, the level name becomes the message, as for error and debug
  // below.
  core::Log.Info({{"b", 2}, {"a", "x"}}, "done", "ignored");
  core::Log.Error({{"error", utils::Error("boom").message()}});
  // A record without fields is dropped even when it has a message. The check below that no warn
  // file exists also shows that Init creates no file ahead of a record.
  core::Log.Warn({}, "nothing");
  core::Log.Debug({{"list", utils::List{1, "two"}}, {"ok", true}});
  std::string t = core::LocalTimeText(1'700'000'000);
  EXPECT_EQ(Lines(set->info->path()), (std::vector<std::string>{
      R"({"level":"info","time":")" + t + R"(","msg":"done","a":"x","b":2})"}));
  EXPECT_EQ(Lines(set->error->path()), (std::vector<std::string>{
      R"({"level":"error","time":")" + t + R"(","msg":"error","error":"boom"})"}));
  EXPECT_FALSE(std::filesystem::exists(set->warn->path()));
  EXPECT_EQ(Lines(set->debug->path()), (std::vector<std::string>{
      R"({"level":"debug","time":")" + t + R"(","msg":"debug","list":[1,"two"],"ok":true})"}));
}

TEST_F(LogTest, LowerLayersLogThroughTheLoggersOnceBuilt) {
  FixClock(1'700'000'000);
  testing::internal::CaptureStderr();
  utils::LogWarn("before", {{"k", 1}});  // no loggers yet: standard error
  std::string early = testing::internal::GetCapturedStderr();
  EXPECT_EQ(early, "{\"level\":\"warn\",\"msg\":\"before\",\"k\":1}\n");
  core::LogBuilder.Init();
  utils::LogWarn("after", {{"k", 2}});
  // This route masks too: the key stays and the value becomes six asterisks.
  utils::LogError("masked", {{"password", "hunter2"}});
  std::string t = core::LocalTimeText(1'700'000'000);
  auto set = core::Log.Current();
  EXPECT_EQ(Lines(set->warn->path()), (std::vector<std::string>{
      R"({"level":"warn","time":")" + t + R"(","msg":"after","k":2})"}));
  EXPECT_EQ(Lines(set->error->path()), (std::vector<std::string>{
      R"({"level":"error","time":")" + t + R"(","msg":"masked","password":"******"})"}));
}

TEST_F(LogTest, SecretsNeverReachTheFile) {
  core::LogBuilder.Init();
  // The secrets sit at three depths: top-level keys in mixed case, keys of a nested map, and a
  // header line inside raw request text.
  core::Log.Info({{"password", "hunter2"},
                  {"Authorization", "Bearer abc"},
                  {"X-Api-Key", "k-123"},
                  {"cookie", "s=1"},
                  {"params", utils::Map{{"account", "ann"}, {"code", "123456"}, {"newPassword", "p"},
                                        {"token", "t0k"}, {"access_key_secret", "s3"}, {"app_key", "ak"}}},
                  {"request", "GET / HTTP/1.1\r\nAuthorization: Bearer xyz\r\nHost: a\r\n"},
                  {"path", "/api/comm/sign-in"}},
                 "middleware");
  std::string text = ReadFile(core::Log.Current()->info->path());
  // The short values ak and p are searched with their quotes, because the bare letters also occur
  // in harmless text such as path.
  for (const char* secret : {"hunter2", "Bearer", "k-123", "s=1", "123456", "t0k", "s3", "\"ak\"", "xyz", "\"p\""})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  // Neighbours of the secrets must survive, so dropping the whole map or the whole request text
  // would fail here.
  EXPECT_NE(text.find("\"account\":\"ann\""), std::string::npos);
  EXPECT_NE(text.find("\"path\":\"/api/comm/sign-in\""), std::string::npos);
  EXPECT_NE(text.find("Host: a"), std::string::npos);
}

TEST_F(LogTest, RotationBySizeKeepsTheNewestBackups) {
  core::RotateOptions o;
  // A record takes more than 110 bytes, so two never fit into 200 and each file holds one. Twenty
  // writes therefore rotate 19 times, and 2 of those backups may stay.
  o.max_bytes = 200;
  o.max_backups = 2;
  core::LevelLogger logger("info", "runtime/logs/rot/info.log", o);
  for (int i = 0; i < 20; ++i) logger.Write("m", {{"i", i}, {"pad", std::string(60, 'x')}});
  std::vector<std::string> rotated;
  for (const auto& e : std::filesystem::directory_iterator("runtime/logs/rot"))
    if (e.path().filename() != "info.log") rotated.push_back(e.path().filename().string());
  EXPECT_EQ(rotated.size(), 2u);
  for (const auto& n : rotated) EXPECT_TRUE(n.starts_with("info-") && n.ends_with(".log")) << n;
  auto lines = Lines("runtime/logs/rot/info.log");
  ASSERT_FALSE(lines.empty());
  EXPECT_LE(ReadFile("runtime/logs/rot/info.log").size(), 200u);
  EXPECT_NE(lines.back().find("\"i\":19"), std::string::npos);
}

// Records kept for later reach the file in order, after a direct write only when kept before
// it, rotated on the same size limit; what is still kept when the logger goes away is written.
TEST_F(LogTest, KeptRecordsKeepOrderAndRotation) {
  {
    core::LevelLogger logger("info", "runtime/logs/later/info.log", {});
    for (int i = 0; i < 20; ++i) logger.WriteLater("m", {{"i", i}});
    logger.Write("direct", {{"i", 20}});
    for (int i = 21; i < 24; ++i) logger.WriteLater("m", {{"i", i}});
  }
  auto lines = Lines("runtime/logs/later/info.log");
  ASSERT_EQ(lines.size(), 24u);
  // The closing brace is part of the search, so that record 2 is not mistaken for record 20.
  for (int i = 0; i < 24; ++i)
    EXPECT_NE(lines[i].find("\"i\":" + std::to_string(i) + "}"), std::string::npos) << lines[i];

  core::RotateOptions o;
  // The backup limit keeps its default here, and the total of 20 below holds only if no rotated
  // file is removed.
  o.max_bytes = 200;
  {
    core::LevelLogger logger("info", "runtime/logs/rot/info.log", o);
    for (int i = 0; i < 20; ++i) logger.WriteLater("m", {{"i", i}, {"pad", std::string(60, 'x')}});
    logger.Flush();
  }
  size_t total = 0, files = 0;
  for (const auto& e : std::filesystem::directory_iterator("runtime/logs/rot")) {
    ++files;
    EXPECT_LE(ReadFile(e.path().string()).size(), 200u) << e.path();
    total += Lines(e.path().string()).size();
  }
  EXPECT_EQ(total, 20u);
  // Twenty records of over 110 bytes need at least 12 files of 200 bytes, so a batch written in
  // one piece would fail.
  EXPECT_GT(files, 5u);
}

TEST_F(LogTest, RebuildOnlyWhenTheLogSectionChanges) {
  core::LogBuilder.Init();
  auto first = core::Log.Current();
  auto r = core::Env.Get();
  // r is a copy, so the change counts only after Save. Watcher is then called by hand, and an
  // unchanged pointer from Current() means no rebuild.
  r.SMS.Email.Account = "a@example.org";
  core::Env.Save(r);
  core::LogBuilder.Watcher();
  EXPECT_EQ(core::Log.Current(), first) << "sms change: no rebuild";
  r = core::Env.Get();
  r.Log.Size = 5;
  core::Env.Save(r);
  // Moving the clock makes the rebuild visible in the path as well, since the dated folder is
  // chosen when the set is built.
  FixClock(1'800'000'000);  // another day
  core::LogBuilder.Watcher();
  auto second = core::Log.Current();
  EXPECT_NE(second, first);
  EXPECT_EQ(second->info->path(), "runtime/logs/" + core::LocalDateText(1'800'000'000) + "/info.log");
  EXPECT_EQ(core::Env.Current().Log.Size, 5);
}

TEST_F(LogTest, ConcurrentWritersNeverInterleave) {
  core::LogBuilder.Init();
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([t] {
      // Long records from four threads make a torn write likely to show, either as a line that
      // fails to parse or as a count other than 4 * 100.
      for (int i = 0; i < 100; ++i) core::Log.Info({{"t", t}, {"pad", std::string(500, 'a' + t)}});
    });
  for (auto& t : ts) t.join();
  auto lines = Lines(core::Log.Current()->info->path());
  EXPECT_EQ(lines.size(), 400u);
  for (const auto& l : lines) {
    utils::Value v;
    EXPECT_TRUE(utils::Json.Parse(l, v).ok()) << l.substr(0, 80);
  }
}

}  // namespace
