#pragma once
// The web engine: engine-wide middlewares, route groups with exact (method, path) routes, and
// the handlers for paths no route matches. No network code here: the connection layers build
// a Request, let the engine run it, and send what the Context holds afterwards.
//
// Each handler is marked as one that may block or one that never does (Blocking). The
// connection layers start every request on their I/O thread (Start); it stays there for as long
// as the handlers it reaches never block, and moves to the worker pool (Finish) at the first one
// that may.
#include <cstddef>
#include <atomic>
#include <memory>
#include <mutex>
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
  void Use(Handler middleware, Blocking mark = Blocking::kMay);
  RouterGroup Group(std::string_view prefix, std::vector<Handler> middlewares = {},
                    Blocking chain = Blocking::kMay);
  void Handle(std::string_view method, std::string_view path, Handler h);
  void HandleNonBlocking(std::string_view method, std::string_view path, Handler h);
  // Handlers for every path no route matches (after the engine-wide middlewares), in order.
  void NoRoute(Handler h, Blocking mark = Blocking::kMay);
  std::vector<RouteInfo> Routes() const;
  const EngineOptions& options() const { return opts_; }

  // Runs the request's chain on the calling thread as far as handlers that never block go.
  // True when the reply is chosen; false when a handler that may block is next, and Finish must
  // then run on a thread that may block.
  bool Start(Context& ctx) const;
  // Runs the rest of a request that Start left.
  void Finish(Context& ctx) const;
  // Runs the whole chain on the calling thread (which may block), and waits for a reply left
  // for later.
  void Serve(Context& ctx) const;
  // In each of these, a failure that escapes every middleware is answered 500 without a body,
  // and once they are done the reply is chosen.

 private:
  friend class RouterGroup;
  struct Entry {
    Handler fn;
    bool never_blocks = false;
  };
  struct Route;
  struct PathRoutes;  // the routes of one path, by method
  struct PathHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  void Add(std::string method, std::string path, std::shared_ptr<RouterGroup::Data> group,
           Handler h, bool nonblocking = false, RouteMeta meta = {});
  // The route of an exact path, else of the path's parent with a parameter segment (its name
  // and value go into `param`).
  const Route* Find(std::string_view path, std::string_view method,
                    std::pair<std::string, std::string>* param = nullptr) const;
  // The request's chain: the engine-wide middlewares, then its route's group middlewares and
  // handler (the route's metadata goes on the context), or the handlers for unmatched paths.
  const Chain& ChainFor(Context& ctx) const;
  // Makes every route's chain and the unmatched paths' chain once, at the first request after
  // a change of the routes or middlewares.
  void BuildChains() const;
  void Run(Context& ctx, bool resume, bool may_block) const;

  EngineOptions opts_;
  std::vector<std::unique_ptr<Entry>> global_;
  std::vector<std::unique_ptr<Entry>> no_route_;
  std::shared_ptr<RouterGroup::Data> root_;
  std::unordered_map<std::string, std::unique_ptr<PathRoutes>, PathHash, std::equal_to<>> routes_;
  // Routes whose last segment is ":name", by the path before that segment ("/dev/info/").
  std::unordered_map<std::string, std::unique_ptr<PathRoutes>, PathHash, std::equal_to<>> param_routes_;
  mutable Chain no_route_chain_;
  mutable std::mutex chains_mu_;
  mutable std::atomic<bool> chains_built_{false};
};

}  // namespace server
