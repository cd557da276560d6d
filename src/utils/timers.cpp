#include "utils/timers.h"

#include <memory>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "utils/background.h"
#include "utils/log_hook.h"
#include "utils/record.h"
#include "utils/thread_name.h"

namespace utils {

namespace {

class TimerThread {
 public:
  static TimerThread& Get() {
    static TimerThread t;
    return t;
  }
  TimerThread(const TimerThread&) = delete;
  TimerThread& operator=(const TimerThread&) = delete;
  ~TimerThread() {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  boost::asio::io_context& io() { return io_; }
  bool Here() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  TimerThread()
      : thread_(StartThread(thread_names::kTimer, [this] {
          // a handler that throws ends only its own turn
          for (;;) {
            try {
              io_.run();
              return;
            } catch (const std::exception& e) {
              Map f;
              f["error"] = e.what();
              LogError("定时器处理失败", f);
            }
          }
        })) {}
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;  // last: it starts once the context is made
};

}  // namespace

boost::asio::io_context& TimerContext() { return TimerThread::Get().io(); }

bool OnTimerThread() { return TimerThread::Get().Here(); }

void Later(std::chrono::milliseconds delay, std::function<void()> work) {
  auto& io = TimerContext();
  // the timer is made and waited on on the timer thread, as all the others
  boost::asio::post(io, [&io, delay, work = std::move(work)]() mutable {
    auto t = std::make_shared<boost::asio::steady_timer>(io, delay);
    t->async_wait([t, work = std::move(work)](const boost::system::error_code& ec) {
      if (ec) return;
      // once the executor has stopped (the process is ending) the work runs here
      if (Background.Stopped() || !Background.Go(work)) work();
    });
  });
}

}  // namespace utils
