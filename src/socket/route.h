#pragma once
// The WebSocket group /socket/: GET /socket/test (open) and GET /socket/im (token check).
#include "server/engine.h"

namespace ws {

// Mounts the group with the parameter middleware first and starts each endpoint's hub unless it
// already runs; called at every serving step, whose engine is new each time.
void Route(server::Engine& engine);

}  // namespace ws
