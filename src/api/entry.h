#pragma once
// Route tables of the API controllers. A controller describes each of its routes once, as an
// Entry; the router mounts the entry on the engine and queues its permission rule from the same
// row, and the entry's access type rides on the request to the sign-in and rule checks.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/engine.h"

namespace api {

// Access types of a route.
enum class Access {
  kGranted,  // granted through permission groups (the rule stores "default")
  kCommon,   // everyone, signed in or not
  kLogin,    // every signed-in user
};
inline constexpr Access kGranted = Access::kGranted;
inline constexpr Access kCommon = Access::kCommon;
inline constexpr Access kLogin = Access::kLogin;
// The name the route's record and its rule carry: "", "common" or "login".
constexpr std::string_view AccessName(Access a) {
  return a == Access::kCommon ? "common" : a == Access::kLogin ? "login" : "";
}

// One route of a controller.
struct Entry {
  std::string verb;    // "GET", "PUT", "POST", "DELETE", or "ANY" (every method, no rule)
  std::string key;     // path tail under the route name; "" serves /api/<name> itself
  std::string name;    // the rule's display name; "" lets the rule generation name it
  Access access = kGranted;
  int64_t lock = 0;    // 1 marks the generated rule as locked
  std::string remark;  // copied into the generated rule
  server::Handler handler;
  // kNever for a handler that needs nothing but memory: the request is then answered on its
  // I/O thread unless a step before it had to wait.
  server::Blocking blocking = server::Blocking::kMay;
};

// What a controller hands to the router.
struct Routes {
  std::string name;   // route name, kebab case: the path segment after /api/
  std::string title;  // the group its permission rules are listed under
  std::vector<Entry> entries;
  // Middlewares of each of this controller's routes, in order, between the /api/ chain and the
  // handler; each may call Next() to act after the handler.
  std::vector<server::Handler> use;
  // A save row without a handler goes to the table's update when this says so (true), to its
  // create when not (false); with no answer it has replied itself. Unset: a non-zero `id`
  // updates.
  std::function<std::optional<bool>(server::Context&)> save_updates = {};
};

// A controller of the API. GenRoute builds its table afresh on every call; equal calls give
// equal tables.
class API {
 public:
  virtual ~API() = default;
  virtual Routes GenRoute() const = 0;
};

}  // namespace api
