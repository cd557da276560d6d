#pragma once
// Runs a piece of work on a thread of its own on which the kernel refuses every clone: any
// std::thread or std::async inside the work throws, as does a pool that would start a worker.
// Work that needs no thread runs as anywhere else.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace testutil {

struct ThreadlessRun {
  bool refused = false;  // the filter was in place (else the run proves nothing)
  bool ended = false;    // the work returned without throwing
  std::string error;     // what it threw
};

inline ThreadlessRun WithoutThreads(const std::function<void()>& work) {
  ThreadlessRun run;
  std::thread t([&] {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
    // both hold for this thread only, which ends with the work
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
      return;
    run.refused = true;
    try {
      work();
      run.ended = true;
    } catch (const std::exception& e) {
      run.error = e.what();
    } catch (...) {
      run.error = "unknown exception";
    }
  });
  t.join();
  return run;
}

}  // namespace testutil
