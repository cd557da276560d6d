#pragma once
// Timed jobs: interval jobs, one-shot delays and daily jobs at a time of day in a named zone,
// looked for once a second (an Asio timer on the process's timer thread, utils/timers.h) on a
// clock that tests replace. Each due job runs as a task of its own on the shared background
// executor, so a slow job never delays the others or the next look.
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.h"
#include "utils/loose.h"
#include "utils/mutex.h"

namespace service {

// A time zone of the system's zone database (the reader lives in utils/host), or a fixed offset.
class TimeZone {
 public:
  // The bytes of a TZif file (versions 1 to 4).
  static std::pair<TimeZone, utils::Error> Parse(std::string_view data);
  // /usr/share/zoneinfo/<name>; the name must be a plain zone name such as "Asia/Shanghai".
  static std::pair<TimeZone, utils::Error> Load(std::string_view name);
  static TimeZone Fixed(int offset_seconds);
  // The host's own zone (TZ, else /etc/localtime), as the C library's local time sees it.
  static TimeZone Local();

  // Seconds east of UTC at a Unix time.
  int OffsetAt(int64_t unix_seconds) const;

 private:
  std::string name_;  // zone name, read through the shared zone cache
  std::string data_;  // or the zone file's own bytes
  int fixed_ = 0;
  bool local_ = false;
};

// The zone of all dates and times of day of the site; fixed UTC+8 when tzdata is missing
// (the offset it has kept since 1991), which is logged once.
const TimeZone& Shanghai();
// The host's local zone, which names the days of the log folders.
const TimeZone& HostLocal();

// The first instant after `now` at which the local clock of `zone` shows `second_of_day`.
int64_t NextDaily(int64_t now, int second_of_day, const TimeZone& zone);
// "HH:MM:SS" → seconds of the day; an error for anything else.
std::pair<int, utils::Error> ParseTimeOfDay(std::string_view text);

using Clock = std::function<std::chrono::system_clock::time_point()>;
// Runs one job run as a background task.
using Spawn = std::function<void(std::function<void()>)>;

class Scheduler {
 public:
  // An empty clock is the system clock; an empty spawn sends each job run to the shared
  // background executor (utils::Background), and Stop waits for those runs.
  explicit Scheduler(Clock clock = {}, Spawn spawn = {});
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // First run one interval from now, then one interval after each start.
  void Every(std::chrono::seconds interval, std::string name, std::function<void()> work);
  // Runs once, `delay` from now.
  void After(std::chrono::seconds delay, std::string name, std::function<void()> work);
  // Every day at "HH:MM:SS" local time of `zone`, first at the next such time after now.
  utils::Error Daily(std::string_view at, const TimeZone& zone, std::string name,
                     std::function<void()> work);

  // One look: starts every due job and sets its next time.
  void Tick();
  // Looks now and then once a second, on a timer of the process's timer thread, until Stop; a
  // second Start does nothing.
  void Start();
  // Ends the looks and waits for the job runs they sent to the background executor. Called
  // from a job run on the timer thread (a test's inline spawn) it waits for neither.
  void Stop();

  std::size_t Jobs() const;
  // Removes every job of that name; a run already started goes on.
  void Remove(std::string_view name);
  // True for the first caller only: guards one-time registration on this scheduler.
  bool Claim();

 private:
  struct Job {
    std::string name;
    enum class Kind { Every, Once, Daily } kind;
    std::chrono::seconds interval{0};
    int second_of_day = 0;
    const TimeZone* zone = nullptr;
    int64_t next = 0;  // Unix seconds
    std::function<void()> work;
  };
  struct Wait;  // the Asio timer of the looks
  int64_t Now() const;
  void Launch(const Job& job);
  // One look on the timer thread, then the next wait, unless stopping.
  void Look();

  Clock clock_;
  Spawn spawn_;
  std::shared_ptr<Wait> wait_;
  mutable utils::Mutex mu_;
  std::vector<Job> jobs_;
  utils::CondVar idle_;  // a look ended for good, or the last run ended
  bool stopping_ = false;
  bool looking_ GUARDED_BY(mu_) = false;  // a look or a wait is under way
  bool claimed_ = false;
  std::size_t runs_ GUARDED_BY(mu_) = 0;  // job runs on the background executor
};

namespace timer {

// What the timed jobs do; each is taken as it is.
struct Jobs {
  std::function<void()> RebuildLog;  // daily at "00:01:00" host local time
  std::function<void()> CheckLinks;  // 30 s after start, then every 30 minutes
  // every second, when given: the lag a reader may see in a visit count, and what a process
  // killed without a stop loses
  std::function<void()> FlushVisits;
  // every two seconds, when given: memory the threads freed goes back to the system
  std::function<void()> ReturnMemory;
};

// Registers the daily logging job, the link-check jobs, the visits flush and the memory return on
// `scheduler` and starts its loop.
// Only the first call for a scheduler does anything, so serving anew never doubles the jobs or
// the loop. Returns true when this call registered them.
bool Run(Scheduler& scheduler, Jobs jobs);
// The process's scheduler (system clock).
Scheduler& Timer();

}  // namespace timer

}  // namespace service
