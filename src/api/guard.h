#pragma once
// Middlewares that sit around handlers: the cache invalidation after writes that resource
// controllers list in their `use`, and the duplicate-submission guard of the /dev/ group.
#include <string>
#include <vector>

#include "api/bucket.h"
#include "server/engine.h"
#include "utils/loose.h"

namespace api {

class CacheClass {
 public:
  // Runs the rest of the chain; then, for a PUT, POST or DELETE (whatever the handler answered),
  // deletes in the background every cache entry recorded under any of `tags` and the tags'
  // indexes; before the reply when the tags hold setting rows or the cache is shared by several
  // processes (Redis). Other methods delete nothing.
  server::Handler Remove(std::vector<std::string> tags) const;
};
inline constexpr CacheClass Cache{};

// The digests of the developer requests being handled, each with a bucket of one token that
// refills once a second.
BucketMap& AsyncPoint();

// The fingerprint of a request for the guard: client IP, path, method, merged parameters and
// the listed headers with all their values, as query text.
std::string AsyncFingerprint(server::Context& ctx);

// Refuses (429, keys in alphabetical order) a request identical to one still being handled that
// was admitted less than a second ago; the digest is forgotten when its request ends.
server::Handler Async();

}  // namespace api
