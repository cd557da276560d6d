/*
 * Lists folders below the site's public folder, either one level or as a nested tree. Directory
 * resolves and checks the requested path, then hands the full path to one of the two walkers,
 * which read names through Entries and details through Info. An error anywhere discards the
 * partial listing, so a result holds items or an error, not both.
 */
#include "core/localfile.h"

#include <dirent.h>

#include <algorithm>

#include "core/env.h"
#include "utils/file.h"

namespace core {

const utils::Record& FileInfo::Describe() {
  static const auto r = utils::Record::Make<FileInfo>("FileInfo",
      UTILS_FIELD(FileInfo, Name),
      UTILS_FIELD(FileInfo, Size),
      UTILS_FIELD(FileInfo, IsDir),
      UTILS_FIELD(FileInfo, Path),
      UTILS_FIELD(FileInfo, Mode),
      UTILS_FIELD(FileInfo, ModTime),
      UTILS_FIELD(FileInfo, Children).Json(",omitempty"));
  return r;
}

namespace {

std::string PublicRoot() { return utils::JoinPath(Env.GetRoot(), "public"); }

// "<root>/public/img/a.png" becomes "img/a.png"; a path without that prefix, such as the public
// folder itself, is returned whole.
std::string Relative(const std::string& path) {
  std::string prefix = PublicRoot() + "/";
  return path.starts_with(prefix) ? path.substr(prefix.size()) : path;
}

utils::Error Entries(const std::string& dir, std::vector<std::string>& names) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return utils::OsError("open", dir, errno);
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  // readdir promises no order; sorting keeps listings stable between calls.
  std::sort(names.begin(), names.end());
  return {};
}

utils::Error Info(const std::string& path, const std::string& name, FileInfo& out) {
  utils::FileInfo st;
  if (auto e = utils::StatInfo(path, name, false, st); !e.ok()) return e;
  out.Name = st.Name;
  out.Size = st.Size;
  out.IsDir = st.IsDir;
  out.Mode = st.Mode;
  out.ModTime = st.ModTime;
  out.Path = Relative(path);
  return {};
}

}  // namespace

ListResult LocalFileClass::Directory(const std::string& dir, bool recursive) const {
  std::string pub = PublicRoot();
  std::string root = utils::JoinPath(pub, dir);
  if (!utils::PathWithin(pub, root)) return {{}, utils::Error("路径超出公共目录范围: " + dir)};
  return recursive ? walkDirectoryRecursive(root) : listDirectory(root);
}

// Takes a full path, not one relative to the public folder, and leaves Children empty.
ListResult LocalFileClass::listDirectory(const std::string& dir) const {
  ListResult res;
  std::vector<std::string> names;
  if (res.Error = Entries(dir, names); !res.Error.ok()) return res;
  for (const auto& n : names) {
    FileInfo fi;
    if (res.Error = Info(utils::JoinPath(dir, n), n, fi); !res.Error.ok()) {
      res.Items.clear();
      return res;
    }
    res.Items.push_back(std::move(fi));
  }
  return res;
}

// On success Items holds exactly one entry, p itself, with its content nested in Children; for a
// plain file that entry has no children.
ListResult LocalFileClass::walkDirectoryRecursive(const std::string& p) const {
  ListResult res;
  FileInfo self;
  std::string base = p.substr(p.find_last_of('/') + 1);
  if (res.Error = Info(p, base, self); !res.Error.ok()) return res;
  if (self.IsDir) {
    std::vector<std::string> names;
    if (res.Error = Entries(p, names); !res.Error.ok()) return res;
    for (const auto& n : names) {
      std::string child = utils::JoinPath(p, n);
      auto sub = walkDirectoryRecursive(child);
      if (!sub.Error.ok()) return {{}, sub.Error};
      // front() relies on that single entry, so the error check must come first.
      self.Children.push_back(std::move(sub.Items.front()));
    }
  }
  res.Items.push_back(std::move(self));
  return res;
}

}  // namespace core
