#pragma once
// Archive extraction, HTTP download of packages and directory listing on one file system.
// The online upgrades unpack their packages with AutoExtract.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "utils/error.h"
#include "utils/file.h"
#include "utils/watcher.h"

struct archive;
struct archive_entry;

namespace utils {

// The file system List and the upgrade's folder clearing work on.
class Fs {
 public:
  virtual ~Fs() = default;
  // The entries of one directory in the order the system gives them (not sorted), described
  // without following symbolic links.
  virtual Error ReadDir(const std::string& dir, std::vector<FileInfo>& out) = 0;
  // Removes a path with everything under it; symbolic links are removed, not followed.
  virtual Error RemoveAll(const std::string& path) = 0;
};

class OsFs : public Fs {
 public:
  Error ReadDir(const std::string& dir, std::vector<FileInfo>& out) override;
  Error RemoveAll(const std::string& path) override;
};

// A byte stream that counts what passes and reports progress at most every 500 ms.
class ProgressReader : public Reader {
 public:
  using Clock = std::chrono::steady_clock;
  Reader* reader = nullptr;  // the wrapped stream (not owned)
  int64_t Total = -1;        // expected length; -1 or 0 when unknown
  int64_t Reading = 0;       // bytes read so far
  std::function<void(int64_t)> OnProgress;
  Clock::time_point LastUpdate{};
  size_t Read(char* buf, size_t n, Error& err) override;
};

// One entry as the archive reader hands it to the extraction step.
struct ArchiveEntry {
  std::string Name;        // inside the archive, "/"-separated, as stored
  std::string LinkTarget;  // of a symbolic or hard link
  int64_t Size = 0;
  uint32_t Mode = 0;       // st_mode bits, type included
  bool HasModTime = false;
  int64_t ModTimeSec = 0;
  int64_t ModTimeNsec = 0;
  bool IsDir = false;
  bool IsRegular = true;   // false for links, devices, fifos, sockets
  // Opens the content; the stream is valid until the next entry is read.
  std::function<std::pair<std::unique_ptr<Reader>, Error>()> Open;
};

struct DownloadResult {
  std::string Name;
  std::unique_ptr<Reader> Body;  // the response body; dropping it closes it
  int64_t Length = -1;           // the response's length, -1 when it gives none
  std::string ContentType;       // the response's Content-Type, empty when it gives none
  utils::Error Error;
};

class FileClass {
 public:
  std::shared_ptr<utils::Fs> Fs = std::make_shared<OsFs>();
  // Limits of one extraction and one download; outside packages cannot fill the disk.
  int64_t MaxExtractBytes = int64_t(4) << 30;
  int64_t MaxDownloadBytes = int64_t(2) << 30;
  // Where downloaded packages are kept while they are unpacked; empty: $TMPDIR or /tmp.
  std::string TempDir;
  // The schemes Download speaks, redirects included (curl's list form).
  std::string Protocols = "http,https";

  // Fetches (http/https) or opens `source`, recognises its format and unpacks it into `dest`.
  Error AutoExtract(const std::string& source, const std::string& dest) const;
  // GET with a 600 s limit; the name comes from Content-Disposition or the address.
  DownloadResult Download(const std::string& url) const;
  // Writes one entry to `dest` through a temporary name renamed into place.
  Error WriteFile(const std::string& dest, const ArchiveEntry& entry) const;
  // Describes the entries of one directory through Fs.
  std::pair<std::vector<FileInfo>, Error> List(const std::string& dest) const;
  // A debounced watcher of one file (see FileWatcher).
  std::pair<std::unique_ptr<FileWatcher>, Error> Watcher(const std::string& file_path,
                                                         FileWatcher::Callback callback) const;

 private:
  Error WriteEntry(const std::string& dest, const ArchiveEntry& entry, int64_t& budget) const;
  // Writes the entries from the current header `e` (read with result `rc`) on.
  Error ExtractEntries(archive* a, int rc, archive_entry* e, const std::string& dest) const;
};

inline FileClass FileV2;

}  // namespace utils
