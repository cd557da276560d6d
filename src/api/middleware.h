#pragma once
// Engine-wide middlewares that need no settings service.
#include <atomic>
#include <string>

#include "server/engine.h"

namespace api {

// When on, the recovery reply carries the stack lines as well as the error text.
inline std::atomic<bool> RecoveryDebug{false};

// CORS headers on every reply; a pre-flight OPTIONS is answered 204 with no body.
server::Handler Cors();
// Turns a failure in the rest of the chain into the 500 reply and logs it with the request.
server::Handler Recovery();

// Request line and headers, with credentials and signature headers masked.
std::string DumpRequest(const server::Request& req);

}  // namespace api
