// Archives as an upload brings them: the format is recognised, the entries are listed and
// unpacked into a fresh folder, which must hold everything that was written.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "utils/archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fs = std::filesystem;
  static const fs::path base = [] {
    char tmpl[] = "/tmp/fuzz-archive-XXXXXX";
    return fs::path(::mkdtemp(tmpl));
  }();
  fs::path src = base / "in.bin", dest = base / "out", tmp = base / "tmp";
  fs::create_directories(tmp);
  {
    std::ofstream f(src, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  utils::FileClass files;
  files.MaxExtractBytes = 1 << 20;
  files.TempDir = tmp.string();
  (void)files.AutoExtract(src.string(), dest.string());
  std::error_code ec;
  // nothing may land outside the folder it was unpacked into
  for (auto& e : fs::directory_iterator(base, ec))
    if (e.path() != src && e.path() != dest && e.path() != tmp) __builtin_trap();
  fs::remove_all(dest, ec);
  return 0;
}
