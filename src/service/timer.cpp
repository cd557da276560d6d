/*
 * Runs named jobs at a fixed interval, once after a delay, or daily at a local time of day. A loop
 * on the shared timer thread looks about once a second: under the mutex it copies the due jobs and
 * moves their next times on, then it launches the copies without the lock. Daily times rest on the
 * zone code, which gives a zone's offset from UTC at a given moment. Stopping ends the loop first
 * and then waits for the background runs, except on the timer thread, where it only requests the
 * end.
 */
#include "service/timer.h"

#include "utils/host.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "utils/background.h"
#include "utils/log_hook.h"
#include "utils/record.h"
#include "utils/timers.h"

namespace service {

namespace {

// Rounds down where C++ division rounds toward zero, so local times before 1970 fall in the right
// day: -1 / 86400 gives -1, not 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

// ---- time zones ----

std::pair<TimeZone, utils::Error> TimeZone::Parse(std::string_view d) {
  // The lookup at time 0 only tests that the data can be used; the offset is dropped.
  if (!utils::host::ZoneOffsetFromData(d, 0)) return {TimeZone{}, utils::Error("无效的时区数据")};
  TimeZone z;
  z.data_ = d;
  return {std::move(z), {}};
}

std::pair<TimeZone, utils::Error> TimeZone::Load(std::string_view name) {
  // An empty name must not pass, since OffsetAt takes an empty name_ to mean that no name was set.
  if (name.empty() || name.front() == '/' || name.find("..") != std::string_view::npos)
    return {TimeZone{}, utils::Error("无效的时区名称")};
  if (!utils::host::ZoneOffset(name, 0))
    return {TimeZone{}, utils::Error("时区文件不存在: " + std::string(name))};
  TimeZone z;
  z.name_ = name;
  return {std::move(z), {}};
}

TimeZone TimeZone::Fixed(int offset_seconds) {
  TimeZone z;
  z.fixed_ = offset_seconds;
  return z;
}

TimeZone TimeZone::Local() {
  TimeZone z;
  z.local_ = true;
  return z;
}

// The host's zone wins, then a name, then raw data. fixed_ serves fixed zones and is also the
// fallback when a lookup yields nothing.
int TimeZone::OffsetAt(int64_t t) const {
  if (local_) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    if (!localtime_r(&tt, &tm)) return 0;
    return static_cast<int>(tm.tm_gmtoff);
  }
  std::optional<int64_t> off;
  if (!name_.empty()) off = utils::host::ZoneOffset(name_, t);
  else if (!data_.empty()) off = utils::host::ZoneOffsetFromData(data_, t);
  return static_cast<int>(off.value_or(fixed_));
}

const TimeZone& Shanghai() {
  static const TimeZone zone = [] {
    auto [z, err] = TimeZone::Load("Asia/Shanghai");
    if (!err.ok()) {
      utils::Map f;
      f["error"] = err.message();
      utils::LogError("时区加载失败，使用 UTC+8", f);
      return TimeZone::Fixed(8 * 3600);
    }
    return z;
  }();
  return zone;
}

const TimeZone& HostLocal() {
  static const TimeZone zone = TimeZone::Local();
  return zone;
}

// Works in local seconds, then converts back. With now = 0, offset 28800 and second 60, local is
// 28800, today's target 60 has passed, so 86460 - 28800 = 57660 is returned.
int64_t NextDaily(int64_t now, int second_of_day, const TimeZone& zone) {
  int off = zone.OffsetAt(now);
  int64_t local = now + off;
  int64_t target = FloorDiv(local, 86400) * 86400 + second_of_day;
  // Equality counts as passed, so a job that fires exactly on its second is set for the next day.
  if (target <= local) target += 86400;
  // The offset that holds at the target itself (it may differ from now's across a change).
  int64_t utc = target - zone.OffsetAt(target - off);
  // A forward clock change can put the result in the past: if the offset grows from 3600 to 7200
  // and the target is 1800 s ahead, utc lands 1800 s before now. The following day is taken then.
  if (utc <= now) utc = target + 86400 - zone.OffsetAt(target + 86400 - off);
  return utc;
}

std::pair<int, utils::Error> ParseTimeOfDay(std::string_view text) {
  auto bad = [&] { return std::pair{0, utils::Error("无效的时间: " + std::string(text))}; };
  if (text.size() != 8 || text[2] != ':' || text[5] != ':') return bad();
  int parts[3];
  for (int i = 0; i < 3; ++i) {
    auto s = text.substr(std::size_t(i) * 3, 2);
    auto [p, ec] = std::from_chars(s.data(), s.data() + 2, parts[i]);
    // from_chars stops quietly at a bad character, so the end pointer is checked too; "1x" would
    // otherwise pass as 1.
    if (ec != std::errc() || p != s.data() + 2) return bad();
  }
  if (parts[0] > 23 || parts[1] > 59 || parts[2] > 59) return bad();
  return {parts[0] * 3600 + parts[1] * 60 + parts[2], {}};
}

// ---- scheduler ----

struct Scheduler::Wait {
  explicit Wait(boost::asio::io_context& io) : timer(io) {}
  boost::asio::steady_timer timer;  // touched on the timer thread only
};

// The timer thread is made first, so that it outlives the scheduler.
Scheduler::Scheduler(Clock clock, Spawn spawn)
    : clock_(std::move(clock)), spawn_(std::move(spawn)), wait_(std::make_shared<Wait>(utils::TimerContext())) {}

Scheduler::~Scheduler() { Stop(); }

int64_t Scheduler::Now() const {
  auto t = clock_ ? clock_() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

void Scheduler::Every(std::chrono::seconds interval, std::string name, std::function<void()> work) {
  if (interval.count() <= 0) interval = std::chrono::seconds(1);
  // The first run comes one full interval after registration.
  Job j{std::move(name), Job::Kind::Every, interval, 0, nullptr, Now() + interval.count(), std::move(work)};
  utils::MutexLock lock(mu_);
  jobs_.push_back(std::move(j));
}

void Scheduler::After(std::chrono::seconds delay, std::string name, std::function<void()> work) {
  Job j{std::move(name), Job::Kind::Once, delay, 0, nullptr, Now() + delay.count(), std::move(work)};
  utils::MutexLock lock(mu_);
  jobs_.push_back(std::move(j));
}

utils::Error Scheduler::Daily(std::string_view at, const TimeZone& zone, std::string name,
                              std::function<void()> work) {
  auto [sec, err] = ParseTimeOfDay(at);
  if (!err.ok()) return err;
  // The job keeps a pointer to the zone, so the zone must outlive it, as the statics from
  // Shanghai() and HostLocal() do.
  Job j{std::move(name), Job::Kind::Daily, {}, sec, &zone, NextDaily(Now(), sec, zone), std::move(work)};
  utils::MutexLock lock(mu_);
  jobs_.push_back(std::move(j));
  return {};
}

void Scheduler::Launch(const Job& job) {
  auto run = [name = job.name, work = job.work] {
    try {
      if (work) work();
    } catch (const std::exception& e) {
      utils::Map f;
      f["job"] = name;
      f["error"] = e.what();
      utils::LogError("定时任务执行失败", f);
    } catch (...) {
      utils::Map f;
      f["job"] = name;
      utils::LogError("定时任务执行失败", f);
    }
  };
  // Runs handed to spawn_ are not counted in runs_, so Stop does not wait for them.
  if (spawn_) return spawn_(std::move(run));
  {
    utils::MutexLock lock(mu_);
    // Counted before the handover, so a quick run cannot decrement first and Stop cannot miss one
    // that is queued.
    ++runs_;
  }
  auto ended = [this] {
    utils::MutexLock lock(mu_);
    if (--runs_ == 0) idle_.NotifyAll();
  };
  // a stopped executor never runs it
  if (!utils::Background.Go([run = std::move(run), ended] {
        run();
        ended();
      }))
    ended();
}

// Drops every entry with this name; a copy that Tick has already taken still runs.
void Scheduler::Remove(std::string_view name) {
  utils::MutexLock lock(mu_);
  std::erase_if(jobs_, [&](const Job& j) { return j.name == name; });
}

void Scheduler::Tick() {
  int64_t now = Now();
  std::vector<Job> due;
  {
    utils::MutexLock lock(mu_);
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      if (it->next > now) {
        ++it;
        continue;
      }
      due.push_back(*it);
      switch (it->kind) {
        case Job::Kind::Every:
          // Counted from now, so missed turns are skipped: with interval 2, a job due at 100 but
          // seen at 105 is next due at 107.
          it->next = now + it->interval.count();
          break;
        case Job::Kind::Daily:
          // From now, so a clock that jumped days ahead fires once, not once per missed day.
          it->next = NextDaily(now, it->second_of_day, *it->zone);
          break;
        case Job::Kind::Once:
          it = jobs_.erase(it);
          continue;
      }
      ++it;
    }
  }
  // The lock must be free here, because Launch takes mu_ itself and a spawn function may run the
  // work inline.
  for (const auto& j : due) Launch(j);
}

void Scheduler::Look() {
  {
    utils::MutexLock lock(mu_);
    if (stopping_) {
      looking_ = false;
      idle_.NotifyAll();
      return;
    }
  }
  try {
    Tick();
  } catch (const std::exception& e) {
    utils::Map f;
    f["error"] = e.what();
    utils::LogError("定时任务检查失败", f);
  }
  utils::MutexLock lock(mu_);
  // Stop may have come during Tick. Checking and arming under one lock means Stop's cancel finds
  // either an armed wait or an ended loop.
  if (stopping_) {
    looking_ = false;
    idle_.NotifyAll();
    return;
  }
  wait_->timer.expires_after(std::chrono::seconds(1));
  // a cancelled wait looks once more, finds the scheduler stopping and ends
  wait_->timer.async_wait([this](const boost::system::error_code&) { Look(); });
}

void Scheduler::Start() {
  utils::MutexLock lock(mu_);
  if (looking_) return;
  stopping_ = false;
  looking_ = true;
  boost::asio::post(utils::TimerContext(), [this] { Look(); });
}

void Scheduler::Stop() {
  bool here = utils::OnTimerThread();
  utils::MutexLock lock(mu_);
  stopping_ = true;
  if (looking_) {
    // Waiting here would block the very thread Look needs in order to finish.
    if (here) {
      wait_->timer.cancel();
      return;
    }
    // The timer belongs to the timer thread, so the cancel is posted there. The captured pointer
    // keeps the timer alive even if the scheduler is gone by then.
    boost::asio::post(utils::TimerContext(), [wait = wait_] { wait->timer.cancel(); });
    idle_.Wait(mu_, [this]() REQUIRES(mu_) { return !looking_; });
  }
  idle_.Wait(mu_, [this]() REQUIRES(mu_) { return runs_ == 0; });
}

std::size_t Scheduler::Jobs() const {
  utils::MutexLock lock(mu_);
  return jobs_.size();
}

// True for the first caller only; stopping does not give the claim back.
bool Scheduler::Claim() {
  utils::MutexLock lock(mu_);
  if (claimed_) return false;
  claimed_ = true;
  return true;
}

namespace timer {

bool Run(Scheduler& scheduler, Jobs jobs) {
  if (!scheduler.Claim()) return false;
  // The log folders are named by the host's date, so their day turns at the host's midnight.
  if (utils::Error err = scheduler.Daily("00:01:00", HostLocal(), "log", std::move(jobs.RebuildLog)); !err.ok()) {
    utils::Map f;
    f["error"] = err.message();
    utils::LogError("定时任务注册失败", f);
  }
  // Gives an early check at 30 s, ahead of the first half-hourly one. The function is copied here
  // because the next call moves it away.
  scheduler.After(std::chrono::seconds(30), "links-first", jobs.CheckLinks);
  scheduler.Every(std::chrono::minutes(30), "links", std::move(jobs.CheckLinks));
  if (jobs.FlushVisits) scheduler.Every(std::chrono::seconds(1), "visits", std::move(jobs.FlushVisits));
  if (jobs.ReturnMemory) scheduler.Every(std::chrono::seconds(2), "memory", std::move(jobs.ReturnMemory));
  scheduler.Start();
  return true;
}

Scheduler& Timer() {
  static Scheduler s;
  return s;
}

}  // namespace timer

}  // namespace service
