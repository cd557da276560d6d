#pragma once
// Listings of the site's public folder, flat or as a tree, and the process-wide shared map.
#include <cstdint>
#include <string>
#include <vector>

#include "utils/error.h"
#include "utils/lockmap.h"
#include "utils/record.h"

namespace core {

struct FileInfo {
  std::string Name;
  int64_t Size = 0;
  bool IsDir = false;
  std::string Path;
  uint32_t Mode = 0;
  std::string ModTime;
  std::vector<FileInfo> Children;
  static const utils::Record& Describe();
};

struct ListResult {
  std::vector<FileInfo> Items;
  utils::Error Error;
};

class LocalFileClass {
 public:
  // Entries of a folder given relative to the public folder; never outside it.
  ListResult Directory(const std::string& dir, bool recursive) const;
  ListResult listDirectory(const std::string& dir) const;
  ListResult walkDirectoryRecursive(const std::string& path) const;
};
inline const LocalFileClass LocalFile;

// "domain" and "port" of the latest request, for code that builds addresses without one.
inline utils::AsyncClass<utils::Map> Var;

}  // namespace core
