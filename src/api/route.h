#pragma once
// The /api/ route group: its middleware chain and every controller's routes.
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/entry.h"
#include "server/engine.h"
#include "utils/error.h"

namespace api {

// Creates the group /api/ on the engine with its chain, mounts the routes of every controller
// in list order and queues their permission rules. A route that is mounted twice (the same
// method and path, in one controller or in two, or already on the engine) fails the whole
// call before anything is mounted.
[[nodiscard]] utils::Error Route(server::Engine& engine, const std::vector<const API*>& apis);

// The (method, path) pairs a controller's table mounts under `base`, in mounting order: the
// lists ANY, GET, PUT, POST, DELETE, each in row order; an ANY row stands for every method.
// An unknown verb is an error.
[[nodiscard]] utils::Error Paths(const std::string& base, const Routes& routes,
                                 std::vector<std::pair<std::string, std::string>>& out);

// Mounts one controller's table on a group (base /api/) and queues its permission rules:
// handlers are the table's `use` list followed by the entry's handler; each route carries its
// access type to the chain.
void Mount(server::RouterGroup& group, const Routes& routes);

}  // namespace api
