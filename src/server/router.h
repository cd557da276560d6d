#pragma once
// Route groups: a path prefix and the middlewares that run before every route under it.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/context.h"

namespace server {

class Engine;

// A handle on one group of an engine; copies refer to the same group. Routes match exactly
// (method and whole path), except that a last segment ":name" matches any one non-empty
// segment, read by Context::Param(name); an exact route wins over such a one. A route
// registered twice keeps the later handler.
class RouterGroup {
 public:
  // Adds a middleware that runs for every route of this group and of its subgroups. It carries
  // the group's mark (see Group).
  RouterGroup& Use(Handler middleware);
  // A subgroup under this one's path; its chain is this group's chain, then `middlewares` and
  // those added by Use. With Blocking::kNever each of them promises never to block (see
  // Blocking): a request they answer or refuse stays on the I/O thread.
  RouterGroup Group(std::string_view relative, std::vector<Handler> middlewares = {},
                    Blocking chain = Blocking::kMay);
  void Handle(std::string_view method, std::string_view relative, Handler h);
  // The same, with what the route's middlewares are told about it, and whether the handler may
  // block (see Blocking).
  void Handle(std::string_view method, std::string_view relative, Handler h, RouteMeta meta,
              Blocking mark = Blocking::kMay);
  // For handlers that never block (see Blocking): when every middleware before them never
  // blocks either, the whole request runs on the connection's I/O thread.
  void HandleNonBlocking(std::string_view method, std::string_view relative, Handler h);
  void GET(std::string_view p, Handler h) { Handle("GET", p, std::move(h)); }
  void POST(std::string_view p, Handler h) { Handle("POST", p, std::move(h)); }
  void PUT(std::string_view p, Handler h) { Handle("PUT", p, std::move(h)); }
  void DELETE(std::string_view p, Handler h) { Handle("DELETE", p, std::move(h)); }
  void PATCH(std::string_view p, Handler h) { Handle("PATCH", p, std::move(h)); }
  void OPTIONS(std::string_view p, Handler h) { Handle("OPTIONS", p, std::move(h)); }
  // The handler for every method.
  void Any(std::string_view p, Handler h);
  const std::string& BasePath() const;

  struct Data;  // defined by the engine

 private:
  friend class Engine;
  RouterGroup(Engine* e, std::shared_ptr<Data> d) : engine_(e), data_(std::move(d)) {}
  Engine* engine_;
  std::shared_ptr<Data> data_;
};

struct RouteInfo {
  std::string method, path;
};

}  // namespace server
