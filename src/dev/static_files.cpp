/*
 * Opens files below one root folder and returns small ones from an in-memory cache and larger ones
 * as a body around the open descriptor. Open drives it: OpenBeneath yields a descriptor confined
 * to the root, fstat gives a stamp, Lookup compares that with the cached one, and a miss reads the
 * file and hands it to Store. The list `lru_`, newest first, the map `index_` into it and the byte
 * count `total_` must change together under `mu_`. Disk reads happen outside that lock.
 */
#include "dev/static_files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "utils/file.h"

namespace dev {

namespace {

// The real path of an open descriptor; "" when it cannot be read.
std::string RealPathOf(int fd) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link, buf, sizeof buf);
  // readlink cuts a long path silently, so a completely filled buffer is treated as truncated.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// The path of the open file relative to `root`; "" when it cannot be told or lies outside.
std::string ReachedBelow(const std::string& root, int fd) {
  std::string real = RealPathOf(fd);
  char* real_root = ::realpath(root.c_str(), nullptr);
  std::string base = real_root ? real_root : "";
  std::free(real_root);
  if (base.empty() || real.empty() || !utils::PathWithin(base, real)) return {};
  std::string_view rel(real);
  // With base "/srv/pub" and real path "/srv/pub/css/a.css" this leaves "/css/a.css", and the loop
  // strips the slash.
  rel.remove_prefix(std::min(base.size(), rel.size()));
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  return std::string(rel);
}

}  // namespace

StaticFiles::StaticFiles(std::string root, Options opts)
    : root_(std::move(root)), opts_(opts), beneath_(opts.resolve_beneath) {}

int StaticFiles::OpenBeneath(std::string_view rel) const {
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos) return -1;
  std::string path(rel);
  int dir = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  // O_NONBLOCK: a FIFO placed in the folder must not hold the thread in open
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (beneath_.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how));
    // Only ENOSYS, a kernel without the call, leads to the fallback; a missing file or an escape
    // from the folder is final. The store below spares later calls the attempt.
    if (fd >= 0 || errno != ENOSYS) {
      ::close(dir);
      return fd;
    }
    beneath_.store(false);
  }
  // Without openat2: open, then the file actually reached must lie below the folder.
  int fd = ::openat(dir, path.c_str(), flags);
  ::close(dir);
  if (fd < 0) return -1;
  char* real_root = ::realpath(root_.c_str(), nullptr);
  bool inside = real_root && utils::PathWithin(real_root, RealPathOf(fd));
  std::free(real_root);
  if (!inside) {
    ::close(fd);
    return -1;
  }
  return fd;
}

StaticFile StaticFiles::Open(std::string_view rel) {
  int fd = OpenBeneath(rel);
  if (fd < 0) return {};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {};
  }
  Stamp stamp{st.st_dev, st.st_ino, st.st_size,
              static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  auto size = static_cast<uint64_t>(st.st_size);
  std::string reached = ReachedBelow(root_, fd);
  // The descriptor passes to the FileBody, so this return does not close it.
  if (size > opts_.max_entry) return {nullptr, std::make_shared<server::FileBody>(fd, size), std::move(reached)};
  std::string key(rel);
  if (auto hit = Lookup(key, stamp)) {
    ::close(fd);
    return {std::move(hit), nullptr, std::move(reached)};
  }
  std::string buf(static_cast<size_t>(size), '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return {};
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  disk_reads_.fetch_add(1, std::memory_order_relaxed);
  bool whole = got == buf.size();
  buf.resize(got);
  auto data = std::make_shared<const std::string>(std::move(buf));
  if (whole) Store(key, stamp, data);  // a file shrinking under us is not remembered
  return {std::move(data), nullptr, std::move(reached)};
}

std::shared_ptr<const std::string> StaticFiles::Lookup(const std::string& key, const Stamp& stamp) {
  utils::MutexLock lk(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  // A different device, inode, size or modification time means the file changed; the entry is
  // dropped and the caller reads it again.
  if (it->second->stamp != stamp) {
    total_ -= it->second->data->size();
    lru_.erase(it->second);
    index_.erase(it);
    return nullptr;
  }
  // splice relinks the node without invalidating iterators, so `index_` stays correct.
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->data;
}

void StaticFiles::Store(const std::string& key, const Stamp& stamp,
                        std::shared_ptr<const std::string> data) {
  if (data->size() > opts_.max_total) return;
  utils::MutexLock lk(mu_);
  // Another thread may have stored the same path while this one was reading; its bytes must leave
  // `total_` first.
  if (auto it = index_.find(key); it != index_.end()) {
    total_ -= it->second->data->size();
    lru_.erase(it->second);
    index_.erase(it);
  }
  total_ += data->size();
  lru_.push_front(Entry{key, stamp, std::move(data)});
  index_[key] = lru_.begin();
  // Evicts from the oldest end: with a limit of 100 and a total of 120, dropping 25 gives 95 and
  // stops. The new entry fits the limit by itself, so it survives.
  while (total_ > opts_.max_total && !lru_.empty()) {
    auto& last = lru_.back();
    total_ -= last.data->size();
    index_.erase(last.key);
    lru_.pop_back();
  }
}

size_t StaticFiles::cached_bytes() const {
  utils::MutexLock lk(mu_);
  return total_;
}

size_t StaticFiles::cached_entries() const {
  utils::MutexLock lk(mu_);
  return lru_.size();
}

}  // namespace dev
