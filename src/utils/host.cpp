/*
 * Answers questions about the host from Linux system calls and small files read whole. Interface
 * data comes from getifaddrs, is folded into one record per device, and the hardware address is
 * then picked from those records. Zone queries share a cache behind a mutex: the first query for a
 * name reads and parses its zone file, and later ones just search the parsed transitions. The
 * GetClass methods at the end build on these functions, and the day range depends on the zone
 * lookup for its offset.
 */
#include "utils/host.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "utils/hash.h"
#include "utils/loose.h"
#include "utils/regex.h"

namespace utils {
namespace host {

namespace {

int MaskBits(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const unsigned char* p = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    p = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    p = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += std::popcount(static_cast<unsigned>(p[i]));
  return bits;
}

// IPv4 labels such as "eth0:1" belong to "eth0".
std::string BaseName(const char* name) {
  std::string s(name ? name : "");
  auto colon = s.find(':');
  if (colon != std::string::npos) s.resize(colon);
  return s;
}

// --- time zone files (TZif, RFC 8536) ---

struct Zone {
  std::vector<int64_t> times;
  std::vector<uint8_t> types;
  std::vector<int32_t> offsets;
  std::vector<bool> dst;
  std::optional<int64_t> footer;  // fixed offset of a footer without daylight-saving rules
};

// Big-endian cursor over the file bytes. Big and Skip do no bounds check, so a caller must first
// ask Has for the whole block; as long as it does, pos_ stays within the data and the subtraction
// in Has cannot wrap.
class Reader {
 public:
  explicit Reader(std::string_view d) : d_(d) {}
  bool Has(size_t n) const { return d_.size() - pos_ >= n; }
  uint64_t Big(size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(d_[pos_ + i]);
    pos_ += n;
    return v;
  }
  void Skip(size_t n) { pos_ += n; }
  std::string_view Rest() const { return d_.substr(pos_); }

 private:
  std::string_view d_;
  size_t pos_ = 0;
};

struct Counts {
  uint64_t isut, isstd, leap, time, type, chars;
};

// The 44 bytes are 4 of magic, 1 of version, 15 skipped and six counts of 4 bytes. The limits keep
// the sizes computed from the counts small, and 256 types is as many as a one-byte type index can
// address.
bool ReadHeader(Reader& r, char& version, Counts& c) {
  if (!r.Has(44) || r.Rest().substr(0, 4) != "TZif") return false;
  r.Skip(4);
  version = r.Rest()[0];
  r.Skip(16);
  c.isut = r.Big(4), c.isstd = r.Big(4), c.leap = r.Big(4);
  c.time = r.Big(4), c.type = r.Big(4), c.chars = r.Big(4);
  return c.type > 0 && c.type <= 256 && c.time <= 100000 && c.chars <= 100000 && c.leap <= 10000;
}

// A transition takes a time and a one-byte type index, a type takes 6 bytes. With 8-byte times, 2
// transitions, 3 types, 10 name characters and nothing else the block is 16 + 2 + 18 + 10 = 46
// bytes.
size_t BlockSize(const Counts& c, size_t timeBytes) {
  return c.time * timeBytes + c.time + c.type * 6 + c.chars + c.leap * (timeBytes + 4) + c.isstd +
         c.isut;
}

// "CST-8", "<+08>-8" or "<-03>3:30": the standard offset when no daylight-saving part follows.
std::optional<int64_t> FooterOffset(std::string_view tz) {
  size_t i = 0;
  if (i < tz.size() && tz[i] == '<') {
    auto close = tz.find('>');
    if (close == std::string_view::npos) return std::nullopt;
    i = close + 1;
  } else {
    while (i < tz.size() && ((tz[i] >= 'A' && tz[i] <= 'Z') || (tz[i] >= 'a' && tz[i] <= 'z'))) ++i;
  }
  if (i == 0 || i >= tz.size()) return std::nullopt;
  // "CST-8" arrives here with i at 3; sign becomes -1 and parts[0] 8, so the result is 28800.
  // "<-03>3:30" has no sign after the name and gives -(3 * 3600 + 30 * 60) = -12600.
  int sign = 1;
  if (tz[i] == '+' || tz[i] == '-') sign = tz[i++] == '-' ? -1 : 1;
  int64_t parts[3] = {0, 0, 0};
  for (int k = 0; k < 3 && i < tz.size(); ++k) {
    if (tz[i] < '0' || tz[i] > '9') return std::nullopt;
    while (i < tz.size() && tz[i] >= '0' && tz[i] <= '9') parts[k] = parts[k] * 10 + (tz[i++] - '0');
    if (i < tz.size() && tz[i] == ':') ++i;
    else break;
  }
  if (i != tz.size()) return std::nullopt;  // a daylight-saving part follows
  // POSIX offsets count westwards.
  return -sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
}

std::optional<Zone> ParseZone(std::string_view data) {
  Reader r(data);
  char version = 0;
  Counts c{};
  if (!ReadHeader(r, version, c)) return std::nullopt;
  size_t timeBytes = 4;
  if (version >= '2') {
    // Skip the 32-bit block; the 64-bit block that follows covers all times.
    if (!r.Has(BlockSize(c, 4))) return std::nullopt;
    r.Skip(BlockSize(c, 4));
    // The 64-bit block has its own header, whose counts replace those of the block just skipped.
    if (!ReadHeader(r, version, c)) return std::nullopt;
    timeBytes = 8;
  }
  // This one check covers the entire block, so the reads below need none of their own.
  if (!r.Has(BlockSize(c, timeBytes))) return std::nullopt;
  Zone z;
  for (uint64_t i = 0; i < c.time; ++i) {
    uint64_t v = r.Big(timeBytes);
    // Four-byte times pass through int32_t so that moments before 1970 stay negative.
    z.times.push_back(timeBytes == 8 ? static_cast<int64_t>(v)
                                     : static_cast<int64_t>(static_cast<int32_t>(v)));
  }
  for (uint64_t i = 0; i < c.time; ++i) {
    auto t = static_cast<uint8_t>(r.Big(1));
    // OffsetAt uses these values as indexes without a check, so a bad one rejects the zone here.
    if (t >= c.type) return std::nullopt;
    z.types.push_back(t);
  }
  for (uint64_t i = 0; i < c.type; ++i) {
    z.offsets.push_back(static_cast<int32_t>(static_cast<uint32_t>(r.Big(4))));
    z.dst.push_back(r.Big(1) != 0);
    r.Skip(1);
  }
  // The footer begins right after this block, so the parts nobody reads must be stepped over by
  // their exact size.
  r.Skip(c.chars + c.leap * (timeBytes + 4) + c.isstd + c.isut);
  if (timeBytes == 8) {
    std::string_view rest = r.Rest();
    if (rest.size() >= 2 && rest[0] == '\n') {
      auto end = rest.find('\n', 1);
      if (end != std::string_view::npos) z.footer = FooterOffset(rest.substr(1, end - 1));
    }
  }
  return z;
}

// Before the first transition the first type without daylight saving applies, or type 0 if all
// have it. From the last transition on, a fixed footer takes precedence over the last type.
int64_t OffsetAt(const Zone& z, int64_t t) {
  if (z.times.empty() || t < z.times.front()) {
    if (z.times.empty() && z.footer) return *z.footer;
    for (size_t i = 0; i < z.offsets.size(); ++i)
      if (!z.dst[i]) return z.offsets[i];
    return z.offsets.front();
  }
  if (t >= z.times.back() && z.footer) return *z.footer;
  // The binary search needs ascending times. With times {100, 200} and t = 150 it finds index 1,
  // so types[0] applies; t = 100 also gives types[0], as a transition counts from its own second.
  auto it = std::upper_bound(z.times.begin(), z.times.end(), t);
  return z.offsets[z.types[static_cast<size_t>(it - z.times.begin()) - 1]];
}

std::optional<std::string> ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// getifaddrs returns one entry per address, so a device shows up several times and its entries are
// merged by base name. A failed call gives an empty list.
std::vector<NetInterface> Interfaces() {
  std::vector<NetInterface> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  // The returned reference lasts only until the next push_back into out, which is why each entry
  // looks its interface up again.
  auto find = [&out](const std::string& name) -> NetInterface& {
    for (auto& i : out)
      if (i.name == name) return i;
    out.push_back(NetInterface{});
    out.back().name = name;
    return out.back();
  };
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    NetInterface& i = find(BaseName(a->ifa_name));
    // An entry without an address still leaves its interface in the result, by name.
    if (a->ifa_addr == nullptr) continue;
    int family = a->ifa_addr->sa_family;
    if (family == AF_PACKET) {
      i.up = (a->ifa_flags & IFF_UP) != 0;
      i.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
      i.pointToPoint = (a->ifa_flags & IFF_POINTOPOINT) != 0;
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      i.index = static_cast<unsigned>(ll->sll_ifindex);
      // The reported length can exceed the array for long link addresses, so the copy is capped at
      // the array's size.
      size_t n = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
      std::string hw(reinterpret_cast<const char*>(ll->sll_addr), n);
      // An all-zero address is no hardware address.
      if (std::any_of(hw.begin(), hw.end(), [](char c) { return c != 0; })) i.hardware = hw;
    } else if (family == AF_INET || family == AF_INET6) {
      // An index of 0 means that no packet entry has filled this interface so far; the flags then
      // come from the IP entry.
      if (i.index == 0) {
        i.index = if_nametoindex(i.name.c_str());
        i.up = (a->ifa_flags & IFF_UP) != 0;
        i.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
        i.pointToPoint = (a->ifa_flags & IFF_POINTOPOINT) != 0;
      }
      NetAddress addr;
      addr.family = family;
      char text[INET6_ADDRSTRLEN] = {};
      if (family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        addr.loopback = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
      } else {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        addr.loopback = IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
      }
      addr.ip = text;
      addr.prefix = MaskBits(a->ifa_netmask);
      i.addresses.push_back(std::move(addr));
    }
  }
  freeifaddrs(list);
  return out;
}

// An interface that qualifies but has no hardware address is passed over and the search goes on
// with the next one.
std::string PickMac(const std::vector<NetInterface>& interfaces) {
  for (const auto& i : interfaces) {
    if (!i.up || i.loopback || i.pointToPoint) continue;
    for (const auto& a : i.addresses)
      if (!a.loopback && !i.hardware.empty()) return HardwareText(i.hardware);
  }
  return {};
}

// The bytes 02 42 ac become "02:42:ac"; empty input gives an empty text.
std::string HardwareText(std::string_view bytes) {
  std::string out;
  for (size_t k = 0; k < bytes.size(); ++k) {
    if (k > 0) out.push_back(':');
    out += Hash.Hex(bytes.substr(k, 1));
  }
  return out;
}

std::string MachineId() {
  for (const char* p : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    auto text = ReadFile(p);
    if (!text) continue;
    std::string s = *text;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    // A file that holds nothing but line ends or spaces counts as missing, and the next path is
    // tried.
    if (!s.empty()) return s;
  }
  return {};
}

std::optional<int64_t> ZoneOffsetFromData(std::string_view tzif, int64_t unixSeconds) {
  auto z = ParseZone(tzif);
  if (!z) return std::nullopt;
  return OffsetAt(*z, unixSeconds);
}

std::optional<int64_t> ZoneOffset(std::string_view zone, int64_t unixSeconds) {
  static std::mutex mu;
  static std::map<std::string, std::optional<Zone>, std::less<>> cache;
  // The lock is held while a file is read and parsed, so threads asking for the same new zone load
  // it once.
  std::lock_guard lock(mu);
  auto it = cache.find(zone);
  if (it == cache.end()) {
    std::optional<Zone> z;
    // Zone names are relative paths inside the database; nothing may climb out of it.
    if (!zone.empty() && zone.front() != '/' && zone.find("..") == std::string_view::npos) {
      const char* dir = std::getenv("TZDIR");
      std::filesystem::path p = dir && *dir ? dir : "/usr/share/zoneinfo";
      if (auto data = ReadFile(p / std::string(zone))) z = ParseZone(*data);
    }
    // Failures are stored too, as an empty optional: a name that could not be loaded is not tried
    // again while the process runs.
    it = cache.emplace(std::string(zone), std::move(z)).first;
  }
  if (!it->second) return std::nullopt;
  return OffsetAt(*it->second, unixSeconds);
}

// The static initializer runs once even with several threads calling; a later change of affinity
// goes unnoticed.
unsigned UsableCores() {
  static const unsigned n = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
    return std::max(1u, std::thread::hardware_concurrency());
  }();
  return n;
}

}  // namespace host

std::string GetClass::Mac() const { return host::PickMac(host::Interfaces()); }

int64_t GetClass::Pid() const {
  pid_t p = getpid();
  return p > 0 ? p : 0;
}

HostProtocolResult GetClass::HostProtocol(std::string_view url) const {
  static const auto re = regex::Compile("^(?i)(https?://)?(.*)$");
  std::string scheme, rest;
  if (!re || !RE2::FullMatch(url, *re, &scheme, &rest)) return {};
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return {scheme == "https://", rest};
}

DayRange GetClass::TodayTimestamp() const {
  return TodayTimestamp(std::chrono::system_clock::now());
}

DayRange GetClass::TodayTimestamp(std::chrono::system_clock::time_point now) const {
  const int64_t t = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // The zone has kept UTC+8 without daylight saving since 1991, so that offset stands in when
  // the database lacks it.
  const int64_t off = host::ZoneOffset("Asia/Shanghai", t).value_or(8 * 3600);
  int64_t local = t + off;
  // Division truncates towards zero, so a negative remainder needs one day less: local = -1
  // belongs to day -1, not day 0.
  int64_t day = local / 86400 - (local % 86400 < 0 ? 1 : 0);
  DayRange r;
  // For t = 1700000000 and off = 28800, day is 19676, start is 1700006400 - 28800 = 1699977600 and
  // end, which is inclusive, is 1700063999.
  r.start = day * 86400 - off;
  r.end = r.start + 86399;
  return r;
}

std::string GetClass::Pwd() const {
  // The error_code overload reports a deleted or unreadable directory without throwing; the result
  // is then empty.
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

}  // namespace utils
