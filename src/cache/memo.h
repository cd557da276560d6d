#pragma once
// Values read through the cache, kept decoded in this process: an entry holds while nothing was
// written through the cache since it was read, and for at most a second.
#include "cache/cache.h"
#include "utils/memo.h"

namespace cache {
template <class T>
using Memo = utils::Memo<T, &Writes>;
}  // namespace cache
