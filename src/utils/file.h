#pragma once
// File records: one file or directory operation on the local disk, described by a FileRequest
// and answered in a FileResponse. Paths are relative to the working directory unless absolute.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "utils/error.h"
#include "utils/loose.h"
#include "utils/record.h"

namespace utils {

// A byte stream. Read gives up to n bytes; 0 bytes with an empty error is the end of the stream.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual size_t Read(char* buf, size_t n, Error& err) = 0;
};

class StringReader : public Reader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  size_t Read(char* buf, size_t n, Error& err) override;

 private:
  std::string_view data_;
};

// Reads an open file descriptor, which it owns and closes.
class FdReader : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  ~FdReader() override;
  FdReader(const FdReader&) = delete;
  FdReader& operator=(const FdReader&) = delete;
  size_t Read(char* buf, size_t n, Error& err) override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// ---- path helpers shared by the file, archive and watcher code ----

// Lexical clean in the Go sense: "a//b/./c/.." -> "a/b"; the empty path -> ".".
std::string CleanPath(std::string_view path);
// Cleaned join of two paths ("a/", "b" -> "a/b").
std::string JoinPath(std::string_view a, std::string_view b);
// True when `path` (cleaned, absolute) is `root` or lies below it.
bool PathWithin(std::string_view root, std::string_view path);
// The error of a failed system call in the Go form "op path: reason".
Error OsError(std::string_view op, std::string_view path, int err);
// Creates `path` with every missing parent, each with `mode`.
Error MkdirAll(const std::string& path, mode_t mode);

// One directory entry. Mode holds the permission and type bits in the Go form (directory
// 1<<31, symbolic link 1<<27, ...); ModTime is RFC 3339 text with nanoseconds, local time.
struct FileInfo {
  std::string Path;
  std::string Name;
  int64_t Size = 0;
  uint32_t Mode = 0;
  std::string ModTime;
  bool IsDir = false;
  Value Sys;  // the system's own data: the fields of stat(2)
  static const Record& Describe();
};

// Describes `path` (following a symbolic link when `follow`), naming it `name`.
Error StatInfo(const std::string& path, std::string name, bool follow, FileInfo& out);
// RFC 3339 text with trimmed nanoseconds, in the local zone ("2024-05-01T10:00:00.5+08:00").
std::string TimeText(int64_t sec, int64_t nsec);

// An optional argument given as any value: taken as its loose text.
struct AnyText {
  std::string text;
  AnyText(const Value& v) : text(cast::String(v)) {}
  AnyText(std::string s) : text(std::move(s)) {}
  AnyText(std::string_view s) : text(s) {}
  AnyText(const char* s) : text(s ? s : "") {}
  template <class N, std::enable_if_t<std::is_arithmetic_v<N>, int> = 0>
  AnyText(N n) : text(cast::String(Value(n))) {}
};

struct FileRequest {
  std::string Name;
  std::string Path;
  std::string Dir;
  std::string Ext;
  int64_t Limit = 0;
  int64_t Page = 0;
  std::string Format;
  bool Sub = false;
  std::string Domain;
  std::string Prefix;
  static const Record& Describe();
};

struct FileResponse {
  utils::Error Error;
  Value Result;
  std::string Text;
  List Slice;
  // The bytes of the operation: the file content of Byte, the text form of List and DirInfo.
  std::string_view Byte() const { return Text; }
};

class FileStruct {
 public:
  explicit FileStruct(FileRequest request) : request_(std::move(request)) {}

  // Writes the whole stream to Path (or `path`), creating missing folders (0755) and the file
  // (0666 before the umask). With `perm` the file gets exactly that permission, also when it
  // existed already: settings files holding secrets pass 0600.
  FileResponse Save(Reader& reader, std::optional<std::string> path = std::nullopt,
                    std::optional<mode_t> perm = std::nullopt);
  FileResponse Save(std::string_view data, std::optional<std::string> path = std::nullopt,
                    std::optional<mode_t> perm = std::nullopt);
  FileResponse Remove();
  FileResponse Remove(const AnyText& path);
  FileResponse Byte();
  FileResponse Byte(const AnyText& path);
  FileResponse List();
  FileResponse List(const AnyText& dir);
  bool Exist();
  bool Exist(const AnyText& path);
  FileResponse DirInfo();
  FileResponse DirInfo(const AnyText& dir);

  const FileRequest& request() const { return request_; }

 private:
  // Sets the error of an empty path.
  bool Refused(const std::string& path, const char* message);
  FileRequest request_;
  FileResponse response_;
};

// A new FileStruct; empty fields of the request take their defaults (Limit 10, Page 1,
// Format "network", Sub true, Ext "*").
FileStruct File(FileRequest request = {});

}  // namespace utils
