#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <utility>
#include <thread>

#include "cache/cache.h"
#include "cache/drivers.h"
#include "fixture.h"
#include "utils/hash.h"

namespace cachetest {
namespace {

using namespace std::chrono_literals;

utils::Value Parse(const std::string& text) {
  utils::Value v;
  EXPECT_TRUE(utils::Json.Parse(text, v).ok()) << text;
  return v;
}

std::vector<std::string> IndexNames(Backend& b, const std::string& tag) {
  std::vector<std::string> out;
  auto raw = b.Raw(b.Index(tag));
  if (!raw) return out;
  utils::Value list = Parse(*raw);
  for (const auto& n : list.as_array()) out.emplace_back(n.as_string());
  return out;
}

// ---- both drivers ----

TEST_P(DriverTest, SetGetHasDelete) {
  struct Case {
    const char* key;
    const char* json;
  };
  const Case cases[] = {
      {"object", R"({"id":5,"name":"王","tags":["a","b"]})"},
      {"list", R"([1,2,3])"},
      {"number", "3"},
      {"float", "2.5"},
      {"text", R"("hello")"},
      {"bool", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    utils::Value v = Parse(c.json);
    EXPECT_FALSE(c_->Has(c.key));
    EXPECT_TRUE(c_->Get(c.key).is_null());
    ASSERT_TRUE(c_->Set(c.key, v));
    EXPECT_TRUE(c_->Has(c.key));
    EXPECT_EQ(c_->Get(c.key), v);
    auto shared = c_->GetShared(c.key);
    ASSERT_TRUE(shared);
    EXPECT_EQ(*shared, v);
  }
  for (const auto& c : cases) {
    EXPECT_TRUE(c_->Delete(c.key));
    EXPECT_FALSE(c_->Has(c.key));
    EXPECT_TRUE(c_->Get(c.key).is_null());
    EXPECT_FALSE(c_->GetShared(c.key));
  }
}

TEST_P(DriverTest, TypedValuesAndStoredNames) {
  std::vector<std::string> list{"x", "y"};
  ASSERT_TRUE(c_->Set("k", list));
  std::vector<std::string> back;
  ASSERT_TRUE(c_->Get("k", back));
  EXPECT_EQ(back, list);
  EXPECT_FALSE(c_->Get("missing", back));

  // The stored name is the prefix, a hyphen and the SHA-256 of the key; the raw content is
  // JSON holding the key (in hex) beside the value.
  std::string name = c_->Defaults().Prefix + "-" + utils::Hash.Sha256("k");
  if (GetParam() == "file") name += ".json";
  EXPECT_EQ(c_->Name("k"), name);
  auto raw = b_->Raw(name);
  ASSERT_TRUE(raw);
  utils::Value stored = Parse(*raw);
  EXPECT_EQ(stored.as_object().at("value"), Parse(R"(["x","y"])"));
  EXPECT_EQ(stored.as_object().at("key"), utils::Value(utils::Hash.Hex("k")));
  if (GetParam() == "file") {
    EXPECT_TRUE(stored.as_object().at("expired").is_int64());
  }

  // An empty prefix leaves the names beginning with the hyphen.
  auto bare = Make("");
  EXPECT_EQ(bare->Driver()->Name("k").rfind("-" + utils::Hash.Sha256("k"), 0), 0u);
}

// Keys whose 32-bit sums are equal stay apart, and an entry is never answered for a key other
// than its own, even when it sits under the name asked for.
TEST_P(DriverTest, CollidingKeysKeptApart) {
  const std::string a = "q=koczw", b = "q=qfbpa";
  ASSERT_EQ(utils::Hash.Sum32(a), utils::Hash.Sum32(b));
  ASSERT_TRUE(c_->Set(a, "A"));
  ASSERT_TRUE(c_->Set(b, "B"));
  EXPECT_EQ(c_->Get(a), "A");
  EXPECT_EQ(c_->Get(b), "B");
  c_->Delete(b);
  EXPECT_EQ(c_->Get(a), "A");

  // b's entry moved under a's name: a reads nothing
  ASSERT_TRUE(c_->Set(b, "B"));
  auto raw = b_->Raw(c_->Name(b));
  ASSERT_TRUE(raw);
  b_->PutRaw(c_->Name(a), *raw);
  EXPECT_TRUE(c_->Get(a).is_null());
  EXPECT_FALSE(c_->Has(a));
  EXPECT_EQ(c_->Get(b), "B");

  // counters are checked the same way where the driver stores their key (files), and are
  // named apart from pages and records in any case
  cache::CountRule rule;
  rule.limit = 3;
  rule.window = cache::LifetimeOf(60);
  EXPECT_EQ(c_->Count(cache::CounterKey(a), rule).value, 1);
  EXPECT_EQ(c_->Count(cache::CounterKey(b), rule).value, 1);
  EXPECT_EQ(c_->Count(cache::CounterKey(a), rule).value, 2);
  EXPECT_NE(c_->Name(cache::CounterKey(a)), c_->Name(a));
  EXPECT_NE(cache::PageKey(a), cache::CounterKey(a));
  EXPECT_EQ(cache::PageKey(a).rfind("page:", 0), 0u);
}

TEST_P(DriverTest, EmptyKeys) {
  auto chain = c_->Tag("users");
  EXPECT_FALSE(chain.Set("", 1));
  EXPECT_EQ(chain.Params().Tags.size(), 1u);  // a refused Set leaves the chain as it was
  EXPECT_FALSE(c_->Has(""));
  if (GetParam() == "redis")
    EXPECT_EQ(c_->Get(""), utils::Value(false));
  else
    EXPECT_TRUE(c_->Get("").is_null());
}

TEST_P(DriverTest, SelectionsBelongToTheirChain) {
  auto a = c_->Key("a");
  a.Key("a", "b");
  EXPECT_EQ(a.Params().Keys, (std::vector<std::string>{c_->Name("a"), c_->Name("b")}));
  a.Key("c");
  EXPECT_EQ(a.Params().Keys.front(), c_->Name("c"));  // new items go ahead
  auto t = c_->Tag("users");
  t.Tag("users").Tags({"config"});
  EXPECT_EQ(t.Params().Tags, (std::vector<std::string>{"TAG-CONFIG", "TAG-USERS"}));

  // Another chain started on the driver sees none of it.
  auto other = c_->Expired(0);
  EXPECT_TRUE(other.Params().Keys.empty());
  EXPECT_TRUE(other.Params().Tags.empty());
  EXPECT_EQ(other.Params().Prefix, c_->Defaults().Prefix);

  // An action spends its chain: the next Set on it carries no tag.
  ASSERT_TRUE(t.Set("k1", 1));
  EXPECT_TRUE(t.Params().Tags.empty());
  ASSERT_TRUE(t.Set("k2", 2));
  EXPECT_EQ(IndexNames(*b_, "users"), std::vector<std::string>{c_->Name("k1")});
}

TEST_P(DriverTest, Lifetimes) {
  struct Case {
    const char* name;
    std::function<cache::Chain()> chain;
    int64_t remaining;  // -1: no expiry
  };
  const std::vector<Case> cases = {
      {"default", [&] { return c_->Start(); }, 7200},
      {"duration text", [&] { return c_->Expired("90s"); }, 90},
      {"compound text", [&] { return c_->Expired(std::string("1m30s")); }, 90},
      {"number text", [&] { return c_->Expired("120"); }, 120},
      {"other text", [&] { return c_->Expired("abc"); }, -1},
      {"zero", [&] { return c_->Expired(0); }, -1},
      {"negative", [&] { return c_->Expired(-5); }, -1},
      {"number", [&] { return c_->Expired(int64_t(45)); }, 45},
      {"fraction cut", [&] { return c_->Expired(2.9); }, 2},
      {"loose value", [&] { return c_->Expired(utils::Value("30")); }, 30},
      {"duration", [&] { return c_->Expired(std::chrono::minutes(2)); }, 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string key = std::string("life-") + c.name;
    ASSERT_TRUE(c.chain().Set(key, "v"));
    auto left = b_->Remaining(key, now_);
    ASSERT_TRUE(left);
    if (c.remaining < 0) {
      EXPECT_EQ(*left, -1);
    } else {
      EXPECT_LE(*left, c.remaining);
      EXPECT_GE(*left, c.remaining - 2);
    }
  }
  // A configured lifetime of 0 or less means no expiry by default.
  for (int64_t conf : {0, -3}) {
    auto b = Make(FreshPrefix(), 14, conf);
    ASSERT_TRUE(b->Driver()->Set("k", 1));
    EXPECT_EQ(b->Remaining("k", now_), -1);
  }
}

TEST_P(DriverTest, ZeroAndNegativeDurations) {
  ASSERT_TRUE(c_->Expired(0s).Set("zero", 1));
  ASSERT_TRUE(c_->Expired("-5s").Set("neg", 1));
  if (GetParam() == "redis") {
    // Redis keeps them without time-to-live.
    EXPECT_EQ(b_->Remaining("zero", now_), -1);
    EXPECT_EQ(b_->Remaining("neg", now_), -1);
    return;
  }
  // The file driver: valid for the current second only; an earlier expiry is stale at once.
  EXPECT_TRUE(c_->Has("zero"));
  EXPECT_FALSE(c_->Has("neg"));
  EXPECT_FALSE(b_->Raw(c_->Name("neg")));
  SetTime(now_ + 1);
  EXPECT_TRUE(c_->Get("zero").is_null());
  EXPECT_FALSE(b_->Raw(c_->Name("zero")));  // removed by the read
}

TEST_P(DriverTest, TagsCollectConcurrentSetsAndDeleteTogether) {
  constexpr int kN = 40;
  std::vector<std::thread> threads;
  for (int i = 0; i < kN; ++i)
    threads.emplace_back([this, i] { EXPECT_TRUE(c_->Tag("many").Expired(0).Set("k" + std::to_string(i), i)); });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(c_->Tag("many", "other").Set("k0", 0));  // again: listed once, in both indexes

  auto names = IndexNames(*b_, "many");
  EXPECT_EQ(names.size(), size_t(kN));
  for (int i = 0; i < kN; ++i)
    EXPECT_NE(std::find(names.begin(), names.end(), c_->Name("k" + std::to_string(i))), names.end()) << i;
  EXPECT_EQ(IndexNames(*b_, "other"), std::vector<std::string>{c_->Name("k0")});

  ASSERT_TRUE(c_->Set("untagged", 1));
  EXPECT_TRUE(c_->Tag("many").Delete());
  for (int i = 0; i < kN; ++i) EXPECT_FALSE(c_->Has("k" + std::to_string(i))) << i;
  EXPECT_FALSE(b_->Raw(b_->Index("many")));
  EXPECT_TRUE(c_->Has("untagged"));
  // The other index still lists the deleted entry; deleting it again is harmless.
  EXPECT_TRUE(c_->Tag("other").Delete("untagged"));
  EXPECT_FALSE(b_->Raw(b_->Index("other")));
  EXPECT_FALSE(c_->Has("untagged"));
}

TEST_P(DriverTest, IndexDropsNamesWhoseEntriesAreGone) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(c_->Tag("grow").Set("g" + std::to_string(i), i));
  ASSERT_TRUE(c_->Delete("g0", "g1", "g2"));  // deleted one by one, as sign-outs do
  ASSERT_TRUE(c_->Tag("grow").Set("g5", 5));
  auto names = IndexNames(*b_, "grow");
  std::sort(names.begin(), names.end());
  std::vector<std::string> want{c_->Name("g3"), c_->Name("g4"), c_->Name("g5")};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
}

TEST_P(DriverTest, DeleteWithoutSelectionsDeletesNothing) {
  ASSERT_TRUE(c_->Set("a", 1));
  EXPECT_TRUE(c_->Delete());
  EXPECT_TRUE(c_->Tag("none").Delete());  // a missing index is skipped
  EXPECT_TRUE(c_->Has("a"));
}

TEST_P(DriverTest, UndecodableContentIsAMiss) {
  b_->PutRaw(c_->Name("bad"), "{not json");
  EXPECT_TRUE(c_->Get("bad").is_null());
  if (GetParam() == "file") {
    b_->PutRaw(c_->Name("bad"), "{not json");
    EXPECT_FALSE(c_->Has("bad"));
    EXPECT_FALSE(b_->Raw(c_->Name("bad")));  // stale: removed
  }
  // A broken index is replaced by the new one-element list.
  b_->PutRaw(b_->Index("broken"), "nope");
  ASSERT_TRUE(c_->Tag("broken").Set("x", 1));
  EXPECT_EQ(IndexNames(*b_, "broken"), std::vector<std::string>{c_->Name("x")});
}

TEST_P(DriverTest, ClearEmptiesTheStore) {
  auto b = Make(FreshPrefix(), 15);
  auto c = b->Driver();
  ASSERT_TRUE(c->Tag("users").Set("a", 1));
  ASSERT_TRUE(c->Set("b", 2));
  b->PutRaw("foreign-key", "\"kept by someone else\"");
  EXPECT_TRUE(c->Clear());
  EXPECT_FALSE(c->Has("a"));
  EXPECT_FALSE(c->Has("b"));
  EXPECT_FALSE(b->Raw(b->Index("users")));
  EXPECT_FALSE(b->Raw("foreign-key"));  // the whole store goes, other names included
  ASSERT_TRUE(c->Set("after", 3));
  EXPECT_TRUE(c->Has("after"));
}

TEST_P(DriverTest, ClearSucceedsWhileOthersWrite) {
  // a database of its own: its clears would empty the one ClearEmptiesTheStore checks, which
  // ctest may run at the same time
  auto b = Make(FreshPrefix(), 13);
  auto c = b->Driver();
  std::atomic<bool> stop{false};
  auto write = [&](int from) {
    for (int i = from; !stop; ++i) (void)c->Tag("t").Set("w" + std::to_string(i % 50), i);
  };
  std::thread w1(write, 0), w2(write, 25);
  int failed = 0;
  for (int i = 0; i < 200; ++i) failed += c->Clear() ? 0 : 1;
  stop = true;
  w1.join();
  w2.join();
  EXPECT_EQ(failed, 0);
  ASSERT_TRUE(c->Set("after", 1));
  EXPECT_TRUE(c->Has("after"));
}

INSTANTIATE_TEST_SUITE_P(Drivers, DriverTest, ::testing::Values("file", "redis"),
                         [](const auto& info) { return info.param; });

// ---- the file driver's own rules ----

class FileDriverTest : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    b_ = std::make_unique<FileBackend>("QUEN");
    d_ = b_->d_;
  }
  static mode_t Perm(const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 07777;
  }
  std::unique_ptr<FileBackend> b_;
  std::shared_ptr<cache::FileClass> d_;
};

TEST_F(FileDriverTest, LayoutAndModes) {
  EXPECT_EQ(d_->Root, root_.string() + "/runtime/cache");
  EXPECT_FALSE(std::filesystem::exists(d_->Root));  // made by the first Set
  ASSERT_TRUE(d_->Tag("users").Set("k", 1));
  EXPECT_EQ(Perm(d_->Root), 0700u);
  EXPECT_EQ(Perm(d_->Dest("k")), 0600u);
  EXPECT_EQ(d_->IndexFile(cache::IndexName("users")), "QUEN-TAG-USERS.json");
  EXPECT_EQ(Perm(d_->Root + "/QUEN-TAG-USERS.json"), 0600u);
  // No temporary file stays behind.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(d_->Root)) {
    EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
    ++files;
  }
  EXPECT_EQ(files, 2u);
}

TEST_F(FileDriverTest, ExpiryFollowsTheClock) {
  ASSERT_TRUE(d_->Expired("90s").Set("k", "v"));
  SetTime(now_ + 90);
  EXPECT_TRUE(d_->Has("k"));
  SetTime(now_ + 1);
  EXPECT_FALSE(d_->Has("k"));
  EXPECT_FALSE(std::filesystem::exists(d_->Dest("k")));
  ASSERT_TRUE(d_->Expired(0).Set("forever", 1));
  SetTime(now_ + 50LL * 365 * 86400);
  EXPECT_EQ(d_->Get("forever"), utils::Value(1));
}

TEST_F(FileDriverTest, TagsNeverBecomePaths) {
  for (const char* tag : {"../../escape", "a/b", "uid=5"}) {
    SCOPED_TRACE(tag);
    std::string file = d_->IndexFile(cache::IndexName(tag));
    EXPECT_TRUE(cache::FileClass::PlainName(file));
    EXPECT_EQ(file.find('/'), std::string::npos);
    ASSERT_TRUE(d_->Tag(tag).Set(tag, 1));
    EXPECT_TRUE(std::filesystem::exists(d_->Root + "/" + file));
    EXPECT_TRUE(d_->Tag(tag).Delete());
    EXPECT_FALSE(d_->Has(tag));
  }
  EXPECT_EQ(d_->IndexFile(cache::IndexName("uid=5")), "QUEN-TAG-UID=5.json");
  // A tampered index cannot make a delete reach outside the folder.
  std::string outside = root_.string() + "/outside.txt";
  std::ofstream(outside) << "x";
  b_->PutRaw("QUEN-TAG-EVIL.json", R"(["../../outside.txt","../outside.txt"])");
  EXPECT_TRUE(d_->Tag("evil").Delete());
  EXPECT_TRUE(std::filesystem::exists(outside));
  EXPECT_FALSE(std::filesystem::exists(d_->Root + "/QUEN-TAG-EVIL.json"));
  // So can a prefix from the settings.
  cache::FileClass bad;
  bad.Init({7200, "../x"});
  EXPECT_EQ(bad.Defaults().Prefix, "QUEN");
}

TEST_F(FileDriverTest, FileErrors) {
  std::string out;
  auto e = cache::FileClass::Read(root_.string() + "/missing", out);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.message().rfind("打开文件失败: ", 0), 0u) << e.message();
  EXPECT_FALSE(e.cause().ok());
  e = cache::FileClass::Write(root_.string() + "/no/such/dir/f", "x");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.message().rfind("创建文件失败: ", 0), 0u) << e.message();
  ASSERT_TRUE(cache::FileClass::Write(root_.string() + "/f", "abc").ok());
  ASSERT_TRUE(cache::FileClass::Read(root_.string() + "/f", out).ok());
  EXPECT_EQ(out, "abc");
  // A cache folder that cannot be made: Set answers false.
  std::ofstream(root_.string() + "/runtime") << "a file in the way";
  EXPECT_FALSE(d_->Set("k", 1));
  EXPECT_FALSE(d_->Clear());
}

TEST(Lifetime, Rules) {
  using cache::Lifetime;
  EXPECT_EQ(cache::LifetimeOf("90s"), (Lifetime{false, 90s}));
  EXPECT_EQ(cache::LifetimeOf("0"), (Lifetime{false, 0s}));
  EXPECT_EQ(cache::LifetimeOf("-1.5h"), (Lifetime{false, -90min}));
  EXPECT_EQ(cache::LifetimeOf("500ms"), (Lifetime{false, 500ms}));
  EXPECT_EQ(cache::LifetimeOf("120"), (Lifetime{false, 120s}));
  EXPECT_EQ(cache::LifetimeOf("abc"), Lifetime{});
  EXPECT_EQ(cache::LifetimeOf(-5), Lifetime{});
  EXPECT_EQ(cache::LifetimeOf(true), (Lifetime{false, 1s}));
  EXPECT_EQ(cache::LifetimeOf(utils::Value(nullptr)), Lifetime{});
}

// ---- the holder ----

// A file driver that runs `during` once, right after it has written an entry.
class RacingFile : public cache::FileClass {
 public:
  std::function<void()> during;
  bool Store(const cache::CacheParams& p, std::string_view key, const std::string& json) override {
    bool ok = FileClass::Store(p, key, json);
    if (auto f = std::exchange(during, nullptr)) f();
    return ok;
  }
};

TEST_F(TempRootTest, FreshStoresGiveWayToDeletionsOfTheirOwnNames) {
  auto d = std::make_shared<RacingFile>();
  d->Init({7200, "QUEN"});
  struct Case {
    const char* name;
    std::function<void()> drop;
    bool kept;
  };
  const Case cases[] = {
      {"its tag, during the store", [&] { d->Tag("t").Delete(); }, false},
      {"its key, during the store", [&] { d->Delete("k"); }, false},
      {"everything, during the store", [&] { d->Clear(); }, false},
      {"another tag, during the store", [&] { d->Tag("other").Delete(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t since = cache::Removals();
    d->during = c.drop;
    EXPECT_EQ(d->Tag("t").SetFresh("k", 1, since), c.kept);
    EXPECT_EQ(d->Has("k"), c.kept);
    d->Delete("k");
  }
  // a drop before the store: nothing is written
  uint64_t since = cache::Removals();
  d->Tag("t").Delete();
  EXPECT_FALSE(d->Tag("t").SetFresh("k", 1, since));
  EXPECT_FALSE(d->Has("k"));
  EXPECT_TRUE(d->Tag("t").SetFresh("k", 1, cache::Removals()));
  EXPECT_TRUE(d->Has("k"));
}

// A read after a write gives what the write left, also while a fill that read before the write
// is storing its older value: the fill reads, the write drops, the fill stores, then a read
// comes, before the fill takes its entry back.
namespace racing {
std::shared_ptr<cache::CacheAPI> driver;
std::vector<std::string> seen;  // what the read found at each fill
bool drop_tag = false;
void Pause(cache::FreshStep step) {
  if (step == cache::FreshStep::kChecked) {
    if (drop_tag) driver->Tag("t").Delete();
    else driver->Delete("k");
  } else {
    seen.push_back(driver->Has("k") ? "has" : utils::Json.Encode(driver->Get("k")));
  }
}
}  // namespace racing

TEST_F(TempRootTest, AReadAfterAWriteNeverSeesAFillFromBeforeIt) {
  auto d = std::make_shared<cache::FileClass>();
  d->Init({7200, "QUEN"});
  racing::driver = d;
  racing::seen.clear();
  ASSERT_TRUE(d->Set("k", "new"));
  cache::SetFreshPause(&racing::Pause);
  for (bool tag : {false, true}) {
    racing::drop_tag = tag;
    uint64_t since = cache::Removals();
    EXPECT_FALSE(d->Tag("t").SetFresh("k", "old", since)) << tag;
    ASSERT_TRUE(d->Set("k", "new"));
  }
  cache::SetFreshPause(nullptr);
  racing::driver.reset();
  EXPECT_EQ(racing::seen, (std::vector<std::string>{"null", "null"}));
  EXPECT_EQ(d->Get("k"), "new");
  // a fill that no write met is read as soon as it is stored
  EXPECT_TRUE(d->Tag("t").SetFresh("k", "fresh", cache::Removals()));
  EXPECT_EQ(d->Get("k"), "fresh");
}

class HolderTest : public TempRootTest {
 protected:
  void Configure(const std::function<void(core::types::Cache&)>& change) {
    core::Env.Update([&](core::types::EnvConfig& r) {
      change(r.Cache);
      return true;
    });
  }
};

TEST_F(HolderTest, RebuildsOnlyWhenTheSectionChanges) {
  Configure([](core::types::Cache& c) { c.Engine = "file"; });
  cache::CacheBuilder.Init();
  auto first = cache::Cache.Load();
  ASSERT_TRUE(std::dynamic_pointer_cast<cache::FileClass>(first));
  EXPECT_EQ(cache::CacheBuilder.Hash(), core::Env.Get().Cache.Hash);

  // Another section changes: the same driver stays.
  core::Env.Update([](core::types::EnvConfig& r) {
    r.Log.Size += 1;
    return true;
  });
  cache::CacheBuilder.Watcher();
  EXPECT_EQ(cache::Cache.Load(), first);

  // An unknown engine keeps the current driver.
  Configure([](core::types::Cache& c) { c.Engine = "memcached"; });
  cache::CacheBuilder.Watcher();
  EXPECT_EQ(cache::Cache.Load(), first);

  // A chain started before a rebuild finishes on its own driver.
  auto pending = cache::Cache->Tag("users");
  Configure([](core::types::Cache& c) {
    c.Engine = "file";
    c.File.Prefix = "NEW";
  });
  cache::CacheBuilder.Watcher();
  auto second = cache::Cache.Load();
  ASSERT_NE(second, first);
  EXPECT_EQ(second->Defaults().Prefix, "NEW");
  EXPECT_EQ(core::Env.Current().Cache.File.Prefix, "NEW");
  ASSERT_TRUE(pending.Set("k", 1));
  EXPECT_TRUE(first->Has("k"));
  EXPECT_FALSE(second->Has("k"));

  auto redis = RedisFromEnv(14);
  if (!redis) GTEST_SKIP() << "TEST_REDIS_HOST/TEST_REDIS_PORT not set";
  std::string prefix = FreshPrefix();
  Configure([&](core::types::Cache& c) {
    c.Engine = "redis";
    c.Redis.Host = redis->Host;
    c.Redis.Port = redis->Port;
    c.Redis.Database = 14;
    c.Redis.Prefix = prefix;
  });
  cache::CacheBuilder.Watcher();
  auto r = std::dynamic_pointer_cast<cache::RedisClass>(cache::Cache.Load());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Addr(), redis->Host + ":" + std::to_string(redis->Port));
  ASSERT_TRUE(cache::Cache->Set("switched", 1));
  auto raw = r->Command({"GET", prefix + "-" + utils::Hash.Sha256("switched")});
  ASSERT_TRUE(raw);
  EXPECT_EQ(std::string(raw->str, raw->len), R"({"key":")" + utils::Hash.Hex("switched") + R"(","value":1})");
  EXPECT_FALSE(second->Has("switched"));
  cache::Cache->Delete("switched");
}

// Two drivers on one Redis stand for two processes. The other one's deletions go to the store
// only, past the record this process keeps of its own.
class SharedRedisTest : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    auto conf = RedisFromEnv(14);
    if (!conf) GTEST_SKIP() << "TEST_REDIS_HOST/TEST_REDIS_PORT not set";
    conf->Prefix = FreshPrefix();
    conf_ = *conf;
    mine = std::make_shared<cache::RedisClass>();
    mine->Init(*conf);
    other = std::make_shared<cache::RedisClass>();
    other->Init(*conf);
  }
  void TearDown() override {
    if (other) {
      RedisBackend(conf_).Empty();
      other->Command({"DEL", conf_.Prefix + "-GENERATION", conf_.Prefix + "-GENERATION-ALL"});
    }
    TempRootTest::TearDown();
  }
  void OtherDrops(const std::vector<std::string>& keys, const std::vector<std::string>& tags) {
    cache::CacheParams p = other->Defaults();
    for (const auto& k : keys) p.Keys.push_back(other->Name(k));
    for (const auto& t : tags) p.Tags.push_back(cache::IndexName(t));
    other->Remove(p);
  }
  uint64_t MyMark() { return mine->Mark() | cache::kSharedMark; }
  core::types::Redis conf_;
  std::shared_ptr<cache::RedisClass> mine, other;
};

TEST_F(SharedRedisTest, FreshStoresGiveWayToAnotherProcesssDeletions) {
  struct Case {
    const char* name;
    std::function<void()> drop;
    bool kept;
  };
  const Case cases[] = {
      {"its key", [&] { OtherDrops({"k"}, {}); }, false},
      {"its tag", [&] { OtherDrops({}, {"t"}); }, false},
      {"its key among others, and another tag", [&] { OtherDrops({"x", "k"}, {"u"}); }, false},
      // an emptied store has no count: it starts again above every mark taken before
      {"everything", [&] { other->Command({"DEL", other->Defaults().Prefix + "-GENERATION"}); }, false},
      {"another key", [&] { OtherDrops({"x"}, {}); }, true},
      {"another tag", [&] { OtherDrops({}, {"u"}); }, true},
      {"nothing", [] {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // the mark of a read that then meets the other's write before its store
    uint64_t since = MyMark();
    c.drop();
    EXPECT_EQ(mine->Tag("t").SetFresh("k", "old", since), c.kept);
    EXPECT_EQ(mine->Has("k"), c.kept);
    if (c.kept) {
      // the store joined its tag's index in the same step: the other's tag deletion reaches it
      OtherDrops({}, {"t"});
      EXPECT_FALSE(mine->Has("k"));
    }
    // a store whose mark is older than a deletion of its names is refused, and learns the
    // count: the next read's mark is past the deletion
    EXPECT_FALSE(mine->Tag("t").SetFresh("k", "old", since));
    EXPECT_TRUE(mine->Tag("t").SetFresh("k", "new", MyMark()));
    EXPECT_EQ(mine->Get("k"), "new");
    mine->Delete("k");  // seen by this process: its next mark is past it
  }
}

TEST_F(SharedRedisTest, MarksOfTheOtherKindNeverStore) {
  auto file = std::make_shared<cache::FileClass>();
  file->Init({7200, "QUEN"});
  EXPECT_FALSE(file->Start().SetFresh("k", 1, MyMark()));
  EXPECT_FALSE(file->Has("k"));
  EXPECT_FALSE(mine->Start().SetFresh("k", 1, uint64_t(0)));
  EXPECT_FALSE(mine->Has("k"));
  EXPECT_TRUE(mine->Start().SetFresh("k", 1, MyMark()));
}

// Many fills racing deletions from another process: a fill that read before a deletion of its
// tag never leaves its value behind it.
TEST_F(SharedRedisTest, RacingFillsNeverOutliveADeletion) {
  std::atomic<int64_t> version{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> fills;
  for (int i = 0; i < 4; ++i)
    fills.emplace_back([&] {
      while (!stop) {
        uint64_t since = MyMark();
        int64_t read = version.load();  // the "database" read after the mark
        mine->Tag("t").SetFresh("k", read, since);
      }
    });
  for (int round = 0; round < 300; ++round) {
    version.fetch_add(1);  // the write
    OtherDrops({}, {"t"});  // then its deletion
    utils::Value v = mine->Get("k");
    if (!v.is_null()) ASSERT_EQ(v.as_int64(), version.load()) << round;
  }
  stop = true;
  for (auto& t : fills) t.join();
}

TEST(RedisDown, EverythingIsAMiss) {
  // A port nothing listens on.
  core::types::Redis conf;
  conf.Host = "127.0.0.1";
  conf.Port = 1;
  conf.Prefix = "X";
  auto d = std::make_shared<cache::RedisClass>();
  d->Init(conf);
  EXPECT_FALSE(d->Has("k"));
  EXPECT_TRUE(d->Get("k").is_null());
  EXPECT_FALSE(d->Tag("t").Set("k", 1));
  EXPECT_TRUE(d->Tag("t").Delete("k"));
  EXPECT_FALSE(d->Clear());
}

}  // namespace
}  // namespace cachetest
