// The file driver's decoded copies: a hit answers from memory, and nothing a read can observe
// differs from reading the file.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cache/drivers.h"
#include "cache/file_copies.h"
#include "fixture.h"
#include "utils/hash.h"

namespace cachetest {
namespace {

using namespace std::chrono_literals;

class FileCopiesTest : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    d_ = Make();
  }
  std::shared_ptr<cache::FileClass> Make() {
    auto d = std::make_shared<cache::FileClass>();
    d->Init({7200, "QUEN"});
    // held at once: these cases change files only through drivers, which replace them whole
    d->Settle = 0ns;
    return d;
  }
  bool Held(const std::string& key) { return d_->Copies().Find(key) != nullptr; }
  std::shared_ptr<cache::FileClass> d_;
};

TEST_F(FileCopiesTest, EveryChangeThroughThisProcessDropsTheCopyAndIsReadNext) {
  cache::CountRule count;
  count.limit = 10;
  count.window = cache::LifetimeOf(60);
  struct Case {
    const char* name;
    std::function<void()> change;
    utils::Value next;  // what the next read gives
  };
  const Case cases[] = {
      {"a write", [&] { ASSERT_TRUE(d_->Set("k", "new")); }, "new"},
      {"a write through another chain's tags", [&] { ASSERT_TRUE(d_->Tag("other").Set("k", 5)); }, 5},
      {"a delete", [&] { d_->Delete("k"); }, nullptr},
      {"a tag deletion", [&] { d_->Tag("t").Delete(); }, nullptr},
      {"a clear", [&] { d_->Clear(); }, nullptr},
      {"a counter", [&] { EXPECT_EQ(d_->Count("k", count).value, 1); }, 1},
      {"expiry", [&] { SetTime(now_ + 91); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetTime(kNow);
    ASSERT_TRUE(d_->Tag("t").Expired("90s").Set("k", "old"));
    EXPECT_EQ(d_->Get("k"), "old");
    ASSERT_TRUE(Held("k"));
    EXPECT_EQ(d_->Get("k"), "old");  // answered from memory
    c.change();
    if (std::string_view(c.name) != "expiry") EXPECT_FALSE(Held("k"));
    EXPECT_EQ(d_->Get("k"), c.next);
    EXPECT_EQ(d_->Has("k"), !c.next.is_null());
    // a miss leaves no file behind (an expired one is removed as it always was)
    EXPECT_EQ(std::filesystem::exists(d_->Dest("k")), !c.next.is_null());
  }
}

TEST_F(FileCopiesTest, FilesChangedBehindTheDriverAreSeenByTheNextRead) {
  d_->Settle = 20ms;
  auto other = Make();  // another process on the same root
  auto body = [&](const std::string& key, const std::string& value) {
    return R"({"expired":)" + std::to_string(kNow + 600) + R"(,"key":")" + utils::Hash.Hex(key) +
           R"(","value":")" + value + R"("})";
  };
  struct Case {
    const char* key;
    std::function<void(const std::string& path)> change;
    utils::Value next;
  };
  const Case cases[] = {
      // the same size each time, so only the file's identity tells
      {"renamed over", [&](const std::string& p) { ASSERT_TRUE(cache::FileClass::Write(p, body("renamed over", "BBB")).ok()); }, "BBB"},
      {"rewritten in place",
       [&](const std::string& p) { std::ofstream(p, std::ios::binary | std::ios::trunc) << body("rewritten in place", "CCC"); },
       "CCC"},
      {"written by another driver", [&](const std::string&) { ASSERT_TRUE(other->Set("written by another driver", "DDD")); },
       "DDD"},
      {"removed", [&](const std::string& p) { ::unlink(p.c_str()); }, nullptr},
      {"expired by hand",
       [&](const std::string& p) {
         std::ofstream(p, std::ios::binary | std::ios::trunc)
             << R"({"expired":)" + std::to_string(kNow - 600) + R"(,"key":")" + utils::Hash.Hex("expired by hand") +
                    R"(","value":"AAA"})";
       },
       nullptr},
  };
  for (const auto& c : cases) ASSERT_TRUE(d_->Expired(600).Set(c.key, "AAA"));
  std::this_thread::sleep_for(30ms);  // past Settle: the files are held once read
  for (const auto& c : cases) {
    EXPECT_EQ(d_->Get(c.key), "AAA");
    ASSERT_TRUE(Held(c.key)) << c.key;
  }
  for (const auto& c : cases) c.change(d_->Dest(c.key));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(d_->Get(c.key), c.next);
    auto shared = d_->GetShared(c.key);
    EXPECT_EQ(shared ? *shared : utils::Value(), c.next);
  }
  // a file changed within Settle is read from disk until it has settled
  d_->Settle = 1h;
  ASSERT_TRUE(d_->Set("recent", "x"));
  EXPECT_EQ(d_->Get("recent"), "x");
  EXPECT_FALSE(Held("recent"));
}

TEST_F(FileCopiesTest, CopiesStayWithinTheirBudgetLeastRecentlyUsedFirst) {
  constexpr size_t kBudget = 64 << 10;
  d_->Copies().Limit(kBudget);
  const std::string text(1000, 'x');
  std::vector<std::string> keys;
  for (int i = 0; i < 200; ++i) {
    keys.push_back("k" + std::to_string(i));
    ASSERT_TRUE(d_->Set(keys.back(), text));
  }
  for (const auto& k : keys) EXPECT_EQ(d_->Get(k), utils::Value(text));
  EXPECT_LE(d_->Copies().Bytes(), kBudget);
  EXPECT_GE(d_->Copies().Bytes(), d_->Copies().Count() * text.size());  // what is held is counted
  EXPECT_GT(d_->Copies().Count(), 10u);
  EXPECT_LT(d_->Copies().Count(), keys.size());
  EXPECT_TRUE(Held(keys.back()));
  EXPECT_FALSE(Held(keys.front()));
  // every entry still reads right, held or not
  for (const auto& k : keys) EXPECT_EQ(d_->Get(k), utils::Value(text));

  // an entry too large for its share is read but never held
  const std::string large(d_->Copies().Largest(), 'y');
  ASSERT_TRUE(d_->Set("large", large));
  EXPECT_EQ(d_->Get("large"), utils::Value(large));
  EXPECT_FALSE(Held("large"));

  // a smaller budget drops what no longer fits
  d_->Copies().Limit(kBudget / 4);
  EXPECT_LE(d_->Copies().Bytes(), kBudget / 4);
  EXPECT_GT(cache::ValueBytes(utils::Value(text)), text.size());
}

TEST_F(FileCopiesTest, SharedCopiesOutliveTheirReplacement) {
  d_->Copies().Limit(32 << 10);
  const std::string a(1500, 'a'), b(1500, 'b');
  ASSERT_TRUE(d_->Set("k", a));
  auto first = d_->GetShared("k");
  ASSERT_TRUE(first);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&, t] {
      while (!stop) {
        auto v = t % 2 ? d_->GetShared("k") : std::make_shared<const utils::Value>(d_->Get("k"));
        if (!v || !v->is_string() || (*v != utils::Value(a) && *v != utils::Value(b))) ++bad;
        // other keys in the same budget push copies out while they are in use
        (void)d_->Get("other" + std::to_string(t));
      }
    });
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(d_->Set("k", i % 2 ? a : b));
    ASSERT_TRUE(d_->Set("other" + std::to_string(i % 4), b));
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(*first, utils::Value(a));  // a copy handed out stays as it was
}

}  // namespace
}  // namespace cachetest
