#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <thread>

#include "server/engine.h"
#include "server/stream.h"

namespace {

server::Request Req(std::string method, std::string target, std::string body = {},
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  server::Request r;
  r.method = std::move(method);
  EXPECT_TRUE(r.SetTarget(target));
  r.body = std::move(body);
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  return r;
}

struct Recorder {
  std::vector<std::string> trace;
  server::Handler Mark(std::string name, bool stop = false) {
    return [this, name, stop](server::Context& ctx) {
      trace.push_back(name);
      if (stop) {
        ctx.String(403, name);
        ctx.Abort();
        return;
      }
      ctx.Next();
      trace.push_back("/" + name);
    };
  }
};

TEST(Router, ExactMatchGroupsAndFallback) {
  Recorder rec;
  server::Engine e;
  e.Use(rec.Mark("global"));
  auto api = e.Group("/api/", {rec.Mark("api")});
  api.GET("article/find", [&](server::Context& c) {
    rec.trace.push_back("find");
    c.String(200, "found");
  });
  auto admin = api.Group("admin", {rec.Mark("admin", true)});
  admin.GET("x", [&](server::Context&) { rec.trace.push_back("never"); });
  e.NoRoute([&](server::Context& c) {
    rec.trace.push_back("fallback");
    c.String(404, "none");
  });

  struct Case {
    std::string method, target;
    int status;
    std::string body;
    std::vector<std::string> trace;
  } cases[] = {
      {"GET", "/api/article/find?x=1", 200, "found", {"global", "api", "find", "/api", "/global"}},
      {"POST", "/api/article/find", 404, "none", {"global", "fallback", "/global"}},
      {"GET", "/api/article/find/", 404, "none", {"global", "fallback", "/global"}},
      {"GET", "/api/admin/x", 403, "admin", {"global", "api", "admin", "/api", "/global"}},
      {"GET", "/nothing", 404, "none", {"global", "fallback", "/global"}},
  };
  for (auto& c : cases) {
    rec.trace.clear();
    server::Context ctx(Req(c.method, c.target));
    e.Serve(ctx);
    EXPECT_EQ(ctx.response().status, c.status) << c.target;
    EXPECT_EQ(ctx.response().body, c.body) << c.target;
    EXPECT_EQ(rec.trace, c.trace) << c.target;
  }
  EXPECT_EQ(e.Routes().size(), 2u);

}

// A last segment ":name" takes any one segment; an exact route of the same method wins.
TEST(Router, TrailingPathParameter) {
  server::Engine e;
  auto dev = e.Group("/dev/");
  dev.Any("info", [](server::Context& c) { c.String(200, "index"); });
  dev.GET("info/:method", [](server::Context& c) { c.String(200, "get " + c.Param("method")); });
  dev.DELETE("info/:method", [](server::Context& c) { c.String(200, "del " + c.Param("method")); });
  dev.GET("info/fixed", [](server::Context& c) { c.String(200, "fixed " + c.Param("method")); });
  e.NoRoute([](server::Context& c) { c.String(404, "none"); });
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/dev/info/Time?x=1", 200, "get Time"},
      {"DELETE", "/dev/info/memory", 200, "del memory"},
      {"GET", "/dev/info/fixed", 200, "fixed "},
      {"POST", "/dev/info/fixed", 404, "none"},  // no POST route, exact or with a parameter
      {"PUT", "/dev/info/time", 404, "none"},
      {"GET", "/dev/info", 200, "index"},
      {"PUT", "/dev/info", 200, "index"},
      {"GET", "/dev/info/", 404, "none"},  // an empty segment is no parameter
      {"GET", "/dev/info/a/b", 404, "none"},
      {"GET", "/dev/other/x", 404, "none"},
  };
  for (auto& c : cases) {
    server::Context ctx(Req(c.method, c.target));
    e.Serve(ctx);
    EXPECT_EQ(ctx.response().status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(ctx.response().body, c.body) << c.method << " " << c.target;
  }
  bool listed = false;
  for (const auto& r : e.Routes()) listed = listed || (r.method == "GET" && r.path == "/dev/info/:method");
  EXPECT_TRUE(listed);
  // the parameter is the matched route's own: a context served again does not keep it
  server::Context ctx(Req("GET", "/dev/info"));
  e.Serve(ctx);
  EXPECT_EQ(ctx.Param("method"), "");
}

// Where each request stops when it starts on an I/O thread: as far as never-blocking handlers go.
TEST(Router, StartRunsOnlyWhatNeverBlocks) {
  server::Engine e;
  e.Use([](server::Context&) {}, server::Blocking::kNever);
  auto open = e.Group("/open/", {[](server::Context&) {}}, server::Blocking::kNever);
  open.HandleNonBlocking("GET", "ping", [](server::Context& c) { c.String(200, "pong"); });
  open.GET("find", [](server::Context& c) { c.String(200, "found"); });
  auto shut = e.Group("/shut/", {[](server::Context&) {}});
  shut.HandleNonBlocking("GET", "ping", [](server::Context& c) { c.String(200, "pong"); });
  e.NoRoute([](server::Context& c) { c.String(404, "none"); }, server::Blocking::kNever);
  struct Case {
    const char* target;
    bool on_io;
    const char* body;
  } cases[] = {
      {"/open/ping", true, "pong"},
      {"/open/find", false, "found"},  // the handler may block
      {"/shut/ping", false, "pong"},   // its group's middleware may block
      {"/nothing", true, "none"},
  };
  for (auto& c : cases) {
    server::Context ctx(Req("GET", c.target));
    EXPECT_EQ(e.Start(ctx), c.on_io) << c.target;
    EXPECT_EQ(ctx.Suspended(), !c.on_io) << c.target;
    EXPECT_EQ(ctx.response().body, c.on_io ? c.body : "") << c.target;
    if (!c.on_io) e.Finish(ctx);
    EXPECT_EQ(ctx.response().body, c.body) << c.target;
    EXPECT_FALSE(ctx.Suspended());
  }
}

// A request moved to a worker: the plain middlewares that ran on the I/O thread do not run
// again, the ones that wrap the rest with Next() are entered again and finish once.
TEST(Router, SuspendedChainResumesOnAWorker) {
  std::vector<std::string> trace;
  std::mutex mu;
  auto mark = [&](std::string s) {
    std::lock_guard lk(mu);
    trace.push_back(std::move(s));
  };
  server::Engine e;
  auto wrap = [&](std::string name) {
    return [&, name](server::Context& c) {
      mark(name);
      c.Next();
      if (c.Suspended()) return mark(name + " suspended");
      mark("/" + name);
    };
  };
  e.Use(wrap("log"), server::Blocking::kNever);
  e.Use([&](server::Context& c) {
    try {
      c.Next();
    } catch (const std::exception& ex) {
      mark(std::string("caught ") + ex.what());
      c.String(500, "recovered");
    }
  }, server::Blocking::kNever);
  e.Use([&](server::Context& c) {
    mark("cors");
    if (c.Method() == "OPTIONS") {
      c.NoContent();
      c.Abort();
    }
  }, server::Blocking::kNever);
  auto api = e.Group("/api/", {wrap("params")});
  api.GET("x", [&](server::Context& c) {
    mark("handler");
    c.String(200, "ok");
  });
  api.GET("boom", [&](server::Context&) { throw std::runtime_error("db gone"); });

  server::Context ctx(Req("GET", "/api/x"));
  ASSERT_FALSE(e.Start(ctx));
  EXPECT_EQ(trace, (std::vector<std::string>{"log", "cors", "log suspended"}));
  trace.clear();
  std::thread worker([&] { e.Finish(ctx); });
  worker.join();
  EXPECT_EQ(trace, (std::vector<std::string>{"log", "params", "handler", "/params", "/log"}));
  EXPECT_EQ(ctx.response().body, "ok");
  EXPECT_FALSE(ctx.IsAborted());

  // a failure on the worker is caught by the middleware entered again there
  trace.clear();
  server::Context boom(Req("GET", "/api/boom"));
  ASSERT_FALSE(e.Start(boom));
  e.Finish(boom);
  EXPECT_EQ(boom.response().status, 500);
  EXPECT_EQ(boom.response().body, "recovered");
  EXPECT_EQ(trace.back(), "/log");

  // answered before anything that may block: it never leaves the I/O thread
  trace.clear();
  server::Context pre(Req("OPTIONS", "/api/x"));
  EXPECT_TRUE(e.Start(pre));
  EXPECT_EQ(pre.response().status, 204);
  EXPECT_EQ(trace, (std::vector<std::string>{"log", "cors", "/log"}));

  // served whole on a thread that may block, the chain runs once through
  trace.clear();
  server::Context whole(Req("GET", "/api/x"));
  e.Serve(whole);
  EXPECT_EQ(trace, (std::vector<std::string>{"log", "cors", "params", "handler", "/params", "/log"}));
}

// A middleware entered again on the worker that does not go on this time: what it chose there
// decides, as if the chain had run once through.
TEST(Router, ResumedMiddlewareThatStopsOrReturns) {
  struct Case {
    bool abort;  // on the worker: stop the chain, or just return without Next()
    int status;
    const char* body;
  } cases[] = {{true, 429, "slow down"}, {false, 200, "ok"}};
  for (const auto& c : cases) {
    int entered = 0, plain = 0;
    server::Engine e;
    e.Use([&](server::Context& ctx) {
      if (++entered == 1) return ctx.Next();
      if (c.abort) {
        ctx.String(429, "slow down");
        ctx.Abort();
      }
    }, server::Blocking::kNever);
    e.Use([&](server::Context&) { ++plain; }, server::Blocking::kNever);
    e.Handle("GET", "/x", [](server::Context& ctx) { ctx.String(200, "ok"); });
    server::Context ctx(Req("GET", "/x"));
    ASSERT_FALSE(e.Start(ctx));
    e.Finish(ctx);
    EXPECT_EQ(entered, 2);
    EXPECT_EQ(plain, 1) << "a plain middleware ran again on the worker";
    EXPECT_EQ(ctx.response().status, c.status) << c.abort;
    EXPECT_EQ(ctx.response().body, c.body) << c.abort;
  }
}

// A step marked never-blocking that finds it must wait after all: on the I/O thread it stops at
// its wait point and nothing after it runs; the worker runs it again from its start, so what
// it would have done before the wait point is done once, and the reply is the one a whole run
// on the worker gives.
TEST(Router, AStepThatMustWaitRunsAgainOnAWorker) {
  struct Case {
    const char* name;
    bool held;        // memory holds what the check needs
    bool after_next;  // the wrapping middleware waits after the chain went on
    bool on_io;
    int status;
    std::vector<std::string> io, worker;
  } cases[] = {
      {"held", true, false, true, 200, {"log", "check", "handler", "/log"}, {}},
      {"must wait", false, false, false, 200, {"log", "check", "log suspended"},
       {"log", "check", "check may block", "handler", "/log"}},
      // a step that let the chain go on cannot start again: a failure, answered 500
      {"waits after Next", true, true, true, 500, {"log", "check", "handler"}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> trace;
    server::Engine e;
    e.Use([&](server::Context& ctx) {
      trace.push_back("log");
      ctx.Next();
      if (ctx.Suspended()) return trace.push_back("log suspended");
      if (c.after_next) utils::WaitPoint();
      trace.push_back("/log");
    }, server::Blocking::kNever);
    auto g = e.Group("/api/", {[&](server::Context& ctx) {
      trace.push_back("check");
      if (!c.held) utils::WaitPoint();
      if (ctx.MayBlock()) trace.push_back("check may block");
    }}, server::Blocking::kNever);
    g.HandleNonBlocking("GET", "x", [&](server::Context& ctx) {
      trace.push_back("handler");
      ctx.String(200, "ok");
    });
    server::Context ctx(Req("GET", "/api/x"));
    EXPECT_EQ(e.Start(ctx), c.on_io) << c.name;
    EXPECT_EQ(trace, c.io) << c.name;
    trace.clear();
    if (!c.on_io) {
      EXPECT_EQ(ctx.response().body, "") << c.name;
      std::thread worker([&] { e.Finish(ctx); });
      worker.join();
    }
    EXPECT_EQ(trace, c.worker) << c.name;
    EXPECT_EQ(ctx.response().status, c.status) << c.name;
    EXPECT_EQ(ctx.response().body, c.status == 200 ? "ok" : "") << c.name;
    EXPECT_FALSE(ctx.Suspended()) << c.name;
    // a thread that may block never stops at a wait point
    EXPECT_TRUE(utils::MayWait());
  }
}

TEST(Router, UncaughtFailureIs500WithoutBody) {
  server::Engine e;
  e.Handle("GET", "/boom", [](server::Context& c) {
    c.String(200, "partial");
    throw std::runtime_error("boom");
  });
  server::Context ctx(Req("GET", "/boom"));
  e.Serve(ctx);
  EXPECT_EQ(ctx.response().status, 500);
  EXPECT_TRUE(ctx.response().body.empty());
}

TEST(Context, QueryFormCookiesAndBody) {
  std::string body = "a=1&b=x+y&a=2&c=%E4%B8%AD";
  server::Context ctx(Req("POST", "/p?q=%20v&q=2&flag&e=", body,
                          {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
                           {"Cookie", "token=abc; locale=\"zh-CN\""},
                           {"cookie", "other=1"}}));
  EXPECT_EQ(ctx.Query("q"), " v");
  EXPECT_EQ(ctx.QueryArray("q"), (std::vector<std::string>{" v", "2"}));
  EXPECT_TRUE(ctx.HasQuery("flag"));
  EXPECT_TRUE(ctx.HasQuery("e"));
  EXPECT_FALSE(ctx.HasQuery("zz"));
  EXPECT_EQ(ctx.PostForm("a"), "1");
  EXPECT_EQ(ctx.PostForm("b"), "x y");
  EXPECT_EQ(ctx.PostForm("c"), "中");
  EXPECT_EQ(ctx.PostForm("q"), "");  // the query is not the form
  EXPECT_EQ(ctx.Body(), body);       // still readable after parsing
  EXPECT_EQ(ctx.Cookie("token"), "abc");
  EXPECT_EQ(ctx.Cookie("locale"), "zh-CN");
  EXPECT_EQ(ctx.Cookie("other"), "1");
  EXPECT_EQ(ctx.ContentType(), "application/x-www-form-urlencoded");
}

TEST(Context, PathDecodingAndTargets) {
  struct Case {
    std::string target, path, query;
    bool ok;
  } cases[] = {
      {"/a%20b/c?x=1", "/a b/c", "x=1", true},
      {"/a?x=1#frag", "/a", "x=1", true},
      {"http://host:8/p/q?z", "/p/q", "z", true},
      {"/bad%00", "", "", false},
      {"relative", "", "", false},
  };
  for (auto& c : cases) {
    server::Request r;
    EXPECT_EQ(r.SetTarget(c.target), c.ok) << c.target;
    if (c.ok) {
      EXPECT_EQ(r.path, c.path);
      EXPECT_EQ(r.raw_query, c.query);
    }
  }
}

TEST(Context, PercentDecodeLeavesPlainTextAndBadEscapesAsSent) {
  struct Case {
    std::string in;
    bool plus_is_space;
    std::string out;
  } cases[] = {
      {"", true, ""},
      {"/api/test", false, "/api/test"},
      {"a+b", false, "a+b"},
      {"a+b", true, "a b"},
      {"x%41%42+", true, "xAB "},
      {"%zz%4", false, "%zz%4"},
      {"tail%2", true, "tail%2"},
      {"%E4%B8%AD", false, "中"},
  };
  for (auto& c : cases) EXPECT_EQ(server::PercentDecode(c.in, c.plus_is_space), c.out) << c.in;
}

TEST(Context, Multipart) {
  std::string body =
      "preamble\r\n--XyZ\r\n"
      "Content-Disposition: form-data; name=\"title\"\r\n\r\n"
      "hello\r\n--XyZ\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"../../etc/a.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\n"
      "line1\r\nline2\r\n--XyZ--\r\n";
  server::Context ctx(Req("POST", "/up", body, {{"Content-Type", "multipart/form-data; boundary=XyZ"}}));
  ASSERT_NE(ctx.Multipart(), nullptr) << ctx.MultipartError().message();
  EXPECT_EQ(ctx.PostForm("title"), "hello");
  auto* f = ctx.FormFile("file");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->filename, "a.txt");
  EXPECT_EQ(f->content_type, "text/plain");
  EXPECT_EQ(f->data, "line1\r\nline2");
  EXPECT_EQ(ctx.Body(), body);

  struct Bad {
    std::string ct, body;
  } bad[] = {
      {"multipart/form-data", body},
      {"multipart/form-data; boundary=XyZ", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end"},
      {"multipart/form-data; boundary=XyZ", "nothing here"},
  };
  for (auto& b : bad) {
    server::Context c(Req("POST", "/up", b.body, {{"Content-Type", b.ct}}));
    EXPECT_EQ(c.Multipart(), nullptr) << b.body;
    EXPECT_FALSE(c.MultipartError().ok()) << b.body;
  }
}

TEST(Context, StateKeysAndReplies) {
  server::Engine e;
  e.Handle("GET", "/j", [](server::Context& c) {
    c.params["id"] = 3;
    c.user = utils::Map{{"id", 7}};
    c.Set("n", 5);
    c.JSON(200, utils::Value(utils::Map{{"id", c.params["id"]}, {"n", *c.GetAs<int>("n")}, {"x", 1.5}}));
  });
  server::Context ctx(Req("GET", "/j"));
  e.Serve(ctx);
  EXPECT_EQ(ctx.response().body, R"({"id":3,"n":5,"x":1.5})");
  EXPECT_EQ(ctx.response().headers.Get("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(ctx.GetAs<std::string>("n"), nullptr);
  EXPECT_EQ(ctx.Get("missing"), nullptr);
}

TEST(Stream, BuffersUntilAttachedAndReportsClose) {
  struct Sink : server::detail::StreamSink {
    std::vector<std::string> got;
    bool ended = false;
    void Send(std::string d) override { got.push_back(std::move(d)); }
    void End() override { ended = true; }
  };
  server::Stream s;
  EXPECT_TRUE(s.Event("msg", "a\nb"));
  auto sink = std::make_shared<Sink>();
  s.Attach(sink);
  ASSERT_EQ(sink->got.size(), 1u);
  EXPECT_EQ(sink->got[0], "event:msg\ndata:a\ndata:b\n\n");
  EXPECT_TRUE(s.Write("x"));
  int closed = 0;
  s.OnClose([&] { ++closed; });
  s.MarkClosed();  // the client went away
  s.MarkClosed();
  EXPECT_EQ(closed, 1);
  EXPECT_FALSE(s.Write("y"));
  EXPECT_EQ(sink->got.size(), 2u);
  s.OnClose([&] { ++closed; });  // already closed: runs at once
  EXPECT_EQ(closed, 2);

  server::Stream gone;
  gone.Attach(std::weak_ptr<server::detail::StreamSink>());
  EXPECT_FALSE(gone.Write("z"));
  EXPECT_TRUE(gone.Closed());
}

}  // namespace

namespace {

TEST(Stream, DropsAClientThatDoesNotKeepUp) {
  struct Sink : server::detail::StreamSink {
    size_t got = 0;
    bool aborted = false;
    void Send(std::string d) override { got += d.size(); }
    void End() override {}
    void Abort() override { aborted = true; }
  };
  server::Stream s;
  auto sink = std::make_shared<Sink>();
  s.Attach(sink);
  std::string frame(64 << 10, 'x');
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(s.Write(frame)) << i;  // exactly 1 MiB waits
  s.Drained(frame.size());
  EXPECT_TRUE(s.Write(frame)) << "room made by what left";
  EXPECT_FALSE(s.Write("y")) << "one byte past the cap";
  EXPECT_TRUE(sink->aborted);
  EXPECT_TRUE(s.Closed());
  EXPECT_EQ(sink->got, 17 * frame.size());
}

}  // namespace

namespace {

// Set is Del followed by Add, whatever it does to reuse storage.
TEST(Headers, SetReplacesEveryValueAndGoesLast) {
  using List = std::vector<server::Headers::Entry>;
  const std::string long_value(40, 'v');
  struct Case {
    List before;
    std::string name, value;
  };
  const Case cases[] = {
      {{}, "Content-Type", "text/plain"},
      {{{"A", "1"}, {"B", "2"}}, "Content-Type", long_value},
      {{{"Access-Control-Max-Age", "1800"}, {"content-type", long_value}, {"X-Long-Header-Name-Here", "x"}},
       "Content-Type", "application/json; charset=utf-8"},
      {{{"X", "1"}, {"Content-Type", "a"}, {"Y", "2"}, {"CONTENT-TYPE", "b"}, {"Z", "3"}}, "content-type", "c"},
      {{{"Content-Type", long_value}}, "Content-Type", ""},
      {{{"A", "1"}, {"Content-Type", "short"}}, "Content-Type", long_value + long_value},
      // there once, last, in another case: the name as given, the value already equal
      {{{"A", "1"}, {"content-type", long_value}}, "Content-Type", long_value},
      {{{"content-type", "a"}, {"A", "1"}, {"B", long_value}}, "Content-Type", "a"},
  };
  for (const auto& c : cases) {
    server::Headers got, want;
    for (const auto& [k, v] : c.before) {
      got.Add(k, v);
      want.Add(k, v);
    }
    got.Set(c.name, c.value);
    want.Del(c.name);
    want.Add(c.name, c.value);
    EXPECT_EQ(got.entries(), want.entries()) << c.name << " over " << c.before.size();
  }
}

}  // namespace

namespace {

// The list keeps every text in one block that is made anew as it grows: what is added from the
// list's own texts, copies and moves, and many or long entries must all read back as a list of
// separate strings would.
TEST(Headers, TextsSurviveGrowthCopiesAndTheirOwnReuse) {
  using List = std::vector<std::pair<std::string, std::string>>;
  auto as_list = [](const server::Headers& h) {
    List out;
    for (const auto& [k, v] : h.entries()) out.emplace_back(k, v);
    return out;
  };
  server::Headers h;
  List want;
  for (int i = 0; i < 40; ++i) {  // past the first block's entries and text, several times
    std::string name = "X-Name-" + std::to_string(i), value(static_cast<size_t>(i) * 37, char('a' + i % 26));
    h.Add(name, value);
    want.emplace_back(name, value);
  }
  ASSERT_EQ(as_list(h), want);
  // values and names taken from the list itself while it grows
  for (int i = 0; i < 40; ++i) {
    std::string_view v = h.Get("x-name-" + std::to_string(39 - i));
    std::string copy(v);
    h.Add(want[static_cast<size_t>(i)].first + "-again", v);
    want.emplace_back(want[static_cast<size_t>(i)].first + "-again", copy);
  }
  ASSERT_EQ(as_list(h), want);
  server::Headers copy = h;
  h.Set("X-Name-3", h.Get("X-Name-39"));  // longer than the old value: written anew
  h.Set("X-Name-39", "short");            // fits the old value's room
  h.Del("X-Name-0-again");
  EXPECT_EQ(h.Get("x-name-3"), want[39].second);
  EXPECT_EQ(h.Get("x-name-39"), "short");
  EXPECT_FALSE(h.Has("x-name-0-again"));
  EXPECT_EQ(h.size(), want.size() - 1);
  EXPECT_EQ(h.entries()[h.size() - 1], (server::Headers::Entry{"X-Name-39", "short"}));
  // a copy of a list with the texts of removed and shortened entries left in its block
  server::Headers holed = h;
  EXPECT_EQ(as_list(holed), as_list(h));
  holed.Add("X-After", "copy");
  EXPECT_EQ(holed.Get("x-name-39"), "short");
  EXPECT_EQ(holed.Get("x-after"), "copy");
  EXPECT_EQ(as_list(copy), want);  // the copy is its own
  server::Headers moved = std::move(copy);
  EXPECT_EQ(as_list(moved), want);
  copy = moved;
  copy.Set("x-new", "1");
  EXPECT_EQ(as_list(moved), want);
  EXPECT_EQ(copy.Values("X-NEW"), std::vector<std::string_view>{"1"});
  server::Headers empty;
  EXPECT_TRUE(empty.entries().empty());
  EXPECT_EQ(empty.Get("x"), "");
  empty.Del("x");
  empty.Set("A", std::string(5000, 'z'));  // one entry larger than a first block
  EXPECT_EQ(empty.Get("a").size(), 5000u);
}

}  // namespace
