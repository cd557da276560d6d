#include "dev/route.h"

#include "api/params.h"
#include "core/env.h"
#include "dev/fallback.h"

namespace dev {

void Route(server::Engine& engine) { engine.Group("/dev/", {api::Params()}); }

void NotRoute(server::Engine& engine) {
  engine.NoRoute(Fallback(std::make_shared<StaticFiles>(core::Env.Assets)));
}

}  // namespace dev
