#pragma once
// The process's one timer thread: an Asio context on which every timed wait of the process
// waits (the looks of the job schedulers, rounds of polling, delayed one-shot work). Work that
// may block does not run there: it is sent to the shared background executor. The thread starts
// on first use and is joined at exit, after every user made later than it.
#include <chrono>
#include <functional>

namespace boost::asio {
class io_context;
}

namespace utils {

// The context of the timer thread. A timer made on it is waited on, cancelled and destroyed on
// that thread only (post to it from elsewhere).
boost::asio::io_context& TimerContext();
// True on the timer thread.
bool OnTimerThread();
// Sends `work` to utils::Background once `delay` has passed, or runs it on the timer thread
// once the executor has stopped (the process is ending). For work that comes back in rounds a
// short while apart, or once after a delay, which would otherwise hold a thread asleep.
void Later(std::chrono::milliseconds delay, std::function<void()> work);

}  // namespace utils
