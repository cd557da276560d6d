#pragma once
// Every long-lived thread of the process starts here and takes a name from the list below, so
// that `top -H` and /proc/<pid>/task/*/comm tell the threads apart; the main thread keeps the
// program's name. A name is at most 15 bytes (the kernel's limit).
#include <array>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace utils {

namespace thread_names {
inline constexpr std::string_view kTimer = "timer";              // utils/timers.h
inline constexpr std::string_view kBackground = "background";    // utils::Background's workers
inline constexpr std::string_view kHandlers = "handlers";        // the request workers
inline constexpr std::string_view kIo = "io";                    // the listener's Asio threads
inline constexpr std::string_view kWebSocketIo = "ws-io";        // upgraded connections
inline constexpr std::string_view kCurl = "curl";                // outbound transfers
inline constexpr std::string_view kSignals = "signals";          // the stop and hand-over signals
inline constexpr std::string_view kFileWatch = "file-watch";     // settings files watched
inline constexpr std::string_view kMessagePush = "message-push";  // in-site message dispatcher
inline constexpr std::string_view kSocketIm = "socket-im";       // WebSocket hubs
inline constexpr std::string_view kSocketTest = "socket-test";
inline constexpr std::string_view kLinkCheck = "link-check";     // the links' reachability checks
inline constexpr std::string_view kMigrate = "migrate";          // table migrations, main database
inline constexpr std::string_view kMigrateExtra = "migrate-extra";  // ... and the extra one
}  // namespace thread_names

inline constexpr std::array kThreadNames = {
    thread_names::kTimer,       thread_names::kBackground, thread_names::kHandlers,   thread_names::kIo,
    thread_names::kWebSocketIo, thread_names::kCurl,       thread_names::kSignals,    thread_names::kFileWatch,
    thread_names::kMessagePush, thread_names::kSocketIm,   thread_names::kSocketTest, thread_names::kLinkCheck,
    thread_names::kMigrate,     thread_names::kMigrateExtra,
};

// Names the calling thread; a longer name is cut to 15 bytes.
void NameThread(std::string_view name);

// A thread that names itself `name`, then runs `fn`.
template <class F>
std::thread StartThread(std::string_view name, F fn) {
  return std::thread([name = std::string(name), fn = std::move(fn)]() mutable {
    NameThread(name);
    fn();
  });
}

}  // namespace utils
