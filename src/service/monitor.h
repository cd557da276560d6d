#pragma once
// System monitor: one snapshot of the host and of this process for the dashboard. Every figure
// comes from readings taken during the call (two readings one interval apart for rates), so
// nothing is kept between snapshots. The parsing and the arithmetic are pure functions over the
// text of /proc files, so they are tested on captured samples; the probes only read files.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/record.h"

namespace service {

// ---- the snapshot records, with the keys the dashboard reads ----
// Kept apart from the monitor instance, which has the snapshot's own name.
namespace params {

struct MonitorOS {
  std::string Name, Kernel, Platform, FamilyName, FamilyVersion;
  static const utils::Record& Describe();
};

struct MonitorCPUInfo {
  std::string Label, Unit;
  double Value = 0;
  static const utils::Record& Describe();
};

struct MonitorCPUItem {
  double Value = 0;
  std::string Label;
  int Number = 0;
  std::string Unit;
  static const utils::Record& Describe();
};

struct MonitorCPU {
  std::vector<MonitorCPUItem> Items;
  MonitorCPUInfo UsageRate, Physics, Logical;
  std::string Model;
  static const utils::Record& Describe();
};

struct MonitorProcessItem {
  int32_t Pid = 0;
  std::string Name;
  double Memory = 0;
  std::string MemoryUnit;
  double MemoryUsageRate = 0, CpuUsageRate = 0;
  int32_t Threads = 0, OpenFiles = 0;
  int64_t CreateTime = 0;
  static const utils::Record& Describe();
};

struct MonitorProcess {
  MonitorProcessItem Current;
  static const utils::Record& Describe();
};

struct MonitorMemoryItem {
  double Value = 0;
  std::string Label, No, Unit;
  static const utils::Record& Describe();
};

// The label/unit/value triple shared by the memory, load and disk usage rates.
struct MonitorUsageRate {
  std::string Label, Unit;
  double Value = 0;
  static const utils::Record& Describe();
};
using MonitorMemoryUsageRate = MonitorUsageRate;
using MonitorLoadUsageRate = MonitorUsageRate;
using MonitorDiskUsageRate = MonitorUsageRate;

struct MonitorMemory {
  std::vector<MonitorMemoryItem> Items;
  MonitorMemoryUsageRate UsageRate;
  static const utils::Record& Describe();
};

struct MonitorLoadItem {
  double Value = 0;
  std::string Label;
  int Minute = 0;
  std::string Unit;
  static const utils::Record& Describe();
};

struct MonitorLoad {
  std::vector<MonitorLoadItem> Items;
  MonitorLoadUsageRate UsageRate;
  static const utils::Record& Describe();
};

struct MonitorRoutine {
  double Value = 0;
  std::string Label, Unit;
  static const utils::Record& Describe();
};

struct MonitorDiskItem {
  std::string Mount, Type;
  double Total = 0, Used = 0, Free = 0, UsageRate = 0;
  std::string Unit;
  static const utils::Record& Describe();
};

struct MonitorDiskIO {
  std::string Name;
  double ReadCount = 0, WriteCount = 0, ReadBytes = 0, WriteBytes = 0;
  std::string ByteUnit;
  double ReadTime = 0, WriteTime = 0, IoTime = 0;
  double ReadBytesPerSec = 0, WriteBytesPerSec = 0;
  std::string RateUnit;
  static const utils::Record& Describe();
};

struct MonitorDisk {
  std::vector<MonitorDiskItem> Items;
  MonitorDiskUsageRate UsageRate;
  std::vector<MonitorDiskIO> Io;
  double Total = 0, Used = 0, Free = 0;
  std::string Unit;
  static const utils::Record& Describe();
};

struct MonitorNetItem {
  std::string Name;
  double BytesRecv = 0, BytesSent = 0, RecvRate = 0;
  std::string RecvUnit;
  double SendRate = 0;
  std::string SendUnit;
  double PacketsRecv = 0, PacketsSent = 0;
  static const utils::Record& Describe();
};

struct MonitorNet {
  std::vector<MonitorNetItem> Items;
  std::string Unit;
  double TotalRecvRate = 0, TotalSendRate = 0;
  int64_t Timestamp = 0;
  static const utils::Record& Describe();
};

struct Monitor {
  MonitorOS OS;
  MonitorCPU CPU;
  MonitorProcess Process;
  MonitorMemory Memory;
  MonitorLoad Load;
  MonitorRoutine Routine;
  MonitorDisk Disk;
  MonitorNet Net;
  int64_t Timestamp = 0;
  static const utils::Record& Describe();
};

}  // namespace params

// ---- readings parsed from /proc text ----
namespace proc {

// Printed with two decimals and read back: 12.345678 → 12.35, 57 → 57.
double Round2(double v);

// One cpu line of /proc/stat, in seconds.
struct CpuTimes {
  std::string Name;  // "cpu" for the aggregate, "cpu0"... per core
  double User = 0, Nice = 0, System = 0, Idle = 0, Iowait = 0, Irq = 0, Softirq = 0, Steal = 0,
         Guest = 0, GuestNice = 0;
  // The ten times together (the process share is measured against this).
  double Sum() const;
};
struct Stat {
  bool HasTotal = false;
  CpuTimes Total;
  std::vector<CpuTimes> Cores;  // in the listed order
  int64_t BootTime = 0;         // btime, Unix seconds
};
Stat ParseStat(std::string_view text, double ticks_per_second);
// Busy share of the time between two readings, 0..100; 0 when no time passed.
double BusyPercent(const CpuTimes& a, const CpuTimes& b);

struct CpuInfo {
  int Logical = 0;   // "processor" entries
  int Physical = 0;  // distinct (physical id, core id) pairs; the logical count when absent
  std::vector<std::string> Models;  // "model name" per processor
};
CpuInfo ParseCpuInfo(std::string_view text);

// Figures in bytes, as the kernel reports them (kB × 1024).
struct Memory {
  uint64_t Total = 0, Free = 0, Available = 0, Buffers = 0, Cached = 0, Used = 0;
  uint64_t SwapTotal = 0, SwapFree = 0, SwapUsed = 0;
  double UsedPercent = 0;
};
Memory ParseMeminfo(std::string_view text);

struct LoadAvg {
  double One = 0, Five = 0, Fifteen = 0;
};
bool ParseLoadavg(std::string_view text, LoadAvg& out);

struct Mount {
  std::string Device, Point, Type;
};
std::vector<Mount> ParseMounts(std::string_view text);

struct DiskUsage {
  uint64_t Total = 0, Used = 0, Free = 0;
  double UsedPercent = 0;
};
// From statvfs figures: free is what an unprivileged user may still write.
DiskUsage UsageOf(uint64_t blocks, uint64_t bfree, uint64_t bavail, uint64_t frsize);

struct DiskCounters {
  std::string Name;
  uint64_t ReadCount = 0, WriteCount = 0, ReadBytes = 0, WriteBytes = 0;
  uint64_t ReadTime = 0, WriteTime = 0, IoTime = 0;  // milliseconds
};
std::vector<DiskCounters> ParseDiskstats(std::string_view text);

struct NetCounters {
  std::string Name;
  uint64_t BytesRecv = 0, PacketsRecv = 0, BytesSent = 0, PacketsSent = 0;
};
std::vector<NetCounters> ParseNetDev(std::string_view text);

// Fields of /proc/<pid>/stat and /proc/<pid>/status that the process part needs.
struct ProcStat {
  std::string Name;
  double User = 0, System = 0;  // seconds
  int64_t StartTicks = 0;       // clock ticks after boot
  int Threads = 0;
};
bool ParseProcStat(std::string_view text, double ticks_per_second, ProcStat& out);
// Resident size in bytes from the VmRSS line; 0 when absent.
uint64_t ParseRss(std::string_view status);

// key=value lines of /etc/os-release, quotes removed.
std::string OsReleaseValue(std::string_view text, std::string_view key);

}  // namespace proc

// ---- the parts of a snapshot computed from readings ----
namespace figures {

params::MonitorCPU Cpu(const proc::Stat& first, const proc::Stat& second, const proc::CpuInfo& info,
               int logical);
// The process's share of the whole host's capacity between two readings (two busy cores of
// eight show 25); 0 when no host time passed.
double ProcessCpuPercent(const proc::ProcStat& p1, const proc::CpuTimes& h1,
                         const proc::ProcStat& p2, const proc::CpuTimes& h2);
// The process part: memory share of the host's total, creation time from the boot time.
params::MonitorProcessItem ProcessItem(int pid, const proc::ProcStat& st, uint64_t rss,
                                       uint64_t mem_total, double cpu_percent, int open_files,
                                       int64_t boot_time, double ticks_per_second);
params::MonitorMemory Memory(const proc::Memory& m);
params::MonitorLoad Load(const proc::LoadAvg& avg, int logical);
params::MonitorRoutine Routine(int tasks);
// One usage per mount; an entry without a usage (unreadable) is skipped.
struct MountUsage {
  proc::Mount Mount;
  bool Ok = false;
  proc::DiskUsage Usage;
};
params::MonitorDisk Disk(const std::vector<MountUsage>& mounts);
std::vector<params::MonitorDiskIO> DiskIO(const std::vector<proc::DiskCounters>& first,
                                  const std::vector<proc::DiskCounters>& second, double seconds);
params::MonitorNet Net(const std::vector<proc::NetCounters>& first,
               const std::vector<proc::NetCounters>& second, double seconds, int64_t now);
params::MonitorOS Os(std::string_view sysname, std::string_view kernel, std::string_view os_release);

}  // namespace figures

// The monitor of the dashboard; no state, every call reads the host anew.
class MonitorClass {
 public:
  using Interval = std::chrono::milliseconds;

  params::Monitor Dashboard(Interval interval) const;
  params::MonitorOS GetOS() const;
  params::MonitorCPU GetSystemCPU(Interval interval) const;
  params::MonitorProcess GetProcess(Interval interval) const;
  // This process's CPU share over the interval; an error when a reading fails.
  std::pair<utils::Error, double> ComputeProcessCPUPercent(int pid, Interval interval) const;
  params::MonitorMemory GetSystemMemory() const;
  params::MonitorLoad GetLoad() const;
  params::MonitorRoutine GetRoutine() const;
  params::MonitorDisk GetDisk(Interval interval) const;
  std::vector<params::MonitorDiskIO> GetDiskIO(Interval interval) const;
  params::MonitorNet GetNetSpeed(Interval interval) const;
};
inline const MonitorClass Monitor{};

}  // namespace service
