#pragma once
// A temporary working directory for one test: the core services resolve every path against it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/clock.h"
#include "core/env.h"
#include "core/log.h"
#include "utils/log_hook.h"

namespace coretest {

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

class TempRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    char tmpl[] = "/tmp/core-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::filesystem::current_path(root_);
    core::Env.SetHostId("test-host");
    core::Env.Init();
    core::Log.Replace(nullptr);
    utils::SetLogHook(nullptr);
    core::SetClock({});
  }
  void TearDown() override {
    core::Log.Replace(nullptr);
    utils::SetLogHook(nullptr);  // building the loggers made them the lower layers' destination
    core::SetClock({});
    std::filesystem::current_path(old_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // Sets the clock to a fixed Unix time.
  static void FixClock(int64_t unix_seconds) {
    core::SetClock([unix_seconds] { return std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds)); });
  }
  std::filesystem::path root_;
  std::filesystem::path old_;
};

}  // namespace coretest
