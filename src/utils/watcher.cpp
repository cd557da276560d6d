/*
 * Follows one file by reading inotify events of its folder on a background thread and reports a
 * burst of changes with a single callback. FileClass::Watcher opens the handles and adds the
 * watch, Start hands them to Loop, and Loop polls until it is woken, the watch ends or a call
 * fails. An event that concerns the file is kept as the last one and moves the due time on; once
 * that time passes, the callback runs on the loop's thread. Stop sets a flag under the mutex and
 * then wakes the poll through an eventfd.
 */
#include "utils/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "utils/archive.h"
#include "utils/file.h"
#include "utils/thread_name.h"

namespace utils {

// Shared by the watcher and its loop, so the handles stay open until the later of the two lets go.
// That also closes them when FileClass::Watcher returns early with an error.
struct FileWatcher::State {
  int inotify_fd = -1;
  int wake_fd = -1;
  int wd = -1;
  std::string dir;
  std::mutex mu;
  bool stopped = false;
  ~State() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }
};

std::string FileEvent::OpText() const {
  static const std::pair<uint32_t, const char*> names[] = {
      {Create, "CREATE"}, {Write, "WRITE"}, {Remove, "REMOVE"}, {Rename, "RENAME"}, {Chmod, "CHMOD"}};
  std::string out;
  for (const auto& [bit, name] : names) {
    if (!(Op & bit)) continue;
    if (!out.empty()) out += '|';
    out += name;
  }
  return out;
}

namespace {

// IN_ONLYDIR makes adding the watch fail when the path is not a folder.
constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

uint32_t OpOf(uint32_t mask) {
  uint32_t op = 0;
  // A file moved into place counts as created, which is how a save by "write a new file, then
  // rename it over the old one" shows up.
  if (mask & (IN_CREATE | IN_MOVED_TO)) op |= FileEvent::Create;
  if (mask & IN_MODIFY) op |= FileEvent::Write;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) op |= FileEvent::Remove;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) op |= FileEvent::Rename;
  if (mask & IN_ATTRIB) op |= FileEvent::Chmod;
  return op;
}

}  // namespace

FileWatcher::FileWatcher(std::shared_ptr<State> state, std::string file_path, Callback cb)
    : state_(std::move(state)), file_path_(std::move(file_path)), callback_(std::move(cb)) {}

FileWatcher::~FileWatcher() {
  Stop();
  if (!thread_.joinable()) return;
  // A callback may destroy its own watcher. A thread cannot join itself, so it is let go, and Loop
  // carries on with its own copies of the state, name and callback.
  if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
  else thread_.join();
}

void FileWatcher::Start() {
  if (thread_.joinable()) return;
  {
    // A watcher stopped before it was started stays stopped.
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return;
  }
  std::string base = file_path_.substr(file_path_.rfind('/') + 1);
  thread_ = StartThread(thread_names::kFileWatch, [st = state_, base = std::move(base), cb = callback_, d = debounce_] {
    Loop(st, base, cb, d);
  });
}

void FileWatcher::Stop() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return;
    state_->stopped = true;
  }
  uint64_t one = 1;
  // The loop owns the handle and closes it when it ends; the wake-up only has to reach it.
  ssize_t n = ::write(state_->wake_fd, &one, sizeof one);
  (void)n;
}

void FileWatcher::Loop(std::shared_ptr<State> st, std::string base, Callback cb,
                       std::chrono::milliseconds debounce) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point due = Clock::time_point::max();  // max: no event waits for its quiet time
  FileEvent last;
  alignas(inotify_event) char buf[16 * 1024];
  while (true) {
    int timeout = -1;
    if (due != Clock::time_point::max()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
      // The cast cuts off part of a millisecond, so one is added: 199.6 ms left gives 199 and a
      // wait of 200. Without it the poll would wake early and spin until the due time.
      timeout = left < 0 ? 0 : static_cast<int>(left) + 1;
    }
    pollfd fds[2] = {{st->inotify_fd, POLLIN, 0}, {st->wake_fd, POLLIN, 0}};
    int rc = ::poll(fds, 2, timeout);
    if (rc < 0 && errno != EINTR) return;
    // Looked at before the file events, so a stop also drops a change still waiting for its quiet
    // time.
    if (fds[1].revents) return;
    if (rc > 0 && (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))) return;

    if (rc > 0 && (fds[0].revents & POLLIN)) {
      ssize_t len = ::read(st->inotify_fd, buf, sizeof buf);
      if (len <= 0) {
        if (len < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return;
      }
      // Lives for one read: RenamedFrom is filled when both halves of a move came in the same
      // read.
      std::map<uint32_t, std::string> moved_from;
      bool closed = false;
      for (ssize_t off = 0; off < len;) {
        auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if (ev->mask & IN_IGNORED) {
          closed = true;  // the folder is gone: nothing more will come
          continue;
        }
        std::string name = ev->len ? std::string(ev->name) : std::string();
        // Kept before the name is compared, since the former name is usually not the watched one.
        if (ev->mask & IN_MOVED_FROM) moved_from[ev->cookie] = name;
        if (name != base) continue;
        uint32_t op = OpOf(ev->mask);
        // A change of attributes alone is dropped here, so it neither calls back nor lengthens the
        // quiet time.
        if (!(op & (FileEvent::Create | FileEvent::Write | FileEvent::Remove | FileEvent::Rename))) continue;
        FileEvent fe;
        fe.Name = st->dir + "/" + name;
        fe.Op = op;
        if (ev->mask & IN_MOVED_TO) {
          if (auto it = moved_from.find(ev->cookie); it != moved_from.end())
            fe.RenamedFrom = st->dir + "/" + it->second;
        }
        last = std::move(fe);
        // With a debounce of 200 ms, events at 0 and 150 ms give one call at about 350 ms.
        due = Clock::now() + debounce;
      }
      if (closed) return;
      continue;
    }

    if (Clock::now() >= due) {
      due = Clock::time_point::max();
      {
        // Checked under the lock that Stop takes: once Stop returned, no call begins.
        std::lock_guard lock(st->mu);
        // The lock is released before the callback runs, so the callback may call Stop, which
        // takes the same mutex.
        if (st->stopped) return;
      }
      if (cb) cb(last);
    }
  }
}

std::pair<std::unique_ptr<FileWatcher>, Error> FileClass::Watcher(const std::string& file_path,
                                                                  FileWatcher::Callback callback) const {
  auto st = std::make_shared<FileWatcher::State>();
  st->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (st->inotify_fd < 0)
    return {nullptr, Error::Wrap("创建文件监听器失败: %w", OsError("inotify_init", "", errno))};
  st->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (st->wake_fd < 0)
    return {nullptr, Error::Wrap("创建文件监听器失败: %w", OsError("eventfd", "", errno))};

  std::error_code ec;
  auto abs = std::filesystem::absolute(file_path.empty() ? std::string(".") : file_path, ec);
  if (ec) return {nullptr, Error::Wrap("获取文件绝对路径失败: %w", Error(ec.message()))};
  std::string clean = CleanPath(abs.string());
  auto slash = clean.rfind('/');
  // "/etc/app.conf" watches "/etc"; "/app.conf" has its slash at 0 and watches "/".
  st->dir = slash == 0 ? std::string("/") : clean.substr(0, slash);
  st->wd = ::inotify_add_watch(st->inotify_fd, st->dir.c_str(), kMask);
  if (st->wd < 0)
    return {nullptr, Error::Wrap("添加监听目录失败: %w", Error(std::generic_category().message(errno)))};
  if (st->dir == "/") st->dir.clear();  // event paths are dir + "/" + name
  // The loop is not running yet: events queue in the inotify handle until the caller calls Start.
  return {std::unique_ptr<FileWatcher>(new FileWatcher(std::move(st), clean, std::move(callback))), Error()};
}

}  // namespace utils
