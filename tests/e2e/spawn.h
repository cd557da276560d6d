#pragma once
// Starting the server binary for the end-to-end tests.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace e2e {

// Starts SERVER_BINARY in `root` with `env` and a ready pipe on descriptor 4; standard output
// and error go to stdout.txt and stderr.txt in the root. Sets `pid` (-1 when the start failed)
// and returns what the binary wrote into the pipe before closing it or before `wait` ran out.
inline std::string SpawnServer(const std::filesystem::path& root, std::vector<std::string> env,
                               pid_t& pid, std::chrono::milliseconds wait = std::chrono::seconds(60)) {
  pid = -1;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {};
  env.push_back("QUEN_READY_FD=4");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string bin = SERVER_BINARY, name = "server";
  char* argv[] = {name.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 4);
  posix_spawn_file_actions_addopen(&fa, 1, (root / "stdout.txt").c_str(), O_WRONLY | O_CREAT, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, (root / "stderr.txt").c_str(), O_WRONLY | O_CREAT, 0644);
  posix_spawn_file_actions_addchdir_np(&fa, root.c_str());
  if (::posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  std::string ready;
  auto until = std::chrono::steady_clock::now() + wait;
  while (pid > 0 && std::chrono::steady_clock::now() < until) {
    pollfd pf{p[0], POLLIN, 0};
    if (::poll(&pf, 1, 1000) <= 0) continue;
    char buf[16];
    auto n = ::read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    ready.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  return ready;
}

}  // namespace e2e
