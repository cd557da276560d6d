#include "api/route.h"

#include "api/params.h"

namespace api {

void Route(server::Engine& engine) {
  // The controllers attach their routes to this group as they are built.
  engine.Group("/api/", {Params()});
}

}  // namespace api
