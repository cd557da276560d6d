#include "core/comm.h"
#include "fixture.h"

namespace {

class AddressTest : public coretest::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    ASSERT_TRUE(core::Comm.SetTrustedProxies("").ok());
  }
  void TearDown() override {
    EXPECT_TRUE(core::Comm.SetTrustedProxies("").ok());
    TempRoot::TearDown();
  }
};

struct AddrCase {
  std::string peer;
  std::map<std::string, std::string> headers;
  std::string ip;
  std::string domain;
};

TEST_F(AddressTest, ClientAndSiteAddresses) {
  // proxies in private networks, named in the setting
  ASSERT_TRUE(core::Comm.SetTrustedProxies("127.0.0.0/8,::1/128,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16").ok());
  AddrCase cases[] = {
      // from a trusted proxy the forwarding headers count
      {"127.0.0.1:5000", {{"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}, {"Host", "example.org"}}, "203.0.113.7", "http://example.org"},
      {"10.1.2.3:5000", {{"X-Forwarded-For", "203.0.113.7"}, {"Host", "example.org:443"}}, "203.0.113.7", "https://example.org"},
      {"192.168.1.1:1", {{"X-Real-IP", "198.51.100.2"}, {"X-Host", "example.org:8443"}}, "198.51.100.2", "http://example.org:8443"},
      {"[::1]:8080", {{"X-Scheme", "https"}, {"Host", "example.org"}}, "::1", "https://example.org"},
      {"172.16.0.9:2", {{"X-Scheme", "https"}, {"Host", "example.org:8080"}}, "172.16.0.9", "https://example.org:8080"},
      // bad forwarded values fall back to the request's own
      {"127.0.0.1:1", {{"X-Host", "evil.example/x"}, {"Host", "example.org"}, {"X-Scheme", "javascript"}}, "127.0.0.1", "http://example.org"},
      {"127.0.0.1:1", {{"X-Host", "example.org:80x"}, {"Host", "example.org:8080"}}, "127.0.0.1", "http://example.org:8080"},
      // from anyone else they are ignored
      {"192.0.2.5:51234", {}, "192.0.2.5", ""},
      {"192.0.2.5:51234", {{"X-Forwarded-For", "1.2.3.4"}, {"X-Real-IP", "5.6.7.8"}, {"Host", "example.org"}}, "192.0.2.5", "http://example.org"},
      {"203.0.113.9:1", {{"X-Host", "evil.example"}, {"X-Scheme", "https"}, {"Host", "example.org:2000"}}, "203.0.113.9", "http://example.org:2000"},
      {"203.0.113.9:1", {{"Host", "exa mple.org"}}, "203.0.113.9", ""},
      {"203.0.113.9:1", {{"Host", "example.org:port"}}, "203.0.113.9", ""},
  };
  for (const auto& c : cases) {
    core::MapRequest req;
    req.peer = c.peer;
    req.headers = c.headers;
    EXPECT_EQ(core::Comm.ClientIP(req), c.ip) << c.peer;
    EXPECT_EQ(utils::cast::String(req.Get("ip")), c.ip);
    EXPECT_EQ(core::Comm.Domain(req), c.domain) << c.peer << " " << c.headers.size();
  }
}

// A thread keeps the site address of the headers it saw last: each call in turn differs from the
// one before in one input only, and each must still get its own answer.
TEST_F(AddressTest, EachSiteAddressFollowsItsOwnHeaders) {
  struct Step {
    std::string peer;
    std::map<std::string, std::string> headers;
    std::string domain;
    int64_t port;
  };
  const Step steps[] = {
      {"127.0.0.1:1", {{"Host", "example.org:8080"}}, "http://example.org:8080", 8080},
      {"127.0.0.1:1", {{"Host", "example.org:8080"}, {"X-Scheme", "https"}}, "https://example.org:8080", 8080},
      {"192.0.2.5:1", {{"Host", "example.org:8080"}, {"X-Scheme", "https"}}, "http://example.org:8080", 8080},
      {"127.0.0.1:1", {{"Host", "example.org:8080"}, {"X-Scheme", "https"}}, "https://example.org:8080", 8080},
      {"127.0.0.1:1", {{"Host", "example.org:8080"}, {"X-Host", "other.example"}}, "http://other.example", 80},
      {"192.0.2.5:1", {{"Host", "example.org:8080"}, {"X-Host", "other.example"}}, "http://example.org:8080", 8080},
      {"192.0.2.5:1", {{"Host", "example.org"}}, "http://example.org", 80},
      {"192.0.2.5:1", {{"Host", "example.org:443"}}, "https://example.org", 443},
      {"192.0.2.5:1", {}, "", 80},
      {"192.0.2.5:1", {{"Host", "example.org:443"}}, "https://example.org", 443},
  };
  for (int round = 0; round < 2; ++round)
    for (const auto& s : steps) {
      core::MapRequest req;
      req.peer = s.peer;
      req.headers = s.headers;
      auto site = core::Comm.Site(req);
      EXPECT_EQ(site.domain, s.domain) << s.peer << " " << s.headers.size();
      EXPECT_EQ(site.port, s.port) << s.peer << " " << s.headers.size();
    }
}

// Behind an appending proxy the client writes the left of the list and the proxy the right.
TEST_F(AddressTest, ForwardedListReadFromTheRight) {
  ASSERT_TRUE(core::Comm.SetTrustedProxies("127.0.0.0/8, 10.0.0.0/8, 192.168.0.0/16").ok());
  const std::string huge(20000, '1');
  struct Case {
    std::string peer;
    std::map<std::string, std::string> headers;
    std::string ip;
  } cases[] = {
      // a spoofed first item never wins over what the proxies saw
      {"127.0.0.1:1", {{"X-Forwarded-For", "1.1.1.1, 203.0.113.7"}}, "203.0.113.7"},
      {"127.0.0.1:1", {{"X-Forwarded-For", "1.1.1.1,203.0.113.7, 10.0.0.2"}}, "203.0.113.7"},
      {"127.0.0.1:1", {{"X-Forwarded-For", "9.9.9.9, 198.51.100.1, 192.168.0.4, 10.0.0.2"}}, "198.51.100.1"},
      // every item a trusted proxy: the left-most is the client
      {"127.0.0.1:1", {{"X-Forwarded-For", "10.0.0.3, 192.168.0.4"}}, "10.0.0.3"},
      {"127.0.0.1:1", {{"X-Forwarded-For", " 2001:db8::1 ,"}}, "2001:db8::1"},
      {"127.0.0.1:1", {{"X-Forwarded-For", "[2001:db8::2]"}}, "2001:db8::2"},
      // what is not an address is never taken
      {"127.0.0.1:1", {{"X-Forwarded-For", "<script>alert(1)</script>"}}, "127.0.0.1"},
      {"127.0.0.1:1", {{"X-Forwarded-For", huge}}, "127.0.0.1"},
      {"127.0.0.1:1", {{"X-Forwarded-For", "1.2.3.4, unknown"}}, "127.0.0.1"},
      {"127.0.0.1:1", {{"X-Forwarded-For", "1.2.3.4:80"}}, "127.0.0.1"},
      {"127.0.0.1:1", {{"X-Forwarded-For", "001.2.3.4"}}, "127.0.0.1"},
      {"127.0.0.1:1", {{"X-Real-IP", "<b>x</b>"}}, "127.0.0.1"},
      {"127.0.0.1:1", {{"X-Real-IP", huge}}, "127.0.0.1"},
      {"127.0.0.1:1", {{"X-Real-IP", " 198.51.100.3 "}}, "198.51.100.3"},
      // the list wins over X-Real-IP, and a bad list does not fall back to it
      {"127.0.0.1:1", {{"X-Forwarded-For", "198.51.100.4"}, {"X-Real-IP", "198.51.100.5"}}, "198.51.100.4"},
      {"127.0.0.1:1", {{"X-Forwarded-For", "x"}, {"X-Real-IP", "198.51.100.5"}}, "127.0.0.1"},
      // from an untrusted peer the list is not read at all
      {"203.0.113.9:1", {{"X-Forwarded-For", "10.0.0.1, 198.51.100.1"}}, "203.0.113.9"},
  };
  for (const auto& c : cases) {
    core::MapRequest req;
    req.peer = c.peer;
    req.headers = c.headers;
    EXPECT_EQ(core::Comm.ClientIP(req), c.ip) << c.peer << " " << c.headers.begin()->second.substr(0, 60);
  }
}

// Without the setting only loopback is a proxy: a client in a private network names no address
// but its own.
TEST_F(AddressTest, DefaultTrustsLoopbackOnly) {
  struct Case {
    std::string peer, ip;
  } cases[] = {
      {"127.0.0.1:1", "198.51.100.2"}, {"127.9.9.9:1", "198.51.100.2"},   {"[::1]:1", "198.51.100.2"},
      {"10.1.2.3:1", "10.1.2.3"},      {"172.16.0.9:1", "172.16.0.9"},    {"192.168.1.1:1", "192.168.1.1"},
      {"[fc00::5]:1", "fc00::5"},      {"[fe80::1]:1", "fe80::1"},        {"100.64.0.1:1", "100.64.0.1"},
  };
  for (const auto& c : cases) {
    core::MapRequest req;
    req.peer = c.peer;
    req.headers = {{"X-Forwarded-For", "198.51.100.2"}, {"X-Real-IP", "198.51.100.2"}};
    EXPECT_EQ(core::Comm.ClientIP(req), c.ip) << c.peer;
  }
}

TEST_F(AddressTest, TrustedProxySetting) {
  ASSERT_TRUE(core::Comm.SetTrustedProxies("203.0.113.0/24, 2001:db8::/32").ok());
  core::MapRequest req;
  req.peer = "203.0.113.9:1";
  req.headers = {{"X-Real-IP", "198.51.100.2"}};
  EXPECT_EQ(core::Comm.ClientIP(req), "198.51.100.2");
  req.peer = "127.0.0.1:1";  // loopback is no longer trusted
  EXPECT_EQ(core::Comm.ClientIP(req), "127.0.0.1");
  req.peer = "[2001:db8::5]:9";
  EXPECT_EQ(core::Comm.ClientIP(req), "198.51.100.2");
  EXPECT_FALSE(core::Comm.SetTrustedProxies("300.1.1.1").ok());
  EXPECT_FALSE(core::Comm.SetTrustedProxies("10.0.0.0/40").ok());
}

// A thread keeps its last verdict on a peer: the verdict follows every change of the setting
// and never carries one object's setting into another's.
TEST_F(AddressTest, VerdictOnAPeerFollowsTheSetting) {
  core::MapRequest req;
  req.peer = "203.0.113.9:1";
  req.headers = {{"X-Real-IP", "198.51.100.2"}};
  core::CommClass other;
  ASSERT_TRUE(other.SetTrustedProxies("203.0.113.0/24").ok());
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(core::Comm.ClientIP(req), "203.0.113.9");
    EXPECT_FALSE(core::Comm.TrustedPeer(req));
    EXPECT_EQ(other.ClientIP(req), "198.51.100.2");
    EXPECT_TRUE(other.TrustedPeer(req));
  }
  ASSERT_TRUE(core::Comm.SetTrustedProxies("203.0.113.9").ok());
  EXPECT_TRUE(core::Comm.TrustedPeer(req));
  EXPECT_EQ(core::Comm.ClientIP(req), "198.51.100.2");
  ASSERT_TRUE(core::Comm.SetTrustedProxies("").ok());
  EXPECT_EQ(core::Comm.ClientIP(req), "203.0.113.9");
  // an object never set speaks the defaults, whatever this thread saw before
  req.peer = "127.0.0.1:5";
  EXPECT_EQ(other.ClientIP(req), "127.0.0.1");
  core::CommClass fresh;
  EXPECT_EQ(fresh.ClientIP(req), "198.51.100.2");
  EXPECT_EQ(other.ClientIP(req), "127.0.0.1");
}

// One thread asked again and again, for one peer whose forwarding headers change between the
// calls, and for the same headers from a peer that is not trusted: every answer is its own.
TEST_F(AddressTest, ClientAddressAskedInTurnsOnOneThread) {
  const AddrCase cases[] = {
      {"127.0.0.1:7", {{"X-Real-IP", "198.51.100.2"}}, "198.51.100.2", ""},
      {"127.0.0.1:7", {{"X-Real-IP", "198.51.100.3"}}, "198.51.100.3", ""},
      {"127.0.0.1:7", {{"X-Forwarded-For", "198.51.100.4"}, {"X-Real-IP", "198.51.100.3"}}, "198.51.100.4", ""},
      {"127.0.0.1:7", {{"X-Forwarded-For", "not-an-address"}, {"X-Real-IP", "198.51.100.3"}}, "127.0.0.1", ""},
      {"127.0.0.1:7", {}, "127.0.0.1", ""},
      {"192.0.2.5:7", {{"X-Real-IP", "198.51.100.3"}}, "192.0.2.5", ""},
      {"192.0.2.6:7", {{"X-Real-IP", "198.51.100.3"}}, "192.0.2.6", ""},
  };
  for (int round = 0; round < 2; ++round)
    for (const auto& c : cases) {
      core::MapRequest req;
      req.peer = c.peer;
      req.headers = c.headers;
      EXPECT_EQ(core::Comm.ClientIP(req), c.ip) << c.peer << " round " << round;
      EXPECT_EQ(utils::cast::String(req.Get("ip")), c.ip);
    }
}

TEST_F(AddressTest, Port) {
  core::MapRequest req;
  req.peer = "127.0.0.1:1";
  req.headers = {{"X-Scheme", "https"}, {"Host", "example.org"}};
  EXPECT_EQ(core::Comm.Port(req), 443);
  req.headers = {{"X-Host", "example.org:8443"}, {"Host", "example.org"}};
  EXPECT_EQ(core::Comm.Port(req), 8443);
  req.headers = {{"Host", "example.org"}};
  EXPECT_EQ(core::Comm.Port(req), 80);
}

TEST_F(AddressTest, ReplaceStorageDomainWritesOnlyValidNewAddresses) {
  auto before = core::Env.Get();
  core::Comm.ReplaceStorageDomain(utils::Value("http://example.org:8080"));
  auto after = core::Env.Get();
  EXPECT_EQ(after.Storage.Local.Domain, "http://example.org:8080");
  EXPECT_NE(after.Storage.Hash, before.Storage.Hash);
  std::string text = coretest::ReadFile(root_ / "config/core/libs/env");
  for (const char* bad : {"", "ftp://example.org", "http://exa mple.org", "http://example.org:x", "http://example.org/\"x"}) {
    core::Comm.ReplaceStorageDomain(utils::Value(bad));
    EXPECT_EQ(core::Env.Get().Storage.Local.Domain, "http://example.org:8080") << bad;
  }
  core::Comm.ReplaceStorageDomain(utils::Value("http://example.org:8080"));
  EXPECT_EQ(coretest::ReadFile(root_ / "config/core/libs/env"), text);
}

}  // namespace

namespace {

TEST(ParseIp, Forms) {
  using Bytes = std::array<uint8_t, 16>;
  const Bytes v4 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 5};
  const Bytes loop6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const std::string long_v6 = "0000:0000:0000:0000:0000:ffff:192.0.2.5";
  struct Case {
    std::string text;
    bool ok;
    Bytes want;
  };
  const Case cases[] = {
      {"192.0.2.5", true, v4},
      {"[192.0.2.5]", true, v4},
      {"::ffff:192.0.2.5", true, v4},
      {long_v6, true, v4},
      {"::1", true, loop6},
      {"[::1]", true, loop6},
      {"", false, {}},
      {"[]", false, {}},
      {"[", false, {}},
      {"[::1", false, {}},
      {"192.0.2.5:80", false, {}},
      {" 192.0.2.5", false, {}},
      {"192.0.2.256", false, {}},
      {std::string(80, '1'), false, {}},
      {long_v6 + std::string(40, '0'), false, {}},
  };
  for (const auto& c : cases) {
    Bytes got{};
    got.fill(7);
    EXPECT_EQ(core::ParseIp(c.text, got), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(got, c.want) << c.text;
  }
}

}  // namespace
