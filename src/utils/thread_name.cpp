/*
 * Checks the listed names at compile time and shortens others at run time.
 */
#include "utils/thread_name.h"

#include <pthread.h>

namespace utils {

static_assert([] {
  for (auto n : kThreadNames)
    if (n.empty() || n.size() > 15) return false;
  return true;
}(), "a thread name holds 1 to 15 bytes");

void NameThread(std::string_view name) {
  // Copied for the terminating null; pthread_setname_np rejects longer names.
  std::string n(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), n.c_str());
}

}  // namespace utils
