/*
 * Runs fixed samples of Linux /proc text through the `proc` parsers, hands the parsed readings to
 * the `figures` builders, and checks the resulting values, labels and units. Usage and rate
 * figures need two readings, so those tests supply an earlier and a later sample, and for disk and
 * network an interval in seconds as well. Memory, load and mount figures come from a single
 * reading. The MonitorLive tests at the end call the shared `Monitor` object on the running host
 * instead, where only bounds and consistency between fields can be checked.
 */
#include "service/monitor.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace service;
using utils::Value;

constexpr double kMiB = 1024.0 * 1024.0;

// Keys of a JSON object text, for checking the wire names of the records.
std::set<std::string> Keys(const std::string& json) {
  // Text that fails to parse is reported here, and anything other than an object yields an empty
  // set, so the caller's comparison fails too.
  Value v;
  EXPECT_TRUE(utils::Json.Parse(json, v).ok());
  std::set<std::string> out;
  if (v.is_object())
    for (const auto& kv : v.get_object()) out.emplace(kv.key());
  return out;
}

// Halves and negatives are covered as well as plain cuts: 12.345678 becomes 12.35, 1.999 becomes 2
// and -1.234 becomes -1.23.
TEST(MonitorRound, TwoDecimalsThroughText) {
  struct Case {
    double in, want;
  } cases[] = {{12.345678, 12.35}, {57, 57}, {1.999, 2}, {0, 0}, {33.3333, 33.33}, {-1.234, -1.23}};
  for (auto c : cases) EXPECT_DOUBLE_EQ(proc::Round2(c.in), c.want) << c.in;
}

TEST(MonitorRecords, JsonKeys) {
  params::Monitor m;
  // One blank element in each list gives the element records something to encode below.
  m.CPU.Items.push_back({});
  m.Disk.Io.push_back({});
  m.Net.Items.push_back({});
  auto json = utils::Json.Encode(m);
  // The sets are compared whole, so a renamed, missing or additional key fails the test. Readers
  // of the JSON depend on these exact names.
  EXPECT_EQ(Keys(json), (std::set<std::string>{"os", "cpu", "process", "memory", "load", "goRoutine",
                                               "disk", "net", "timestamp"}));
  EXPECT_EQ(Keys(utils::Json.Encode(m.CPU)), (std::set<std::string>{"items", "usageRate", "physics", "logical", "main"}));
  EXPECT_EQ(Keys(utils::Json.Encode(m.CPU.Items[0])), (std::set<std::string>{"value", "label", "number", "unit"}));
  EXPECT_EQ(Keys(utils::Json.Encode(m.Process.Current)),
            (std::set<std::string>{"pid", "name", "memory", "memoryUnit", "memoryUsageRate", "cpuUsageRate",
                                   "threads", "openFiles", "createTime"}));
  EXPECT_EQ(Keys(utils::Json.Encode(m.Disk)),
            (std::set<std::string>{"items", "usageRate", "io", "total", "used", "free", "unit"}));
  EXPECT_EQ(Keys(utils::Json.Encode(m.Disk.Io[0])),
            (std::set<std::string>{"name", "readCount", "writeCount", "readBytes", "writeBytes", "byteUnit",
                                   "readTime", "writeTime", "ioTime", "readBytesPerSec", "writeBytesPerSec",
                                   "rateUnit"}));
  EXPECT_EQ(Keys(utils::Json.Encode(m.Net.Items[0])),
            (std::set<std::string>{"name", "bytesRecv", "bytesSent", "recvRate", "recvUnit", "sendRate",
                                   "sendUnit", "packetsRecv", "packetsSent"}));
  EXPECT_EQ(Keys(utils::Json.Encode(m.OS)),
            (std::set<std::string>{"name", "kernel", "platform", "familyName", "familyVersion"}));
  // Whole numbers are written without a fraction.
  EXPECT_EQ(utils::Json.Encode(figures::Routine(3)), R"({"value":3,"label":"当前协程数","unit":"个"})");
}

// First reading. The aggregate line holds 400 user, 400 system and 3200 idle ticks, 4000 in all.
const char* kStat1 =
    "cpu  400 0 400 3200 0 0 0 0 0 0\n"
    "cpu0 100 0 100 800 0 0 0 0 0 0\n"
    "cpu1 100 0 100 800 0 0 0 0 0 0\n"
    "cpu2 100 0 100 800 0 0 0 0 0 0\n"
    "cpu3 100 0 100 800 0 0 0 0 0 0\n"
    "intr 1 2 3\nbtime 1700000000\nprocesses 10\n";
// Second reading. The aggregate line grows by 100 user, 100 system and 400 idle ticks. It is
// deliberately not the sum of the core lines, so the test can tell which of them the overall
// figure comes from.
const char* kStat2 =
    "cpu  500 0 500 3600 0 0 0 0 0 0\n"
    "cpu0 200 0 100 800 0 0 0 0 0 0\n"   // fully busy
    "cpu1 100 0 100 900 0 0 0 0 0 0\n"   // idle
    "cpu2 150 0 150 800 0 0 0 0 0 0\n"   // fully busy
    "cpu3 100 0 100 850 50 0 0 0 0 0\n"  // idle and waiting
    "btime 1700000000\n";

TEST(MonitorCpu, FourCoresFromTwoReadings) {
  auto s1 = proc::ParseStat(kStat1, 100), s2 = proc::ParseStat(kStat2, 100);
  ASSERT_TRUE(s1.HasTotal);
  EXPECT_EQ(s1.BootTime, 1700000000);
  ASSERT_EQ(s1.Cores.size(), 4u);
  // Ticks become seconds through the second argument of ParseStat: 400 ticks at 100 a second are 4
  // seconds.
  EXPECT_DOUBLE_EQ(s1.Total.User, 4.0);

  proc::CpuInfo info;
  info.Physical = 2;
  info.Models = {"Test CPU @ 2.00GHz", "other"};
  auto cpu = figures::Cpu(s1, s2, info, 4);
  ASSERT_EQ(cpu.Items.size(), 4u);
  // cpu0 gains 100 user ticks and nothing else, so 100 %. cpu2 gains 50 user and 50 system, also
  // 100 %. cpu1 gains only idle ticks, and cpu3 gains 50 idle and 50 waiting for I/O, which counts
  // as not busy, so both are 0.
  const double want[] = {100, 0, 100, 0};
  for (int i = 0; i < 4; ++i) {
    // Labels and numbers start at 1 although the kernel's core names start at 0, so cpu0 is shown
    // as core 1.
    EXPECT_EQ(cpu.Items[i].Label, "CPU核心" + std::to_string(i + 1) + "使用率");
    EXPECT_EQ(cpu.Items[i].Number, i + 1);
    EXPECT_EQ(cpu.Items[i].Unit, "%");
    EXPECT_DOUBLE_EQ(cpu.Items[i].Value, want[i]) << i;
  }
  // 200 busy ticks of 600.
  EXPECT_DOUBLE_EQ(cpu.UsageRate.Value, 33.33);
  // The overall 33.33 comes from the aggregate line; averaging the four cores would have given 50.
  EXPECT_EQ(cpu.UsageRate.Label, "CPU使用率");
  EXPECT_EQ(cpu.Physics.Label, "物理核心数（内核）");
  EXPECT_DOUBLE_EQ(cpu.Physics.Value, 2);
  EXPECT_EQ(cpu.Logical.Label, "逻辑核心数");
  EXPECT_DOUBLE_EQ(cpu.Logical.Value, 4);
  // The model is the first entry of the list; "other" is ignored.
  EXPECT_EQ(cpu.Model, "Test CPU @ 2.00GHz");

  // No aggregate line in one reading: the overall figure is 0; no models: empty text.
  auto none = figures::Cpu(proc::ParseStat("cpu0 1 1 1 1\n", 100), s2, {}, 4);
  EXPECT_DOUBLE_EQ(none.UsageRate.Value, 0);
  EXPECT_EQ(none.Model, "");
}

TEST(MonitorCpu, CpuInfoCountsCores) {
  const char* text =
      "processor\t: 0\nmodel name\t: Alpha 9\nphysical id\t: 0\ncore id\t: 0\n\n"
      "processor\t: 1\nmodel name\t: Alpha 9\nphysical id\t: 0\ncore id\t: 0\n\n"
      "processor\t: 2\nmodel name\t: Alpha 9\nphysical id\t: 0\ncore id\t: 1\n\n"
      "processor\t: 3\nmodel name\t: Alpha 9\nphysical id\t: 0\ncore id\t: 1\n";
  auto info = proc::ParseCpuInfo(text);
  // Logical counts the processor blocks. Physical counts distinct pairs of physical id and core
  // id: here (0,0) and (0,1), each shared by two processors, so 4 and 2.
  EXPECT_EQ(info.Logical, 4);
  EXPECT_EQ(info.Physical, 2);
  // Models holds one entry for each processor block, duplicates included.
  ASSERT_EQ(info.Models.size(), 4u);
  EXPECT_EQ(info.Models[0], "Alpha 9");
  // Without core ids (some virtual machines) every processor counts as a core.
  EXPECT_EQ(proc::ParseCpuInfo("processor : 0\nprocessor : 1\n").Physical, 2);
}

TEST(MonitorProcess, ShareOfWholeHost) {
  // Two cores of an eight-core host kept busy for one second.
  proc::ProcStat p1, p2;
  // The process gains 1.5 s of user and 0.5 s of system time, 2 s together, while the host gains 2
  // s of user and 6 s of idle time. 2 of 8 is 25 %, so a process filling every core would read
  // 100.
  p1.User = 10;
  p1.System = 1;
  p2.User = 11.5;
  p2.System = 1.5;
  proc::CpuTimes h1, h2;
  h1.User = 100;
  h2.User = 102;
  h2.Idle = 6;
  EXPECT_DOUBLE_EQ(figures::ProcessCpuPercent(p1, h1, p2, h2), 25);
  // Passing the same host reading twice makes the divisor zero; the result must be 0 rather than
  // infinity or NaN.
  EXPECT_DOUBLE_EQ(figures::ProcessCpuPercent(p1, h1, p2, h1), 0);  // no host time passed
}

TEST(MonitorProcess, StatAndItem) {
  // A name with spaces and parentheses; utime 250, stime 50, 7 threads, start 1000 ticks.
  std::string stat =
      "4242 (my (odd) name) S 1 4242 4242 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 7 0 1000 1000000 500 "
      "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n";
  proc::ProcStat st;
  ASSERT_TRUE(proc::ParseProcStat(stat, 100, st));
  // The name runs from the first opening parenthesis to the last closing one. Stopping at the
  // first closing one, or splitting on spaces, would shift every later field.
  EXPECT_EQ(st.Name, "my (odd) name");
  EXPECT_DOUBLE_EQ(st.User, 2.5);
  EXPECT_DOUBLE_EQ(st.System, 0.5);
  EXPECT_EQ(st.Threads, 7);
  EXPECT_EQ(st.StartTicks, 1000);
  // A line that ends before the needed fields is refused, and so is text without a parenthesised
  // name.
  EXPECT_FALSE(proc::ParseProcStat("4242 (x) S 1 2", 100, st));
  EXPECT_FALSE(proc::ParseProcStat("garbage", 100, st));

  uint64_t rss = proc::ParseRss("Name:\tx\nVmRSS:\t  51300 kB\nThreads:\t7\n");
  // The kernel gives this value in kB, and the parser returns bytes.
  EXPECT_EQ(rss, 51300u * 1024);
  // The last two arguments are the boot time and the ticks per second. The process started 1000
  // ticks after boot, which at 100 a second is 10 s, hence the creation time ending in 010.
  auto item = figures::ProcessItem(4242, st, rss, 1024ull * 1024 * 1024, 12.345, 9, 1700000000, 100);
  EXPECT_EQ(item.Pid, 4242);
  EXPECT_DOUBLE_EQ(item.Memory, 50);  // 50.09... MiB, fraction dropped
  EXPECT_EQ(item.MemoryUnit, "MB");
  // 51300 kB of 1048576 kB is 4.892 %, rounded to 4.89. Unlike the memory figure, which drops its
  // fraction, the two rates keep two decimals.
  EXPECT_DOUBLE_EQ(item.MemoryUsageRate, 4.89);
  EXPECT_DOUBLE_EQ(item.CpuUsageRate, 12.35);
  EXPECT_EQ(item.OpenFiles, 9);
  EXPECT_EQ(item.CreateTime, 1700000010);
}

TEST(MonitorMemory, SevenItemsEvenWithoutSwap) {
  const char* text =
      "MemTotal:        8000000 kB\nMemFree:         1000000 kB\nMemAvailable:    5000000 kB\n"
      "Buffers:          500000 kB\nCached:          2000000 kB\nSReclaimable:     500000 kB\n";
  auto m = proc::ParseMeminfo(text);
  EXPECT_EQ(m.Total, 8000000ull * 1024);
  // Reclaimable slab memory is counted as cache: 2000000 + 500000 kB.
  EXPECT_EQ(m.Cached, 2500000ull * 1024);
  // Used is the total less free, buffers and cache: 8000000 - 1000000 - 500000 - 2500000 = 4000000
  // kB. MemAvailable plays no part in it; total less available would give 3000000.
  EXPECT_EQ(m.Used, 4000000ull * 1024);
  EXPECT_DOUBLE_EQ(m.UsedPercent, 50);
  auto mem = figures::Memory(m);
  EXPECT_EQ(mem.UsageRate.Label, "内存使用率");
  EXPECT_DOUBLE_EQ(mem.UsageRate.Value, 50);
  // Expected values are whole MiB with the fraction dropped, not rounded: 8000000 kB / 1024 is
  // 7812.5 and shows as 7812, and 1000000 kB is 976.56 and shows as 976.
  struct Want {
    const char *label, *no;
    double value;
  } want[] = {{"总内存", "total", 7812},         {"可用内存", "available", 4882},
              {"已用内存", "used", 3906},        {"空闲内存", "free", 976},
              {"缓存内存", "cached", 2441},      {"交换分区总量", "swapTotal", 0},
              {"已用交换分区", "swapUsed", 0}};
  // The sample text has no swap lines, yet both swap items must be present with 0. The order is
  // fixed as well, since the checks go by position.
  ASSERT_EQ(mem.Items.size(), 7u);
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(mem.Items[i].Label, want[i].label);
    EXPECT_EQ(mem.Items[i].No, want[i].no);
    EXPECT_DOUBLE_EQ(mem.Items[i].Value, want[i].value) << want[i].no;
    EXPECT_EQ(mem.Items[i].Unit, "MB");
  }
  auto swap = proc::ParseMeminfo("MemTotal: 1024 kB\nSwapTotal: 2097152 kB\nSwapFree: 1048576 kB\n");
  // Swap in use is total less free: 2097152 - 1048576 = 1048576 kB, which is 1024 MiB in the last
  // item.
  EXPECT_EQ(swap.SwapUsed, 1048576ull * 1024);
  EXPECT_DOUBLE_EQ(figures::Memory(swap).Items[6].Value, 1024);
}

TEST(MonitorLoad, RatioPerCore) {
  proc::LoadAvg avg;
  ASSERT_TRUE(proc::ParseLoadavg("2.00 1.556 0.50 1/100 1234\n", avg));
  auto load = figures::Load(avg, 4);
  EXPECT_EQ(load.UsageRate.Label, "资源使用率");
  EXPECT_EQ(load.UsageRate.Unit, "%");
  // The one-minute average divided by the core count: 2.00 / 4 = 0.5.
  EXPECT_DOUBLE_EQ(load.UsageRate.Value, 0.5);
  ASSERT_EQ(load.Items.size(), 3u);
  EXPECT_EQ(load.Items[0].Minute, 1);
  EXPECT_EQ(load.Items[0].Label, "1分钟");
  // The averages themselves are not divided by the cores, only rounded to two decimals: 1.556
  // becomes 1.56.
  EXPECT_DOUBLE_EQ(load.Items[1].Value, 1.56);
  EXPECT_EQ(load.Items[2].Minute, 15);
  EXPECT_EQ(load.Items[2].Label, "15分钟");
  // Empty and non-numeric text are both refused through the return value.
  EXPECT_FALSE(proc::ParseLoadavg("", avg));
  EXPECT_FALSE(proc::ParseLoadavg("x y z", avg));
}

TEST(MonitorDisk, UnitsSumsAndSkips) {
  auto mounts = proc::ParseMounts(
      "/dev/sda1 / ext4 rw 0 0\nproc /proc proc rw 0 0\n/dev/sdb1 /mnt/my\\040disk xfs rw 0 0\n");
  // The parser keeps pseudo file systems such as proc; it does no filtering of its own.
  ASSERT_EQ(mounts.size(), 3u);
  // The kernel writes a space in a mount point as the octal escape \040, which must be turned back
  // or the path could not be looked up.
  EXPECT_EQ(mounts[2].Point, "/mnt/my disk");
  EXPECT_EQ(mounts[2].Type, "xfs");

  const uint64_t mib = 1 << 20;
  // 512 MiB with 128 MiB used; 2 TiB with 1 TiB used; an unreadable one skipped.
  auto small = proc::UsageOf(512, 384, 384, mib);
  auto big = proc::UsageOf(2 * 1024 * 1024, 1024 * 1024, 1024 * 1024, mib);
  EXPECT_DOUBLE_EQ(small.UsedPercent, 25);
  // The flag says whether the mount's usage could be read. With false the mount is left out of
  // both the items and the sums.
  std::vector<figures::MountUsage> in = {
      {mounts[0], true, small}, {mounts[1], false, {}}, {mounts[2], true, big}};
  auto disk = figures::Disk(in);
  ASSERT_EQ(disk.Items.size(), 2u);
  EXPECT_EQ(disk.Items[0].Unit, "MB");
  EXPECT_DOUBLE_EQ(disk.Items[0].Total, 512);
  EXPECT_DOUBLE_EQ(disk.Items[0].Used, 128);
  EXPECT_EQ(disk.Items[0].Mount, "/");
  EXPECT_EQ(disk.Items[0].Type, "ext4");
  // The unit is chosen for each mount: 512 MiB stays in MB, while 2 TiB is given as 2048 GB, with
  // no larger unit used.
  EXPECT_EQ(disk.Items[1].Unit, "GB");
  EXPECT_DOUBLE_EQ(disk.Items[1].Total, 2048);
  EXPECT_DOUBLE_EQ(disk.Items[1].UsageRate, 50);
  // The items may carry different units, so the totals are kept in plain bytes.
  EXPECT_EQ(disk.Unit, "B");
  EXPECT_DOUBLE_EQ(disk.Total, 512 * kMiB + 2048 * 1024 * kMiB);
  // The overall rate is worked out from the summed sizes, so the big disk dominates and it comes
  // to 49.99. An average of the two rates, 25 and 50, would give 37.5.
  EXPECT_DOUBLE_EQ(disk.UsageRate.Value, proc::Round2((128 + 1024.0 * 1024) / (512 + 2048.0 * 1024) * 100));
  EXPECT_EQ(disk.UsageRate.Label, "磁盘总使用率");
  // No mounts means a total of 0, which must not be divided by.
  EXPECT_DOUBLE_EQ(figures::Disk({}).UsageRate.Value, 0);
  // Reserved blocks: used 60 of 100, 30 free to users → 66.67 %.
  EXPECT_DOUBLE_EQ(proc::Round2(proc::UsageOf(100, 40, 30, 1).UsedPercent), 66.67);
}

TEST(MonitorDisk, IoRates) {
  const char* a = "   8       0 sda 100 0 2000 50 200 0 4000 70 0 90 120 0 0 0 0\n";
  const char* b =
      "   8       0 sda 110 0 3000 55 220 0 6000 80 0 95 130 0 0 0 0\n"
      "   8       1 sdb 1 0 8 1 2 0 16 2 0 3 4\n";
  // The two readings are taken as half a second apart, so a difference between counters is doubled
  // to give a rate per second.
  auto io = figures::DiskIO(proc::ParseDiskstats(a), proc::ParseDiskstats(b), 0.5);
  ASSERT_EQ(io.size(), 2u);
  EXPECT_EQ(io[0].Name, "sda");
  EXPECT_DOUBLE_EQ(io[0].ReadCount, 110);
  // Disk counters are in sectors of 512 bytes. The figure is the running total of the second
  // reading, not the difference.
  EXPECT_DOUBLE_EQ(io[0].ReadBytes, 3000 * 512);
  EXPECT_DOUBLE_EQ(io[0].WriteBytes, 6000 * 512);
  EXPECT_DOUBLE_EQ(io[0].ReadTime, 55);
  EXPECT_DOUBLE_EQ(io[0].WriteTime, 80);
  EXPECT_DOUBLE_EQ(io[0].IoTime, 95);
  // Sectors read rise from 2000 to 3000: 1000 × 512 bytes in 0.5 s gives 1024000 bytes a second.
  EXPECT_DOUBLE_EQ(io[0].ReadBytesPerSec, 1000 * 512 * 2);
  EXPECT_DOUBLE_EQ(io[0].WriteBytesPerSec, 2000 * 512 * 2);
  EXPECT_EQ(io[0].ByteUnit, "B");
  EXPECT_EQ(io[0].RateUnit, "B/s");
  // New in the second reading: counters, but no rates.
  EXPECT_EQ(io[1].Name, "sdb");
  EXPECT_DOUBLE_EQ(io[1].ReadCount, 1);
  EXPECT_DOUBLE_EQ(io[1].ReadBytesPerSec, 0);
}

TEST(MonitorNet, RatesOnlyForInterfacesSeenTwice) {
  const char* head =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n";
  std::string a = std::string(head) +
                  "    lo:    1000      10    0    0    0     0          0         0     1000      10    0    0    0     0       0          0\n"
                  "  eth0:    5000      50    0    0    0     0          0         0     3000      30    0    0    0     0       0          0\n";
  std::string b = std::string(head) +
                  "    lo:    1000      10    0    0    0     0          0         0     1000      10    0    0    0     0       0          0\n"
                  "  eth0:    6000      60    0    0    0     0          0         0     3500      35    0    0    0     0       0          0\n"
                  "  tun9:     100       1    0    0    0     0          0         0      100       1    0    0    0     0       0          0\n";
  auto first = proc::ParseNetDev(a), second = proc::ParseNetDev(b);
  // The two heading lines are not taken for interfaces, and tun9 is still present at this stage.
  ASSERT_EQ(second.size(), 3u);
  auto net = figures::Net(first, second, 0.1, 1700000000);
  // tun9 appears only in the second reading and is left out altogether, unlike a new disk, which
  // is listed with zero rates.
  ASSERT_EQ(net.Items.size(), 2u);
  EXPECT_EQ(net.Items[0].Name, "lo");
  EXPECT_DOUBLE_EQ(net.Items[0].RecvRate, 0);
  EXPECT_DOUBLE_EQ(net.Items[0].SendRate, 0);
  EXPECT_EQ(net.Items[1].Name, "eth0");
  EXPECT_DOUBLE_EQ(net.Items[1].BytesRecv, 6000);
  EXPECT_DOUBLE_EQ(net.Items[1].PacketsSent, 35);
  // Received bytes go from 5000 to 6000 in 0.1 s, so 10000 a second; sent bytes go from 3000 to
  // 3500, so 5000 a second.
  EXPECT_DOUBLE_EQ(net.Items[1].RecvRate, 10000);
  EXPECT_DOUBLE_EQ(net.Items[1].SendRate, 5000);
  EXPECT_EQ(net.Items[1].RecvUnit, "B/s");
  EXPECT_EQ(net.Unit, "B/s");
  EXPECT_DOUBLE_EQ(net.TotalRecvRate, 10000);
  EXPECT_DOUBLE_EQ(net.TotalSendRate, 5000);
  EXPECT_EQ(net.Timestamp, 1700000000);
  // A zero interval gives the empty record.
  auto empty = figures::Net(first, second, 0, 1700000000);
  EXPECT_TRUE(empty.Items.empty());
  EXPECT_EQ(empty.Unit, "");
  EXPECT_EQ(empty.Timestamp, 0);
  // The live call follows the same rule for a zero interval, so a caller gets an empty list
  // instead of a division by zero.
  EXPECT_TRUE(Monitor.GetNetSpeed(std::chrono::milliseconds(0)).Items.empty());
}

TEST(MonitorOs, FromOsRelease) {
  const char* ubuntu = "NAME=\"Ubuntu\"\nID=ubuntu\nID_LIKE=debian\nVERSION_ID=\"22.04\"\n";
  auto os = figures::Os("Linux", "6.1.0-test", ubuntu);
  // The system name is lowered to "linux", while the kernel release is passed through as given.
  EXPECT_EQ(os.Name, "linux");
  EXPECT_EQ(os.Kernel, "6.1.0-test");
  EXPECT_EQ(os.Platform, "ubuntu");
  EXPECT_EQ(os.FamilyName, "debian");
  EXPECT_EQ(os.FamilyVersion, "22.04");
  auto rocky = figures::Os("Linux", "5", "ID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\nVERSION_ID=\"9.3\"\n");
  // ID_LIKE may list several families separated by spaces; the first one is taken, after the
  // quotes are removed.
  EXPECT_EQ(rocky.FamilyName, "rhel");
  // A missing reading empties every field.
  auto none = figures::Os("Linux", "6.1", "");
  EXPECT_EQ(utils::Json.Encode(none), utils::Json.Encode(params::MonitorOS{}));
}

TEST(MonitorLive, SnapshotIsSane) {
  auto before = std::chrono::system_clock::now();
  auto m = Monitor.Dashboard(std::chrono::milliseconds(50));
  auto took = std::chrono::system_clock::now() - before;
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(m.OS.Name, "linux");
  EXPECT_FALSE(m.OS.Kernel.empty());
  // The core list and the logical core count have to agree on the host, whatever its size.
  EXPECT_EQ(m.CPU.Items.size(), static_cast<std::size_t>(m.CPU.Logical.Value));
  EXPECT_GE(m.CPU.UsageRate.Value, 0);
  EXPECT_LE(m.CPU.UsageRate.Value, 100);
  EXPECT_EQ(m.Process.Current.Pid, static_cast<int32_t>(::getpid()));
  EXPECT_GE(m.Process.Current.Threads, 1);
  // Standard input, output and error are normally open, so a count under 3 would mean the
  // descriptors were not counted properly.
  EXPECT_GE(m.Process.Current.OpenFiles, 3);
  EXPECT_GT(m.Process.Current.CreateTime, 1600000000);
  // The start time is derived from boot time plus ticks, so this also catches a mix-up of units,
  // which would put it in the future.
  EXPECT_LE(m.Process.Current.CreateTime, m.Timestamp);
  ASSERT_EQ(m.Memory.Items.size(), 7u);
  EXPECT_GT(m.Memory.Items[0].Value, 0);
  EXPECT_EQ(m.Load.Items.size(), 3u);
  EXPECT_GE(m.Routine.Value, 1);
  EXPECT_FALSE(m.Disk.Items.empty());
  EXPECT_GE(m.Timestamp, m.Net.Timestamp);
  EXPECT_FALSE(utils::Json.Encode(m).empty());
}

// Snapshots taken at once share the probe threads: the process does not grow a thread per probe.
TEST(MonitorLive, ConcurrentSnapshotsShareABoundedSetOfThreads) {
  // Reads this process's own thread count from the kernel. The label is 8 characters long, and
  // stoi skips the blank space after it; 0 means the line was not found.
  auto threads = [] {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
      if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return 0;
  };
  (void)Monitor.Dashboard(std::chrono::milliseconds(10));  // the probe pool exists from here on
  // Measured only after a first snapshot, so the probe threads are already part of the base and
  // only later growth counts.
  const int base = threads();
  constexpr int kCallers = 6;
  std::atomic<int> most{0}, done{0};
  std::vector<std::thread> callers;
  // Six snapshots of 300 ms each start almost together, so they overlap for long enough to be
  // sampled.
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&] {
      auto m = Monitor.Dashboard(std::chrono::milliseconds(300));
      EXPECT_EQ(m.Process.Current.Pid, static_cast<int32_t>(::getpid()));
      ++done;
    });
  // Samples about every 20 ms until the callers report they are done, keeping the highest count.
  // Only this thread writes `most`; `done` is raised by the callers.
  while (done < kCallers) {
    most = std::max(most.load(), threads());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Joining comes after the sampling loop; joining first would leave no overlap to measure.
  for (auto& t : callers) t.join();
  EXPECT_LE(most.load(), base + kCallers);  // the callers themselves; the probes add none
}

}  // namespace
