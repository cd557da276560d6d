#include "socket/route.h"

#include "api/params.h"
#include "socket/control.h"

namespace ws {

void Route(server::Engine& engine) {
  auto group = engine.Group("/socket/", {api::Params()});
  const std::pair<const char*, API*> endpoints[] = {{"test", &Test}, {"im", &IM}};
  for (const auto& [name, endpoint] : endpoints) {
    endpoint->Init();
    // a group of its own per endpoint: its middlewares guard its route alone
    group.Group("", endpoint->Middleware()).GET(name, [endpoint](server::Context& ctx) { endpoint->INDEX(ctx); });
  }
}

}  // namespace ws
