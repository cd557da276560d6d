#pragma once
// The web engine: engine-wide middlewares, route groups with exact (method, path) routes, and
// the handlers for paths no route matches. No network code here: the connection layers build
// a Request, let the engine run it, and send what the Context holds afterwards.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/context.h"
#include "server/router.h"

namespace server {

struct EngineOptions {
  size_t max_body_bytes = 64u << 20;    // larger bodies are answered 413
  size_t max_header_bytes = 1u << 20;   // larger headers are answered 431
};

// Built once per serving step, then only read: Serve may run on many threads at once.
class Engine {
 public:
  explicit Engine(EngineOptions opts = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Engine-wide middlewares, in order: they run for every request, matched or not.
  void Use(Handler middleware);
  RouterGroup Group(std::string_view prefix, std::vector<Handler> middlewares = {});
  void Handle(std::string_view method, std::string_view path, Handler h);
  void HandleNonBlocking(std::string_view method, std::string_view path, Handler h);
  // True when the request's route was registered as never blocking.
  bool NonBlocking(const Request& req) const;
  // Handlers for every path no route matches (after the engine-wide middlewares), in order.
  void NoRoute(Handler h);
  std::vector<RouteInfo> Routes() const;
  const EngineOptions& options() const { return opts_; }

  // Runs the request through the engine-wide middlewares and then its route's chain or the
  // handlers for unmatched paths. A failure that escapes every middleware is answered 500
  // without a body; afterwards the reply is always chosen.
  void Serve(Context& ctx) const;

 private:
  friend class RouterGroup;
  void Add(std::string method, std::string path, std::shared_ptr<RouterGroup::Data> group,
           Handler h, bool nonblocking = false, RouteMeta meta = {});
  static std::string Key(std::string_view path, std::string_view method);
  struct Route;
  EngineOptions opts_;
  std::vector<std::unique_ptr<Handler>> global_;
  std::vector<std::unique_ptr<Handler>> no_route_;
  std::shared_ptr<RouterGroup::Data> root_;
  std::unordered_map<std::string, std::unique_ptr<Route>> routes_;  // key: path + ' ' + method
};

}  // namespace server
