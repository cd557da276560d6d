#pragma once
// The parameter middleware of the /api/, /dev/ and /socket/ groups.
#include "server/context.h"
#include "utils/loose.h"

namespace api {

// Merges body, form and query into ctx.params (the query wins per top-level key; file parts are
// left out) and records the site address, client IP and port in the context. The site address
// is also stored process-wide (cache entry "domain", the shared map, the local storage domain)
// in the background. Never answers.
server::Handler Params();

// The merged parameters of a request (what Params stores); malformed bodies contribute nothing.
utils::Map MergeParams(const server::Context& ctx);

}  // namespace api
