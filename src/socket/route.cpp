#include "socket/route.h"

#include "api/params.h"

namespace ws {

void Route(server::Engine& engine) { engine.Group("/socket/", {api::Params()}); }

}  // namespace ws
