/*
 * Replaces parts of an installed site with downloaded archives, in two phases that Run keeps
 * apart. The first phase works in a fresh staging folder: StageOne fetches an archive and its
 * signature, checks one against the other, extracts, and looks for entries that part must not
 * bring. The second phase starts when no step failed: Swapper renames the staged parts into place
 * and records an undo action after its changes, and its destructor plays these back unless Commit
 * was called. What a program step changed is also written to a ProgramSwap, from which Restore can
 * put the old program back after Run has returned.
 */
#include "service/upgrade.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>  // renameat2
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

#include "utils/cipher.h"
#include "utils/file.h"

namespace service {

namespace {

namespace fs = std::filesystem;

constexpr size_t kSignatureBytes = 64;
constexpr size_t kKeyBytes = 32;

// Names the staging subfolder a part is extracted into. The names differ per part, so steps for
// different parts do not mix their files, while two steps for one part would share a folder.
const char* PartName(UpgradePart p) {
  switch (p) {
    case UpgradePart::kAdmin: return "admin";
    case UpgradePart::kTheme: return "temp";
    case UpgradePart::kSystem: return "system";
  }
  return "part";
}

bool StartsNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// The downloaded name as a plain file name (the extension decides the format).
std::string SafeName(std::string name) {
  // The query is cut before the last slash is looked for, since a query may hold slashes itself:
  // "files/pkg.tar.gz?from=/a" becomes "files/pkg.tar.gz" and then "pkg.tar.gz".
  if (auto q = name.find_first_of("?#"); q != std::string::npos) name.resize(q);
  if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  for (auto& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') c = '_';
  while (!name.empty() && name.front() == '.') name.erase(0, 1);
  // A name with nothing left, such as one ending in a slash, still needs a file to be written to.
  // The cut to 128 bytes keeps the start of the name.
  return name.empty() ? std::string("archive") : name.substr(0, 128);
}

// A folder removed with everything in it when the upgrade ends.
struct Staging {
  // Stays empty until the folder has been made, and an empty path makes the destructor do nothing.
  std::string dir;
  ~Staging() {
    if (dir.empty()) return;
    // The error code form keeps a failed removal from throwing out of the destructor; what could
    // not be removed is left behind.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Reads to the end of the stream, or fails once more than `limit` bytes have arrived. The check
// follows the append, so `out` can exceed the limit by up to one buffer when this returns an
// error.
utils::Error ReadAll(utils::Reader& r, std::string& out, size_t limit) {
  char buf[4096];
  while (true) {
    utils::Error err;
    size_t n = r.Read(buf, sizeof buf, err);
    // Appended before the error is looked at, because a read may deliver bytes together with its
    // error.
    out.append(buf, n);
    if (out.size() > limit) return utils::Error("too large");
    if (!err.ok()) return err;
    if (n == 0) return {};
  }
}

// Streams the body to a new file, so a large archive is not held in memory. O_EXCL makes an
// existing file an error instead of overwriting it. A file left half written by a failure goes
// away with the staging folder.
utils::Error CopyToFile(utils::Reader& r, const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return utils::OsError("open", path, errno);
  std::vector<char> buf(64 * 1024);
  utils::Error result;
  while (result.ok()) {
    utils::Error err;
    size_t n = r.Read(buf.data(), buf.size(), err);
    // write may take fewer bytes than asked, so the rest is offered again from `off`; an
    // interrupted call is repeated without moving on.
    for (size_t off = 0; off < n;) {
      ssize_t w = ::write(fd, buf.data() + off, n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        result = utils::OsError("write", path, errno);
        break;
      }
      off += static_cast<size_t>(w);
    }
    // The first error is the one reported: a read error does not replace a write error from the
    // same round.
    if (!err.ok() && result.ok()) result = err;
    if (n == 0) break;
  }
  // Some file systems report a failed write only at close, so a copy counts as complete only after
  // close succeeds.
  if (::close(fd) != 0 && result.ok()) result = utils::OsError("close", path, errno);
  return result;
}

// Maps the file instead of loading it, because the Ed25519 check takes the whole message in one
// call and cannot be fed piece by piece.
utils::Error VerifyFile(std::string_view key, const std::string& path, std::string_view sig) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return utils::OsError("open", path, errno);
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return utils::OsError("stat", path, errno);
  }
  size_t size = static_cast<size_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file is passed on as a null pointer with size 0.
  // The mapping outlives the descriptor, which can therefore be closed right away.
  void* map = size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
  ::close(fd);
  if (size && map == MAP_FAILED) return utils::OsError("mmap", path, errno);
  auto err = VerifyEd25519(key, std::string_view(static_cast<const char*>(map), size), sig);
  if (map) ::munmap(map, size);
  return err;
}

// The names directly inside a folder.
std::vector<std::string> Entries(const std::string& dir) {
  // Collected in full before the caller acts, so the renames in Theme do not disturb a running
  // directory scan. A folder that cannot be opened gives an empty list.
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  return out;
}

// These two entries share the public folder with the theme but do not belong to it: a theme swap
// leaves them in place, and StageOne refuses a theme archive that brings either.
bool IsKeptThemeEntry(const std::string& name) { return name == "admin" || name == "storage"; }

// Whether the first bytes of a file are those of an archive or a compression that extraction
// reads; a peer's page (its missing-file answer) matches none.
bool LooksLikeArchive(const std::string& path) {
  using namespace std::string_view_literals;
  char head[512];
  // Stays negative when the file cannot be opened, so an unreadable file and an empty one both
  // count as no archive.
  ssize_t n = -1;
  if (int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    n = ::pread(fd, head, sizeof head, 0);
    ::close(fd);
  }
  if (n <= 0) return false;
  std::string_view h(head, static_cast<size_t>(n));
  // The sv suffix keeps the zero bytes inside a literal, which a plain C string would end at. The
  // split literal stops the hex escape from swallowing the digit after it.
  static constexpr std::string_view kMagic[] = {
      "\x1f\x8b"sv,         "BZh"sv,          "\xfd" "7zXZ\0"sv, "\x28\xb5\x2f\xfd"sv, "PK\x03\x04"sv,
      "PK\x05\x06"sv,       "7z\xbc\xaf\x27\x1c"sv, "Rar!\x1a\x07"sv, "\x04\x22\x4d\x18"sv, "\x5d\0\0"sv};
  for (auto m : kMagic)
    if (h.starts_with(m)) return true;
  // A tar header carries its mark at offset 257 and not at the start; 257 plus 5 bytes needs at
  // least 262 bytes read.
  return h.size() >= 262 && h.substr(257, 5) == "ustar";
}

bool IsPage(std::string_view content_type) { return StartsNoCase(content_type, "text/html"); }

// The relative paths of the folders and of the files below `dir`, each sorted (a folder comes
// before what it holds).
void Walk(const std::string& dir, std::vector<std::string>& dirs, std::vector<std::string>& files) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string rel = fs::relative(it->path(), dir, ec).generic_string();
    if (it->is_directory(ec)) dirs.push_back(rel);
    else files.push_back(rel);
  }
  // A folder's path is a prefix of the paths below it, so sorting puts "lib" before "lib/x".
  // Program relies on this to make parents before children.
  std::sort(dirs.begin(), dirs.end());
  std::sort(files.begin(), files.end());
}

// The first entry of an extracted program archive that is the site's own data, or "". An
// upgrade must never replace what the site stored (settings, keys, uploads, databases).
std::string SiteDataEntry(const std::string& dir) {
  // Matched by whole path components: "runtime" and "runtime/cache" are hits, while "runtime2" is
  // not, because the character after the prefix must be a slash.
  static constexpr std::string_view kFolders[] = {"config/toml", "config/core", "public/storage", "runtime"};
  static constexpr std::string_view kFiles[] = {".env", "install.lock"};
  static constexpr std::string_view kSqlite[] = {".db", ".db-wal", ".db-shm", ".db-journal"};
  std::vector<std::string> dirs, files;
  Walk(dir, dirs, files);
  auto data = [&](const std::string& rel, bool file) {
    for (auto f : kFolders)
      if (rel == f || (rel.starts_with(f) && rel.size() > f.size() && rel[f.size()] == '/')) return true;
    // The name rules below apply to files alone, so a folder called "x.db" is no hit by itself.
    // kFiles holds full relative paths, whereas the database endings match at any depth.
    if (!file) return false;
    for (auto f : kFiles)
      if (rel == f) return true;
    for (auto x : kSqlite)
      if (rel.ends_with(x)) return true;
    return false;
  };
  std::vector<std::string> hits;
  for (const auto& d : dirs)
    if (data(d, false)) hits.push_back(d);
  for (const auto& f : files)
    if (data(f, true)) hits.push_back(f);
  // The smallest path over both lists is reported, so the same archive gives the same message
  // whether the hit is a folder or a file.
  return hits.empty() ? std::string() : *std::min_element(hits.begin(), hits.end());
}

struct Staged {
  UpgradePart part;
  std::string dir;  // the extracted archive
};

// Downloads, verifies and extracts one step into `dir`.
utils::Error StageOne(const UpgradeStep& step, const UpgradeOptions& o, const std::string& key,
                      const std::string& work, const std::string& dir) {
  // The scheme is settled before any request is sent. Plain http passes only with AllowHttp, and
  // any other scheme is refused.
  bool https = StartsNoCase(step.Url, "https://");
  if (!https && !(o.AllowHttp && StartsNoCase(step.Url, "http://")))
    return utils::Error("升级包地址必须使用 https");
  // A copy, so the caller's limits stay in force while the temporary folder and the allowed
  // protocols are set for this step.
  utils::FileClass files = o.Files;
  files.TempDir = work;
  files.Protocols = o.AllowHttp ? "http,https" : "https";

  auto dl = files.Download(step.Url);
  if (!dl.Error.ok()) return utils::Error::Wrap("下载压缩包失败: %w", dl.Error);
  std::string local = work + "/" + SafeName(dl.Name);
  if (auto e = CopyToFile(*dl.Body, local); !e.ok()) return utils::Error::Wrap("下载压缩包内容失败: %w", e);
  dl.Body.reset();

  // Only remembered here: a content type alone does not fail the step. It is used to word the
  // error when the signature does not match.
  const bool page = IsPage(dl.ContentType);

  // With a limit of 64, a longer body fails inside ReadAll and a shorter one fails the size
  // comparison, so exactly 64 bytes pass.
  const std::string sig_url = SignatureUrl(step.Url);
  auto sig = files.Download(sig_url);
  if (!sig.Error.ok()) return utils::Error::Wrap("下载签名失败: %w", sig.Error);
  std::string sig_bytes;
  // a peer without the file answers with some page: then no signature was downloaded
  if (auto e = ReadAll(*sig.Body, sig_bytes, kSignatureBytes); !e.ok() || sig_bytes.size() != kSignatureBytes)
    return utils::Error("下载签名失败: " + sig_url + ": 签名应为 64 字节");
  // Must come before AutoExtract, so that no unpacking code runs on bytes the key holder did not
  // sign. A mismatch on something that is no archive is reported as a failed download, which tells
  // more than a bad signature would.
  if (auto e = VerifyFile(key, local, sig_bytes); !e.ok()) {
    // judged on the raw bytes only: nothing is decompressed before the signature holds
    if (page || !LooksLikeArchive(local)) return utils::Error("下载压缩包失败: " + step.Url);
    return e;
  }

  if (auto e = files.AutoExtract(local, dir); !e.ok()) return e;
  std::error_code ec;
  fs::remove(local, ec);  // the archive is no longer needed; its folder may be large

  // Theme moves each staged entry to the same name in the public folder, where admin and storage
  // were left standing, so an archive with either name would collide with them.
  if (step.Part == UpgradePart::kTheme) {
    for (const auto& name : Entries(dir))
      if (IsKeptThemeEntry(name)) return utils::Error("主题包不能包含 admin 或 storage: " + name);
  }
  if (step.Part == UpgradePart::kSystem) {
    if (auto entry = SiteDataEntry(dir); !entry.empty()) return utils::Error(kProgramHoldsSiteData + entry);
    // The archive must hold the program at its top level under the name of the configured
    // executable. lstat does not follow links, so a symbolic link is refused even if it points to
    // a program, and at least one execute bit must be set.
    std::string name = fs::path(o.Executable).filename().string();
    struct stat st{};
    if (name.empty() || ::lstat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_mode & 0111) == 0)
      return utils::Error("程序包中没有可执行文件: " + name);
  }
  return {};
}

utils::Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return utils::OsError("rename", from, errno);
  return {};
}

// A rename, or a copy when the two paths lie on different file systems.
utils::Error Move(const std::string& from, const std::string& to) {
  // Across file systems the copy is written beside the target and then renamed, so `to` is never
  // seen half written. In that case `from` stays where it is, and for staged files the staging
  // folder's removal takes it.
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  if (errno != EXDEV) return utils::OsError("rename", from, errno);
  std::error_code ec;
  std::string tmp = to + ".upgrade-tmp";
  fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec);
  if (ec) return utils::Error("复制文件失败: " + ec.message());
  if (auto e = Rename(tmp, to); !e.ok()) {
    fs::remove(tmp, ec);
    return e;
  }
  return {};
}

utils::Error Failed(const std::string& rel, const utils::Error& why) {
  return utils::Error("程序包文件无法安装: " + rel + ": " + why.message());
}

// Whether entry `rel` of a program archive may be installed below `root` (a real path): its
// nearest existing folder, links resolved, lies in the root, and nothing of another kind (a
// folder for a file, a file for a folder) stands in its place.
utils::Error CheckTarget(const std::string& root, const std::string& rel, bool folder) {
  // The folders above the target may not exist yet, so the loop climbs to the nearest one that
  // does. It ends at the file system root at the latest, whose parent is itself.
  fs::path target = fs::path(root) / rel;
  fs::path existing = target.parent_path();
  struct stat st{};
  while (::lstat(existing.c_str(), &st) != 0 && existing != existing.parent_path()) existing = existing.parent_path();
  char real[PATH_MAX];
  if (::realpath(existing.c_str(), real) == nullptr) return Failed(rel, utils::OsError("realpath", existing.string(), errno));
  std::string_view r(real);
  // The slash after the prefix matters: with root "/srv/app", "/srv/app/lib" is inside but
  // "/srv/app2" is not.
  if (r != root && !(r.starts_with(root) && r.size() > root.size() && r[root.size()] == '/'))
    return Failed(rel, utils::Error("目标在程序目录之外"));
  if (::stat(real, &st) != 0 || !S_ISDIR(st.st_mode)) return Failed(rel, utils::Error("上级不是目录"));
  // Nothing stands at the target, so there is no kind to compare and the entry can be created.
  if (::lstat(target.c_str(), &st) != 0) return {};
  // Anything but a folder may be replaced by a file. A symbolic link counts as itself here, and
  // the later rename moves the link aside, not what it points to.
  if (!folder) return S_ISDIR(st.st_mode) ? Failed(rel, utils::Error("目标是目录")) : utils::Error();
  // a folder that exists may be a link to one inside the root
  if (::realpath(target.c_str(), real) == nullptr) return Failed(rel, utils::OsError("realpath", target.string(), errno));
  r = real;
  if (r != root && !(r.starts_with(root) && r.size() > root.size() && r[root.size()] == '/'))
    return Failed(rel, utils::Error("目标在程序目录之外"));
  if (::stat(real, &st) != 0 || !S_ISDIR(st.st_mode)) return Failed(rel, utils::Error("目标不是目录"));
  return {};
}

// Swaps the staged parts in; on a failure what was swapped is put back.
class Swapper {
 public:
  // Undo runs newest first, because later steps build on earlier ones: a new file is unlinked
  // before the old one is renamed back to its path. The actions ignore their own failures, so one
  // that fails does not stop the rest.
  ~Swapper() {
    if (!committed_)
      for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) (*it)();
  }
  void Commit() { committed_ = true; }

  // An existing admin folder is exchanged in one atomic step, so the path is never missing. The
  // old folder then lies at the staged path and is deleted with the staging folder, unless the
  // undo swaps it back first.
  utils::Error Admin(const std::string& staged, const std::string& assets) {
    std::string target = assets + "/admin";
    if (auto e = utils::MkdirAll(assets, 0755); !e.ok()) return e;
    struct stat st{};
    if (::lstat(target.c_str(), &st) == 0) {
      if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0)
        return utils::OsError("rename", target, errno);
      // An exchange is its own inverse, so the undo repeats the same call.
      undo_.push_back([staged, target] { ::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE); });
      return {};
    }
    // With no admin folder yet there is nothing to exchange; the undo moves the new one back to
    // staging.
    if (auto e = Rename(staged, target); !e.ok()) return e;
    undo_.push_back([staged, target] { ::rename(target.c_str(), staged.c_str()); });
    return {};
  }

  // The theme's entries of `assets` go to `old`, then the staged entries come in.
  utils::Error Theme(const std::string& staged, const std::string& assets, const std::string& old) {
    // Both groups of moves are plain renames, so the public, staging and old folders must share a
    // file system. Undone in reverse, the new entries leave before the old ones return to the same
    // names.
    if (auto e = utils::MkdirAll(assets, 0755); !e.ok()) return e;
    if (auto e = utils::MkdirAll(old, 0755); !e.ok()) return e;
    for (const auto& name : Entries(assets)) {
      if (IsKeptThemeEntry(name)) continue;
      std::string from = assets + "/" + name, to = old + "/" + name;
      if (auto e = Rename(from, to); !e.ok()) return e;
      // Recorded only after the rename succeeded, so a failure halfway undoes just the entries
      // that really moved.
      undo_.push_back([from, to] { ::rename(to.c_str(), from.c_str()); });
    }
    for (const auto& name : Entries(staged)) {
      std::string from = staged + "/" + name, to = assets + "/" + name;
      if (auto e = Rename(from, to); !e.ok()) return e;
      undo_.push_back([from, to] { ::rename(to.c_str(), from.c_str()); });
    }
    return {};
  }

  // The archive's other entries below the root (the files they replace kept under `kept_dir`),
  // then the new program over the executable; the old one stays beside it as ".<name>.old".
  // Every target is checked before anything moves.
  utils::Error Program(const std::string& staged, const std::string& root_dir, const std::string& kept_dir,
                       const std::string& exe, ProgramSwap& swap) {
    fs::path p(exe);
    std::string dir = p.parent_path().string(), name = p.filename().string();
    char real[PATH_MAX];
    // Resolved once, because CheckTarget compares resolved paths with this one as text.
    if (::realpath(root_dir.c_str(), real) == nullptr) return utils::OsError("realpath", root_dir, errno);
    const std::string root = real;
    std::vector<std::string> dirs, files;
    Walk(staged, dirs, files);
    std::erase(files, name);  // the program itself, placed below
    std::string exe_real = ::realpath(exe.c_str(), real) ? real : exe;
    // The executable may lie deeper in the root. With root "/srv/app" and executable
    // "/srv/app/bin/prog", an archive entry "bin/prog" is skipped here, as it would move the
    // program away before its own replacement below.
    std::erase_if(files, [&](const std::string& rel) { return root + "/" + rel == exe_real; });
    for (const auto& rel : dirs)
      if (auto e = CheckTarget(root, rel, true); !e.ok()) return e;
    for (const auto& rel : files)
      if (auto e = CheckTarget(root, rel, false); !e.ok()) return e;

    std::error_code ec;
    // Clears what an earlier upgrade kept, so the folder holds only files this run replaces.
    fs::remove_all(kept_dir, ec);
    for (const auto& rel : dirs) {
      std::string target = root + "/" + rel;
      struct stat st{};
      // Folders already there are used as they are and not recorded, so neither the undo nor
      // Restore removes them.
      if (::stat(target.c_str(), &st) == 0) continue;
      if (::mkdir(target.c_str(), 0755) != 0) return Failed(rel, utils::OsError("mkdir", target, errno));
      swap.Dirs.push_back(target);
      undo_.push_back([target] { ::rmdir(target.c_str()); });
    }
    for (const auto& rel : files) {
      std::string target = root + "/" + rel, kept;
      struct stat st{};
      if (::lstat(target.c_str(), &st) == 0) {
        kept = kept_dir + "/" + rel;
        if (auto e = utils::MkdirAll(fs::path(kept).parent_path().string(), 0700); !e.ok()) return Failed(rel, e);
        if (auto e = Rename(target, kept); !e.ok()) return Failed(rel, e);
        // Recorded before the new file moves in, so a Move that fails still gets the old file
        // back.
        undo_.push_back([kept, target] { ::rename(kept.c_str(), target.c_str()); });
      }
      if (auto e = Move(staged + "/" + rel, target); !e.ok()) return Failed(rel, e);
      undo_.push_back([target] { ::unlink(target.c_str()); });
      // An empty Kept tells Restore that the file was new and has to be removed rather than
      // renamed back.
      swap.Files.push_back({target, kept});
    }

    std::string kept = dir + "/." + name + ".old";
    std::string next = dir + "/." + name + ".new";
    // A leftover from an interrupted run would otherwise remain in the way.
    fs::remove(next, ec);
    // beside the executable, so that the last rename stays on one file system (moved when the
    // staging folder is on the same one, else copied)
    if (auto e = Move(staged + "/" + name, next); !e.ok()) return e;
    struct stat st{};
    if (::stat(exe.c_str(), &st) != 0) return utils::OsError("stat", exe, errno);
    // The new program takes over the old one's permission bits, with owner execute added: 0640
    // becomes 0740 and 0755 stays as it is.
    if (::chmod(next.c_str(), (st.st_mode & 07777) | 0100) != 0) return utils::OsError("chmod", next, errno);
    fs::remove(kept, ec);
    // A hard link gives the old program a second name while the first stays in use, so the
    // executable's path exists at each moment. link fails if the name is taken, which is why the
    // previous kept copy is removed first.
    if (::link(exe.c_str(), kept.c_str()) != 0) {
      auto e = utils::OsError("link", kept, errno);
      fs::remove(next, ec);
      return e;
    }
    // Atomically replaces the name; a process already running the old program keeps its file,
    // which the kept link also holds.
    if (auto e = Rename(next, exe); !e.ok()) {
      fs::remove(next, ec);
      fs::remove(kept, ec);
      return e;
    }
    undo_.push_back([kept, exe] { ::rename(kept.c_str(), exe.c_str()); });
    // Set only after the last rename. On an earlier failure `swap` may list files and folders
    // already, and Run clears it.
    swap.Done = true;
    swap.Executable = exe;
    swap.Kept = kept;
    return {};
  }

 private:
  std::vector<std::function<void()>> undo_;
  bool committed_ = false;
};

using PublicKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Turns the configured text into an OpenSSL key, with one message for a missing key and another
// for one that is not Base64 of exactly 32 bytes.
utils::Error DecodeKey(std::string_view key_base64, PublicKey& out) {
  std::string key;
  if (key_base64.empty()) return utils::Error("未配置升级公钥（QUEN_UPGRADE_KEY）");
  if (!utils::Base64.Decode(key_base64, key).ok() || key.size() != kKeyBytes)
    return utils::Error("升级公钥无效（QUEN_UPGRADE_KEY）");
  out.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                        reinterpret_cast<const unsigned char*>(key.data()), key.size()));
  if (!out) return utils::Error("升级公钥无效（QUEN_UPGRADE_KEY）");
  return {};
}

}  // namespace

utils::Error VerifyEd25519(std::string_view key_base64, std::string_view data, std::string_view sig) {
  PublicKey pkey(nullptr, EVP_PKEY_free);
  if (auto e = DecodeKey(key_base64, pkey); !e.ok()) return e;
  if (sig.size() != kSignatureBytes) return utils::Error("签名校验失败: 签名应为 64 字节");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument is null because Ed25519 hashes internally; OpenSSL rejects a digest named
  // for it.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return utils::Error("签名校验失败");
  int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // A mismatch gives 0 and other failures may give a negative value, so only exactly 1 is
  // accepted.
  if (ok != 1) return utils::Error("签名校验失败");
  return {};
}

std::string SignatureUrl(std::string_view url) {
  auto scheme = url.find("://");
  size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  auto end = url.find_first_of("?#", from);
  if (end == std::string_view::npos) return std::string(url) + ".sig";
  return std::string(url.substr(0, end)) + ".sig" + std::string(url.substr(end));
}

utils::Error UpgradeClass::Run(const std::vector<UpgradeStep>& steps, const UpgradeOptions& o,
                               ProgramSwap& swap) const {
  swap = {};
  // the key is checked before anything is fetched: without one nothing can be trusted
  {
    PublicKey pkey(nullptr, EVP_PKEY_free);
    if (auto e = DecodeKey(o.Key, pkey); !e.ok()) return e;
  }
  if (steps.empty()) return {};
  if (auto e = utils::MkdirAll(o.Runtime, 0755); !e.ok()) return e;
  // Declared before the Swapper and so destroyed after it: on a failure the undo still finds the
  // old theme and admin folders in staging before they are deleted.
  Staging staging;
  std::string tpl = o.Runtime + "/upgrade-XXXXXX";
  // mkdtemp writes the chosen name into `tpl` and creates the folder for this user alone.
  if (::mkdtemp(tpl.data()) == nullptr) return utils::OsError("mkdir", o.Runtime, errno);
  staging.dir = tpl;

  std::vector<Staged> staged;
  utils::Error last;
  int i = 0;
  for (const auto& step : steps) {
    // Numbered per step, so two archives with the same file name do not meet in one folder, where
    // CopyToFile would refuse the second.
    std::string work = staging.dir + "/download-" + std::to_string(i++);
    std::string dir = staging.dir + "/" + PartName(step.Part);
    auto e = utils::MkdirAll(work, 0700);
    if (e.ok()) e = StageOne(step, o, o.Key, work, dir);
    if (!e.ok()) last = e;
    else staged.push_back({step.Part, dir});
  }
  // The boundary between the phases: up to here only the runtime folder was written to, so
  // returning leaves the installed parts as they were.
  if (!last.ok()) return last;

  Swapper swapper;
  for (const auto& s : staged) {
    utils::Error e;
    switch (s.part) {
      case UpgradePart::kAdmin: e = swapper.Admin(s.dir, o.Assets); break;
      case UpgradePart::kTheme: e = swapper.Theme(s.dir, o.Assets, staging.dir + "/old-temp"); break;
      case UpgradePart::kSystem:
        // The replaced program files are kept outside the staging folder, because Restore may need
        // them after Run has returned and staging is gone.
        e = swapper.Program(s.dir, o.Root.empty() ? "." : o.Root, o.Runtime + "/upgrade.old", o.Executable, swap);
        break;
    }
    if (!e.ok()) {
      // The Swapper's destructor puts the files back on return, so `swap` must not describe a
      // change that a later Restore would try to reverse again.
      swap = {};
      return e;
    }
  }
  // the new program must start before anything counts as done
  if (swap.Done && o.Trial)
    if (auto e = o.Trial(); !e.ok()) {
      swap = {};
      return e;
    }
  swapper.Commit();
  return {};
}

// Covers the program step only; swapped admin and theme parts stay. Each item is attempted even
// after a failure, and the first error is returned. The kept files are moved, not copied, so a
// second call would not find them.
utils::Error UpgradeClass::Restore(const ProgramSwap& swap) const {
  if (!swap.Done) return {};
  utils::Error first = Rename(swap.Kept, swap.Executable);
  for (auto it = swap.Files.rbegin(); it != swap.Files.rend(); ++it) {
    utils::Error e;
    // A file that replaced another is overwritten by the kept one. One that was new is unlinked,
    // and its being gone already counts as success.
    if (!it->Kept.empty()) e = Rename(it->Kept, it->Target);
    else if (::unlink(it->Target.c_str()) != 0 && errno != ENOENT) e = utils::OsError("unlink", it->Target, errno);
    if (first.ok()) first = e;
  }
  // a folder that now holds files of someone else stays
  for (auto it = swap.Dirs.rbegin(); it != swap.Dirs.rend(); ++it) ::rmdir(it->c_str());
  return first;
}

}  // namespace service
