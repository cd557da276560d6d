/*
 * Gives a test its own working directory, so relative paths land there, and offers derived
 * fixtures helpers to write files, read them back and check their permissions.
 */
#pragma once
// A fresh temporary folder that becomes the working directory for one test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace testutil {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tpl[] = "/tmp/utils-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tpl), nullptr);
    root_ = tpl;
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(root_);
  }
  void TearDown() override {
    // Leave the folder before removing it, or the process would sit in a directory that no longer
    // exists.
    std::filesystem::current_path(old_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  static void Write(const std::string& path, const std::string& data) {
    auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static mode_t Perm(const std::string& path) {
    struct stat st{};
    // lstat looks at a symlink itself, not its target. The failure value 07777 cannot equal a
    // result masked with 0777.
    if (::lstat(path.c_str(), &st) != 0) return 07777;
    return st.st_mode & 0777;
  }
  std::string root_;
  std::filesystem::path old_;
};

}  // namespace testutil
