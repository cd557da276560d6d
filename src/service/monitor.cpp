/*
 * Builds a snapshot of the host and of this process from /proc, uname and statvfs. The
 * MonitorClass getters fetch the raw readings, the proc functions parse them into plain counters,
 * and the figures functions turn those into labelled, rounded records. Rates need two readings of
 * the same counters, so the sampled getters read, wait one interval and read again. Dashboard runs
 * the getters on a shared pool so that those waits overlap. The parsers and the figures functions
 * do no file access and work on whatever text or counters they are given.
 */
#include "service/monitor.h"

#include <dirent.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "utils/thread_pool.h"

namespace service {

namespace params {

// The description is built on the first call and kept for the life of the process, so the returned
// reference stays valid; C++ makes that first call safe across threads. The Describe methods below
// follow the same pattern, and a field added to a struct has to be listed in its method to be part
// of the description.
const utils::Record& MonitorOS::Describe() {
  static const auto r = utils::Record::Make<MonitorOS>("MonitorOS",
      UTILS_FIELD(MonitorOS, Name),
      UTILS_FIELD(MonitorOS, Kernel),
      UTILS_FIELD(MonitorOS, Platform),
      UTILS_FIELD(MonitorOS, FamilyName),
      UTILS_FIELD(MonitorOS, FamilyVersion));
  return r;
}

const utils::Record& MonitorCPUInfo::Describe() {
  static const auto r = utils::Record::Make<MonitorCPUInfo>("MonitorCPUInfo",
      UTILS_FIELD(MonitorCPUInfo, Label),
      UTILS_FIELD(MonitorCPUInfo, Unit),
      UTILS_FIELD(MonitorCPUInfo, Value));
  return r;
}

const utils::Record& MonitorCPUItem::Describe() {
  static const auto r = utils::Record::Make<MonitorCPUItem>("MonitorCPUItem",
      UTILS_FIELD(MonitorCPUItem, Value),
      UTILS_FIELD(MonitorCPUItem, Label),
      UTILS_FIELD(MonitorCPUItem, Number),
      UTILS_FIELD(MonitorCPUItem, Unit));
  return r;
}

// Model is given the JSON name "main" explicitly, so renaming the member does not change what
// readers of the JSON see.
const utils::Record& MonitorCPU::Describe() {
  static const auto r = utils::Record::Make<MonitorCPU>("MonitorCPU",
      UTILS_FIELD(MonitorCPU, Items),
      UTILS_FIELD(MonitorCPU, UsageRate),
      UTILS_FIELD(MonitorCPU, Physics),
      UTILS_FIELD(MonitorCPU, Logical),
      UTILS_FIELD(MonitorCPU, Model).Json("main"));
  return r;
}

const utils::Record& MonitorProcessItem::Describe() {
  static const auto r = utils::Record::Make<MonitorProcessItem>("MonitorProcessItem",
      UTILS_FIELD(MonitorProcessItem, Pid),
      UTILS_FIELD(MonitorProcessItem, Name),
      UTILS_FIELD(MonitorProcessItem, Memory),
      UTILS_FIELD(MonitorProcessItem, MemoryUnit),
      UTILS_FIELD(MonitorProcessItem, MemoryUsageRate),
      UTILS_FIELD(MonitorProcessItem, CpuUsageRate),
      UTILS_FIELD(MonitorProcessItem, Threads),
      UTILS_FIELD(MonitorProcessItem, OpenFiles),
      UTILS_FIELD(MonitorProcessItem, CreateTime));
  return r;
}

const utils::Record& MonitorProcess::Describe() {
  static const auto r = utils::Record::Make<MonitorProcess>("MonitorProcess",
      UTILS_FIELD(MonitorProcess, Current));
  return r;
}

const utils::Record& MonitorMemoryItem::Describe() {
  static const auto r = utils::Record::Make<MonitorMemoryItem>("MonitorMemoryItem",
      UTILS_FIELD(MonitorMemoryItem, Value),
      UTILS_FIELD(MonitorMemoryItem, Label),
      UTILS_FIELD(MonitorMemoryItem, No),
      UTILS_FIELD(MonitorMemoryItem, Unit));
  return r;
}

const utils::Record& MonitorUsageRate::Describe() {
  static const auto r = utils::Record::Make<MonitorUsageRate>("MonitorUsageRate",
      UTILS_FIELD(MonitorUsageRate, Label),
      UTILS_FIELD(MonitorUsageRate, Unit),
      UTILS_FIELD(MonitorUsageRate, Value));
  return r;
}

const utils::Record& MonitorMemory::Describe() {
  static const auto r = utils::Record::Make<MonitorMemory>("MonitorMemory",
      UTILS_FIELD(MonitorMemory, Items),
      UTILS_FIELD(MonitorMemory, UsageRate));
  return r;
}

const utils::Record& MonitorLoadItem::Describe() {
  static const auto r = utils::Record::Make<MonitorLoadItem>("MonitorLoadItem",
      UTILS_FIELD(MonitorLoadItem, Value),
      UTILS_FIELD(MonitorLoadItem, Label),
      UTILS_FIELD(MonitorLoadItem, Minute),
      UTILS_FIELD(MonitorLoadItem, Unit));
  return r;
}

const utils::Record& MonitorLoad::Describe() {
  static const auto r = utils::Record::Make<MonitorLoad>("MonitorLoad",
      UTILS_FIELD(MonitorLoad, Items),
      UTILS_FIELD(MonitorLoad, UsageRate));
  return r;
}

const utils::Record& MonitorRoutine::Describe() {
  static const auto r = utils::Record::Make<MonitorRoutine>("MonitorRoutine",
      UTILS_FIELD(MonitorRoutine, Value),
      UTILS_FIELD(MonitorRoutine, Label),
      UTILS_FIELD(MonitorRoutine, Unit));
  return r;
}

const utils::Record& MonitorDiskItem::Describe() {
  static const auto r = utils::Record::Make<MonitorDiskItem>("MonitorDiskItem",
      UTILS_FIELD(MonitorDiskItem, Mount),
      UTILS_FIELD(MonitorDiskItem, Type),
      UTILS_FIELD(MonitorDiskItem, Total),
      UTILS_FIELD(MonitorDiskItem, Used),
      UTILS_FIELD(MonitorDiskItem, Free),
      UTILS_FIELD(MonitorDiskItem, UsageRate),
      UTILS_FIELD(MonitorDiskItem, Unit));
  return r;
}

const utils::Record& MonitorDiskIO::Describe() {
  static const auto r = utils::Record::Make<MonitorDiskIO>("MonitorDiskIO",
      UTILS_FIELD(MonitorDiskIO, Name),
      UTILS_FIELD(MonitorDiskIO, ReadCount),
      UTILS_FIELD(MonitorDiskIO, WriteCount),
      UTILS_FIELD(MonitorDiskIO, ReadBytes),
      UTILS_FIELD(MonitorDiskIO, WriteBytes),
      UTILS_FIELD(MonitorDiskIO, ByteUnit),
      UTILS_FIELD(MonitorDiskIO, ReadTime),
      UTILS_FIELD(MonitorDiskIO, WriteTime),
      UTILS_FIELD(MonitorDiskIO, IoTime),
      UTILS_FIELD(MonitorDiskIO, ReadBytesPerSec),
      UTILS_FIELD(MonitorDiskIO, WriteBytesPerSec),
      UTILS_FIELD(MonitorDiskIO, RateUnit));
  return r;
}

const utils::Record& MonitorDisk::Describe() {
  static const auto r = utils::Record::Make<MonitorDisk>("MonitorDisk",
      UTILS_FIELD(MonitorDisk, Items),
      UTILS_FIELD(MonitorDisk, UsageRate),
      UTILS_FIELD(MonitorDisk, Io),
      UTILS_FIELD(MonitorDisk, Total),
      UTILS_FIELD(MonitorDisk, Used),
      UTILS_FIELD(MonitorDisk, Free),
      UTILS_FIELD(MonitorDisk, Unit));
  return r;
}

const utils::Record& MonitorNetItem::Describe() {
  static const auto r = utils::Record::Make<MonitorNetItem>("MonitorNetItem",
      UTILS_FIELD(MonitorNetItem, Name),
      UTILS_FIELD(MonitorNetItem, BytesRecv),
      UTILS_FIELD(MonitorNetItem, BytesSent),
      UTILS_FIELD(MonitorNetItem, RecvRate),
      UTILS_FIELD(MonitorNetItem, RecvUnit),
      UTILS_FIELD(MonitorNetItem, SendRate),
      UTILS_FIELD(MonitorNetItem, SendUnit),
      UTILS_FIELD(MonitorNetItem, PacketsRecv),
      UTILS_FIELD(MonitorNetItem, PacketsSent));
  return r;
}

const utils::Record& MonitorNet::Describe() {
  static const auto r = utils::Record::Make<MonitorNet>("MonitorNet",
      UTILS_FIELD(MonitorNet, Items),
      UTILS_FIELD(MonitorNet, Unit),
      UTILS_FIELD(MonitorNet, TotalRecvRate),
      UTILS_FIELD(MonitorNet, TotalSendRate),
      UTILS_FIELD(MonitorNet, Timestamp));
  return r;
}

// Routine likewise has a fixed JSON name, "goRoutine", which does not follow from the member's
// name.
const utils::Record& Monitor::Describe() {
  static const auto r = utils::Record::Make<Monitor>("Monitor",
      UTILS_FIELD(Monitor, OS),
      UTILS_FIELD(Monitor, CPU),
      UTILS_FIELD(Monitor, Process),
      UTILS_FIELD(Monitor, Memory),
      UTILS_FIELD(Monitor, Load),
      UTILS_FIELD(Monitor, Routine).Json("goRoutine"),
      UTILS_FIELD(Monitor, Disk),
      UTILS_FIELD(Monitor, Net),
      UTILS_FIELD(Monitor, Timestamp));
  return r;
}

}  // namespace params

namespace {

// These are doubles so that dividing by them keeps the fraction: 1610612736 bytes / kGiB is 1.5.
constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kGiB = kMiB * 1024.0;

// The results are views into `text`, which must outlive them. A final newline adds no empty line,
// but blank lines in between are kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// A run of spaces and tabs counts as one separator, so no field is empty and columns padded for
// alignment keep their index. The fields are views into `line`.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    // After trailing blanks both indexes stand at the end of the line; without this test an empty
    // field would be added.
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Succeeds only when the whole text is a number: "12" does, while "12kB", "" and " 12" do not. A
// failed call may still have changed `out` (to 12 for "12kB"), so callers must look at the result
// first.
template <class N>
bool Num(std::string_view s, N& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Malformed, negative or overflowing text gives 0, so one bad column does not spoil the rest of a
// line.
uint64_t U64(std::string_view s) {
  uint64_t v = 0;
  return Num(s, v) ? v : 0;
}

// "key:   value kB" lines of /proc/meminfo and /proc/<pid>/status.
std::map<std::string, std::string_view, std::less<>> KeyValues(std::string_view text) {
  std::map<std::string, std::string_view, std::less<>> out;
  for (auto line : Lines(text)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // The key is an owned string but the value is a view into `text`, so the map must not outlive
    // the text. When a key repeats, emplace keeps the first value.
    out.emplace(std::string(Trim(line.substr(0, colon))), Trim(line.substr(colon + 1)));
  }
  return out;
}

// The first number of a "123 kB" value, in bytes when a kB unit follows.
uint64_t Bytes(std::string_view value) {
  // "123 kB" gives 123 * 1024 = 125952, while a bare "123" stays 123. An empty value gives 0.
  auto f = Fields(value);
  if (f.empty()) return 0;
  uint64_t n = U64(f[0]);
  return f.size() > 1 && f[1] == "kB" ? n * 1024 : n;
}

// Mount fields escape space, tab, newline and backslash as octal.
std::string Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The first digit may be at most 3, which keeps the result within one byte (\377 is 255). A
    // backslash not followed by three such digits is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' &&
        s[i + 1] <= '3' && s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      // For \040 this is 0 * 64 + 4 * 8 + 0 = 32, a space.
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Drops the fraction by passing through an unsigned integer, so 512.9 gives 512. The value must
// not be negative or beyond 64 bits.
double Floor(double v) { return static_cast<double>(static_cast<uint64_t>(v)); }

}  // namespace

namespace proc {

// Rounding goes through decimal text, which works on the exact stored value: 2.675 is held as
// slightly less and gives 2.67, where multiplying by 100 first would give 2.68. A number too long
// for the buffer comes back unrounded.
double Round2(double v) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  if (ec != std::errc()) return v;
  double out = 0;
  std::from_chars(buf, p, out);
  return out;
}

// Adds the guest times as well, unlike the whole used in BusyPercent. ProcessCpuPercent divides by
// the difference of two of these sums.
double CpuTimes::Sum() const {
  return User + Nice + System + Idle + Iowait + Irq + Softirq + Steal + Guest + GuestNice;
}

// The "cpu" line becomes the total and each "cpu0", "cpu1" and so on becomes a core, in file
// order. Ticks are turned into seconds: 250 ticks at 100 per second are 2.5 s. A rate of zero or
// less is taken as 100, which avoids dividing by zero.
Stat ParseStat(std::string_view text, double ticks_per_second) {
  Stat st;
  if (ticks_per_second <= 0) ticks_per_second = 100;
  for (auto line : Lines(text)) {
    auto f = Fields(line);
    if (f.empty()) continue;
    if (f[0] == "btime" && f.size() > 1) {
      Num(f[1], st.BootTime);
      continue;
    }
    if (!f[0].starts_with("cpu")) continue;
    CpuTimes t;
    t.Name = f[0];
    double* slots[] = {&t.User, &t.Nice, &t.System, &t.Idle, &t.Iowait,
                       &t.Irq, &t.Softirq, &t.Steal, &t.Guest, &t.GuestNice};
    // The slots follow the column order of /proc/stat, so the order of the array matters. A line
    // with fewer columns leaves the remaining times untouched.
    for (std::size_t i = 0; i < 10 && i + 1 < f.size(); ++i)
      *slots[i] = static_cast<double>(U64(f[i + 1])) / ticks_per_second;
    if (f[0] == "cpu") {
      st.HasTotal = true;
      st.Total = std::move(t);
    } else {
      st.Cores.push_back(std::move(t));
    }
  }
  return st;
}

// `a` is the earlier reading and `b` the later one, and waiting for I/O counts as idle. If the
// whole goes from 100 s to 104 s and idle time from 80 s to 83 s, busy time grew by 1 s of 4 s,
// which is 25. Equal readings, or counters that went backwards, give 0.
double BusyPercent(const CpuTimes& a, const CpuTimes& b) {
  // Guest time is already part of user time, so it is left out of the whole.
  auto all = [](const CpuTimes& t) {
    return t.User + t.Nice + t.System + t.Idle + t.Iowait + t.Irq + t.Softirq + t.Steal;
  };
  double busy1 = all(a) - a.Idle - a.Iowait, busy2 = all(b) - b.Idle - b.Iowait;
  double whole = all(b) - all(a);
  if (whole <= 0 || busy2 <= busy1) return 0;
  return std::clamp((busy2 - busy1) / whole * 100, 0.0, 100.0);
}

// Physical cores are counted as distinct pairs of physical id and core id, because threads of one
// core share the pair. Four processors with core ids 0, 1, 0, 1 on one socket give Logical 4 and
// Physical 2.
CpuInfo ParseCpuInfo(std::string_view text) {
  CpuInfo info;
  std::set<std::pair<std::string, std::string>> cores;
  std::string physical, core;
  bool has_core = false;
  // Closes the block of one processor: its pair is stored if a core id was seen, and the fields
  // are cleared so that nothing carries over into the next block.
  auto flush = [&] {
    if (has_core) cores.emplace(physical, core);
    physical.clear();
    core.clear();
    has_core = false;
  };
  for (auto line : Lines(text)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto key = Trim(line.substr(0, colon));
    auto value = Trim(line.substr(colon + 1));
    if (key == "processor") {
      flush();
      ++info.Logical;
    } else if (key == "model name") {
      info.Models.emplace_back(value);
    } else if (key == "physical id") {
      physical = value;
    } else if (key == "core id") {
      core = value;
      has_core = true;
    }
  }
  // Blocks are closed by the next "processor" line, so the last one has to be closed here or its
  // core would be missed.
  flush();
  // Some systems list no core ids at all; each logical processor then counts as a core.
  info.Physical = cores.empty() ? info.Logical : static_cast<int>(cores.size());
  return info;
}

Memory ParseMeminfo(std::string_view text) {
  auto kv = KeyValues(text);
  // A missing key reads as 0, so a system without swap or slab lines needs no special case.
  auto get = [&](std::string_view k) -> uint64_t {
    auto it = kv.find(k);
    return it == kv.end() ? 0 : Bytes(it->second);
  };
  Memory m;
  m.Total = get("MemTotal");
  m.Free = get("MemFree");
  m.Buffers = get("Buffers");
  // Reclaimable slab is cache as far as a reader of this figure is concerned.
  m.Cached = get("Cached") + get("SReclaimable");
  // Older kernels do not report MemAvailable; free memory plus buffers and cache is then used as
  // the estimate.
  m.Available = kv.count("MemAvailable") ? get("MemAvailable") : m.Free + m.Buffers + m.Cached;
  uint64_t taken = m.Free + m.Buffers + m.Cached;
  // With 8000 in total, 1000 free, 500 in buffers and 2500 cached, 4000 is used, or 50 percent.
  // The comparison matters because the values are unsigned: a plain subtraction below zero would
  // wrap to a huge number.
  m.Used = m.Total > taken ? m.Total - taken : 0;
  m.UsedPercent = m.Total > 0 ? static_cast<double>(m.Used) / static_cast<double>(m.Total) * 100 : 0;
  m.SwapTotal = get("SwapTotal");
  m.SwapFree = get("SwapFree");
  m.SwapUsed = m.SwapTotal > m.SwapFree ? m.SwapTotal - m.SwapFree : 0;
  return m;
}

// All three averages must parse. On failure `out` may already hold the first ones, so it is to be
// used only after a true result.
bool ParseLoadavg(std::string_view text, LoadAvg& out) {
  auto f = Fields(Lines(text).empty() ? std::string_view() : Lines(text)[0]);
  return f.size() >= 3 && Num(f[0], out.One) && Num(f[1], out.Five) && Num(f[2], out.Fifteen);
}

std::vector<Mount> ParseMounts(std::string_view text) {
  std::vector<Mount> out;
  for (auto line : Lines(text)) {
    auto f = Fields(line);
    if (f.size() < 3) continue;
    // Unescaping comes after the split, so a mount point written as /mnt/my\040disk stays one
    // field and only then gets its space.
    out.push_back({Unescape(f[0]), Unescape(f[1]), Unescape(f[2])});
  }
  return out;
}

// bfree counts all free blocks, bavail only those open to ordinary users. With 100 blocks, 30 free
// and 25 available, 70 are used and the rate is 70 / (70 + 25), about 73.68 percent, so a disk
// that is full for users shows 100.
DiskUsage UsageOf(uint64_t blocks, uint64_t bfree, uint64_t bavail, uint64_t frsize) {
  DiskUsage u;
  u.Total = blocks * frsize;
  u.Free = bavail * frsize;
  u.Used = (blocks > bfree ? blocks - bfree : 0) * frsize;
  // Used against what users can reach: reserved blocks count neither way.
  double reach = static_cast<double>(u.Used) + static_cast<double>(u.Free);
  u.UsedPercent = reach > 0 ? static_cast<double>(u.Used) / reach * 100 : 0;
  return u;
}

std::vector<DiskCounters> ParseDiskstats(std::string_view text) {
  std::vector<DiskCounters> out;
  for (auto line : Lines(text)) {
    auto f = Fields(line);
    // A line needs the three name columns and eleven counters. Of these the merged requests (4 and
    // 8), the requests in flight (11) and the weighted time (13) are not taken over; the times are
    // in milliseconds.
    if (f.size() < 14) continue;
    DiskCounters d;
    d.Name = f[2];
    d.ReadCount = U64(f[3]);
    d.ReadBytes = U64(f[5]) * 512;  // sectors are always 512 bytes here
    d.ReadTime = U64(f[6]);
    d.WriteCount = U64(f[7]);
    d.WriteBytes = U64(f[9]) * 512;
    d.WriteTime = U64(f[10]);
    d.IoTime = U64(f[12]);
    out.push_back(std::move(d));
  }
  return out;
}

// The line is cut at the colon before it is split into fields, because a counter may follow the
// colon without a space, as in "eth0:123". The two heading lines hold no colon and drop out.
std::vector<NetCounters> ParseNetDev(std::string_view text) {
  std::vector<NetCounters> out;
  for (auto line : Lines(text)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto f = Fields(line.substr(colon + 1));
    if (f.size() < 10) continue;
    NetCounters n;
    n.Name = Trim(line.substr(0, colon));
    n.BytesRecv = U64(f[0]);
    n.PacketsRecv = U64(f[1]);
    // The receive side takes up the first eight columns, so the bytes sent are at index 8 and the
    // packets sent at 9.
    n.BytesSent = U64(f[8]);
    n.PacketsSent = U64(f[9]);
    out.push_back(std::move(n));
  }
  return out;
}

bool ParseProcStat(std::string_view text, double ticks_per_second, ProcStat& out) {
  // The name is in parentheses and may itself hold spaces and parentheses.
  auto open = text.find('(');
  // Searching from the end finds the true closing parenthesis: for "42 (a) b) S" the name is "a)
  // b". Stopping at the first one would shift each later column.
  auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
  if (ticks_per_second <= 0) ticks_per_second = 100;
  out.Name = text.substr(open + 1, close - open - 1);
  auto rest = Lines(text.substr(close + 1));
  if (rest.empty()) return false;
  auto f = Fields(rest[0]);
  // f[0] is field 3 (state): utime 14, stime 15, num_threads 20, starttime 22.
  if (f.size() < 20) return false;
  uint64_t ut = 0, stt = 0;
  int64_t threads = 0;
  // Name has been filled in by now, and StartTicks may be too, so a false result can leave `out`
  // half filled.
  if (!Num(f[11], ut) || !Num(f[12], stt) || !Num(f[17], threads) || !Num(f[19], out.StartTicks))
    return false;
  out.User = static_cast<double>(ut) / ticks_per_second;
  out.System = static_cast<double>(stt) / ticks_per_second;
  out.Threads = static_cast<int>(threads);
  return true;
}

uint64_t ParseRss(std::string_view status) {
  auto kv = KeyValues(status);
  auto it = kv.find("VmRSS");
  // A status text without VmRSS, such as an empty one after a failed read, gives 0 and not an
  // error.
  return it == kv.end() ? 0 : Bytes(it->second);
}

std::string OsReleaseValue(std::string_view text, std::string_view key) {
  for (auto line : Lines(text)) {
    line = Trim(line);
    auto eq = line.find('=');
    // The whole key must match, so asking for ID does not stop at ID_LIKE. The first match wins,
    // and a missing key ends in an empty string.
    if (eq == std::string_view::npos || line.substr(0, eq) != key) continue;
    auto v = Trim(line.substr(eq + 1));
    // One matching pair of quotes is removed, so ID="debian" gives debian. The length test keeps a
    // lone quote character from counting as both ends of a pair.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    return std::string(v);
  }
  return {};
}

}  // namespace proc

namespace figures {

using namespace params;

// Cores are matched by name and not by position, since one may go on or off line between the
// readings. A core missing from the first reading shows 0, and one missing from the second is not
// listed.
MonitorCPU Cpu(const proc::Stat& first, const proc::Stat& second, const proc::CpuInfo& info,
               int logical) {
  MonitorCPU c;
  std::map<std::string, const proc::CpuTimes*> before;
  // The map points into first.Cores, which stays unchanged for the whole call.
  for (const auto& t : first.Cores) before[t.Name] = &t;
  int n = 0;
  for (const auto& t : second.Cores) {
    // Cores are numbered from 1 in reading order, so with all of them present cpu0 is shown as
    // core 1.
    ++n;
    auto it = before.find(t.Name);
    double pct = it == before.end() ? 0 : proc::BusyPercent(*it->second, t);
    c.Items.push_back({proc::Round2(pct), "CPU核心" + std::to_string(n) + "使用率", n, "%"});
  }
  double overall = first.HasTotal && second.HasTotal ? proc::BusyPercent(first.Total, second.Total) : 0;
  c.UsageRate = {"CPU使用率", "%", proc::Round2(overall)};
  c.Physics = {"物理核心数（内核）", "个", static_cast<double>(info.Physical)};
  c.Logical = {"逻辑核心数", "个", static_cast<double>(logical)};
  c.Model = info.Models.empty() ? std::string() : info.Models.front();
  return c;
}

// The result is a share of the whole host, not of one core: 0.5 s of process time while four cores
// together passed 4 s gives 12.5, and one thread busy all the time on four cores gives about 25.
// If the host's time did not advance, it is 0.
double ProcessCpuPercent(const proc::ProcStat& p1, const proc::CpuTimes& h1,
                         const proc::ProcStat& p2, const proc::CpuTimes& h2) {
  double total = h2.Sum() - h1.Sum();
  if (total <= 0) return 0;
  return ((p2.User + p2.System) - (p1.User + p1.System)) / total * 100;
}

MonitorProcessItem ProcessItem(int pid, const proc::ProcStat& st, uint64_t rss,
                               uint64_t mem_total, double cpu_percent, int open_files,
                               int64_t boot_time, double ticks_per_second) {
  if (ticks_per_second <= 0) ticks_per_second = 100;
  MonitorProcessItem p;
  p.Pid = pid;
  p.Name = st.Name;
  // Memory is cut to whole MB, while the rate below is worked out from the exact bytes, so a small
  // process can show 0 MB with a rate above zero.
  p.Memory = Floor(static_cast<double>(rss) / kMiB);
  p.MemoryUnit = "MB";
  p.MemoryUsageRate =
      mem_total > 0 ? proc::Round2(static_cast<double>(rss) / static_cast<double>(mem_total) * 100) : 0;
  p.CpuUsageRate = proc::Round2(cpu_percent);
  p.Threads = st.Threads;
  p.OpenFiles = open_files;
  // The start is counted in ticks since boot: with a boot time of 1000 s and 250 ticks at 100 per
  // second this is 1000000 + 2500 = 1002500 ms, so CreateTime is 1002.
  int64_t created_ms = boot_time * 1000 +
                       static_cast<int64_t>(static_cast<double>(st.StartTicks) * 1000 / ticks_per_second);
  p.CreateTime = created_ms / 1000;
  return p;
}

MonitorMemory Memory(const proc::Memory& m) {
  MonitorMemory out;
  out.UsageRate = {"内存使用率", "%", proc::Round2(m.UsedPercent)};
  // Each amount is cut to whole MB on its own, so the listed parts need not add up to the listed
  // total. The second text is the key by which an entry can be told apart without its label.
  auto item = [&](const char* label, const char* no, uint64_t bytes) {
    out.Items.push_back({Floor(static_cast<double>(bytes) / kMiB), label, no, "MB"});
  };
  item("总内存", "total", m.Total);
  item("可用内存", "available", m.Available);
  item("已用内存", "used", m.Used);
  item("空闲内存", "free", m.Free);
  item("缓存内存", "cached", m.Cached);
  item("交换分区总量", "swapTotal", m.SwapTotal);
  item("已用交换分区", "swapUsed", m.SwapUsed);
  return out;
}

MonitorLoad Load(const proc::LoadAvg& avg, int logical) {
  MonitorLoad out;
  // A ratio (1 = one runnable task per core), shown with "%" as the dashboard expects.
  out.UsageRate = {"资源使用率", "%", logical > 0 ? proc::Round2(avg.One / logical) : 0};
  out.Items.push_back({proc::Round2(avg.One), "1分钟", 1, "%"});
  out.Items.push_back({proc::Round2(avg.Five), "5分钟", 5, "%"});
  out.Items.push_back({proc::Round2(avg.Fifteen), "15分钟", 15, "%"});
  return out;
}

// A running process has at least one thread, so 1 is the lowest answer even when its stat file
// could not be read and the count is 0.
MonitorRoutine Routine(int tasks) {
  return {static_cast<double>(std::max(tasks, 1)), "当前协程数", "个"};
}

MonitorDisk Disk(const std::vector<MountUsage>& mounts) {
  MonitorDisk d;
  double total = 0, used = 0, free = 0;
  for (const auto& m : mounts) {
    // Mounts whose usage could not be read are left out of both the list and the sums.
    if (!m.Ok) continue;
    const auto& u = m.Usage;
    // Each mount picks its own unit from its total size: 512 MiB shows as 512 "MB" and 2 GiB as 2
    // "GB". Used and free space follow the same unit, even where they are small.
    bool small = static_cast<double>(u.Total) < kGiB;
    double div = small ? kMiB : kGiB;
    d.Items.push_back({m.Mount.Point, m.Mount.Type, proc::Round2(static_cast<double>(u.Total) / div),
                       proc::Round2(static_cast<double>(u.Used) / div),
                       proc::Round2(static_cast<double>(u.Free) / div), proc::Round2(u.UsedPercent),
                       small ? "MB" : "GB"});
    // The sums stay in bytes because the items above may be in different units.
    total += static_cast<double>(u.Total);
    used += static_cast<double>(u.Used);
    free += static_cast<double>(u.Free);
  }
  d.UsageRate = {"磁盘总使用率", "%", total > 0 ? proc::Round2(used / total * 100) : 0};
  d.Total = total;
  d.Used = used;
  d.Free = free;
  d.Unit = "B";
  return d;
}

// The counters are running totals, so a rate is their growth over the time between: 4096 more
// bytes read in 2 s give 2048 B/s. A disk missing from the first reading keeps its totals but gets
// no rates.
std::vector<MonitorDiskIO> DiskIO(const std::vector<proc::DiskCounters>& first,
                                  const std::vector<proc::DiskCounters>& second, double seconds) {
  std::map<std::string, const proc::DiskCounters*> before;
  for (const auto& d : first) before[d.Name] = &d;
  std::vector<MonitorDiskIO> out;
  for (const auto& d : second) {
    MonitorDiskIO io;
    io.Name = d.Name;
    io.ReadCount = static_cast<double>(d.ReadCount);
    io.WriteCount = static_cast<double>(d.WriteCount);
    io.ReadBytes = static_cast<double>(d.ReadBytes);
    io.WriteBytes = static_cast<double>(d.WriteBytes);
    io.ByteUnit = "B";
    io.ReadTime = static_cast<double>(d.ReadTime);
    io.WriteTime = static_cast<double>(d.WriteTime);
    io.IoTime = static_cast<double>(d.IoTime);
    io.RateUnit = "B/s";
    auto it = before.find(d.Name);
    if (it != before.end() && seconds > 0) {
      // The subtraction is done in doubles, so a counter that started again from zero gives a
      // negative rate; in unsigned integers it would wrap to a huge one.
      io.ReadBytesPerSec = proc::Round2((io.ReadBytes - static_cast<double>(it->second->ReadBytes)) / seconds);
      io.WriteBytesPerSec =
          proc::Round2((io.WriteBytes - static_cast<double>(it->second->WriteBytes)) / seconds);
    }
    out.push_back(std::move(io));
  }
  return out;
}

MonitorNet Net(const std::vector<proc::NetCounters>& first,
               const std::vector<proc::NetCounters>& second, double seconds, int64_t now) {
  MonitorNet n;
  // With no time between the readings, or with either of them empty, there is nothing to compare,
  // and the record comes back without unit or timestamp.
  if (seconds <= 0 || first.empty() || second.empty()) return n;
  std::map<std::string, const proc::NetCounters*> before;
  for (const auto& c : first) before[c.Name] = &c;
  double recv = 0, sent = 0;
  for (const auto& c : second) {
    auto it = before.find(c.Name);
    if (it == before.end()) continue;  // appeared between the readings: no rate to give
    double r = (static_cast<double>(c.BytesRecv) - static_cast<double>(it->second->BytesRecv)) / seconds;
    double s = (static_cast<double>(c.BytesSent) - static_cast<double>(it->second->BytesSent)) / seconds;
    // The totals add the unrounded rates and are rounded once at the end, so they can differ
    // slightly from the sum of the rates listed.
    recv += r;
    sent += s;
    n.Items.push_back({c.Name, static_cast<double>(c.BytesRecv), static_cast<double>(c.BytesSent),
                       proc::Round2(r), "B/s", proc::Round2(s), "B/s",
                       static_cast<double>(c.PacketsRecv), static_cast<double>(c.PacketsSent)});
  }
  n.Unit = "B/s";
  n.TotalRecvRate = proc::Round2(recv);
  n.TotalSendRate = proc::Round2(sent);
  n.Timestamp = now;
  return n;
}

MonitorOS Os(std::string_view sysname, std::string_view kernel, std::string_view os_release) {
  MonitorOS os;
  std::string id = proc::OsReleaseValue(os_release, "ID");
  // The record is filled completely or not at all: without a system name, a kernel or a
  // distribution ID it stays as constructed.
  if (sysname.empty() || kernel.empty() || id.empty()) return os;
  os.Name.assign(sysname);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold.
  for (char& ch : os.Name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  os.Kernel.assign(kernel);
  os.Platform = id;
  // The family is the first distribution the system says it is like, else itself.
  std::string like = proc::OsReleaseValue(os_release, "ID_LIKE");
  // The fields are views into `like`, so that string has to stay a named local. For "ubuntu
  // debian" the family is ubuntu.
  auto f = Fields(like);
  os.FamilyName = f.empty() ? id : std::string(f.front());
  os.FamilyVersion = proc::OsReleaseValue(os_release, "VERSION_ID");
  return os;
}

}  // namespace figures

// ---- live readings ----
namespace {



// Reads to the end of the stream without asking for a size, since files in /proc usually report a
// size of 0. False means the file could not be opened; an empty file still counts as read.
bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

// A file that cannot be opened reads as empty text, which the parsers take as no data. Callers
// that must tell the two apart use ReadFile.
std::string Read(const std::string& path) {
  std::string s;
  ReadFile(path, s);
  return s;
}

double Ticks() {
  long t = ::sysconf(_SC_CLK_TCK);
  return t > 0 ? static_cast<double>(t) : 100.0;
}

// Counts the processors now online and falls back to the entries of /proc/cpuinfo when the system
// does not say.
int LogicalCores() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (n > 0) return static_cast<int>(n);
  return proc::ParseCpuInfo(Read("/proc/cpuinfo")).Logical;
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Skipping names that start with a dot leaves out "." and "..". A directory that cannot be opened
// counts as 0, the same as an empty one.
int CountDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return 0;
  int n = 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

// Despite its name this reads any process by pid. It fails when the process is gone or its line
// does not parse.
bool SelfStat(int pid, proc::ProcStat& out) {
  std::string text;
  if (!ReadFile("/proc/" + std::to_string(pid) + "/stat", text)) return false;
  return proc::ParseProcStat(text, Ticks(), out);
}

// Only the line for all processors together is wanted, so a stat text without it is a failure, not
// a set of zeros.
bool HostTimes(proc::CpuTimes& out) {
  std::string text;
  if (!ReadFile("/proc/stat", text)) return false;
  auto st = proc::ParseStat(text, Ticks());
  if (!st.HasTotal) return false;
  out = st.Total;
  return true;
}

double Seconds(std::chrono::milliseconds d) { return static_cast<double>(d.count()) / 1000.0; }

// The probes of a snapshot run side by side, since most of their time is the wait between two
// readings. They share one bounded pool: snapshots taken at once queue for its threads, and past
// the queue a probe runs on the caller. No probe waits for another, so the pool cannot stall.
utils::ThreadPool& Probes() {
  static utils::ThreadPool pool({.name = "monitor", .threads = 8, .max_queue = 64,
                                 .when_full = utils::ThreadPool::WhenFull::kRunInline});
  return pool;
}

template <class F>
auto OnProbes(F fn) -> std::future<decltype(fn())> {
  // A packaged_task cannot be copied; held by a shared_ptr it can sit in a lambda that can, and it
  // is still at hand to run here if the pool refuses it. The result or an exception reaches the
  // caller through the future in both cases.
  auto task = std::make_shared<std::packaged_task<decltype(fn())()>>(std::move(fn));
  auto result = task->get_future();
  if (!Probes().Go([task] { (*task)(); })) (*task)();  // the pool has stopped (process exit)
  return result;
}

}  // namespace

params::MonitorOS MonitorClass::GetOS() const {
  utsname u{};
  if (::uname(&u) != 0) return {};
  std::string release = Read("/etc/os-release");
  // The file in /etc comes first, as it may be a local replacement for the one in /usr/lib.
  if (release.empty()) release = Read("/usr/lib/os-release");
  return figures::Os(u.sysname, u.release, release);
}

namespace {
// The time between two readings of a sampled figure: a turn for other handlers meanwhile.
void SampleWait(std::chrono::milliseconds interval) {
  // The guard has to be a named variable: an unnamed one would be destroyed before the sleep
  // begins.
  utils::Blocking waiting;
  std::this_thread::sleep_for(interval);
}
}  // namespace

// The interval is used as given: with zero the two readings are nearly the same, and the rates
// tend to 0 or to chance values.
params::MonitorCPU MonitorClass::GetSystemCPU(Interval interval) const {
  // Overall and per-core figures come from the same two readings, one interval apart.
  auto info = proc::ParseCpuInfo(Read("/proc/cpuinfo"));
  auto first = proc::ParseStat(Read("/proc/stat"), Ticks());
  SampleWait(interval);
  auto second = proc::ParseStat(Read("/proc/stat"), Ticks());
  return figures::Cpu(first, second, info, LogicalCores());
}

// Both readings take the process first and the host second, so the two spans being compared cover
// nearly the same time. If the process ends during the wait, the second read fails and an error is
// returned with 0.
std::pair<utils::Error, double> MonitorClass::ComputeProcessCPUPercent(int pid, Interval interval) const {
  proc::ProcStat p1, p2;
  proc::CpuTimes h1, h2;
  if (!SelfStat(pid, p1)) return {utils::Error("读取进程 CPU 时间失败"), 0};
  if (!HostTimes(h1)) return {utils::Error("读取系统 CPU 时间失败"), 0};
  SampleWait(interval);
  if (!SelfStat(pid, p2)) return {utils::Error("读取进程 CPU 时间失败"), 0};
  if (!HostTimes(h2)) return {utils::Error("读取系统 CPU 时间失败"), 0};
  return {{}, figures::ProcessCpuPercent(p1, h1, p2, h2)};
}

params::MonitorProcess MonitorClass::GetProcess(Interval interval) const {
  int pid = static_cast<int>(::getpid());
  // A zero or negative interval would leave no span to measure, so one second is used.
  if (interval.count() <= 0) interval = std::chrono::seconds(1);
  proc::ProcStat st;
  SelfStat(pid, st);
  std::string base = "/proc/" + std::to_string(pid);
  uint64_t rss = proc::ParseRss(Read(base + "/status"));
  uint64_t total = proc::ParseMeminfo(Read("/proc/meminfo")).Total;
  int files = CountDir(base + "/fd");
  int64_t boot = proc::ParseStat(Read("/proc/stat"), Ticks()).BootTime;
  auto [err, pct] = ComputeProcessCPUPercent(pid, interval);
  params::MonitorProcess out;
  // If the processor share could not be measured it is shown as 0 and the other figures are still
  // given. `st` was read before the wait, so the thread count dates from the start of the sample.
  out.Current = figures::ProcessItem(pid, st, rss, total, !err.ok() ? 0 : pct, files, boot, Ticks());
  return out;
}

params::MonitorMemory MonitorClass::GetSystemMemory() const {
  return figures::Memory(proc::ParseMeminfo(Read("/proc/meminfo")));
}

params::MonitorLoad MonitorClass::GetLoad() const {
  proc::LoadAvg avg;
  // The averages may be half filled after a failed parse, so an empty record is returned and
  // nothing is worked out from them.
  if (!proc::ParseLoadavg(Read("/proc/loadavg"), avg)) return {};
  return figures::Load(avg, LogicalCores());
}

params::MonitorRoutine MonitorClass::GetRoutine() const {
  // Every task of this process is a thread: request workers, I/O threads, background tasks.
  proc::ProcStat st;
  SelfStat(static_cast<int>(::getpid()), st);
  return figures::Routine(st.Threads);
}

std::vector<params::MonitorDiskIO> MonitorClass::GetDiskIO(Interval interval) const {
  auto first = proc::ParseDiskstats(Read("/proc/diskstats"));
  // Checked before the wait, so a host without disk statistics answers at once. The rates divide
  // by the interval asked for, not by the time measured.
  if (first.empty()) return {};
  if (interval.count() <= 0) interval = std::chrono::seconds(1);
  SampleWait(interval);
  auto second = proc::ParseDiskstats(Read("/proc/diskstats"));
  if (second.empty()) return {};
  return figures::DiskIO(first, second, Seconds(interval));
}

// Each mount is kept with a flag saying whether statvfs worked, and figures::Disk decides what to
// leave out. The space figures are taken before GetDiskIO waits, so they are about one interval
// older than the second disk reading.
params::MonitorDisk MonitorClass::GetDisk(Interval interval) const {
  std::string text;
  if (!ReadFile("/proc/self/mounts", text)) return {};
  std::vector<figures::MountUsage> usages;
  for (auto& m : proc::ParseMounts(text)) {
    figures::MountUsage u{std::move(m), false, {}};
    struct statvfs sv{};
    if (::statvfs(u.Mount.Point.c_str(), &sv) == 0) {
      u.Ok = true;
      u.Usage = proc::UsageOf(sv.f_blocks, sv.f_bfree, sv.f_bavail, sv.f_frsize);
    }
    usages.push_back(std::move(u));
  }
  auto disk = figures::Disk(usages);
  disk.Io = GetDiskIO(interval);
  return disk;
}

params::MonitorNet MonitorClass::GetNetSpeed(Interval interval) const {
  // Unlike GetDiskIO, this does not replace a zero or negative interval by one second but returns
  // an empty record at once.
  if (interval.count() <= 0) return {};
  auto first = proc::ParseNetDev(Read("/proc/net/dev"));
  if (first.empty()) return {};
  SampleWait(interval);
  auto second = proc::ParseNetDev(Read("/proc/net/dev"));
  return figures::Net(first, second, Seconds(interval), Now());
}

params::Monitor MonitorClass::Dashboard(Interval interval) const {
  // The probes run at once, so a snapshot takes about one interval, not eight.
  auto cpu = OnProbes([this, interval] { return GetSystemCPU(interval); });
  auto process = OnProbes([this, interval] { return GetProcess(interval); });
  auto disk = OnProbes([this, interval] { return GetDisk(interval); });
  auto net = OnProbes([this, interval] { return GetNetSpeed(interval); });
  auto os = OnProbes([this] { return GetOS(); });
  auto memory = OnProbes([this] { return GetSystemMemory(); });
  auto load = OnProbes([this] { return GetLoad(); });
  auto routine = OnProbes([this] { return GetRoutine(); });
  params::Monitor m;
  // The order of these calls does not change the total time, since the probes are already under
  // way; each call waits for its own result. An exception thrown inside a probe comes out here.
  m.OS = os.get();
  m.CPU = cpu.get();
  m.Process = process.get();
  m.Memory = memory.get();
  m.Load = load.get();
  m.Routine = routine.get();
  m.Disk = disk.get();
  m.Net = net.get();
  // Taken after the last result is in, so it marks the end of the snapshot; the network record has
  // its own, slightly earlier or equal time.
  m.Timestamp = Now();
  return m;
}

}  // namespace service
