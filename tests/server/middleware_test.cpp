/*
 * Tests of the CORS and recovery middleware, run inside the process: Serve builds a request by
 * hand, passes it to an Engine and returns the finished context, so no socket is involved.
 * LogCapture diverts the log hook into a vector, which lets the recovery tests compare what was
 * logged with what was replied. The hook and api::RecoveryDebug are shared by the whole test
 * binary: LogCapture's destructor takes the hook off again, and the flag is set explicitly before
 * the requests that depend on it.
 */
#include <gtest/gtest.h>

#include <system_error>

#include "api/middleware.h"

namespace {

struct LogCapture {
  std::vector<std::pair<std::string, utils::Map>> lines;
  LogCapture() {
    // The lambda holds this, so the object has to stay where it was built for as long as the hook
    // is set.
    server::SetLogHook([this](std::string_view, std::string_view msg, const utils::Map& f) {
      lines.emplace_back(std::string(msg), f);
    });
  }
  ~LogCapture() { server::SetLogHook(nullptr); }
};

std::unique_ptr<server::Context> Serve(server::Engine& e, std::string method, std::string target,
                                     std::vector<std::pair<std::string, std::string>> headers = {}) {
  server::Request r;
  r.method = std::move(method);
  r.SetTarget(target);
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  auto ctx = std::make_unique<server::Context>(std::move(r));
  e.Serve(*ctx);
  return ctx;
}

TEST(Cors, HeadersOnEveryReplyAndPreflight) {
  server::Engine e;
  e.Use(api::Cors());
  e.Handle("GET", "/x", [](server::Context& c) { c.Data(200, "text/html", "<p>"); });
  bool reached = false;
  // An OPTIONS handler is registered on purpose: reached stays false only if the middleware
  // answers the preflight itself and stops the chain there.
  e.Handle("OPTIONS", "/x", [&](server::Context&) { reached = true; });

  auto get = Serve(e, "GET", "/x");
  auto& h = get->response().headers;
  EXPECT_EQ(h.Get("Access-Control-Max-Age"), "1800");
  EXPECT_EQ(h.Get("Access-Control-Allow-Origin"), "*");
  // The values are compared as whole strings, so order, spacing and the repeated PATCH all count.
  EXPECT_EQ(h.Get("Access-Control-Allow-Methods"), "GET, POST, PATCH, PUT, DELETE, OPTIONS, PATCH");
  EXPECT_EQ(h.Get("Access-Control-Allow-Headers"),
            "Token,X-Api-Key,X-Khronos,X-Helios,X-Medusa,X-Ss-Stub,Mcp-Stream,Authorization,"
            "Content-Type,If-Match,If-Modified-Since,If-None-Match,If-Unmodified-Since,"
            "X-CSRF-TOKEN,X-Requested-With");
  EXPECT_EQ(h.Get("Access-Control-Expose-Headers"),
            "Content-Type, Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers");
  EXPECT_EQ(h.Get("Content-Type"), "text/html");  // the handler's own type wins
  EXPECT_EQ(get->response().status, 200);

  for (auto m : {"OPTIONS", "options"}) {
    auto pre = Serve(e, m, "/x");
    EXPECT_EQ(pre->response().status, 204) << m;
    EXPECT_TRUE(pre->response().body.empty());
    EXPECT_EQ(pre->response().headers.Get("Content-Type"), "application/json; charset=utf-8");
  }
  EXPECT_FALSE(reached);
}

TEST(Recovery, FailuresBecomeThe500Reply) {
  LogCapture log;
  server::Engine e;
  e.Use(api::Recovery());
  e.Handle("GET", "/boom", [](server::Context&) { throw std::runtime_error("db gone"); });
  // EPIPE means that the client has hung up. A reply could not reach it, so no 500 is expected for
  // this one.
  e.Handle("GET", "/pipe", [](server::Context&) {
    throw std::system_error(EPIPE, std::system_category(), "write");
  });
  // A thrown string is no std::exception and has no what(), yet its text must still end up as the
  // error.
  e.Handle("GET", "/text", [](server::Context&) { throw std::string("plain"); });
  std::vector<std::pair<std::string, std::string>> hdr = {
      {"Authorization", "Bearer secret"}, {"Cookie", "token=secret"}, {"X-Medusa", "sig"},
      {"User-Agent", "t"}};

  api::RecoveryDebug = false;
  auto r = Serve(e, "GET", "/boom?x=1", hdr);
  EXPECT_EQ(r->response().status, 500);
  // With the debug flag off the client gets the error text but no stack; the stack goes to the log
  // only.
  EXPECT_EQ(r->response().body, R"({"code":500,"data":{"error":"db gone"},"msg":"服务器内部错误，请稍后重试"})");
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].first, "[Recovery from panic]");
  auto dump = std::string(log.lines[0].second.at("request").as_string());
  EXPECT_NE(dump.find("GET /boom?x=1 HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(dump.find("User-Agent: t\r\n"), std::string::npos);
  EXPECT_EQ(dump.find("secret"), std::string::npos);
  EXPECT_EQ(dump.find("sig"), std::string::npos);
  EXPECT_FALSE(log.lines[0].second.at("stack").as_array().empty());

  api::RecoveryDebug = true;
  r = Serve(e, "GET", "/text");
  utils::Value v;
  // Parse returns its error, so false means that the body was valid JSON.
  ASSERT_FALSE(utils::Json.Parse(r->response().body, v));
  EXPECT_EQ(v.at("data").at("error"), "plain");
  EXPECT_TRUE(v.at("data").at("stack").is_array());
  api::RecoveryDebug = false;

  // The two requests above have left their lines here, and the count below is for /pipe alone.
  log.lines.clear();
  r = Serve(e, "GET", "/pipe");
  EXPECT_TRUE(r->response().body.empty());
  EXPECT_NE(r->response().status, 500);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].first, "middleware");
  EXPECT_EQ(r->errors.size(), 1u);
}

// For the path / a throw does not end the chain: the next step still runs, and its 200 becomes the
// reply.
TEST(Recovery, RootPathGoesOnWithTheChain) {
  LogCapture log;
  server::Engine e;
  e.Use(api::Recovery());
  std::vector<std::string> trace;
  e.Use([&](server::Context&) {
    trace.push_back("first");
    throw std::runtime_error("x");
  });
  e.Use([&](server::Context& c) {
    trace.push_back("second");
    c.String(200, "ok");
  });
  e.NoRoute([](server::Context&) {});
  auto r = Serve(e, "GET", "/");
  EXPECT_EQ(trace, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(r->response().body, "ok");
}

}  // namespace
