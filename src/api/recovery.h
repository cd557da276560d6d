#pragma once
// The failure-recovery middleware.
#include <atomic>

#include "server/context.h"

namespace api {

// When on, the recovery reply carries the stack lines as well as the error text. Turned off for
// good once the engine is built in release mode.
inline std::atomic<bool> RecoveryDebug{false};

// Runs the rest of the chain and turns a failure raised in it into the 500 reply
// {code: 500, data: {error[, stack]}, msg}, logged with the path, the stack and the request
// dump. A broken connection is only logged and the chain stops without a reply. On the path "/"
// the failure is logged and the chain goes on.
server::Handler Recovery();

}  // namespace api
