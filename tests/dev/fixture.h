#pragma once
// A temporary site root with a public folder beside a folder that must never be served.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace devtest {

namespace fs = std::filesystem;

class SiteRoot : public ::testing::Test {
 protected:
  fs::path root, pub;

  void SetUp() override {
    char tmpl[] = "/tmp/dev-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    pub = root / "public";
    fs::create_directories(pub);
    Write(root / "secret.txt", "SECRET");
    Write(root / "config/toml/app.toml", "[app]\nsecret = 1\n");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  static void Write(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
  }
  static std::string ReadFd(int fd, uint64_t size) {
    std::string out(size, '\0');
    size_t got = 0;
    while (got < out.size()) {
      auto n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
  }
};

// A root of its own as the working directory, with the shipped message texts.
class WorkingRoot : public SiteRoot {
 protected:
  fs::path saved_cwd;

  void SetUp() override {
    SiteRoot::SetUp();
    fs::copy(fs::path(TEST_SOURCE_DIR) / "config/i18n", root / "config/i18n", fs::copy_options::recursive);
    saved_cwd = fs::current_path();
    fs::current_path(root);
  }
  void TearDown() override {
    fs::current_path(saved_cwd);
    SiteRoot::TearDown();
  }
};

}  // namespace devtest
