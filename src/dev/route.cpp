#include "dev/route.h"

#include "api/guard.h"
#include "api/params.h"
#include "core/env.h"
#include "dev/control.h"
#include "dev/fallback.h"
#include "dev/install.h"

namespace dev {

void Route(server::Engine& engine) {
  auto group = engine.Group("/dev/", {api::Params(), api::Async()});
  const std::pair<const char*, const API*> controllers[] = {{"debug", &Debug}, {"info", &Info}, {"install", &Install}};
  for (const auto& [name, c] : controllers) {
    const std::string base = std::string("/") + name;
    group.Any(base, [c](server::Context& ctx) { c->INDEX(ctx); });
    // A controller's middlewares join the group's chain: they pass every request on.
    for (auto& m : c->Middleware()) group.Use(std::move(m));
    const std::string verb = base + "/:method";
    group.GET(verb, [c](server::Context& ctx) { c->IGET(ctx); });
    group.PUT(verb, [c](server::Context& ctx) { c->IPUT(ctx); });
    group.POST(verb, [c](server::Context& ctx) { c->IPOST(ctx); });
    group.DELETE(verb, [c](server::Context& ctx) { c->IDEL(ctx); });
  }
}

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
