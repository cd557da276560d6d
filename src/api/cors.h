#pragma once
// The CORS middleware.
#include "server/context.h"

namespace api {

// Sets the CORS headers (and a JSON content type a handler may replace) on every reply; a
// pre-flight OPTIONS, in any case, is answered 204 with no body and stops the chain.
server::Handler Cors();

}  // namespace api
