#include "dev/route.h"

#include "api/guard.h"
#include "api/params.h"
#include "core/env.h"
#include "dev/fallback.h"

namespace dev {

void Route(server::Engine& engine) { engine.Group("/dev/", {api::Params(), api::Async()}); }

void NotRoute(server::Engine& engine) {
  // API-looking paths get their JSON 404 on the I/O thread; the rest may read files
  engine.NoRoute(
      [](server::Context& ctx) {
        if (!ApiLike(ctx.Path())) return;
        ApiNotFound(ctx);
        ctx.Abort();
      },
      server::Blocking::kNever);
  engine.NoRoute(Fallback(std::make_shared<StaticFiles>(core::Env.Assets)));
}

}  // namespace dev
