/*
 * Checks request signing against a fixed clock. Good() builds four headers that pass: the time,
 * the upper-case MD5 of the sorted parameters, a Base64 transport text of 32 characters, and a
 * payload. The tests then change one or more of them and compare the first error reported. On
 * success the two halves of the transport text, upper-cased, come back as Key and Iv.
 */
#include <thread>

#include "utils/cipher.h"
#include "utils/hash.h"
#include "core/sign.h"
#include "fixture.h"

namespace {

// Ten digits, as the time header requires; multiplied by 1000 in a failure case it has 13 and is
// refused.
constexpr int64_t kNow = 1'700'000'000;

std::string Upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class SignTest : public coretest::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    FixClock(kNow);
    // c is empty and left out of the signed text, and the rest is sorted, which gives the a=1&b=2
    // hashed in Good().
    params = {{"b", "2"}, {"a", 1}, {"c", ""}};
  }
  core::SignHeaders Good(const std::string& transport = "abcdefghijklmnopqrstuvwxyz012345") const {
    return {std::to_string(kNow), Upper(utils::Hash.Md5("a=1&b=2")), utils::Base64.Encode(transport), "payload"};
  }
  utils::Map params;
};

TEST_F(SignTest, GoodRequestYieldsTheUpperCasedHalves) {
  auto r = core::Sign.Check(params, Good());
  ASSERT_TRUE(r.Error.ok()) << r.Error.message();
  EXPECT_EQ(r.Key, "ABCDEFGHIJKLMNOP");
  EXPECT_EQ(r.Iv, "QRSTUVWXYZ012345");
}

TEST_F(SignTest, FailuresInOrder) {
  // The rows follow the order of the checks: stub, time, transport, payload. The limits are tested
  // closely: 601 seconds old, 1 second ahead, and 31 or 33 characters around the required 32.
  struct Case {
    const char* want;
    std::function<void(core::SignHeaders&, utils::Map&)> change;
  } cases[] = {
      {"X-Ss-Stub 缺失", [](auto& h, auto&) { h.XSsStub.clear(); }},
      {"X-Ss-Stub 必须是32位大写字母和数字", [](auto& h, auto&) { for (auto& c : h.XSsStub) c = static_cast<char>(std::tolower(c)); }},
      {"X-Ss-Stub 数据篡改", [](auto&, auto& p) { p["a"] = 2; }},
      {"X-Khronos 缺失", [](auto& h, auto&) { h.XKhronos.clear(); }},
      {"X-Khronos 必须是10位纯数字", [](auto& h, auto&) { h.XKhronos = std::to_string(kNow * 1000); }},
      {"X-Khronos 已过期", [](auto& h, auto&) { h.XKhronos = std::to_string(kNow - 601); }},
      {"X-Khronos 无效", [](auto& h, auto&) { h.XKhronos = std::to_string(kNow + 1); }},
      {"X-Helios 缺失", [](auto& h, auto&) { h.XHelios.clear(); }},
      {"X-Helios Base64解码失败", [](auto& h, auto&) { h.XHelios = "!!!"; }},
      {"X-Helios 长度必须是32位", [](auto& h, auto&) { h.XHelios = utils::Base64.Encode(std::string(31, 'a')); }},
      {"X-Helios 长度必须是32位", [](auto& h, auto&) { h.XHelios = utils::Base64.Encode(std::string(33, 'a')); }},
      {"X-Medusa 缺失", [](auto& h, auto&) { h.XMedusa.clear(); }},
      // several wrong: only the first check's failure
      {"X-Ss-Stub 缺失", [](auto& h, auto&) { h = {}; }},
      {"X-Khronos 已过期", [](auto& h, auto&) { h.XKhronos = "1000000000"; h.XMedusa.clear(); }},
  };
  for (const auto& c : cases) {
    // Each row starts from fresh copies, so a change never reaches the next one.
    auto h = Good();
    auto p = params;
    c.change(h, p);
    auto r = core::Sign.Check(p, h);
    EXPECT_EQ(r.Error.message(), c.want);
    EXPECT_TRUE(r.Key.empty() && r.Iv.empty());
  }
}

TEST_F(SignTest, WindowEdges) {
  auto h = Good();
  // An age of exactly 600 seconds still passes; the table above refuses 601.
  h.XKhronos = std::to_string(kNow - 600);
  EXPECT_TRUE(core::Sign.Check(params, h).Error.ok());
}

TEST_F(SignTest, ConfusedTransportKey) {
  auto h = Good();
  // The first 16 hex digits of the time header's MD5 serve as both AES key and IV. The Base64 text
  // is what gets encrypted, so the checker has to decrypt before it decodes.
  std::string k = utils::Hash.Md5(h.XKhronos).substr(0, 16);
  h.XHelios = utils::AES(k, k).Encrypt(h.XHelios).Text;
  auto r = core::Sign.IsConfuse(true).Check(params, h);
  ASSERT_TRUE(r.Error.ok()) << r.Error.message();
  EXPECT_EQ(r.Key, "ABCDEFGHIJKLMNOP");
  // The shared checker stays plain: the same header is not Base64 of 32 characters.
  EXPECT_EQ(core::Sign.Check(params, h).Error.message(), "X-Helios 长度必须是32位");
  h.XHelios = "bm90IGVuY3J5cHRlZA==";
  EXPECT_EQ(core::Sign.IsConfuse(true).Check(params, h).Error.message(), "X-Helios 解密失败");
}

// Both threads use the one shared checker with different transport texts, so halves kept inside it
// could end up in the other thread's result. The strings are read after the joins.
TEST_F(SignTest, ConcurrentChecksKeepTheirOwnHalves) {
  std::string a, b;
  std::thread t1([&] {
    for (int i = 0; i < 200; ++i) a = core::Sign.Check(params, Good("AAAAAAAAAAAAAAAAaaaaaaaaaaaaaaaa")).Key;
  });
  std::thread t2([&] {
    for (int i = 0; i < 200; ++i) b = core::Sign.Check(params, Good("bbbbbbbbbbbbbbbbBBBBBBBBBBBBBBBB")).Key;
  });
  t1.join();
  t2.join();
  EXPECT_EQ(a, "AAAAAAAAAAAAAAAA");
  EXPECT_EQ(b, "BBBBBBBBBBBBBBBB");
}

}  // namespace
