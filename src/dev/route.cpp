#include "dev/route.h"

#include "api/params.h"

namespace dev {

void Route(server::Engine& engine) { engine.Group("/dev/", {api::Params()}); }

void NotRoute(server::Engine& engine) {
  // a constant reply: answered on the I/O thread
  engine.NoRoute(
      [](server::Context& ctx) {
        static const std::string body =
            utils::Json.Encode(utils::Value(utils::Map{{"code", 404}, {"data", nullptr}, {"msg", "Not Found"}}));
        ctx.Data(404, "application/json; charset=utf-8", body);
      },
      server::Blocking::kNever);
}

}  // namespace dev
