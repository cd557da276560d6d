/*
 * Checks the host helpers in two ways. PickMac, HostProtocol, TodayTimestamp and the zone lookups
 * get made-up inputs from tables, so their results are exact. Calls that read the running machine
 * can only be held to looser rules, such as a MAC that is either empty or well formed, or to what
 * the system itself reports. Iface builds the interface lists that PickMac chooses from.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "utils/host.h"
#include "utils/loose.h"

namespace {

using utils::Get;
using utils::host::NetAddress;
using utils::host::NetInterface;

// The three flags are positional, in the order up, loopback, point-to-point, so true, false, true
// makes an interface that is up and point-to-point.
NetInterface Iface(std::string name, bool up, bool loop, bool p2p, std::string hw,
                   std::vector<NetAddress> addrs) {
  NetInterface i;
  i.name = std::move(name);
  i.up = up;
  i.loopback = loop;
  i.pointToPoint = p2p;
  i.hardware = std::move(hw);
  i.addresses = std::move(addrs);
  return i;
}

TEST(HostMac, PicksTheFirstUsableInterface) {
  // The length 6 is needed because the fifth byte of hwA is zero: built from the bare literal, the
  // string would stop after four bytes.
  const std::string hwA("\x02\x42\xac\x11\x00\x02", 6), hwB("\x0a\x0b\x0c\x0d\x0e\x0f", 6);
  const NetAddress lan{AF_INET, "172.17.0.2", 16, false}, loop{AF_INET, "127.0.0.1", 8, true};
  struct Case {
    std::string name;
    std::vector<NetInterface> list;
    std::string want;
  } cases[] = {
      {"none", {}, ""},
      {"first usable", {Iface("eth0", true, false, false, hwA, {lan}), Iface("eth1", true, false, false, hwB, {lan})},
       "02:42:ac:11:00:02"},
      {"skips down", {Iface("eth0", false, false, false, hwA, {lan}), Iface("eth1", true, false, false, hwB, {lan})},
       "0a:0b:0c:0d:0e:0f"},
      {"skips loopback", {Iface("lo", true, true, false, hwA, {lan}), Iface("eth1", true, false, false, hwB, {lan})},
       "0a:0b:0c:0d:0e:0f"},
      {"skips point-to-point", {Iface("tun0", true, false, true, hwA, {lan})}, ""},
      {"skips loopback addresses", {Iface("eth0", true, false, false, hwA, {loop})}, ""},
      {"skips no hardware", {Iface("wg0", true, false, false, "", {lan}), Iface("eth1", true, false, false, hwB, {lan})},
       "0a:0b:0c:0d:0e:0f"},
      {"skips no address", {Iface("eth0", true, false, false, hwA, {})}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::host::PickMac(c.list), c.want) << c.name;
}

TEST(HostMac, RealHostGivesAMacOrNothing) {
  std::string mac = Get.Mac();
  // A machine may have no usable interface, so an empty answer passes and the format is checked
  // just for a non-empty one.
  if (!mac.empty()) {
    EXPECT_TRUE(utils::Is.MacAddr(utils::Value(mac))) << mac;
  }
  for (const auto& i : utils::host::Interfaces()) {
    EXPECT_FALSE(i.name.empty());
    for (const auto& a : i.addresses) EXPECT_FALSE(a.ip.empty()) << i.name;
  }
}

TEST(HostFacts, PidPwdMachineId) {
  EXPECT_EQ(Get.Pid(), static_cast<int64_t>(getpid()));
  EXPECT_EQ(Get.Pwd(), std::filesystem::current_path().string());
  std::string id = utils::host::MachineId();
  // An empty id passes as well; what must not slip through is a line break inside it.
  EXPECT_EQ(id.find('\n'), std::string::npos);
}

TEST(HostProtocol, SchemeAndRest) {
  struct Case {
    std::string_view url;
    bool tls;
    std::string_view host;
  } cases[] = {
      {"HTTPS://example.com:8080/a/b", true, "example.com:8080/a/b"},
      {"https://x.cn", true, "x.cn"},
      {"Http://x.cn", false, "x.cn"},
      {"example.com", false, "example.com"},
      {"ftp://x", false, "ftp://x"},
      {"", false, ""},
      {"line\nbreak", false, ""},
  };
  for (const auto& c : cases) {
    // The scheme is matched in any letter case and cut off, while the port and path stay in host.
    // An unknown scheme such as ftp is left in place, and a line break empties the host.
    auto r = Get.HostProtocol(c.url);
    EXPECT_EQ(r.isTLS, c.tls) << c.url;
    EXPECT_EQ(r.host, c.host) << c.url;
  }
}

TEST(HostToday, ShanghaiDay) {
  using std::chrono::system_clock;
  struct Case {
    int64_t now, start;
  } cases[] = {
      {1709600400, 1709568000},  // 2024-03-05 01:00 UTC = 09:00 local; day began 03-04 16:00 UTC
      {1709567999, 1709481600},  // one second before local midnight
      {1709568000, 1709568000},  // local midnight itself
  };
  for (const auto& c : cases) {
    auto r = Get.TodayTimestamp(system_clock::from_time_t(c.now));
    EXPECT_EQ(r.start, c.start) << c.now;
    // The end is the last second of the day, not the next midnight: 1709481600 + 86399 =
    // 1709567999, which is the second row's own time.
    EXPECT_EQ(r.end, c.start + 86399);
  }
  // Without an argument the day depends on the clock, so only its length can be checked.
  auto now = Get.TodayTimestamp();
  EXPECT_EQ(now.end - now.start, 86399);
}

TEST(HostZone, ReadsTheZoneDatabase) {
  // A name that climbs out of the database, an absolute path, an unknown zone and data of the
  // wrong format must all give no offset.
  EXPECT_FALSE(utils::host::ZoneOffset("../../etc/passwd", 0));
  EXPECT_FALSE(utils::host::ZoneOffset("/etc/localtime", 0));
  EXPECT_FALSE(utils::host::ZoneOffset("No/Such_Zone", 0));
  EXPECT_FALSE(utils::host::ZoneOffsetFromData("not a zone file", 0));
  // Skipping here leaves the rejections above in force, since they need no zone files.
  if (!std::filesystem::exists("/usr/share/zoneinfo/Asia/Shanghai")) GTEST_SKIP() << "no tzdata";
  EXPECT_EQ(utils::host::ZoneOffset("Asia/Shanghai", 1709600400), 8 * 3600);
  // 1988 had daylight saving in China: the transitions are honoured.
  EXPECT_EQ(utils::host::ZoneOffset("Asia/Shanghai", 584150400), 9 * 3600);  // 1988-07-06
  if (std::filesystem::exists("/usr/share/zoneinfo/America/New_York")) {
    EXPECT_EQ(utils::host::ZoneOffset("America/New_York", 1720000000), -4 * 3600);  // July 2024
    EXPECT_EQ(utils::host::ZoneOffset("America/New_York", 1704067200), -5 * 3600);  // January
  }
}

}  // namespace
