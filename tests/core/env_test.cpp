/*
 * Checks the encrypted settings file config/core/libs/env through its life: creation with
 * defaults, reading by later processes, damage, hashing, saving and concurrent updates. The
 * fixture gives the global core::Env the host id "test-host" in a fresh directory. A separate
 * EnvClass with the same id plays a restarted process, and one with another id plays a different
 * machine. Since the id decides whether a file can be decrypted, it is set before the object
 * touches the file. The last test covers the plain .env file.
 */
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "core/env.h"
#include "utils/hash.h"
#include "fixture.h"

namespace {

using coretest::ReadFile;
using coretest::WriteFile;

class EnvTest : public coretest::TempRoot {
 protected:
  std::filesystem::path File() const { return root_ / "config/core/libs/env"; }
  // The object passed in must carry the host id the file was written under, or Decrypt fails. The
  // checks are EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
  // value.
  utils::Value Plain(core::EnvClass& env) {
    std::string plain;
    EXPECT_TRUE(env.Decrypt(ReadFile(File()), plain).ok());
    utils::Value v;
    EXPECT_TRUE(utils::Json.Parse(plain, v).ok());
    return v;
  }
};

TEST_F(EnvTest, FirstStartCreatesTheFileWithDefaults) {
  auto r = core::Env.Get();
  ASSERT_TRUE(std::filesystem::exists(File()));
  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  // The mask drops the file type bits. The file holds the token key, so only its owner may read or
  // write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto v = Plain(core::Env);
  const auto& o = v.as_object();
  EXPECT_EQ(o.at("cache").at("engine"), "file");
  EXPECT_EQ(o.at("storage").at("engine"), "local");
  EXPECT_EQ(o.at("log").at("size"), 2);
  // In seconds: 7 * 24 * 3600 = 604800, seven days.
  EXPECT_EQ(o.at("crypt").at("jwt").at("expired"), 604800);
  std::string key(o.at("crypt").at("jwt").at("key").as_string());
  EXPECT_EQ(key.size(), 32u);
  EXPECT_TRUE(key.starts_with("QUEN-JWT-"));
  // The record handed to the caller must be the one stored. A key generated separately for each
  // would make tokens fail after a restart.
  EXPECT_EQ(key, r.Crypt.Jwt.Key);
  // JSON keys in the record's order
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cache", "crypt", "log", "sms", "storage", "oauth", "hash"}));
}

TEST_F(EnvTest, RestartAndPortChangeReadTheSameFile) {
  std::string key = core::Env.Get().Crypt.Jwt.Key;
  std::string text = ReadFile(File());
  // A new process on the same host: a fresh service, after app.toml moved to another port.
  WriteFile(root_ / "config/toml/app.toml", "[app]\nport = 3000\n");
  // Nothing is carried over in memory, so an equal key proves that the file was decrypted, and
  // that the port in app.toml plays no part in it.
  core::EnvClass next;
  next.SetHostId("test-host");
  auto r = next.Get();
  EXPECT_EQ(r.Crypt.Jwt.Key, key);
  EXPECT_EQ(ReadFile(File()), text);  // read, not rewritten
  WriteFile(root_ / "config/toml/app.toml", "[app]\nport = 4000\n");
  core::EnvClass third;
  third.SetHostId("test-host");
  EXPECT_EQ(third.Get().Crypt.Jwt.Key, key);
}

TEST_F(EnvTest, UndecryptableFileBeforeAnyGoodReadIsLeftUntouched) {
  // The empty entry is only a mark: the loop replaces it with a record properly encrypted under
  // the other host's id. The two cases are thus a file that is not base64 and one that belongs to
  // another machine.
  for (std::string content : {std::string("not base64 at all!"), std::string()}) {
    core::EnvClass other;  // another host wrote this file
    other.SetHostId("other-host");
    if (content.empty()) {
      auto d = other.Reset(false);
      d.Crypt.Jwt.Key = "QUEN-JWT-OTHERHOSTKEY0000000000";
      std::string enc;
      ASSERT_TRUE(other.Encrypt(utils::Json.Encode(d), enc).ok());
      content = enc;
    }
    WriteFile(File(), content);
    core::EnvClass env;
    env.SetHostId("test-host");
    auto a = env.Get();
    auto b = env.Get();
    EXPECT_EQ(a.Cache.Engine, "file");  // defaults in memory
    // Default records get a generated key, so building them anew on each Get would give two
    // different keys here.
    EXPECT_EQ(a.Crypt.Jwt.Key, b.Crypt.Jwt.Key) << "one stable in-memory record";
    // Neither Save nor Update may write now. The file may be good for another host, and
    // overwriting it would lose that host's key.
    env.Save(a);
    env.Update([](core::types::EnvConfig& r) {
      r.Storage.Local.Domain = "http://x.example";
      return true;
    });
    EXPECT_EQ(ReadFile(File()), content);
  }
}

TEST_F(EnvTest, DamagedFileAfterAGoodReadGetsTheLastGoodRecordBack) {
  auto first = core::Env.Get();
  auto good = core::Env.Get();
  WriteFile(File(), "@@@ not base64 @@@");
  auto r = core::Env.Get();
  EXPECT_EQ(r.Crypt.Jwt.Key, good.Crypt.Jwt.Key);
  // The fresh object has no last good record to fall back on, so it finds the key only if the file
  // itself was restored.
  core::EnvClass fresh;
  fresh.SetHostId("test-host");
  EXPECT_EQ(fresh.Get().Crypt.Jwt.Key, good.Crypt.Jwt.Key);
}

TEST_F(EnvTest, FileThatDecryptsToNonJsonIsReplacedWithNewDefaults) {
  std::string key = core::Env.Get().Crypt.Jwt.Key;
  std::string enc;
  // This text decrypts properly and fails only at the JSON step. Unlike the damaged file above, it
  // leads to a new key even though a good record was read before.
  ASSERT_TRUE(core::Env.Encrypt("this is not json", enc).ok());
  WriteFile(File(), enc);
  auto r = core::Env.Get();
  EXPECT_NE(r.Crypt.Jwt.Key, key);
  EXPECT_EQ(r.Cache.Engine, "file");
  core::EnvClass fresh;
  fresh.SetHostId("test-host");
  EXPECT_EQ(fresh.Get().Crypt.Jwt.Key, r.Crypt.Jwt.Key);
}

TEST_F(EnvTest, SectionHashesAreTheSumOfTheirJsonWithoutHash) {
  auto r = core::Env.Get();
  r.OAuth.Hash = "kept-as-is";
  core::Env.Save(r);
  auto saved = core::Env.Get();
  // The section is taken by value, so blanking its Hash leaves the saved record alone. Without
  // blanking, the hash would depend on its own earlier value.
  auto sum = [](auto section) {
    section.Hash.clear();
    return utils::Hash.Sum32(utils::Json.Encode(section));
  };
  EXPECT_EQ(saved.Cache.Hash, sum(saved.Cache));
  EXPECT_EQ(saved.SMS.Hash, sum(saved.SMS));
  EXPECT_EQ(saved.Log.Hash, sum(saved.Log));
  EXPECT_EQ(saved.Crypt.Hash, sum(saved.Crypt));
  EXPECT_EQ(saved.Storage.Hash, sum(saved.Storage));
  EXPECT_EQ(saved.OAuth.Hash, "kept-as-is");
  EXPECT_FALSE(saved.Hash.empty());
  // Changing one section changes only its hash.
  auto before = saved;
  // Touches the SMS section alone: its hash and the record's overall hash must move, while Log and
  // Cache keep theirs.
  saved.SMS.Email.Account = "someone@example.org";
  core::Env.Save(saved);
  auto after = core::Env.Get();
  EXPECT_NE(after.SMS.Hash, before.SMS.Hash);
  EXPECT_EQ(after.Log.Hash, before.Log.Hash);
  EXPECT_EQ(after.Cache.Hash, before.Cache.Hash);
  EXPECT_NE(after.Hash, before.Hash);
}

TEST_F(EnvTest, SavingAnUnchangedRecordDoesNotWrite) {
  auto r = core::Env.Get();
  core::Env.Save(r);
  struct stat a {}, b {};
  ASSERT_EQ(::stat(File().c_str(), &a), 0);
  // Lets the file system clock move on, so that a rewrite would show as a different modification
  // time.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  core::Env.Save(core::Env.Get());
  ASSERT_EQ(::stat(File().c_str(), &b), 0);
  EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec);
  EXPECT_EQ(a.st_mtim.tv_nsec, b.st_mtim.tv_nsec);
}

TEST_F(EnvTest, UpdatesUnderTheLockLoseNothing) {
  // Creates the file before the threads start, so they race only on updates.
  core::Env.Get();
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([] {
      for (int j = 0; j < 5; ++j)
        core::Env.Update([](core::types::EnvConfig& r) {
          r.Cache.Redis.Database += 1;
          return true;
        });
    });
  for (auto& t : ts) t.join();
  // 8 threads times 5 increments. If two updates read the same value before writing, one would be
  // lost and the sum would fall below 40.
  EXPECT_EQ(core::Env.Get().Cache.Redis.Database, 40);
}

TEST_F(EnvTest, DotEnvValues) {
  EXPECT_FALSE(core::Env.GetDevEnv().IsServe);
  // One line each for a comment, a bare value, a quoted value with spaces around the equals sign,
  // and a flag.
  WriteFile(root_ / ".env", "# comment\nQUEN_API=http://api.example\nQUEN_URI = \"127.0.0.1:9000\"\nQUEN_IS_SERVE=true\n");
  auto d = core::Env.GetDevEnv();
  EXPECT_TRUE(d.IsServe);
  EXPECT_EQ(d.Api, "http://api.example");
  EXPECT_EQ(d.Uri, "127.0.0.1:9000");
  core::EnvClass env;
  env.Run();
  EXPECT_TRUE(env.IsServe);
  EXPECT_EQ(env.Root, root_.string());
  EXPECT_EQ(env.Assets, root_.string() + "/public");
  EXPECT_EQ(env.Version, "5.0.0");
  EXPECT_EQ(env.SN.size(), 32u);
}

}  // namespace
