#pragma once
// Facts of the host: network interfaces, machine identifier, time zone offsets. The short forms
// (Get.Mac, Get.Pid, Get.TodayTimestamp...) live in GetClass of loose.h.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace utils::host {

struct NetAddress {
  int family = 0;      // AF_INET or AF_INET6
  std::string ip;      // text form
  int prefix = 0;      // mask length
  bool loopback = false;
};

struct NetInterface {
  std::string name;
  unsigned index = 0;
  bool up = false;
  bool loopback = false;
  bool pointToPoint = false;
  std::string hardware;  // raw bytes; empty when the interface has none (or only zeros)
  std::vector<NetAddress> addresses;
};

// The host's interfaces in the order the system lists them, with their IP addresses.
std::vector<NetInterface> Interfaces();

// The hardware address of the first interface that is up, neither loopback nor point-to-point,
// and has a non-loopback IP address; "" when there is none.
std::string PickMac(const std::vector<NetInterface>& interfaces);

// Bytes as two lower-case hex digits each, joined by ":".
std::string HardwareText(std::string_view bytes);

// The machine identifier (/etc/machine-id, else /var/lib/dbus/machine-id), trimmed; "" when
// neither can be read.
std::string MachineId();

// The logical processors this process may run on (its CPU affinity: taskset, a container's
// cpuset), read once; at least 1. The count of the whole machine when the affinity is unknown.
unsigned UsableCores();

// Seconds east of UTC in the named zone of the system's time zone database at `unixSeconds`;
// nothing when the zone cannot be loaded. Beyond the file's last transition only a fixed-offset
// footer is applied; daylight-saving footer rules are not evaluated (Debian's files list
// transitions up to 2037).
std::optional<int64_t> ZoneOffset(std::string_view zone, int64_t unixSeconds);
// The same from the bytes of a zone file (TZif), for tests and other zone sources.
std::optional<int64_t> ZoneOffsetFromData(std::string_view tzif, int64_t unixSeconds);

}  // namespace utils::host
