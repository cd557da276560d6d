/*
 * Carries out disk operations for FileStruct: they take their path from request_, put the outcome
 * into response_ and return a copy of it, while Exist answers with a plain bool. Overloads that
 * are given a path store it in request_ first, so it stays there for later calls. Listings go
 * through SortedNames for a fixed order and LinkStaysWithin to leave out links that lead outside
 * the folder; that check needs CanonicalRoot and CleanPath to bring both sides into one form for
 * PathWithin. OsError turns failed system calls into error text.
 */
#include "utils/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <tuple>

namespace utils {

namespace {

constexpr const char* kEmptyPath = "文件路径不能为空";
constexpr const char* kEmptyDir = "目录路径不能为空";
// Byte reads a file below this size into one buffer; from this size on it reads in steps of
// kPiece.
constexpr int64_t kOneReadLimit = 52428800;  // 50 MiB
constexpr size_t kPiece = 1048576;           // 1 MiB

std::string ErrText(int err) { return std::generic_category().message(err); }

// Permission and type bits of st_mode in the Go FileMode form.
uint32_t GoMode(mode_t m) {
  // The nine permission bits are the same in both forms; the rest must be moved. A directory with
  // 0755 becomes 0x800001ED.
  uint32_t out = m & 0777;
  switch (m & S_IFMT) {
    case S_IFDIR: out |= 1u << 31; break;
    case S_IFLNK: out |= 1u << 27; break;
    case S_IFIFO: out |= 1u << 25; break;
    case S_IFSOCK: out |= 1u << 24; break;
    case S_IFBLK: out |= 1u << 26; break;
    // A character device carries the general device bit as well as its own.
    case S_IFCHR: out |= (1u << 26) | (1u << 21); break;
    default: break;
  }
  if (m & S_ISUID) out |= 1u << 23;
  if (m & S_ISGID) out |= 1u << 22;
  if (m & S_ISVTX) out |= 1u << 20;
  return out;
}

// On a read error part way, `err` is set and the names found so far are still returned, sorted.
std::vector<std::string> SortedNames(const std::string& dir, Error& err) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    err = OsError("open", dir, errno);
    return names;
  }
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  // Checked before closedir, which may change errno itself.
  if (errno != 0) err = OsError("readdirent", dir, errno);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// The resolved target of a symbolic link, when it stays inside `root` (both absolute, clean).
bool LinkStaysWithin(const std::string& root, const std::string& link) {
  std::error_code ec;
  // canonical needs an existing target, so a dangling link or a loop of links sets `ec` and counts
  // as leading outside.
  auto target = std::filesystem::canonical(link, ec);
  return !ec && PathWithin(root, target.string());
}

// The root is resolved like the link targets it is compared with. If /data is a link to /srv/data,
// a target /srv/data/a would otherwise seem to lie outside. CleanPath drops a trailing slash,
// which PathWithin could not match.
std::string CanonicalRoot(const std::string& dir) {
  std::error_code ec;
  auto p = std::filesystem::weakly_canonical(std::filesystem::absolute(dir, ec), ec);
  return CleanPath(p.string());
}

}  // namespace

// ---- readers ----

size_t StringReader::Read(char* buf, size_t n, Error&) {
  // The reader only views the text, so the caller keeps it alive. Once all is consumed k is 0, the
  // end of the stream.
  size_t k = std::min(n, data_.size());
  std::copy_n(data_.data(), k, buf);
  data_.remove_prefix(k);
  return k;
}

FdReader::~FdReader() {
  if (fd_ >= 0) ::close(fd_);
}

size_t FdReader::Read(char* buf, size_t n, Error& err) {
  while (true) {
    ssize_t k = ::read(fd_, buf, n);
    if (k >= 0) return static_cast<size_t>(k);
    // A signal that arrives before any data is no failure; the read is repeated.
    if (errno == EINTR) continue;
    err = OsError("read", "", errno);
    return 0;
  }
}

// ---- paths ----

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the name before it. With none left it is dropped at the root ("/../a" gives
      // "/a") but kept in a relative path ("a/../../b" gives "../b"). No disk access takes place,
      // so symbolic links are not considered.
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // Without this case the added slash would turn a relative `b` into an absolute path. Two empty
  // parts give an empty text, not ".".
  if (a.empty()) return b.empty() ? std::string() : CleanPath(b);
  std::string s(a);
  // An absolute `b` still lands below `a` ("a", "/b" gives "a/b"), but ".." in `b` can climb out
  // ("a", "../b" gives "b").
  s += '/';
  s += b;
  return CleanPath(s);
}

bool PathWithin(std::string_view root, std::string_view path) {
  if (path == root) return true;
  // The root directory ends in its own slash, so the test for a slash after the prefix would fail
  // for "/etc".
  if (root == "/") return !path.empty() && path.front() == '/';
  // The slash must follow the prefix directly: /data2 is not within /data.
  return path.size() > root.size() && path.substr(0, root.size()) == root && path[root.size()] == '/';
}

Error OsError(std::string_view op, std::string_view path, int err) {
  std::string m(op);
  if (!path.empty()) {
    m += ' ';
    m += path;
  }
  m += ": ";
  m += ErrText(err);
  return Error(std::move(m));
}

Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st{};
  // stat follows links, so a link to a directory counts as an existing folder.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return OsError("mkdir", path, ENOTDIR);
  }
  // Cleaned before the parent is cut off; otherwise "a/b/" would give "a/b" as its own parent.
  std::string clean = CleanPath(path);
  auto slash = clean.rfind('/');
  // The recursion ends at a name without a slash or directly below "/", or earlier at a parent
  // that exists.
  if (slash != std::string::npos && slash > 0) {
    if (auto e = MkdirAll(clean.substr(0, slash), mode); !e.ok()) return e;
  }
  if (::mkdir(clean.c_str(), mode) != 0) {
    // Saved because the stat below may overwrite errno. Another process may have created the
    // folder since the first check, which counts as success.
    int err = errno;
    if (err == EEXIST && ::stat(clean.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return OsError("mkdir", path, err);
  }
  return {};
}

std::string TimeText(int64_t sec, int64_t nsec) {
  time_t t = static_cast<time_t>(sec);
  struct tm tmv{};
  ::localtime_r(&t, &tmv);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tmv);
  std::string out = buf;
  if (nsec > 0 && nsec < 1000000000) {
    // Nine digits, then the trailing zeros go: 500000000 becomes ".5". As nsec is above 0, a
    // nonzero digit stops the loop.
    std::string f = fmt::format(".{:09d}", nsec);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  // Seconds east of UTC. The sign is written separately so that division works on a positive
  // number: -12600 gives "-03:30".
  long off = tmv.tm_gmtoff;
  if (off == 0) return out + "Z";
  return out + fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', std::labs(off) / 3600,
                           (std::labs(off) % 3600) / 60);
}

Error StatInfo(const std::string& path, std::string name, bool follow, FileInfo& out) {
  struct stat st{};
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  // On failure `out` is left untouched.
  if (rc != 0) return OsError(follow ? "stat" : "lstat", path, errno);
  out.Path = path;
  out.Name = std::move(name);
  out.Size = st.st_size;
  out.Mode = GoMode(st.st_mode);
  out.ModTime = TimeText(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  out.IsDir = S_ISDIR(st.st_mode);
  // The casts give the numbers the same types whatever widths the platform uses in struct stat.
  Map sys;
  sys["Dev"] = static_cast<uint64_t>(st.st_dev);
  sys["Ino"] = static_cast<uint64_t>(st.st_ino);
  sys["Nlink"] = static_cast<uint64_t>(st.st_nlink);
  sys["Mode"] = static_cast<uint64_t>(st.st_mode);
  sys["Uid"] = static_cast<uint64_t>(st.st_uid);
  sys["Gid"] = static_cast<uint64_t>(st.st_gid);
  sys["Rdev"] = static_cast<uint64_t>(st.st_rdev);
  sys["Size"] = static_cast<int64_t>(st.st_size);
  sys["Blksize"] = static_cast<int64_t>(st.st_blksize);
  sys["Blocks"] = static_cast<int64_t>(st.st_blocks);
  out.Sys = std::move(sys);
  return {};
}

const Record& FileInfo::Describe() {
  static const auto r = Record::Make<FileInfo>("FileInfo",
      UTILS_FIELD(FileInfo, Path),
      UTILS_FIELD(FileInfo, Name),
      UTILS_FIELD(FileInfo, Size),
      UTILS_FIELD(FileInfo, Mode),
      UTILS_FIELD(FileInfo, ModTime),
      UTILS_FIELD(FileInfo, IsDir),
      UTILS_FIELD(FileInfo, Sys));
  return r;
}

const Record& FileRequest::Describe() {
  static const auto r = Record::Make<FileRequest>("FileRequest",
      UTILS_FIELD(FileRequest, Name),
      UTILS_FIELD(FileRequest, Path),
      UTILS_FIELD(FileRequest, Dir),
      UTILS_FIELD(FileRequest, Ext).Default("*"),
      UTILS_FIELD(FileRequest, Limit).Default("10"),
      UTILS_FIELD(FileRequest, Page).Default("1"),
      UTILS_FIELD(FileRequest, Format).Default("network"),
      UTILS_FIELD(FileRequest, Sub).Default("true"),
      UTILS_FIELD(FileRequest, Domain),
      UTILS_FIELD(FileRequest, Prefix));
  return r;
}

FileStruct File(FileRequest request) {
  // The defaults are fixed texts of the description; they always parse.
  std::ignore = Struct.Defaults(&request);
  return FileStruct(std::move(request));
}

// ---- operations ----

bool FileStruct::Refused(const std::string& path, const char* message) {
  // True means the error is recorded and the caller must return response_ without touching the
  // disk.
  if (!path.empty()) return false;
  response_.Error = Error(message);
  return true;
}

FileResponse FileStruct::Save(std::string_view data, std::optional<std::string> path,
                              std::optional<mode_t> perm) {
  StringReader r(data);
  return Save(r, std::move(path), perm);
}

FileResponse FileStruct::Save(Reader& reader, std::optional<std::string> path,
                              std::optional<mode_t> perm) {
  if (path) request_.Path = *path;
  const std::string& p = request_.Path;
  if (Refused(p, kEmptyPath)) return response_;
  auto slash = p.rfind('/');
  // A name without a slash goes into the working directory, and "/x" has the root as parent;
  // neither needs a folder made.
  if (slash != std::string::npos && slash > 0) {
    if (auto e = MkdirAll(p.substr(0, slash), 0755); !e.ok()) {
      response_.Error = e;
      return response_;
    }
  }
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, perm.value_or(0666));
  if (fd < 0) {
    response_.Error = OsError("open", p, errno);
    return response_;
  }
  // open applies the umask to its mode and ignores the mode for an existing file, so the
  // permission is set again here. It happens before the first write, and a failure keeps the loop
  // from writing content under another permission.
  if (perm && ::fchmod(fd, *perm) != 0) response_.Error = OsError("chmod", p, errno);
  std::vector<char> buf(64 * 1024);
  while (response_.Error.ok()) {
    Error rerr;
    size_t n = reader.Read(buf.data(), buf.size(), rerr);
    size_t off = 0;
    // write may take fewer bytes than offered, so the rest is offered again from `off`.
    while (off < n) {
      ssize_t w = ::write(fd, buf.data() + off, n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        response_.Error = OsError("write", p, errno);
        break;
      }
      off += static_cast<size_t>(w);
    }
    // Looked at after the write, so bytes delivered together with an error still reach the file.
    if (!rerr.ok()) response_.Error = rerr;
    if (n == 0) break;
  }
  // close can report a write failure that was delayed until now; an earlier error takes
  // precedence.
  if (::close(fd) != 0 && response_.Error.ok()) response_.Error = OsError("close", p, errno);
  return response_;
}

FileResponse FileStruct::Remove(const AnyText& path) {
  request_.Path = path.text;
  return Remove();
}

FileResponse FileStruct::Remove() {
  const std::string& p = request_.Path;
  if (Refused(p, kEmptyPath)) return response_;
  struct stat st{};
  // lstat looks at the link itself: a dangling link can be removed, and a link to a folder is
  // removed as a single entry. A missing path is an error.
  if (::lstat(p.c_str(), &st) != 0) {
    response_.Error = OsError("stat", p, errno);
    return response_;
  }
  std::error_code ec;
  // remove_all never follows symbolic links, so a link inside the folder removes only the link.
  if (S_ISDIR(st.st_mode)) std::filesystem::remove_all(p, ec);
  else std::filesystem::remove(p, ec);
  if (ec) response_.Error = Error("remove " + p + ": " + ec.message());
  return response_;
}

FileResponse FileStruct::Byte(const AnyText& path) {
  request_.Path = path.text;
  return Byte();
}

FileResponse FileStruct::Byte() {
  const std::string& p = request_.Path;
  if (Refused(p, kEmptyPath)) return response_;
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    response_.Error = OsError("open", p, errno);
    return response_;
  }
  struct stat st{};
  // Asked of the open descriptor, so the size belongs to the very file that is read, even if the
  // path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    response_.Error = OsError("stat", p, errno);
    ::close(fd);
    return response_;
  }
  std::string data;
  // Gives 0 at the end and a negative number after recording an error; both loops stop on either,
  // and the bytes read before it stay in the response.
  auto read_some = [&](char* at, size_t n) -> ssize_t {
    while (true) {
      ssize_t k = ::read(fd, at, n);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) response_.Error = OsError("read", p, errno);
      return k;
    }
  };
  if (st.st_size < kOneReadLimit) {
    // One buffer of exactly the file's size; a file that shrank meanwhile keeps what was read.
    data.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < data.size()) {
      ssize_t k = read_some(data.data() + got, data.size() - got);
      if (k <= 0) break;
      got += static_cast<size_t>(k);
    }
    data.resize(got);
  } else {
    data.reserve(static_cast<size_t>(st.st_size));
    std::vector<char> piece(kPiece);
    while (true) {
      ssize_t k = read_some(piece.data(), piece.size());
      if (k <= 0) break;
      data.append(piece.data(), static_cast<size_t>(k));
    }
  }
  ::close(fd);
  // Result must be built first, because the next line moves the bytes away.
  response_.Result = Value(json::string(data));
  response_.Text = std::move(data);
  return response_;
}

FileResponse FileStruct::List(const AnyText& dir) {
  request_.Dir = dir.text;
  return List();
}

FileResponse FileStruct::List() {
  const std::string& dir = request_.Dir;
  if (Refused(dir, kEmptyDir)) return response_;
  std::vector<std::string> exts;
  bool any = false;
  {
    // Splits Ext at commas, trims each piece and skips blank ones: " .jpg, .png" gives ".jpg" and
    // ".png". Pieces are compared with their dot, so "jpg" matches nothing.
    std::string_view rest = request_.Ext;
    while (true) {
      auto comma = rest.find(',');
      std::string_view piece = rest.substr(0, comma);
      auto b = piece.find_first_not_of(" \t\r\n");
      if (b != std::string_view::npos) {
        piece = piece.substr(b, piece.find_last_not_of(" \t\r\n") - b + 1);
        if (piece == "*") any = true;
        exts.emplace_back(piece);
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  auto accepted = [&](const std::string& path) {
    if (any) return true;
    auto slash = path.rfind('/');
    auto dot = path.rfind('.');
    std::string ext;
    // Only a dot after the last slash counts: "x.tar.gz" has ".gz", "a.b/c" has none. Without an
    // extension a file passes only when "*" is given.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ext = path.substr(dot);
    return std::find(exts.begin(), exts.end(), ext) != exts.end();
  };

  std::vector<std::string> paths;
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) {
    response_.Error = OsError("lstat", dir, errno);
  } else if (!S_ISDIR(st.st_mode)) {
    if (accepted(dir)) paths.push_back(dir);
  } else {
    const std::string root = CanonicalRoot(dir);
    // Depth first in lexical order; a folder that cannot be read is skipped.
    auto walk = [&](auto& self, const std::string& at) -> void {
      Error err;
      auto names = SortedNames(at, err);
      for (const auto& name : names) {
        // JoinPath cleans the path, so "./pics/" lists "pics/a.jpg"; a Prefix has to be written in
        // that form to match.
        std::string child = JoinPath(at, name);
        struct stat cst{};
        // lstat does not follow links, so a linked folder is never entered and a link to a parent
        // cannot cause an endless walk.
        if (::lstat(child.c_str(), &cst) != 0) continue;
        if (S_ISDIR(cst.st_mode)) {
          self(self, child);
          continue;
        }
        // A link is listed like a file, and only when it resolves inside the walked folder.
        if (S_ISLNK(cst.st_mode) && !LinkStaysWithin(root, CleanPath(std::filesystem::absolute(child).string())))
          continue;
        if (accepted(child)) paths.push_back(child);
      }
    };
    walk(walk, dir);
  }

  const bool network = request_.Format == "network" && !request_.Domain.empty();
  utils::List list;
  std::string text;
  for (auto& p : paths) {
    // The prefix is exchanged for the domain: with Prefix "public/" and Domain "D/",
    // "public/a.jpg" becomes "D/a.jpg". An empty Prefix matches every path, which then gets the
    // domain in front.
    if (network && p.compare(0, request_.Prefix.size(), request_.Prefix) == 0)
      p = request_.Domain + p.substr(request_.Prefix.size());
    if (!list.empty()) text += ',';
    text += p;
    list.emplace_back(json::string(p));
    response_.Slice.emplace_back(json::string(p));
  }
  response_.Result = Value(std::move(list));
  response_.Text = std::move(text);
  return response_;
}

bool FileStruct::Exist(const AnyText& path) {
  request_.Path = path.text;
  return Exist();
}

bool FileStruct::Exist() {
  if (request_.Path.empty()) return false;
  struct stat st{};
  if (::stat(request_.Path.c_str(), &st) == 0) return true;
  // Only ENOENT counts as absent; other failures, such as a denied folder on the way, do not prove
  // that the path is missing. A dangling link gives false.
  return errno != ENOENT;
}

FileResponse FileStruct::DirInfo(const AnyText& dir) {
  request_.Dir = dir.text;
  return DirInfo();
}

FileResponse FileStruct::DirInfo() {
  std::string dir = request_.Dir.empty() ? "./" : request_.Dir;
  // The slash is needed below, where names are appended to `dir` directly.
  if (dir.back() != '/') dir += '/';
  request_.Dir = dir;
  FileInfo info;
  // The folder's own name comes from the cleaned path: "/srv/pics/" gives "pics", "./" gives "."
  // and "/" stays as it is.
  std::string base = CleanPath(dir);
  auto slash = base.rfind('/');
  if (slash != std::string::npos && base != "/") base = base.substr(slash + 1);
  if (auto e = StatInfo(dir, base, true, info); !e.ok()) {
    response_.Error = e;
    return response_;
  }
  Error err;
  auto names = SortedNames(dir, err);
  // Unlike in List, a folder that cannot be read is an error here.
  if (!err.ok()) {
    response_.Error = err;
    return response_;
  }
  const std::string root = CanonicalRoot(dir);
  utils::List dirs, files;
  for (const auto& name : names) {
    std::string full = dir + name;
    struct stat st{};
    if (::lstat(full.c_str(), &st) != 0) continue;
    // Entries are only named here, but a link that leads out of the folder is still left out:
    // callers serve what they list.
    if (S_ISLNK(st.st_mode) && !LinkStaysWithin(root, CleanPath(std::filesystem::absolute(full).string())))
      continue;
    // Names are given relative to the folder: "pics/" and "a" join to "pics/a", and erasing
    // "pics/" leaves "a". For "./" the join already gives "a".
    std::string p = JoinPath(dir, name);
    if (auto at = p.find(dir); at != std::string::npos) p.erase(at, dir.size());
    (S_ISDIR(st.st_mode) ? dirs : files).emplace_back(json::string(p));
  }
  Map result;
  result["info"] = Codec<FileInfo>::to_value(info);
  result["dirs"] = std::move(dirs);
  result["files"] = std::move(files);
  response_.Result = Value(std::move(result));
  response_.Text = Json.Encode(response_.Result);
  return response_;
}

}  // namespace utils
