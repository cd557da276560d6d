#include "dev/route.h"

#include "api/guard.h"
#include "api/params.h"
#include "core/env.h"
#include "dev/fallback.h"

namespace dev {

void Route(server::Engine& engine) { engine.Group("/dev/", {api::Params(), api::Async()}); }

void NotRoute(server::Engine& engine) {
  engine.NoRoute(Fallback(std::make_shared<StaticFiles>(core::Env.Assets)));
}

}  // namespace dev
