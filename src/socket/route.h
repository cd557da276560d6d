#pragma once
// The WebSocket group /socket/.
#include "server/engine.h"

namespace ws {

void Route(server::Engine& engine);

}  // namespace ws
