// Routing: the chains of the engine-wide middlewares, the groups and the routes.
#include "server/engine.h"

#include "utils/log_hook.h"

namespace server {

struct RouterGroup::Data {
  std::string base;
  std::shared_ptr<Data> parent;
  std::vector<std::unique_ptr<Handler>> middlewares;
};

struct Engine::Route {
  std::string method;
  std::shared_ptr<RouterGroup::Data> group;
  Handler handler;
  bool nonblocking = false;
  RouteMeta meta;
};

namespace {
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
  CollectGroup(g->parent.get(), out);
  for (auto& m : g->middlewares) out.push_back(m.get());
}
}  // namespace

RouterGroup& RouterGroup::Use(Handler middleware) {
  data_->middlewares.push_back(std::make_unique<Handler>(std::move(middleware)));
  return *this;
}
RouterGroup RouterGroup::Group(std::string_view relative, std::vector<Handler> middlewares) {
  auto d = std::make_shared<Data>();
  d->base = JoinPath(data_->base, relative);
  d->parent = data_;
  for (auto& m : middlewares) d->middlewares.push_back(std::make_unique<Handler>(std::move(m)));
  return RouterGroup(engine_, d);
}
void RouterGroup::Handle(std::string_view method, std::string_view relative, Handler h) {
  engine_->Add(std::string(method), JoinPath(data_->base, relative), data_, std::move(h));
}
void RouterGroup::Handle(std::string_view method, std::string_view relative, Handler h, RouteMeta meta) {
  engine_->Add(std::string(method), JoinPath(data_->base, relative), data_, std::move(h), false, std::move(meta));
}
void RouterGroup::HandleNonBlocking(std::string_view method, std::string_view relative, Handler h) {
  engine_->Add(std::string(method), JoinPath(data_->base, relative), data_, std::move(h), true);
}
void RouterGroup::Any(std::string_view p, Handler h) {
  for (auto m : {"GET", "POST", "PUT", "PATCH", "HEAD", "OPTIONS", "DELETE", "CONNECT", "TRACE"})
    Handle(m, p, h);
}
const std::string& RouterGroup::BasePath() const { return data_->base; }

Engine::Engine(EngineOptions opts) : opts_(opts), root_(std::make_shared<RouterGroup::Data>()) {
  root_->base.assign(1, '/');
}
Engine::~Engine() = default;

void Engine::Use(Handler middleware) {
  global_.push_back(std::make_unique<Handler>(std::move(middleware)));
}
RouterGroup Engine::Group(std::string_view prefix, std::vector<Handler> middlewares) {
  return RouterGroup(this, root_).Group(prefix, std::move(middlewares));
}
void Engine::Handle(std::string_view method, std::string_view path, Handler h) {
  RouterGroup(this, root_).Handle(method, path, std::move(h));
}
void Engine::HandleNonBlocking(std::string_view method, std::string_view path, Handler h) {
  RouterGroup(this, root_).HandleNonBlocking(method, path, std::move(h));
}
bool Engine::NonBlocking(const Request& req) const {
  auto it = routes_.find(Key(req.path, req.method));
  return it != routes_.end() && it->second->nonblocking;
}
std::string Engine::Key(std::string_view path, std::string_view method) {
  std::string key;
  key.reserve(path.size() + method.size() + 1);
  key.append(path).push_back(' ');
  key.append(method);
  return key;
}
void Engine::NoRoute(Handler h) { no_route_.push_back(std::make_unique<Handler>(std::move(h))); }

void Engine::Add(std::string method, std::string path, std::shared_ptr<RouterGroup::Data> group,
                 Handler h, bool nonblocking, RouteMeta meta) {
  auto& slot = routes_[Key(path, method)];
  slot = std::make_unique<Route>(
      Route{std::move(method), std::move(group), std::move(h), nonblocking, std::move(meta)});
}

std::vector<RouteInfo> Engine::Routes() const {
  std::vector<RouteInfo> out;
  for (auto& [k, r] : routes_) out.push_back({r->method, k.substr(0, k.size() - r->method.size() - 1)});
  return out;
}

void Engine::Serve(Context& ctx) const {
  Chain chain;
  chain.reserve(global_.size() + 8);
  for (auto& m : global_) chain.push_back(m.get());
  if (auto it = routes_.find(Key(ctx.Path(), ctx.Method())); it != routes_.end()) {
    CollectGroup(it->second->group.get(), chain);
    chain.push_back(&it->second->handler);
    ctx.route = it->second->meta;
  } else {
    for (auto& h : no_route_) chain.push_back(h.get());
  }
  try {
    ctx.Run(std::move(chain));
    if (!ctx.response().written) ctx.response().written = true;  // an empty reply of its status
  } catch (const std::exception& e) {
    utils::LogError("engine recovery", utils::Map{{"path", ctx.Path()}, {"error", e.what()}});
    auto& r = ctx.response();
    r = Response{};
    r.status = 500;
    r.written = true;
  } catch (...) {
    utils::LogError("engine recovery", utils::Map{{"path", ctx.Path()}});
    auto& r = ctx.response();
    r = Response{};
    r.status = 500;
    r.written = true;
  }
}

}  // namespace server
