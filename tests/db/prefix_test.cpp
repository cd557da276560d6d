// Table prefix and address placeholders.
#include <gtest/gtest.h>

#include <fstream>

#include "core/env.h"
#include "core/localfile.h"
#include "db/dbconf.h"
#include "db/prefix.h"
#include "fixture.h"

namespace {

// These tests change process-wide state: the settings folder, the parsed DBToml handle, core::Env,
// the shared "domain" value and the cached domain source. SetUp saves or clears what it needs and
// TearDown undoes the changes, so one test does not leak into the next.
class PrefixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = dbtest::TempDir();
    db::SetDBTomlDir(dir_.string());
    // Drops a handle an earlier test may have loaded, because TablePrefixTable starts by expecting
    // the default while no settings are read.
    db::DBToml.store(nullptr);
    saved_ = core::Env.Current();
  }
  void TearDown() override {
    db::DBToml.store(nullptr);
    db::SetDBTomlDir("config/toml");
    db::SetCachedDomainSource(nullptr);
    core::Var.Set("domain", nullptr);
    core::Env.Adopt([&](core::types::EnvConfig& c) { c = saved_; });
    std::filesystem::remove_all(dir_);
  }
  // Opening the stream truncates the file, so only the latest line is in force. The stream is a
  // temporary that closes at the end of its statement, so the text is written out before
  // InitDBToml runs.
  void WithPrefixLine(const std::string& line) {
    std::ofstream(dir_ / "database.toml") << "[main]\n" << line << "\n";
    db::InitDBToml();
  }
  void Storage(const std::function<void(core::types::Storage&)>& f) {
    core::Env.Adopt([&](core::types::EnvConfig& c) { f(c.Storage); });
  }
  std::filesystem::path dir_;
  core::types::EnvConfig saved_;
};

TEST_F(PrefixTest, TablePrefixTable) {
  EXPECT_EQ(db::TablePrefix(), "quen_");  // no handle yet
  // The last two rows pin the length limit: 32 characters are kept, 33 fall back to quen_. A
  // prefix with a backtick or spaces gives the default too, not an error.
  struct Case {
    std::string line, want;
  } cases[] = {
      {"", "quen_"},
      {"prefix = \"\"", "quen_"},
      {"prefix = \"site_\"", "site_"},
      {"prefix = \"x`; DROP TABLE y\"", "quen_"},
      {"prefix = \"" + std::string(33, 'a') + "\"", "quen_"},
      {"prefix = \"" + std::string(32, 'a') + "\"", std::string(32, 'a')},
  };
  for (const auto& c : cases) {
    WithPrefixLine(c.line);
    EXPECT_EQ(db::TablePrefix(), c.want) << c.line;
  }
}

TEST_F(PrefixTest, PlaceholderRoundTrip) {
  Storage([](core::types::Storage& s) {
    // Both sections are cleared first because a configured Domain would win over the default
    // addresses built from bucket, endpoint, app id and region.
    s.Oss = {};
    s.Cos = {};
    s.Oss.Bucket = "b";
    s.Oss.Endpoint = "e";
    s.Cos.Bucket = "cb";
    s.Cos.AppId = "1";
    s.Cos.Region = "r";
  });
  core::Var.Set("domain", "http://site.test");
  const std::string stored = "{{oss}}/a.png {{cos}}/b.png {{localhost}}/c.png";
  auto read = db::ApplyDomainMap(stored, db::DomainTemp1());
  EXPECT_EQ(read, "https://b.e/a.png https://cb-1.cos.r.myqcloud.com/b.png http://site.test/c.png");
  EXPECT_EQ(db::ApplyDomainMap(read, db::DomainTemp2()), stored);

  // A configured domain reads back, and both it and the default address store as the placeholder.
  Storage([](core::types::Storage& s) { s.Oss.Domain = "https://cdn.test"; });
  EXPECT_EQ(db::ApplyDomainMap("{{oss}}/x", db::DomainTemp1()), "https://cdn.test/x");
  EXPECT_EQ(db::ApplyDomainMap("https://cdn.test/x https://b.e/y", db::DomainTemp2()), "{{oss}}/x {{oss}}/y");
}

TEST_F(PrefixTest, SiteAddressSources) {
  Storage([](core::types::Storage& s) { s.Oss = {}; s.Cos = {}; });
  // Neither source: the placeholder stays.
  EXPECT_FALSE(db::DomainTemp1().contains("{{localhost}}"));
  EXPECT_EQ(db::ApplyDomainMap("{{localhost}}/a", db::DomainTemp1()), "{{localhost}}/a");
  // The cache entry alone (before the first request), then the cache wins over the shared map.
  db::SetCachedDomainSource([] { return utils::Value("http://cached.test"); });
  EXPECT_EQ(db::ApplyDomainMap("{{localhost}}/a", db::DomainTemp1()), "http://cached.test/a");
  core::Var.Set("domain", "http://shared.test");
  EXPECT_EQ(db::ApplyDomainMap("{{localhost}}/a", db::DomainTemp1()), "http://cached.test/a");
  // Both addresses store as the placeholder; empty object-store settings still give their keys.
  auto store = db::DomainTemp2();
  EXPECT_EQ(utils::cast::String(store["http://shared.test"]), "{{localhost}}");
  EXPECT_EQ(utils::cast::String(store["http://cached.test"]), "{{localhost}}");
  EXPECT_EQ(utils::cast::String(store["https://."]), "{{oss}}");
}

}  // namespace
