/*
 * Lists folders, downloads files and unpacks archives. AutoExtract turns a URL or local path into
 * a file descriptor, tries the formats libarchive knows, then a tar archive behind one of our own
 * decoders. ExtractEntries walks the entries, refuses names that leave the target folder and
 * passes regular files to WriteEntry, which renames a finished temporary file into place. Budgets
 * travel by reference and shrink with each block, so one limit can cover a whole archive. An
 * entry's content can be read only until the next header is asked for.
 */
#include "utils/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "utils/decompress.h"
#include "utils/regex.h"
#include "utils/thread_pool.h"

namespace utils {

namespace {

constexpr size_t kCopyBuffer = 64 * 1024;

// The configured folder wins over TMPDIR; an empty TMPDIR counts as unset, so the result is never
// empty.
std::string TempFolder(const std::string& configured) {
  if (!configured.empty()) return configured;
  const char* env = std::getenv("TMPDIR");
  return env && *env ? std::string(env) : std::string("/tmp");
}

// An open file that is closed, and when it was a temporary one also deleted, on scope exit.
struct ScopedFile {
  // -1 and an empty path mean there is nothing to do. WriteEntry restores these values once it has
  // closed or renamed the file itself.
  int fd = -1;
  std::string unlink_path;
  ~ScopedFile() {
    if (fd >= 0) ::close(fd);
    if (!unlink_path.empty()) ::unlink(unlink_path.c_str());
  }
};

Error WriteAll(int fd, const char* data, size_t n, const std::string& path) {
  size_t off = 0;
  while (off < n) {
    // A write may take fewer bytes than asked: if 4 of 10 go out, the next round starts at offset
    // 4 with 6 left. A call interrupted by a signal is repeated.
    ssize_t w = ::write(fd, data + off, n - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return OsError("write", path, errno);
    }
    off += static_cast<size_t>(w);
  }
  return {};
}

// Copies the stream into fd; more than `budget` bytes is refused.
Error CopyLimited(Reader& in, int fd, const std::string& path, int64_t& budget) {
  std::vector<char> buf(kCopyBuffer);
  while (true) {
    Error rerr;
    size_t n = in.Read(buf.data(), buf.size(), rerr);
    // Checked before anything is written, so the budget cannot go below zero. With 100 left, a
    // block of 60 leaves 40 and a second block of 60 is refused; a stream of exactly 100 passes.
    if (static_cast<int64_t>(n) > budget) return Error("内容超过大小上限");
    budget -= static_cast<int64_t>(n);
    if (auto e = WriteAll(fd, buf.data(), n, path); !e.ok()) return e;
    // Looked at after the write, because a read may deliver bytes together with its error. No
    // bytes and no error means the end of the stream.
    if (!rerr.ok()) return rerr;
    if (n == 0) return {};
  }
}

// The temporary-file extension of a downloaded name: kept only when it is a plain one.
std::string SafeExtension(const std::string& name) {
  // "pkg.tar.gz" gives ".gz", "v1.2/pkg" gives nothing because its last dot lies in the folder
  // part, and "a.zip?x=1" gives nothing because its ending fails the pattern.
  auto slash = name.rfind('/');
  auto dot = name.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string ext = name.substr(dot);
  static const auto re = regex::Compile(R"(^\.[A-Za-z0-9.]{1,16}$)");
  return re && RE2::FullMatch(ext, *re) ? ext : std::string();
}

// Reads the content of the entry the archive handle currently stands at; 0 bytes without an error
// is the end of that entry, not of the archive.
class ArchiveDataReader : public Reader {
 public:
  explicit ArchiveDataReader(archive* a) : a_(a) {}
  size_t Read(char* buf, size_t n, Error& err) override {
    la_ssize_t k = archive_read_data(a_, buf, n);
    // Negative results include libarchive's warnings, so a warning while reading content fails the
    // entry too.
    if (k < 0) {
      const char* m = archive_error_string(a_);
      err = Error(m ? m : "archive read error");
      return 0;
    }
    return static_cast<size_t>(k);
  }

 private:
  // Borrowed: the ArchiveHandle in AutoExtract frees it and has to outlive this reader.
  archive* a_;
};

struct ArchiveHandle {
  archive* a = archive_read_new();
  ~ArchiveHandle() { archive_read_free(a); }
};

// Only the formats that hold entries, and only compressions libarchive decodes itself (its
// "all" sets would also run outside programs such as lrzip).
void SupportFormats(archive* a, bool raw) {
  // The raw format takes almost any data as a single entry. Enabled beside the others it would
  // pass plain files off as archives, so only BareCompression asks for it.
  if (raw) {
    archive_read_support_format_raw(a);
  } else {
    archive_read_support_format_zip(a);
    archive_read_support_format_7zip(a);
    archive_read_support_format_rar(a);
    archive_read_support_format_rar5(a);
    archive_read_support_format_tar(a);
  }
  archive_read_support_filter_gzip(a);
  archive_read_support_filter_bzip2(a);
  archive_read_support_filter_xz(a);
  archive_read_support_filter_lzma(a);
  archive_read_support_filter_lzip(a);
  archive_read_support_filter_lz4(a);
  archive_read_support_filter_zstd(a);
  archive_read_support_filter_compress(a);
}

// After a failed recognition: the name of the compression when the data is a bare compressed
// stream, else the empty text.
std::string BareCompression(int fd) {
  // Earlier attempts have moved the offset of the descriptor, and libarchive reads from wherever
  // it stands.
  if (::lseek(fd, 0, SEEK_SET) != 0) return {};
  ArchiveHandle h;
  SupportFormats(h.a, true);
  if (archive_read_open_fd(h.a, fd, kCopyBuffer) != ARCHIVE_OK) return {};
  archive_entry* e = nullptr;
  if (archive_read_next_header(h.a, &e) != ARCHIVE_OK) return {};
  // The pipeline ends in a pass-through filter, so plain data counts 1 and a gzip stream counts 2.
  if (archive_filter_count(h.a) < 2) return {};
  const char* name = archive_filter_name(h.a, 0);
  return name ? name : "compressed";
}

// The archive's bytes as one of our decoders produces them, for archive_read_open.
struct DecodedSource {
  std::unique_ptr<Reader> reader;
  // libarchive reads straight from this buffer, so its bytes must stay in place until the next
  // callback.
  std::vector<char> buf = std::vector<char>(kCopyBuffer);
  Error error;  // the decoder's failure, kept for the reply
};

la_ssize_t ReadDecoded(archive* a, void* client, const void** out) {
  auto* src = static_cast<DecodedSource*>(client);
  Error err;
  size_t n = src->reader->Read(src->buf.data(), src->buf.size(), err);
  if (!err.ok()) {
    // Kept apart from libarchive's own error so that AutoExtract can report a broken stream
    // instead of an unsupported format.
    src->error = err;
    archive_set_error(a, EINVAL, "%s", err.message().c_str());
    return -1;
  }
  *out = src->buf.data();
  return static_cast<la_ssize_t>(n);
}

Error BadEntry(const std::string& name, std::string_view why) {
  return Error("非法的压缩包条目: " + name + " (" + std::string(why) + ")");
}

// Creates the folders of `rel` below `dest` one by one. An existing symbolic link on the way
// is refused, so an entry can never be written through one out of `dest`.
Error MakeDirsWithin(const std::string& dest, const std::string& rel, const std::string& name) {
  // An entry such as "./" cleans to ".", which is the target folder itself. Other values must
  // arrive cleaned and without a leading "..", as this function does not check for it.
  if (rel == "." || rel.empty()) return {};
  std::string at = dest;
  size_t i = 0;
  // For "a/b" the first round makes dest/a and the second dest/a/b; the start index then stands at
  // 4, past the length 3, and the loop ends.
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    at += '/';
    at.append(rel, i, j - i);
    i = j + 1;
    struct stat st{};
    // lstat looks at the link itself; stat would follow it and report the folder it points to.
    if (::lstat(at.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return BadEntry(name, "symbolic link in the path");
      if (!S_ISDIR(st.st_mode)) return OsError("mkdir", at, ENOTDIR);
      continue;
    }
    if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) return OsError("mkdir", at, errno);
  }
  return {};
}

std::string StatusText(long code, const std::string& line) {
  // "HTTP/1.1 404 Not Found" -> "404 Not Found"; HTTP/2 carries no reason phrase.
  auto sp = line.find(' ');
  std::string rest = sp == std::string::npos ? std::string() : line.substr(sp + 1);
  while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' ')) rest.pop_back();
  // A space is the sign of a reason phrase. "404" alone goes to the table and becomes "404 Not
  // Found"; a code the table lacks is returned as the bare number.
  if (rest.find(' ') != std::string::npos) return rest;
  static const std::pair<long, const char*> reasons[] = {
      {301, "Moved Permanently"}, {302, "Found"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {500, "Internal Server Error"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}};
  std::string out = std::to_string(code);
  for (const auto& [c, r] : reasons)
    if (c == code) return out + " " + r;
  return out;
}

// Shared by Download and its two curl callbacks. too_big and write_error record why the body
// callback stopped, since curl itself reports just a failed write.
struct DownloadState {
  int fd = -1;
  std::string status_line;
  std::string disposition;
  int64_t budget = 0;
  bool too_big = false;
  Error write_error;
};

// curl calls this once per header line, with text that is not null-terminated, so the length comes
// from size * n.
size_t OnFetchHeader(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<DownloadState*>(user);
  std::string_view line(data, size * n);
  if (line.substr(0, 5) == "HTTP/") {
    // A new response (after a redirect or a 100 Continue): forget the previous one's headers.
    st->status_line = std::string(line);
    st->disposition.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string key(line.substr(0, colon));
    // Header names are compared in lower case because HTTP does not distinguish case in them.
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key == "content-disposition") {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
      st->disposition = std::string(v);
    }
  }
  // Any other value would make curl abort the transfer.
  return size * n;
}

size_t OnFetchBody(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<DownloadState*>(user);
  size_t len = size * n;
  // Returning fewer bytes than were offered makes curl end the transfer, so an oversized body
  // stops at the first block over budget, and that block is not written.
  if (static_cast<int64_t>(len) > st->budget) {
    st->too_big = true;
    return 0;
  }
  st->budget -= static_cast<int64_t>(len);
  if (auto e = WriteAll(st->fd, data, len, "download"); !e.ok()) {
    st->write_error = e;
    return 0;
  }
  return len;
}

std::string Trim(std::string_view s, std::string_view chars) {
  // Text made up of nothing but trimmed characters gives the empty text. Past this check the
  // search from the end always finds a character.
  auto b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(chars) - b + 1));
}

}  // namespace

// ---- Fs ----

Error OsFs::ReadDir(const std::string& dir, std::vector<FileInfo>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return OsError("open", dir, errno);
  Error err;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // therefore cleared before each call, as the work done for an entry may have changed it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") {
      errno = 0;
      continue;
    }
    FileInfo info;
    std::string path = JoinPath(dir, n);
    // One entry that cannot be examined ends the listing; those found before it stay in out.
    if (auto se = StatInfo(path, std::string(n), false, info); !se.ok()) {
      err = se;
      break;
    }
    out.push_back(std::move(info));
    errno = 0;
  }
  // The first failure is the one reported; a later one from closedir does not replace it.
  if (err.ok() && errno != 0) err = OsError("readdirent", dir, errno);
  if (::closedir(d) != 0 && err.ok()) err = OsError("close", dir, errno);
  return err;
}

Error OsFs::RemoveAll(const std::string& path) {
  std::error_code ec;
  // A path that does not exist is no error, and a symbolic link is removed without touching its
  // target.
  std::filesystem::remove_all(path, ec);
  if (ec) return Error("remove " + path + ": " + ec.message());
  return {};
}

std::pair<std::vector<FileInfo>, Error> FileClass::List(const std::string& dest) const {
  std::vector<FileInfo> out;
  if (!Fs) return {{}, Error("no file system")};
  Error err = Fs->ReadDir(dest, out);
  // Entries read before a failure are returned together with the error, so a caller has to look at
  // both. An empty folder gives an empty list and no error.
  if (!err.ok() && out.empty()) return {{}, err};
  return {std::move(out), err};
}

// ---- ProgressReader ----

size_t ProgressReader::Read(char* buf, size_t n, Error& err) {
  // Without a reader this acts like a stream that is already at its end.
  size_t k = reader ? reader->Read(buf, n, err) : 0;
  Reading += static_cast<int64_t>(k);
  auto now = Clock::now();
  // Progress is checked on reads and reported at most about twice a second, so the last bytes may
  // go unreported; Reading holds the exact count.
  if (now - LastUpdate > std::chrono::milliseconds(500)) {
    if (OnProgress) OnProgress(Reading);
    LastUpdate = now;
  }
  return k;
}

// ---- Download ----

DownloadResult FileClass::Download(const std::string& url) const {
  DownloadResult out;
  std::string tmp = TempFolder(TempDir);
  DownloadState st;
  st.budget = MaxDownloadBytes;
  // O_TMPFILE creates a file without a name, which vanishes when closed. Where that is not
  // supported, a named file is created and unlinked at once, with the same effect.
  st.fd = ::open(tmp.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (st.fd < 0) {
    std::string tpl = tmp + "/download-XXXXXX";
    st.fd = ::mkstemp(tpl.data());
    if (st.fd < 0) {
      out.Error = OsError("open", tmp, errno);
      return out;
    }
    ::unlink(tpl.c_str());
  }
  auto body = std::make_unique<FdReader>(st.fd);

  CURL* c = curl_easy_init();
  if (c == nullptr) {
    out.Error = Error("curl_easy_init failed");
    return out;
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, Protocols.c_str());
  // Redirects are held to the same schemes as the first URL; without this line curl would apply
  // its own default list to them.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, Protocols.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Seconds for the whole transfer, redirects included, not for a single read.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 600L);
  // Keeps curl from using signals for timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnFetchHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnFetchBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &st);
  CURLcode rc;
  {
    Blocking waiting;
    rc = curl_easy_perform(c);
  }
  long code = 0;
  // A length of -1 means that the server did not state one.
  curl_off_t length = -1;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  const char* type = nullptr;
  // The text belongs to the curl handle, so it is taken before the cleanup.
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) out.ContentType = type;
  curl_easy_cleanup(c);

  // The callbacks' own reasons come first, because curl's message for them would say no more than
  // that writing failed.
  if (rc != CURLE_OK) {
    if (st.too_big) out.Error = Error("下载内容超过大小上限");
    else if (!st.write_error.ok()) out.Error = st.write_error;
    else out.Error = Error("Get \"" + url + "\": " + (errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc)));
    return out;
  }
  // Redirects have been followed by now, and success codes other than 200, such as 204 or 206, are
  // refused as well.
  if (code != 200) {
    out.Error = Error("HTTP请求失败: " + StatusText(code, st.status_line));
    return out;
  }
  auto q = url.rfind('/');
  out.Name = q == std::string::npos ? url : url.substr(q + 1);
  // The header's name replaces the one from the URL: attachment; filename="a.zip" gives a.zip. The
  // 9 is the length of "filename=".
  if (auto at = st.disposition.find("filename="); at != std::string::npos)
    out.Name = Trim(std::string_view(st.disposition).substr(at + 9), " \t\"'");
  // Writing left the offset at the end of the file, where a reader would find nothing.
  if (::lseek(st.fd, 0, SEEK_SET) != 0) {
    out.Error = OsError("seek", "download", errno);
    return out;
  }
  out.Body = std::move(body);
  out.Length = length;
  return out;
}

// ---- WriteFile ----

Error FileClass::WriteFile(const std::string& dest, const ArchiveEntry& entry) const {
  // Each call gets the full allowance, unlike ExtractEntries, which shares one among all entries
  // of an archive.
  int64_t budget = MaxExtractBytes;
  return WriteEntry(dest, entry, budget);
}

// Only the presence of an exec bit survives from the entry's mode: 0750 becomes 0755, 0640 becomes
// 0644, and bits such as setuid are lost. The budget is reduced by what is written, even when a
// later step fails.
Error FileClass::WriteEntry(const std::string& dest, const ArchiveEntry& entry, int64_t& budget) const {
  // Written beside the target and renamed over it: a running program can be replaced, and a
  // failed write never leaves half a file in place.
  std::string target = CleanPath(dest);
  // "a/b.txt" splits into "a" and "b.txt", "/b.txt" into "/" and "b.txt", and a bare "b.txt" gets
  // the folder ".".
  auto slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  ScopedFile tmp;
  // The temporary file sits in the target's own folder because rename cannot cross file systems;
  // /opt/run is written as /opt/.run.tmp- plus six characters.
  std::string tpl = dir + "/." + base + ".tmp-XXXXXX";
  tmp.fd = ::mkstemp(tpl.data());
  if (tmp.fd < 0) return Error::Wrap("创建文件失败: %w", OsError("open", target, errno));
  ::fcntl(tmp.fd, F_SETFD, FD_CLOEXEC);
  // From here on each early return deletes the temporary file.
  tmp.unlink_path = tpl;

  if (!entry.Open) return Error::Wrap("打开文件内容失败: %w", Error("no content"));
  auto [content, oerr] = entry.Open();
  if (!oerr.ok() || !content) return Error::Wrap("打开文件内容失败: %w", !oerr.ok() ? oerr : Error("no content"));
  if (auto e = CopyLimited(*content, tmp.fd, target, budget); !e.ok()) {
    // The limit is recognised by the exact text CopyLimited returns, so the two strings have to
    // change together.
    if (e.message() == "内容超过大小上限")
      return Error("写入文件内容失败: 解压内容超过大小上限 " + std::to_string(MaxExtractBytes) + " 字节");
    return Error::Wrap("写入文件内容失败: %w", e);
  }
  // Set after the content, since each write would move the modification time again.
  if (entry.HasModTime) {
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(entry.ModTimeSec);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(entry.ModTimeNsec);
    (void)::futimens(tmp.fd, times);
  }
  // Programs in an upgrade package must stay executable; other files need no exec bit.
  (void)::fchmod(tmp.fd, (entry.Mode & 0111) ? 0755 : 0644);
  int fd = tmp.fd;
  // Cleared before the close, so the destructor cannot close the same number again. The result of
  // close matters because a delayed write error may first show there.
  tmp.fd = -1;
  if (::close(fd) != 0) return Error::Wrap("写入文件内容失败: %w", OsError("close", target, errno));
  if (::rename(tpl.c_str(), target.c_str()) != 0)
    return Error::Wrap("创建文件失败: %w", OsError("rename", target, errno));
  // After the rename the temporary name is gone, so there is nothing left to delete.
  tmp.unlink_path.clear();
  return {};
}

// ---- AutoExtract ----

Error FileClass::AutoExtract(const std::string& source, const std::string& dest) const {
  if (auto e = MkdirAll(dest, 0755); !e.ok()) return e;

  ScopedFile src;
  std::string name;
  DownloadResult dl;
  static const auto http = regex::Compile("^https?://");
  const bool remote = http && RE2::PartialMatch(source, *http);
  if (remote) {
    dl = Download(source);
    if (!dl.Error.ok()) return Error::Wrap("下载压缩包失败: %w", dl.Error);
    name = dl.Name;
  } else {
    src.fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (src.fd < 0) return Error::Wrap("打开本地文件失败: %w", OsError("open", source, errno));
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so a bare "a.zip" keeps its whole
    // name.
    name = source.substr(source.rfind('/') + 1);
  }

  ScopedFile tmp;
  int archive_fd = src.fd;
  if (remote) {
    std::string tpl = TempFolder(TempDir) + "/archive-XXXXXX";
    std::string ext = SafeExtension(name);
    tpl += ext;
    // mkstemps has to know how many characters follow the X's: 3 for ".gz", 0 without an
    // extension.
    tmp.fd = ::mkstemps(tpl.data(), static_cast<int>(ext.size()));
    if (tmp.fd < 0) return Error::Wrap("创建临时文件失败: %w", OsError("open", tpl, errno));
    ::fcntl(tmp.fd, F_SETFD, FD_CLOEXEC);
    tmp.unlink_path = tpl;
    ProgressReader pr;
    pr.reader = dl.Body.get();
    pr.Total = dl.Length;
    int64_t budget = MaxDownloadBytes;
    if (auto e = CopyLimited(pr, tmp.fd, tpl, budget); !e.ok()) return Error::Wrap("下载压缩包内容失败: %w", e);
    // Gives up the downloaded body before extraction starts; pr still points at it and must not be
    // read again.
    dl.Body.reset();
    if (::lseek(tmp.fd, 0, SEEK_SET) != 0)
      return Error::Wrap("重置文件指针失败: %w", OsError("seek", tpl, errno));
    archive_fd = tmp.fd;
  }

  ArchiveHandle h;
  SupportFormats(h.a, false);
  // The format is chosen while opening (or, for some readers, at the first header).
  int rc = archive_read_open_fd(h.a, archive_fd, kCopyBuffer);
  archive_entry* e = nullptr;
  if (rc == ARCHIVE_OK) rc = archive_read_next_header(h.a, &e);
  // ARCHIVE_WARN and above covers a usable header and the end of an empty archive. A known format
  // with a worse result is a damaged archive, and ExtractEntries then reports its error instead of
  // trying other formats.
  if (rc >= ARCHIVE_WARN || archive_format(h.a) != 0) return ExtractEntries(h.a, rc, e, dest);

  std::string why = archive_error_string(h.a) ? archive_error_string(h.a) : "unknown format";
  // Then the compressions libarchive does not decode itself, around a tar archive only.
  char head[16];
  // pread leaves the descriptor's offset alone. If it fails, the head is empty and detection has
  // just the name to go by.
  ssize_t got = ::pread(archive_fd, head, sizeof head, 0);
  Compression c = DetectCompression(name, std::string_view(head, got > 0 ? static_cast<size_t>(got) : 0));
  if (c != Compression::kNone) {
    if (::lseek(archive_fd, 0, SEEK_SET) != 0)
      return Error::Wrap("重置文件指针失败: %w", OsError("seek", name, errno));
    // the decoded stream as a whole is bounded too: entries that are skipped also expand
    DecodedSource decoded;
    decoded.reader = NewDecompressReader(c, archive_fd, MaxExtractBytes);
    // Declared after decoded so that it is freed first, while the source it reads from still
    // exists.
    ArchiveHandle t;
    archive_read_support_format_tar(t.a);
    rc = archive_read_open(t.a, &decoded, nullptr, ReadDecoded, nullptr);
    if (rc == ARCHIVE_OK) rc = archive_read_next_header(t.a, &e);
    if (rc >= ARCHIVE_WARN || archive_format(t.a) != 0) return ExtractEntries(t.a, rc, e, dest);
    // A decoder failure says more than an unsupported format, so it is reported first.
    if (!decoded.error.ok()) return Error::Wrap("识别文件格式失败: %w", decoded.error);
    return Error(std::string("不支持的压缩格式: ") + CompressionName(c));
  }
  // Last attempt, made just to name the compression in the message; a lone compressed file is not
  // unpacked.
  if (auto bare = BareCompression(archive_fd); !bare.empty()) return Error("不支持的压缩格式: " + bare);
  return Error::Wrap("识别文件格式失败: %w", Error(why));
}

Error FileClass::ExtractEntries(archive* a, int rc, archive_entry* e, const std::string& dest) const {
  const std::string root = CleanPath(dest);
  // One allowance for the whole archive: many small files use it up just as one large file does.
  int64_t budget = MaxExtractBytes;
  // The caller has already read the first header, so the loop starts with its result and reads the
  // next one at the end of each round.
  for (; rc != ARCHIVE_EOF; rc = archive_read_next_header(a, &e)) {
    if (rc < ARCHIVE_WARN) {
      const char* m = archive_error_string(a);
      return Error(m ? m : "archive read error");
    }
    const char* raw = archive_entry_pathname(e);
    std::string entry_name = raw ? raw : "";
    if (entry_name.empty()) continue;
    if (entry_name.front() == '/') return BadEntry(entry_name, "absolute path");
    // Cleaning comes before the check so that inner dots are resolved: "a/../b" becomes "b" and
    // passes, "a/../../x" becomes "../x" and is refused. A name like "..x" is an ordinary file and
    // passes.
    std::string rel = CleanPath(entry_name);
    if (rel == ".." || rel.rfind("../", 0) == 0) return BadEntry(entry_name, "outside the target folder");
    mode_t type = archive_entry_filetype(e);
    if (type == AE_IFDIR) {
      if (auto err = MakeDirsWithin(root, rel, entry_name); !err.ok()) return err;
      continue;
    }
    // Links and devices are never created: a link could point anywhere.
    if (type != AE_IFREG || archive_entry_hardlink(e) != nullptr) continue;
    auto slash = rel.rfind('/');
    // Archives need not list their folders, so the parents of a file are made, and checked for
    // links, here as well.
    if (slash != std::string::npos) {
      if (auto err = MakeDirsWithin(root, rel.substr(0, slash), entry_name); !err.ok()) return err;
    }
    ArchiveEntry entry;
    entry.Name = entry_name;
    entry.Size = archive_entry_size(e);
    entry.Mode = archive_entry_mode(e);
    entry.HasModTime = archive_entry_mtime_is_set(e) != 0;
    entry.ModTimeSec = archive_entry_mtime(e);
    entry.ModTimeNsec = archive_entry_mtime_nsec(e);
    // The reader draws on the entry the handle stands at, so WriteEntry has to open and read it
    // before the loop moves on.
    entry.Open = [a]() -> std::pair<std::unique_ptr<Reader>, Error> {
      return {std::unique_ptr<Reader>(new ArchiveDataReader(a)), Error()};
    };
    std::string target = root + "/" + rel;
    struct stat st{};
    // A folder in the way is reported before any content is written. A symbolic link at this place
    // is not followed: the rename in WriteEntry replaces the link itself.
    if (::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      return Error::Wrap("创建文件失败: %w", OsError("open", target, EISDIR));
    if (auto err = WriteEntry(target, entry, budget); !err.ok()) return err;
  }
  return {};
}

}  // namespace utils
