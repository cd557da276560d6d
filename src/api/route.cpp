#include "api/route.h"

#include <array>

#include "api/checks.h"
#include "api/params.h"
#include "api/standard.h"
#include "model/auth.h"
#include "utils/background.h"

namespace api {

namespace {

// Mounting order of the verb lists.
constexpr std::array<const char*, 5> kVerbs = {"ANY", "GET", "PUT", "POST", "DELETE"};
constexpr std::array<const char*, 9> kAnyMethods = {"GET", "POST", "PUT", "PATCH", "HEAD",
                                                    "OPTIONS", "DELETE", "CONNECT", "TRACE"};

std::string PathOf(const std::string& base, const Routes& routes, const Entry& e) {
  std::string p = base + routes.name;
  if (!e.key.empty()) p += "/" + e.key;
  return p;
}

bool KnownVerb(const std::string& v) {
  for (auto k : kVerbs)
    if (v == k) return true;
  return false;
}

// The rule generation reads the table by verb lists.
model::Method RuleTable(const Routes& routes) {
  model::Method m;
  for (const auto& e : routes.entries) {
    model::Api a;
    a.Lock = e.lock;
    a.Key = e.key;
    a.Name = e.name;
    a.Auth = std::string(AccessName(e.access));
    a.Remark = e.remark;
    if (e.verb == "GET") m.Get.push_back(std::move(a));
    else if (e.verb == "PUT") m.Put.push_back(std::move(a));
    else if (e.verb == "POST") m.Post.push_back(std::move(a));
    else if (e.verb == "DELETE") m.Delete.push_back(std::move(a));
    else if (e.verb == "ANY") m.Any.push_back(std::move(a));
  }
  return m;
}

}  // namespace

utils::Error Paths(const std::string& base, const Routes& routes, std::vector<std::pair<std::string, std::string>>& out) {
  for (const auto& e : routes.entries)
    if (!KnownVerb(e.verb)) return utils::Error("unknown verb \"" + e.verb + "\" in the routes of " + routes.name);
  for (auto verb : kVerbs)
    for (const auto& e : routes.entries) {
      if (e.verb != verb) continue;
      std::string path = PathOf(base, routes, e);
      if (e.verb == "ANY")
        for (auto m : kAnyMethods) out.emplace_back(m, path);
      else
        out.emplace_back(e.verb, path);
    }
  return {};
}

namespace {

// The table's own create and update behind a save row that has no handler of its own.
server::Handler SaveHandler(const Routes& routes) {
  server::Handler create, update;
  for (const auto& e : routes.entries) {
    if (e.verb == "POST" && e.key == "create") create = e.handler;
    if (e.verb == "PUT" && e.key == "update") update = e.handler;
  }
  return SaveOf(std::move(create), std::move(update), routes.save_updates);
}

}  // namespace

void Mount(server::RouterGroup& group, const Routes& routes) {
  // The controller's own middlewares are links of the route's chain (a subgroup with the same
  // path), so each can stop the handler or run it with Next() and act after it.
  server::RouterGroup target = routes.use.empty() ? group : group.Group("", routes.use);
  for (auto verb : kVerbs)
    for (const auto& e : routes.entries) {
      if (e.verb != verb) continue;
      std::string rel = routes.name;
      if (!e.key.empty()) rel += "/" + e.key;
      server::RouteMeta meta{std::string(AccessName(e.access))};
      server::Handler handler = e.handler;
      if (!handler && e.verb == "POST" && e.key == "save") handler = SaveHandler(routes);
      if (e.verb == "ANY")
        for (auto m : kAnyMethods) target.Handle(m, rel, handler, meta, e.blocking);
      else
        target.Handle(e.verb, rel, handler, meta, e.blocking);
    }
  model::AuthRules::GenRoute("api", routes.name, routes.title, RuleTable(routes));
}

utils::Error Route(server::Engine& engine, const std::vector<const API*>& apis) {
  const std::string base = "/api/";
  std::vector<Routes> tables;
  tables.reserve(apis.size());
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& r : engine.Routes()) seen.emplace(r.method, r.path);
  std::set<std::string> names;
  for (const API* api : apis) {
    Routes routes = api->GenRoute();
    if (!names.insert(routes.name).second) return utils::Error("route name \"" + routes.name + "\" is used twice");
    std::vector<std::pair<std::string, std::string>> paths;
    if (auto e = Paths(base, routes, paths); !e.ok()) return e;
    for (auto& p : paths)
      if (!seen.insert(p).second) return utils::Error("route " + p.first + " " + p.second + " is mounted twice");
    tables.push_back(std::move(routes));
  }

  // The checks need nothing but memory while their rows, rules and sign-ins are held there: they
  // run on the I/O thread, and the first that has to read moves the request to a worker.
  auto group = engine.Group(base, {Ips(), QpsPoint(), QpsGlobal(), Params(), Sign(), Jwt(), Rule(), ApiKey(),
                                   SiteAddress()},
                            server::Blocking::kNever);
  for (const auto& routes : tables) Mount(group, routes);
  // After a rebuild of the engine in a running site the rule table exists already: the rules
  // of this walk are stored now rather than at the next migration.
  if (model::Client())
    utils::Background.Go([] {
      if (auto d = model::Client()) model::LogIfFailed("route rules not stored", model::FlushTaskGenRoute(d));
    });
  return {};
}

}  // namespace api
