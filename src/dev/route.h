#pragma once
// The developer group /dev/ and the handler of every path no route matches.
#include "server/engine.h"

namespace dev {

void Route(server::Engine& engine);
void NotRoute(server::Engine& engine);

}  // namespace dev
