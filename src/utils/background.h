#pragma once
// The shared background executor: fire-and-forget work ("in the background") runs on one
// bounded pool. A task takes copies of what it needs (never a reference into a request). When
// the queue is full the task runs on the caller's thread instead: work is never lost, and the
// caller is slowed down. The process shuts it down before its other services go away.
#include "utils/thread_pool.h"

namespace utils {

inline ThreadPool Background{ThreadPool::Options{
    .name = "background", .threads = 0, .max_queue = 4096, .when_full = ThreadPool::WhenFull::kRunInline}};

}  // namespace utils
