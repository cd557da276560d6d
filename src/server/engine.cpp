// Routing: the chains of the engine-wide middlewares, the groups and the routes.
#include "server/engine.h"

#include <exception>

#include "server/stream.h"

#include "utils/log_hook.h"

namespace server {

// The shared state behind RouterGroup handles. Children and routes hold it by shared_ptr and links
// go only upwards, so a group lives as long as something registered under it, even when the handle
// is gone.
struct RouterGroup::Data {
  std::string base;
  std::shared_ptr<Data> parent;
  bool never_blocks = false;  // the mark of this group's own middlewares
  std::vector<std::unique_ptr<Handler>> middlewares;
};

// One method on one path. The chain is mutable because it is filled in lazily from const serving
// code; the group is kept so that its middlewares can be collected again at each rebuild.
struct Engine::Route {
  std::string method;
  std::shared_ptr<RouterGroup::Data> group;
  Handler handler;
  bool nonblocking = false;
  RouteMeta meta;
  mutable Chain chain;  // made by BuildChains
};

struct Engine::PathRoutes {
  std::vector<std::unique_ptr<Route>> by_method;  // few: a linear look is the fastest
  std::string param;  // the parameter's name, for a route of param_routes_
};

namespace {
// Joins with exactly one '/' between the parts: "/api" with "users" or "/users" gives
// "/api/users". An empty rel adds nothing, while "/" gives "/api/", which is a different exact
// path.
std::string JoinPath(std::string_view base, std::string_view rel) {
  if (rel.empty()) return std::string(base);
  std::string out(base);
  if (out.empty() || out.back() != '/') out.push_back('/');
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  out.append(rel);
  return out;
}
void CollectGroup(const RouterGroup::Data* g, Chain& out) {
  if (!g) return;
  // The parent goes first, so outer middlewares run before inner ones. Each entry takes the mark
  // of the group that owns it, not that of the group the route is in.
  CollectGroup(g->parent.get(), out);
  for (auto& m : g->middlewares) out.push_back({m.get(), g->never_blocks});
}
}  // namespace

// Routes already registered in this group or below it get the middleware too, since chains are
// collected anew from the groups. It runs under the mark the group was created with.
RouterGroup& RouterGroup::Use(Handler middleware) {
  data_->middlewares.push_back(std::make_unique<Handler>(std::move(middleware)));
  engine_->chains_built_.store(false);
  return *this;
}
RouterGroup RouterGroup::Group(std::string_view relative, std::vector<Handler> middlewares, Blocking chain) {
  // The built chains stay valid here: a new group has no routes yet, and adding one through Add
  // resets them. The mark is not inherited from the parent.
  auto d = std::make_shared<Data>();
  d->base = JoinPath(data_->base, relative);
  d->parent = data_;
  d->never_blocks = chain == Blocking::kNever;
  for (auto& m : middlewares) d->middlewares.push_back(std::make_unique<Handler>(std::move(m)));
  return RouterGroup(engine_, d);
}
void RouterGroup::Handle(std::string_view method, std::string_view relative, Handler h) {
  engine_->Add(std::string(method), JoinPath(data_->base, relative), data_, std::move(h));
}
void RouterGroup::Handle(std::string_view method, std::string_view relative, Handler h, RouteMeta meta,
                         Blocking mark) {
  engine_->Add(std::string(method), JoinPath(data_->base, relative), data_, std::move(h), mark == Blocking::kNever,
               std::move(meta));
}
void RouterGroup::HandleNonBlocking(std::string_view method, std::string_view relative, Handler h) {
  engine_->Add(std::string(method), JoinPath(data_->base, relative), data_, std::move(h), true);
}
// Registers nine separate routes, each with its own copy of h, so state held by value in the
// handler is not shared between methods.
void RouterGroup::Any(std::string_view p, Handler h) {
  for (auto m : {"GET", "POST", "PUT", "PATCH", "HEAD", "OPTIONS", "DELETE", "CONNECT", "TRACE"})
    Handle(m, p, h);
}
const std::string& RouterGroup::BasePath() const { return data_->base; }

Engine::Engine(EngineOptions opts) : opts_(opts), root_(std::make_shared<RouterGroup::Data>()) {
  // The root base is "/", so a path registered on the engine without a leading slash still gets
  // one.
  root_->base.assign(1, '/');
}
Engine::~Engine() = default;

void Engine::Use(Handler middleware, Blocking mark) {
  global_.push_back(std::make_unique<Entry>(Entry{std::move(middleware), mark == Blocking::kNever}));
  chains_built_.store(false);
}
RouterGroup Engine::Group(std::string_view prefix, std::vector<Handler> middlewares, Blocking chain) {
  return RouterGroup(this, root_).Group(prefix, std::move(middlewares), chain);
}
void Engine::Handle(std::string_view method, std::string_view path, Handler h) {
  RouterGroup(this, root_).Handle(method, path, std::move(h));
}
void Engine::HandleNonBlocking(std::string_view method, std::string_view path, Handler h) {
  RouterGroup(this, root_).HandleNonBlocking(method, path, std::move(h));
}
void Engine::NoRoute(Handler h, Blocking mark) {
  no_route_.push_back(std::make_unique<Entry>(Entry{std::move(h), mark == Blocking::kNever}));
  chains_built_.store(false);
}

void Engine::Add(std::string method, std::string path, std::shared_ptr<RouterGroup::Data> group,
                 Handler h, bool nonblocking, RouteMeta meta) {
  chains_built_.store(false);
  std::string param;
  // Only a last segment of ':' plus at least one character is a parameter. "/dev/info/:name" is
  // stored under "/dev/info/" with the name "name"; a ':' segment further up is matched literally.
  if (auto slash = path.rfind('/'); slash != std::string::npos && path.size() > slash + 2 && path[slash + 1] == ':') {
    param = path.substr(slash + 2);
    path.resize(slash + 1);
  }
  auto& slot = param.empty() ? routes_[path] : param_routes_[path];
  if (!slot) slot = std::make_unique<PathRoutes>();
  if (!param.empty()) slot->param = std::move(param);
  auto route = std::make_unique<Route>(
      Route{std::move(method), std::move(group), std::move(h), nonblocking, std::move(meta), {}});
  for (auto& r : slot->by_method)
    if (r->method == route->method) {
      // Registering the same method and path again replaces the earlier route in place. The old
      // chain goes with it, so this must not happen while a request is running on it.
      r = std::move(route);
      return;
    }
  slot->by_method.push_back(std::move(route));
}

const Engine::Route* Engine::Find(std::string_view path, std::string_view method,
                                  std::pair<std::string, std::string>* param) const {
  auto by_method = [method](const PathRoutes& routes) -> const Route* {
    for (auto& r : routes.by_method)
      if (r->method == method) return r.get();
    return nullptr;
  };
  // An exact path wins over a parameter route, but only if it has the method; otherwise the search
  // goes on below.
  if (auto it = routes_.find(path); it != routes_.end())
    if (const Route* r = by_method(*it->second)) return r;
  if (param_routes_.empty()) return nullptr;
  auto slash = path.rfind('/');
  // A path ending in '/' has no value for the parameter, so it never matches a parameter route.
  if (slash == std::string_view::npos || slash + 1 == path.size()) return nullptr;
  auto it = param_routes_.find(path.substr(0, slash + 1));
  if (it == param_routes_.end()) return nullptr;
  const Route* r = by_method(*it->second);
  // For "/dev/info/abc" the lookup key is "/dev/info/" and the value "abc", taken from the path as
  // it stands. The caller's pair is left alone when nothing matches.
  if (r && param) *param = {it->second->param, std::string(path.substr(slash + 1))};
  return r;
}

std::vector<RouteInfo> Engine::Routes() const {
  std::vector<RouteInfo> out;
  for (auto& [path, routes] : routes_)
    for (auto& r : routes->by_method) out.push_back({r->method, path});
  // The parameter segment cut off by Add is put back, so the listing shows paths as they were
  // registered. The order follows the hash maps and is unspecified.
  for (auto& [path, routes] : param_routes_)
    for (auto& r : routes->by_method) out.push_back({r->method, path + ":" + routes->param});
  return out;
}

void Engine::BuildChains() const {
  std::lock_guard lk(chains_mu_);
  // Several threads may find the chains stale at once; the first one in builds them, and the
  // others see the flag here and leave.
  if (chains_built_.load(std::memory_order_relaxed)) return;
  // Chain entries are raw pointers. They stay good when the vectors grow, because each middleware
  // and route sits in its own heap object.
  auto build = [this](const Route& r) {
    r.chain.clear();
    for (auto& m : global_) r.chain.push_back({&m->fn, m->never_blocks});
    CollectGroup(r.group.get(), r.chain);
    r.chain.push_back({&r.handler, r.nonblocking});
  };
  for (const auto* table : {&routes_, &param_routes_})
    for (auto& [path, routes] : *table)
      for (auto& r : routes->by_method) build(*r);
  no_route_chain_.clear();
  for (auto& m : global_) no_route_chain_.push_back({&m->fn, m->never_blocks});
  for (auto& h : no_route_) no_route_chain_.push_back({&h->fn, h->never_blocks});
  // Set last, with release order: a thread that reads true with acquire in ChainFor also sees the
  // finished chains and may use them without the lock.
  chains_built_.store(true, std::memory_order_release);
}

const Chain& Engine::ChainFor(Context& ctx) const {
  if (!chains_built_.load(std::memory_order_acquire)) BuildChains();
  std::pair<std::string, std::string> param;
  const Route* r = Find(ctx.Path(), ctx.Method(), &param);
  // A known path asked with an unregistered method ends here too, so it gets the NoRoute handlers.
  // The context's route and parameters are not touched in that case.
  if (!r) return no_route_chain_;
  ctx.path_params_.clear();
  if (!param.first.empty()) ctx.path_params_.push_back(std::move(param));
  ctx.route = r->meta;
  return r->chain;
}

void Engine::Run(Context& ctx, bool resume, bool may_block) const {
  // A failure no middleware caught: an empty 500 reply, and the chain is over.
  auto failed = [&ctx](const char* error) {
    utils::Map fields{{"path", ctx.Path()}};
    if (error) fields["error"] = error;
    utils::LogError("engine recovery", fields);
    // Start reports a suspended context as unfinished, so clearing this keeps a failed request
    // from being handed on to Finish.
    ctx.suspended_ = false;
    auto& r = ctx.response();
    // Replaces the whole response, so nothing a handler had put in before it failed is sent along
    // with the 500.
    r = Response{};
    r.status = 500;
    r.written = true;
  };
  try {
    if (resume) ctx.Resume();
    else ctx.Run(ChainFor(ctx), may_block);
    // A suspended request is left unwritten, since handlers still have to run and choose its
    // reply.
    if (!ctx.Suspended() && !ctx.response().written) ctx.response().written = true;  // an empty reply of its status
  } catch (const std::exception& e) {
    failed(e.what());
  } catch (...) {
    failed(nullptr);
  }
}

bool Engine::Start(Context& ctx) const {
  Run(ctx, false, false);
  return !ctx.Suspended();
}

void Engine::Finish(Context& ctx) const { Run(ctx, true, true); }

void Engine::Serve(Context& ctx) const {
  Run(ctx, false, true);
  // Taken out of the response first, because Apply then works on that same response.
  if (auto later = ctx.response().later) {
    later->Wait();
    later->Apply(ctx.response());
  }
}

}  // namespace server
