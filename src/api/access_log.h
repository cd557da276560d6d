#pragma once
// The engine's own request line, for debug mode.
#include "server/context.h"

namespace api {

// Runs the rest of the chain, then prints one line per request (time, status, cost, client,
// method and path) on standard output.
server::Handler AccessLog();

}  // namespace api
