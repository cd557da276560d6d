#include "dev/route.h"

#include "api/params.h"

namespace dev {

void Route(server::Engine& engine) { engine.Group("/dev/", {api::Params()}); }

void NotRoute(server::Engine& engine) {
  engine.NoRoute([](server::Context& ctx) {
    ctx.JSON(404, utils::Value(utils::Map{{"code", 404}, {"data", nullptr}, {"msg", "Not Found"}}));
  });
}

}  // namespace dev
