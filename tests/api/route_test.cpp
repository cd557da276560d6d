// Mounting route tables: paths and their order, the controller's own middlewares, the access
// type on the request, the queued permission rules, refused duplicates, the controller list.
#include <gtest/gtest.h>

#include "api/control/apis.h"
#include "api/control/test.h"
#include "api/route.h"
#include "model/auth.h"

namespace {

// A controller whose table the test fills in. GenRoute hands out a copy of routes as they stand at
// the call, so the table has to be set before api::Route runs.
class TableApi final : public api::API {
 public:
  api::Routes routes;
  api::Routes GenRoute() const override { return routes; }
};

// The body joins the entry's own text and the access type found on the request, so one comparison
// shows both which handler ran and what the mounting put in ctx.route. The text is captured by
// value because the handler outlives this call.
server::Handler Reply(std::string text) {
  return [text](server::Context& ctx) { ctx.String(200, text + "|" + ctx.route.access); };
}

// Runs one request through the engine without a socket. The context is returned so that the
// response can still be read after Serve.
std::unique_ptr<server::Context> ServeRoute(server::Engine& e, std::string method, std::string target) {
  server::Request r;
  r.method = std::move(method);
  r.SetTarget(target);
  auto ctx = std::make_unique<server::Context>(std::move(r));
  e.Serve(*ctx);
  return ctx;
}

TEST(Route, PathsInMountingOrder) {
  api::Routes r{"article", "文章 API", {}, {}};
  // The entries are declared out of mounting order on purpose. Paths groups them by method, GET,
  // PUT, POST, DELETE, and keeps the declared order within a method, so find stays ahead of the
  // empty key. An empty key yields the bare /api/article with no slash at the end. The null
  // handlers do not matter here, since only paths are built.
  r.entries = {{.verb = "POST", .key = "create", .access = api::kGranted, .handler = nullptr},
               {.verb = "DELETE", .key = "remove", .access = api::kGranted, .handler = nullptr},
               {.verb = "PUT", .key = "update", .access = api::kGranted, .handler = nullptr},
               {.verb = "GET", .key = "find", .access = api::kGranted, .handler = nullptr},
               {.verb = "GET", .key = "", .access = api::kGranted, .handler = nullptr}};
  std::vector<std::pair<std::string, std::string>> paths;
  ASSERT_TRUE(api::Paths("/api/", r, paths).ok());
  std::vector<std::pair<std::string, std::string>> want = {{"GET", "/api/article/find"},
                                                           {"GET", "/api/article"},
                                                           {"PUT", "/api/article/update"},
                                                           {"POST", "/api/article/create"},
                                                           {"DELETE", "/api/article/remove"}};
  EXPECT_EQ(paths, want);
  // One verb that is not known makes the whole call fail, even though the five entries before it
  // are good.
  r.entries.push_back({.verb = "FETCH", .key = "x", .access = api::kGranted, .handler = nullptr});
  paths.clear();
  EXPECT_FALSE(api::Paths("/api/", r, paths).ok());
}

TEST(Route, MountsWithTheControllersMiddlewaresAndAccessTypes) {
  server::Engine e;
  auto group = e.Group("/api/");
  std::vector<std::string> seen;
  api::Routes r{"demo", "演示 API", {}, {}};
  r.entries = {{.verb = "GET", .key = "find", .access = api::kCommon, .handler = Reply("find")},
               {.verb = "POST", .key = "save", .access = api::kGranted, .handler = Reply("save")},
               {.verb = "GET", .key = "", .access = api::kLogin, .handler = Reply("index")}};
  // Both middlewares write to seen by reference, so it must outlive every request served below.
  r.use = {[&](server::Context& ctx) { seen.push_back("use1 " + ctx.Path()); },
           [&](server::Context& ctx) {
             seen.push_back("use2");
             // Abort ends the chain here: the entry's handler does not run and the body stays
             // "stopped".
             if (ctx.Query("stop") == "1") {
               ctx.String(200, "stopped");
               ctx.Abort();
             }
           }};
  // Rules queued by earlier mounts in the same process may already be in the snapshot, so the
  // checks below look only at what lies past this index.
  size_t queued = model::TaskGenRouteSnapshot().size();
  api::Mount(group, r);

  EXPECT_EQ(ServeRoute(e, "GET", "/api/demo/find")->response().body, "find|common");
  // A granted entry leaves the access type on the request empty, while its queued rule carries the
  // type "default".
  EXPECT_EQ(ServeRoute(e, "POST", "/api/demo/save")->response().body, "save|");
  EXPECT_EQ(ServeRoute(e, "GET", "/api/demo")->response().body, "index|login");
  // Compared before the stop request, which would add two more lines.
  EXPECT_EQ(seen, (std::vector<std::string>{"use1 /api/demo/find", "use2", "use1 /api/demo/save", "use2",
                                            "use1 /api/demo", "use2"}));
  EXPECT_EQ(ServeRoute(e, "GET", "/api/demo/find?stop=1")->response().body, "stopped");
  // no other method, no trailing slash, no other case
  EXPECT_EQ(ServeRoute(e, "POST", "/api/demo/find")->response().body, "");
  // Reply writes at least the bar, so an empty body means that no entry's handler ran.
  EXPECT_EQ(ServeRoute(e, "GET", "/api/demo/")->response().body, "");
  EXPECT_EQ(ServeRoute(e, "GET", "/api/Demo/find")->response().body, "");

  // one rule per entry, with the same route text as the mounted path
  auto rules = model::TaskGenRouteSnapshot();
  // Fatal on a mismatch, because the indexing below relies on exactly three new rules.
  ASSERT_EQ(rules.size(), queued + 3);
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> got;
  for (size_t i = queued; i < rules.size(); ++i)
    got.emplace_back(rules[i].Method_, rules[i].Route, rules[i].Type, rules[i].Group);
  // Rules follow mounting order, not declaration: the index entry, declared last, comes before
  // save because GET precedes POST. The table's title becomes the rule's Group.
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> want = {
      {"GET", "/api/demo/find", "common", "演示 API"},
      {"GET", "/api/demo", "login", "演示 API"},
      {"POST", "/api/demo/save", "default", "演示 API"}};
  EXPECT_EQ(got, want);
  // The entry gave no name, so this one is filled in for the key save.
  EXPECT_EQ(rules[queued + 2].Name, "保存（新增或编辑）");
}

TEST(Route, ADuplicateRouteFailsBeforeAnythingIsMounted) {
  TableApi a, b;
  // The keys x and y differ, so the two tables share no path and only the repeated name "one" can
  // be refused.
  a.routes = {"one", "一", {{.verb = "GET", .key = "x", .access = api::kGranted, .handler = Reply("a")}}, {}};
  b.routes = {"one", "二", {{.verb = "GET", .key = "y", .access = api::kGranted, .handler = Reply("b")}}, {}};
  {
    server::Engine e;
    EXPECT_FALSE(api::Route(e, {&a, &b}).ok());  // the same route name twice
    EXPECT_TRUE(e.Routes().empty());
  }
  {
    TableApi c;
    c.routes = {"two",
                "二",
                {{.verb = "GET", .key = "x", .access = api::kGranted, .handler = Reply("1")},
                 {.verb = "GET", .key = "x", .access = api::kGranted, .handler = Reply("2")}},
                {}};
    server::Engine e;
    // Table a is valid and comes first, yet the clash inside c must keep its route out of the
    // engine too.
    auto err = api::Route(e, {&a, &c});
    EXPECT_FALSE(err.ok());
    EXPECT_NE(err.message().find("GET /api/two/x"), std::string::npos) << err.message();
    EXPECT_TRUE(e.Routes().empty());
  }
  {
    // a path the engine serves already
    server::Engine e;
    // The engine's own route stays the only one after the refusal, hence the size of 1.
    e.Handle("GET", "/api/one/x", Reply("old"));
    EXPECT_FALSE(api::Route(e, {&a}).ok());
    EXPECT_EQ(e.Routes().size(), 1u);
  }
  {
    // ANY takes every method
    TableApi d;
    // The verbs differ, but ANY already covers PUT on /api/three, so the pair counts as a
    // duplicate.
    d.routes = {"three",
                "三",
                {{.verb = "ANY", .key = "", .access = api::kGranted, .handler = Reply("any")},
                 {.verb = "PUT", .key = "", .access = api::kGranted, .handler = Reply("put")}},
                {}};
    server::Engine e;
    EXPECT_FALSE(api::Route(e, {&d}).ok());
  }
}

TEST(Route, TheControllerList) {
  const auto& apis = control::APIS();
  // Fatal on a mismatch, since fixed positions up to 36 are read below.
  ASSERT_EQ(apis.size(), 37u);
  // Names are compared with a dot added: '-' (0x2D) sorts before '.' (0x2E), so "album-group."
  // precedes "album.". Without the dot, "album" would come first as the shorter prefix.
  EXPECT_EQ(apis[0]->GenRoute().name, "album-group");
  auto comm = apis[12]->GenRoute();
  EXPECT_EQ(comm.name, "comm");
  EXPECT_EQ(comm.title, "公共 API");
  // The list holds the address of the global controller, not a copy.
  EXPECT_EQ(apis[30], &control::Test);
  EXPECT_EQ(apis[36]->GenRoute().name, "users");
  // in the order of the controllers' file names (album-group.x before album.x)
  for (size_t i = 1; i < apis.size(); ++i)
    EXPECT_LT(apis[i - 1]->GenRoute().name + ".", apis[i]->GenRoute().name + ".") << i;
  server::Engine e;
  // Mounting the full list on an empty engine also shows that no two controllers clash in name or
  // path.
  ASSERT_TRUE(api::Route(e, apis).ok());
}

TEST(Route, TestControllerTable) {
  auto r = control::Test.GenRoute();
  EXPECT_EQ(r.name, "test");
  EXPECT_EQ(r.title, "测试 API");
  EXPECT_TRUE(r.use.empty());
  ASSERT_EQ(r.entries.size(), 8u);
  // Keyed by verb, so a second keyed entry with the same verb would overwrite the first one's
  // name.
  std::map<std::string, std::string> names;
  for (const auto& e : r.entries) {
    EXPECT_EQ(e.lock, 0);
    // The access type depends on the key: entries without one are common, the others need a login.
    EXPECT_EQ(api::AccessName(e.access), e.key.empty() ? "common" : "login");
    if (e.key.empty()) EXPECT_EQ(e.name, "QUEN专用");
    else names[e.verb] = e.name;
  }
  EXPECT_EQ(names, (std::map<std::string, std::string>{
                       {"GET", "测试GET请求"}, {"PUT", "测试PUT请求"}, {"POST", "测试POST请求"}, {"DELETE", "测试DELETE请求"}}));
}

}  // namespace
