#pragma once
// The /api/ route group: its middleware chain and every controller's routes.
#include "server/engine.h"

namespace api {

void Route(server::Engine& engine);

}  // namespace api
