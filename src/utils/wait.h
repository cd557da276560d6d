#pragma once
// Threads that must not block (the server's I/O threads) run the steps of a request inside a
// NoWait scope. A call that would wait (a cache round trip, a database connection, a memo that
// has to read) calls WaitPoint() first, which there throws MustWait instead of waiting: the web
// engine catches it at the step that was running and moves the request to a worker, where that
// step runs again from its start. Anywhere else WaitPoint() does nothing.
namespace utils {

// Not a std::exception, so that a handler's own catch of those lets it pass.
struct MustWait {};

namespace detail {
inline thread_local bool no_wait = false;
}  // namespace detail

// False inside a NoWait scope.
inline bool MayWait() { return !detail::no_wait; }
inline void WaitPoint() {
  if (detail::no_wait) throw MustWait{};
}

// Sets whether the calling thread may wait, for as long as the scope lives.
class NoWait {
 public:
  explicit NoWait(bool on) : saved_(detail::no_wait) { detail::no_wait = on; }
  ~NoWait() { detail::no_wait = saved_; }
  NoWait(const NoWait&) = delete;
  NoWait& operator=(const NoWait&) = delete;

 private:
  bool saved_;
};

}  // namespace utils
