/*
 * Drives the HTTP middlewares and their helpers inside this process, without a socket. A test
 * builds a server::Request by hand, wraps it in a server::Context, and either passes it to an
 * Engine or gives it straight to a function such as MergeParams; the assertions then read the
 * response, the context's fields or the log. Much of what is touched belongs to the whole process:
 * the log hook, RecoveryDebug, the working directory and the core::Env settings, so a test that
 * changes one resets it or runs in a root of its own. Where requests leave work to
 * utils::Background, the test waits for it to go idle before it relies on the outcome.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include "api/cors.h"
#include "api/install_gate.h"
#include "api/params.h"
#include "api/recovery.h"
#include "api/request_dump.h"
#include "api/request_log.h"
#include "core/fixture.h"
#include "core/log.h"
#include "server/core_request.h"
#include "server/engine.h"
#include "utils/background.h"
#include "utils/log_hook.h"

namespace {

// Collects log messages for as long as it lives. The hook captures `this`, so the object must stay
// where it was built. The destructor clears the hook instead of putting an earlier one back, so
// two captures must not overlap.
struct LogCapture {
  std::vector<std::pair<std::string, utils::Map>> lines;
  LogCapture() {
    utils::SetLogHook([this](utils::LogLevel, std::string_view msg, const utils::Map& f) {
      // The message arrives as a view, so it is copied into a string that stays valid after the
      // hook returns.
      lines.emplace_back(std::string(msg), f);
    });
  }
  ~LogCapture() { utils::SetLogHook(nullptr); }
};

// Sends one request through the engine and hands back its context, which owns the response.
// References taken from response() hold as long as the returned pointer does. No body and no peer
// address are set, so tests that need those build the request themselves.
std::unique_ptr<server::Context> Serve(server::Engine& e, std::string method, std::string target,
                                     std::vector<std::pair<std::string, std::string>> headers = {}) {
  server::Request r;
  r.method = std::move(method);
  r.SetTarget(target);
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  auto ctx = std::make_unique<server::Context>(std::move(r));
  // The callers read the response as soon as this returns, so they count on Serve having finished
  // the handler chain.
  e.Serve(*ctx);
  return ctx;
}

TEST(Cors, HeadersOnEveryReplyAndPreflight) {
  server::Engine e;
  e.Use(api::Cors());
  e.Handle("GET", "/x", [](server::Context& c) { c.Data(200, "text/html", "<p>"); });
  // Shows who answers the preflight: a real OPTIONS route exists, yet the middleware must reply
  // before it runs.
  bool reached = false;
  e.Handle("OPTIONS", "/x", [&](server::Context&) { reached = true; });

  auto get = Serve(e, "GET", "/x");
  auto& h = get->response().headers;
  EXPECT_EQ(h.Get("Access-Control-Max-Age"), "1800");
  EXPECT_EQ(h.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(h.Get("Access-Control-Allow-Methods"), "GET, POST, PATCH, PUT, DELETE, OPTIONS, PATCH");
  EXPECT_EQ(h.Get("Access-Control-Allow-Headers"),
            "Token,X-Api-Key,X-Khronos,X-Helios,X-Medusa,X-Ss-Stub,Mcp-Stream,Authorization,"
            "Content-Type,If-Match,If-Modified-Since,If-None-Match,If-Unmodified-Since,"
            "X-CSRF-TOKEN,X-Requested-With");
  EXPECT_EQ(h.Get("Access-Control-Expose-Headers"),
            "Content-Type, Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers");
  EXPECT_EQ(h.Get("Content-Type"), "text/html");  // the handler's own type wins
  EXPECT_EQ(get->response().status, 200);

  // The lower-case spelling must count as a preflight too. No handler sets a type here, so the
  // JSON default of the middleware remains, unlike in the GET above.
  for (auto m : {"OPTIONS", "options"}) {
    auto pre = Serve(e, m, "/x");
    EXPECT_EQ(pre->response().status, 204) << m;
    EXPECT_TRUE(pre->response().body.empty());
    EXPECT_EQ(pre->response().headers.Get("Content-Type"), "application/json; charset=utf-8");
  }
  EXPECT_FALSE(reached);
}

// Covers three kinds of failure: an ordinary exception, a broken pipe, and a thrown value that
// does not derive from std::exception and so needs a catch of its own.
TEST(Recovery, FailuresBecomeThe500Reply) {
  LogCapture log;
  server::Engine e;
  e.Use(api::Recovery());
  e.Handle("GET", "/boom", [](server::Context&) { throw std::runtime_error("db gone"); });
  // EPIPE means that the peer has closed the connection, so there is nobody left to read an error
  // reply.
  e.Handle("GET", "/pipe", [](server::Context&) {
    throw std::system_error(EPIPE, std::system_category(), "write");
  });
  e.Handle("GET", "/text", [](server::Context&) { throw std::string("plain"); });
  // Three of these headers carry something secret and User-Agent does not, so the logged dump can
  // be checked for both hiding and keeping.
  std::vector<std::pair<std::string, std::string>> hdr = {
      {"Authorization", "Bearer secret"}, {"Cookie", "token=secret"}, {"X-Medusa", "sig"},
      {"User-Agent", "t"}};

  // With the flag off the reply holds the error text alone, while the stack still goes to the log
  // record.
  api::RecoveryDebug = false;
  auto r = Serve(e, "GET", "/boom?x=1", hdr);
  EXPECT_EQ(r->response().status, 500);
  EXPECT_EQ(r->response().body, R"({"code":500,"data":{"error":"db gone"},"msg":"服务器内部错误，请稍后重试"})");
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].first, "[Recovery from panic]");
  auto dump = std::string(log.lines[0].second.at("request").as_string());
  EXPECT_NE(dump.find("GET /boom?x=1 HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(dump.find("User-Agent: t\r\n"), std::string::npos);
  // Both the Authorization and the Cookie value contain this word, so one search covers the two;
  // the next line does the same for X-Medusa.
  EXPECT_EQ(dump.find("secret"), std::string::npos);
  EXPECT_EQ(dump.find("sig"), std::string::npos);
  EXPECT_FALSE(log.lines[0].second.at("stack").as_array().empty());

  api::RecoveryDebug = true;
  r = Serve(e, "GET", "/text");
  utils::Value v;
  // Parsed instead of compared as text, because the stack in a debug reply differs from build to
  // build.
  ASSERT_TRUE(utils::Json.Parse(r->response().body, v).ok());
  EXPECT_EQ(v.at("data").at("error"), "plain");
  EXPECT_TRUE(v.at("data").at("stack").is_array());
  // The flag is global, so it is turned off again for the tests that follow in this process.
  api::RecoveryDebug = false;

  // Drops what the earlier requests logged, so the size check below counts the broken pipe alone.
  log.lines.clear();
  r = Serve(e, "GET", "/pipe");
  EXPECT_TRUE(r->response().body.empty());
  // A broken pipe gets neither a body nor status 500. It leaves one "middleware" log line and one
  // entry in the context's errors instead.
  EXPECT_NE(r->response().status, 500);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].first, "middleware");
  EXPECT_EQ(r->errors.size(), 1u);
}

// On "/" a failing middleware does not end the request: the next one in the chain still runs and
// its reply stands, where another path would get the 500.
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
  // Does nothing on purpose, so the "ok" checked below can come from the second middleware alone.
  e.NoRoute([](server::Context&) {});
  auto r = Serve(e, "GET", "/");
  EXPECT_EQ(trace, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(r->response().body, "ok");
}

}  // namespace

namespace {

// Runs the test in a temporary working directory, so the lock file test is hermetic.
struct InTempDir {
  // `old` is the directory to return to and `dir` the one to delete. The working directory belongs
  // to the whole process, so the destructor has to undo the change.
  std::string old, dir;
  InTempDir() {
    char buf[4096];
    old = ::getcwd(buf, sizeof buf) ? buf : ".";
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/mw-XXXXXX";
    dir = ::mkdtemp(tmpl);
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  ~InTempDir() {
    // Step out of the directory before deleting it. The error_code overload then keeps a failed
    // removal from throwing out of a destructor.
    EXPECT_EQ(::chdir(old.c_str()), 0);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace

// While install.lock exists the setup is unfinished: GET "/" is redirected to the installer and
// API calls are refused, but the install and admin paths pass. Without the file it turns round,
// and the paths under /dev/install are the refused ones. A refusal is an HTTP 200 whose JSON
// carries code 411.
TEST(Install, GateFollowsTheLockFile) {
  InTempDir tmp;
  server::Engine e;
  e.Use(api::Install());
  // Seeing "fallback" in a reply means that the gate let the request through.
  e.NoRoute([](server::Context& c) { c.String(404, "fallback"); });
  struct Case {
    bool locked;
    const char *method, *path;
    int status;
    std::string body;  // "" for a redirect
  } cases[] = {
      {true, "GET", "/", 302, ""},
      {true, "POST", "/", 404, "fallback"},
      {true, "GET", "/api/article/find", 200, R"({"code":411,"data":null,"msg":"安装引导未完成，禁止访问！"})"},
      {true, "GET", "/dev/install/step", 404, "fallback"},
      {true, "GET", "/admin/index.html", 404, "fallback"},
      {false, "GET", "/dev/install", 200, R"({"code":411,"data":null,"msg":"程序已完成安装，禁止访问！"})"},
      {false, "POST", "/dev/install/db", 200, R"({"code":411,"data":null,"msg":"程序已完成安装，禁止访问！"})"},
      {false, "GET", "/dev/info", 404, "fallback"},
      {false, "GET", "/api/article/find", 404, "fallback"},
      {false, "GET", "/", 404, "fallback"},
  };
  for (const auto& c : cases) {
    // The temporary stream closes at the end of the statement, so the file is on disk before the
    // recheck looks for it.
    if (c.locked) std::ofstream("install.lock") << "";
    else std::filesystem::remove("install.lock");
    // The gate remembers the lock state between looks at the file; without this call a case could
    // be judged by the state of the case before it.
    api::RecheckInstallLock();
    auto ctx = Serve(e, c.method, c.path);
    EXPECT_EQ(ctx->response().status, c.status) << c.method << " " << c.path;
    if (c.status == 302) EXPECT_EQ(ctx->response().headers.Get("Location"), "/admin/#/install");
    else EXPECT_EQ(ctx->response().body, c.body) << c.path;
  }
  // a change made from outside shows within the gate's interval, without a recheck
  std::ofstream("install.lock") << "";
  bool refused = false;
  // The last case removed the file, so the gate starts out open. Up to 50 tries with 20 ms between
  // them give it about a second to notice the new file, and the loop stops at the first refusal.
  for (int i = 0; i < 50 && !refused; ++i) {
    refused = Serve(e, "GET", "/api/x")->response().body.find("411") != std::string::npos;
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(refused);
}

namespace {

// Builds a context for functions that are called without an engine. An empty content type adds no
// header at all, which the tests use for a request that does not declare its body.
std::unique_ptr<server::Context> WithBody(std::string method, std::string target,
                                          std::string content_type, std::string body) {
  server::Request r;
  r.method = std::move(method);
  r.SetTarget(target);
  if (!content_type.empty()) r.headers.Add("Content-Type", content_type);
  r.body = std::move(body);
  return std::make_unique<server::Context>(std::move(r));
}

}  // namespace

TEST(Params, MergesBodyFormAndQuery) {
  const std::string mp =
      "--B\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nhello\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nDATA\r\n--B--\r\n";
  // `want` is the merged map encoded as JSON. The query beats the body: with ?id=5 and {"id":3}
  // the result is "5", a string, since query values carry no type. An undeclared body "a=1" is
  // read as a form for GET but not for POST, and a repeated plain key such as k=1&k=2 keeps its
  // first value.
  struct Case {
    const char *method, *target, *type;
    std::string body, want;
  } cases[] = {
      {"POST", "/api/x", "application/json", R"({"a":1,})", R"({"a":1})"},
      {"POST", "/api/x", "application/json", R"({"a":[1,2 ,] })", R"({"a":[1,2]})"},
      {"POST", "/api/x", "", "{bad", "{}"},  // without a type a broken body is no body
      {"POST", "/api/x", "application/json", "", "{}"},
      {"POST", "/api/x?id=5", "application/json", R"({"id":3,"b":true})", R"({"id":"5","b":true})"},
      {"GET", "/api/x", "", "a=1", R"({"a":"1"})"},
      {"POST", "/api/x", "", "a=1", "{}"},
      {"PUT", "/api/x", "application/x-www-form-urlencoded", "tags[]=a&tags[]=b&u[n]=x&k=1&k=2",
       R"({"k":"1","tags":["a","b"],"u":{"n":"x"}})"},
      {"POST", "/api/x", "multipart/form-data; boundary=B", mp, R"({"title":"hello"})"},
      {"POST", "/api/x", "multipart/form-data", mp, "{}"},
      {"GET", "/api/x", "", "", "{}"},
      {"GET", "/api/x?u[a]=1", "", "u[b]=2", R"({"u":{"a":"1"}})"},  // the query's map wins whole
  };
  for (const auto& c : cases) {
    auto ctx = WithBody(c.method, c.target, c.type, c.body);
    utils::Map got;
    EXPECT_TRUE(api::MergeParams(*ctx, got).ok()) << c.target << " " << c.body;
    EXPECT_EQ(utils::Json.Encode(utils::Value(got)), c.want) << c.target << " " << c.body;
    EXPECT_EQ(ctx->Body(), c.body);  // the body stays readable
  }
  // a multipart upload keeps its file for the handler
  auto up = WithBody("POST", "/api/x", "multipart/form-data; boundary=B", mp);
  // An ASSERT, because the next line dereferences the pointer. No MergeParams call comes before
  // it, so FormFile must parse the body by itself.
  ASSERT_NE(up->FormFile("file"), nullptr);
  EXPECT_EQ(up->FormFile("file")->data, "DATA");
}

// A body typed as JSON that is no JSON object is refused whole, whatever the query holds.
TEST(Params, ATypedJsonBodyThatIsNoObjectIsRefused) {
  // The list mixes broken JSON with values such as 3 and null that are valid JSON but no object;
  // they all get the same message.
  for (std::string body : {"[1,2]", "{bad", R"({"title":)", "<xml/>", "\"text\"", "3", "null"}) {
    // The charset parameter must not keep the type from being recognised as JSON.
    for (const char* type : {"application/json", "application/json; charset=utf-8"}) {
      auto ctx = WithBody("POST", "/api/x?a=1", type, body);
      utils::Map got;
      auto e = api::MergeParams(*ctx, got);
      // A success is turned into "", so a body accepted by mistake shows up as a plain mismatch.
      EXPECT_EQ(e.ok() ? "" : e.message(), "JSON 字段解析失败！") << body;
      EXPECT_TRUE(got.empty()) << body;
    }
  }
}

// Past a bound nothing is converted: the error comes back and the map stays empty.
TEST(Params, BombsAreRefusedBeforeAnythingIsBuilt) {
  // Writes n numbered pairs: keys("k", 3, "") gives "k0=1&k1=1&k2=1".
  auto keys = [](std::string_view prefix, int n, std::string_view suffix) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? "&" : "") + std::string(prefix) + std::to_string(i) + std::string(suffix) + "=1";
    return out;
  };
  // Becomes d[x][x][x][x][x][x][x][x], a name nested eight levels deep, which is past what is
  // accepted.
  std::string deep = "d";
  for (int i = 0; i < 8; ++i) deep += "[x]";
  // The rows sit on both sides of the bounds. 1000 keys pass and 1001 fail; index 1000 in brackets
  // fails while 0 and 1 pass. The sum counts when query and form come together: 600 + 600 = 1200
  // is refused, 500 + 500 = 1000 is not.
  struct Case {
    const char* method;
    std::string target, type, body;
    bool refused;
  } cases[] = {
      {"GET", "/api/x?" + keys("k", 1000, ""), "", "", false},
      {"GET", "/api/x?" + keys("k", 1001, ""), "", "", true},
      {"GET", "/api/x?" + keys("k", 1000, "[1000]"), "", "", true},
      {"GET", "/api/x?k[1000]=1", "", "", true},
      {"GET", "/api/x?k[0]=1&k[1]=2", "", "", false},
      {"GET", "/api/x?" + deep + "=1", "", "", true},
      {"POST", "/api/x", "application/x-www-form-urlencoded", "k[1000]=1", true},
      {"POST", "/api/x", "application/x-www-form-urlencoded", keys("k", 1001, ""), true},
      {"POST", "/api/x", "multipart/form-data; boundary=B",
       "--B\r\nContent-Disposition: form-data; name=\"k[1000]\"\r\n\r\n1\r\n--B--\r\n", true},
      // the query and the form body share one bound
      {"POST", "/api/x?" + keys("q", 600, ""), "application/x-www-form-urlencoded", keys("b", 600, ""), true},
      {"POST", "/api/x?" + keys("q", 500, ""), "application/x-www-form-urlencoded", keys("b", 500, ""), false},
      // a JSON body is not a form
      {"POST", "/api/x?a=1", "application/json", R"({"k":[1,2,3]})", false},
  };
  for (const auto& c : cases) {
    auto ctx = WithBody(c.method, c.target, c.type, c.body);
    utils::Map got;
    // Some targets and bodies run to thousands of characters, so a failure prints just their
    // start.
    EXPECT_EQ(!api::MergeParams(*ctx, got).ok(), c.refused) << c.target.substr(0, 60) << " " << c.body.substr(0, 60);
    // Each accepted row carries at least one parameter, so an empty map and a refusal must go
    // together.
    EXPECT_EQ(got.empty(), c.refused);
  }
}

// The trailing-comma repair of JSON bodies: commas inside string values are the sender's text.
TEST(Params, TrailingCommaRepairLeavesStringsAlone) {
  // These are raw strings, so each backslash is a character of the body. In "C:\\" the first
  // backslash escapes the second and the quote closes the string, so the comma after it is
  // dropped. In "say \", ]" the quote itself is escaped, so the comma behind it is still text.
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"remark":"list: [a, b, ] and {x, }"})", R"({"remark":"list: [a, b, ] and {x, }"})"},
      {R"({"remark":"a, }",})", R"({"remark":"a, }"})"},
      {R"({"q":"say \", ]",})", R"({"q":"say \", ]"})"},            // an escaped quote stays inside
      {R"({"p":"C:\\",})", R"({"p":"C:\\"})"},                      // a backslash that ends the string
      {R"({"p":"C:\\\", ]"})", R"({"p":"C:\\\", ]"})"},             // backslash, then an escaped quote
      {R"({"a":[{"b":",]"},],})", R"({"a":[{"b":",]"}]})"},
      {"{\"a\":[1,\n\t2 ,\r\n ]\n,}", R"({"a":[1,2]})"},
      {R"({"a":",", "b":"}"})", R"({"a":",","b":"}"})"},
  };
  for (const auto& c : cases) {
    // Goes through MergeParams and is encoded again, so `want` has no whitespace left between
    // tokens.
    auto ctx = WithBody("POST", "/api/x", "application/json", c.body);
    utils::Map got;
    ASSERT_TRUE(api::MergeParams(*ctx, got).ok()) << c.body;
    EXPECT_EQ(utils::Json.Encode(utils::Value(got)), c.want) << c.body;
  }
  // Called directly, the repair takes out the comma alone and leaves the space after it.
  EXPECT_EQ(api::DropTrailingCommas(R"(["x, ]", 1, ])"), R"(["x, ]", 1 ])");
}

// The parameter middleware writes process-wide state (the settings file): a root of its own.
class ParamsInRoot : public coretest::TempRoot {};

// Background tasks hold per-thread crypto state: end them before the process exits.
struct StopBackground : ::testing::Environment {
  // gtest calls this after the last test of the program, while main is still running.
  void TearDown() override { utils::Background.Shutdown(); }
};
// Initialising this constant registers the environment before main starts the tests. gtest takes
// ownership of the object, so nothing here deletes it.
const auto* const kStopBackground = ::testing::AddGlobalTestEnvironment(new StopBackground);

TEST(SecretKey, NamesThatHoldSecrets) {
  // The secret word may stand anywhere in the name and in any case, as in newPassWord. The two
  // long names differ in their last word, so a search that stopped early would miss the first of
  // them.
  struct Case {
    const char* key;
    bool secret;
  } cases[] = {
      {"password", true}, {"newPassWord", true}, {"api_KEY", true}, {"verifyCode", true},
      {"X-Ticket", true}, {"to\u212Aen", true},  // a Kelvin sign folds to "k"
      {"title", false}, {"page", false}, {"名称", false}, {"名称Token", true},
      // longer than the stack buffer of the plain search
      {"a_rather_long_parameter_name_that_goes_on_and_on_past_sixty_four_PassWord", true},
      {"a_rather_long_parameter_name_that_goes_on_and_on_past_sixty_four_letters", false},
  };
  for (const auto& c : cases) EXPECT_EQ(api::SecretKey(c.key), c.secret) << c.key;
}

TEST(DumpRequest, MasksSecretHeadersAndQueryValues) {
  server::Request r;
  r.method = "GET";
  // "api%5Fkey" decodes to api_key, so the name is judged decoded but written out as it came.
  // "flag" has no value and stays as it is.
  r.SetTarget("/api/x?token=abc&page=2&api%5Fkey=k&flag");
  r.headers.Add("Authorization", "Bearer t");
  r.headers.Add("Accept", "*/*");
  EXPECT_EQ(api::DumpRequest(r),
            "GET /api/x?token=******&page=2&api%5Fkey=******&flag HTTP/1.1\r\n"
            "Authorization: ******\r\nAccept: */*\r\n\r\n");
}

TEST_F(ParamsInRoot, RecordsAddressIpAndPort) {
  server::Engine e;
  e.Use(api::Params());
  // Joins what the handler saw as domain|ip|port|params, so one comparison covers all four.
  std::string seen;
  e.Handle("GET", "/api/x", [&](server::Context& c) {
    seen = c.domain + "|" + c.ip + "|" + std::to_string(c.port) + "|" + utils::Json.Encode(utils::Value(c.params));
  });
  // The port comes from the host when it names one, otherwise from the scheme: 443 for https, 80
  // for http. X-Host goes before Host, and the last item of X-Forwarded-For becomes the IP;
  // without that header it is the peer's own.
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  } cases[] = {
      {{{"Host", "example.com:8080"}}, R"(http://example.com:8080|127.0.0.9|8080|{"q":"1"})"},
      {{{"Host", "example.com"}, {"X-Scheme", "https"}}, R"(https://example.com|127.0.0.9|443|{"q":"1"})"},
      {{{"Host", "example.com"}}, R"(http://example.com|127.0.0.9|80|{"q":"1"})"},
      {{{"Host", "a"}, {"X-Host", "site.cn:9000"}, {"X-Forwarded-For", "1.2.3.4, 5.6.7.8"}},
       R"(http://site.cn:9000|5.6.7.8|9000|{"q":"1"})"},  // the item the proxy appended
  };
  for (const auto& c : cases) {
    server::Request r;
    r.method = "GET";
    r.SetTarget("/api/x?q=1");
    r.remote_addr = "127.0.0.9:5000";  // a loopback peer: a trusted proxy by default
    r.remote_ip = "127.0.0.9";
    for (auto& [k, v] : c.headers) r.headers.Add(k, v);
    server::Context ctx(std::move(r));
    e.Serve(ctx);
    EXPECT_EQ(seen, c.want);
    utils::Background.WaitIdle();  // the bookkeeping of one request at a time: the last one wins
  }
  // no address of an unchecked request reaches what everybody is served
  std::string before = core::Env.Get().Storage.Local.Domain;
  EXPECT_NE(before, "http://site.cn:9000");
  // a host of the allowed list does, and every other host is refused
  core::Env.AllowedHosts = {"site.cn"};
  for (auto [host, code] : {std::pair{"evil.cn", 400}, std::pair{"site.cn:9000", 200}}) {
    server::Request r;
    r.method = "GET";
    r.SetTarget("/api/x?q=1");
    r.remote_addr = "127.0.0.9:5000";
    r.headers.Add("Host", host);
    server::Context ctx(std::move(r));
    // Emptied first, so that an empty string afterwards proves the handler was not reached.
    seen.clear();
    e.Serve(ctx);
    utils::Background.WaitIdle();
    EXPECT_EQ(seen.empty(), code == 400) << host;
    if (code == 400) {
      EXPECT_NE(ctx.response().body.find("\"code\":400"), std::string::npos) << ctx.response().body;
    }
  }
  core::Env.AllowedHosts.clear();
  // The accepted request had no X-Scheme header, hence http. Its address is written in the
  // background, so it can be relied on here because the loop waited for idle.
  EXPECT_EQ(core::Env.Current().Storage.Local.Domain, "http://site.cn:9000");
}

// Every handler that reads `ids` gets at most a thousand of them; the refusal comes first.
TEST_F(ParamsInRoot, IdListsAreCapped) {
  server::Engine e;
  e.Use(api::Params());
  int reached = 0;
  e.Handle("DELETE", "/api/x", [&](server::Context& c) {
    ++reached;
    c.String(200, "ok");
  });
  // Writes the numbers 1 to n: run(3, ",") gives "1,2,3".
  auto run = [](int n, const std::string& sep) {
    std::string out;
    for (int i = 1; i <= n; ++i) out += (i > 1 ? sep : "") + std::to_string(i);
    return out;
  };
  // The ids are counted however they are packed: as a list, as text split by commas or bars, over
  // several items (600 + 401 = 1001), inside a nested list, or URL-encoded. The last row uses the
  // key `id`, which has no cap.
  struct Case {
    std::string type, body;
    bool refused;
  } cases[] = {
      {"application/json", R"({"ids":[)" + run(1000, ",") + "]}", false},
      {"application/json", R"({"ids":[)" + run(1001, ",") + "]}", true},
      {"application/json", R"({"ids":")" + run(1000, ",") + R"("})", false},
      {"application/json", R"({"ids":")" + run(1001, "|") + R"("})", true},
      {"application/json", R"({"ids":[")" + run(600, ",") + R"(",")" + run(401, ",") + R"("]})", true},
      {"application/json", R"({"ids":[[)" + run(1001, ",") + "]]}", true},
      {"application/x-www-form-urlencoded", "ids=" + run(1001, "%2C"), true},
      {"application/json", R"({"id":[)" + run(1001, ",") + "]}", false},
  };
  for (const auto& c : cases) {
    server::Request r;
    r.method = "DELETE";
    r.SetTarget("/api/x");
    r.remote_ip = "10.0.0.9";
    r.headers.Add("Content-Type", c.type);
    r.body = c.body;
    server::Context ctx(std::move(r));
    // The handler is shared by the cases, so a refusal is seen as a counter that did not move.
    int before = reached;
    e.Serve(ctx);
    EXPECT_EQ(reached == before, c.refused) << c.body.substr(0, 40);
    if (c.refused) {
      EXPECT_NE(ctx.response().body.find("\"code\":400"), std::string::npos) << ctx.response().body;
    }
  }
  // Work still queued would otherwise run on past the end of this test.
  utils::Background.WaitIdle();
}

// The request log of the running engine: one line per request, in the file soon after the reply
// although the request never left the I/O thread; none while the log is off.
class RequestLogInRoot : public coretest::TempRoot {};

TEST_F(RequestLogInRoot, OneLinePerRequestAndNoneWhenOff) {
  core::LogBuilder.Init();
  core::Env.Adopt([](core::types::EnvConfig& c) { c.Log.On = true; });
  server::Engine e;
  // Both steps are declared as never blocking, so Start can finish the request on the calling
  // thread. That matters because the context is a local of `request` and is gone when it returns.
  e.Use(api::Logger(), server::Blocking::kNever);
  e.NoRoute([](server::Context& c) { c.String(404, "none"); }, server::Blocking::kNever);
  const std::string info = core::Log.Current()->info->path();
  // Opens the file anew on each call, so lines written since the last look are seen.
  auto lines = [&] {
    std::ifstream f(info);
    std::vector<std::string> out;
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  };
  auto request = [&](const char* target) {
    server::Request r;
    r.method = "GET";
    r.SetTarget(target);
    r.remote_ip = "10.0.0.9";
    server::Context ctx(std::move(r));
    EXPECT_TRUE(e.Start(ctx));
  };
  request("/api/x");
  request("/favicon.ico");  // assets are not logged
  std::vector<std::string> got;
  // The line is written after the reply, so the test polls: up to 100 tries of 20 ms, about two
  // seconds, ending at the first line.
  for (int i = 0; i < 100 && got.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    got = lines();
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find(R"("msg":"middleware")"), std::string::npos) << got[0];
  EXPECT_NE(got[0].find(R"("path":"/api/x")"), std::string::npos) << got[0];

  core::Env.Adopt([](core::types::EnvConfig& c) { c.Log.On = false; });
  request("/api/y");
  // A missing line cannot be polled for, so the test waits a fixed time and then flushes.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  core::Log.Flush();
  // Also catches a late line for the favicon, which could have arrived after the first count.
  EXPECT_EQ(lines().size(), 1u);
}

// The request's record fields as one JSON value; null when it has none.
utils::Value LogFields(const server::Context& ctx, std::chrono::nanoseconds cost) {
  core::RecordFields f;
  // A false result means that the request is not to be logged, which the tests see as null.
  if (!api::RequestLogFields(ctx, cost, f)) return nullptr;
  utils::Value v;
  // Parsing the text back also checks that the record is valid JSON.
  EXPECT_TRUE(utils::Json.Parse(f.Object(), v).ok()) << f.Object();
  return v;
}

TEST(Logger, RecordSkipsAssetsAndHidesSecrets) {
  auto ctx = WithBody("POST", "/api/article/create", "application/json", "");
  // Masking reaches into nested maps and replaces the secret values alone, so `n` stays the number
  // 1.
  ctx->params = utils::Map{{"title", "t"}, {"password", "p"}, {"nested", utils::Map{{"apiKey", "k"}, {"n", 1}}}};
  ctx->ip = "1.2.3.4";
  ctx->errors = {"first", "second"};
  auto f = LogFields(*ctx, std::chrono::microseconds(1500));
  ASSERT_TRUE(f.is_object());
  EXPECT_EQ(utils::Json.Encode(f.at("params")), R"({"title":"t","password":"******","nested":{"apiKey":"******","n":1}})");
  EXPECT_EQ(f.at("errors"), "Error #01: first\nError #02: second\n");
  EXPECT_EQ(f.at("cost"), "1.5ms");
  EXPECT_EQ(f.at("ip"), "1.2.3.4");
  // An exact count, so a field added to the record has to be entered here as well.
  EXPECT_EQ(f.as_object().size(), 7u);

  // requests that carry credentials keep their parameters out, whatever the case of the path
  struct PathCase {
    const char* path;
    bool params_kept;
  } paths[] = {
      {"/api/comm/sign-in", false}, {"/api/comm/Sign-Up", false}, {"/api/users/reset-PASSWORD", false},
      {"/api/comm/verify-code", false}, {"/api/article/find", true},
  };
  for (const auto& c : paths) {
    auto sign = WithBody("POST", c.path, "application/json", "");
    sign->params = utils::Map{{"account", "a"}};
    // The params field is present in both cases; for a path that carries credentials its value is
    // null.
    EXPECT_EQ(LogFields(*sign, {}).at("params").is_null(), !c.params_kept) << c.path;
  }
  for (auto path : {"/", "/favicon.ico", "/admin/app.js"}) {
    auto asset = WithBody("GET", path, "", "");
    EXPECT_TRUE(LogFields(*asset, {}).is_null()) << path;
  }
}

// A hostile request makes one short line: each text cut, the parameters cut as a whole.
TEST(Logger, RecordIsBounded) {
  auto ctx = WithBody("POST", "/api/article/create", "application/json", "");
  utils::Map many;
  // A thousand values of 130 bytes make 130000 bytes, over ten times the limit checked for the
  // whole line.
  for (int i = 0; i < 1000; ++i) many["k" + std::to_string(i)] = std::string(130, 'v');
  // The telling word comes after 10000 other characters, so the name must be judged in full and
  // not by the part that fits in the line.
  const std::string long_key = std::string(10000, 'n') + "password";
  ctx->params = utils::Map{{"big", std::string(1 << 20, 'x')},
                           {"list", utils::List{utils::Map{{"token", "t"}}, "中文"}},
                           {long_key, "secret"},
                           {"many", std::move(many)}};
  ctx->request().headers.Add("User-Agent", std::string(100000, 'u'));
  core::RecordFields f;
  ASSERT_TRUE(api::RequestLogFields(*ctx, {}, f));
  const std::string line = f.Object();
  EXPECT_LT(line.size(), 12000u);
  // 1 << 20 is 1048576: a cut text states its full length, and so does the 100000-byte User-Agent
  // below.
  EXPECT_NE(line.find("...(1048576 bytes)"), std::string::npos);
  EXPECT_NE(line.find("...(100000 bytes)"), std::string::npos);
  EXPECT_NE(line.find(R"([{"token":"******"},"中文"])"), std::string::npos) << line.substr(0, 300);
  // The word occurs nowhere but as the value under the long key.
  EXPECT_EQ(line.find("secret"), std::string::npos);
  EXPECT_NE(line.find(" more"), std::string::npos);  // what did not fit is counted
}

TEST(CoreRequest, TypedStateAndFreeKeys) {
  server::Request r;
  r.method = "POST";
  r.SetTarget("/api/x?a=1");
  r.headers.Add("Cookie", "t=v");
  r.headers.Add("User-Agent", "ua");
  r.remote_addr = "9.9.9.9:1";
  server::Context ctx(std::move(r));
  server::CoreRequest req(ctx);
  // "params" and "ip" land in typed fields of the context, as the checks below show, while a key
  // without such a field, like "other", is read back through Get.
  req.Set("params", utils::Map{{"id", 7}});
  req.Set("ip", "1.1.1.1");
  req.Set("user", utils::Map{{"id", 3}});
  req.Set("other", "x");
  EXPECT_EQ(ctx.params.at("id"), 7);
  EXPECT_EQ(ctx.ip, "1.1.1.1");
  EXPECT_EQ(req.Get("other"), "x");
  // An unknown key reads as null instead of failing.
  EXPECT_TRUE(req.Get("missing").is_null());
  EXPECT_EQ(req.Params().at("id"), 7);
  EXPECT_EQ(req.Cookie("t"), "v");
  EXPECT_EQ(req.Query("a"), "1");
  EXPECT_EQ(req.PeerAddress(), "9.9.9.9:1");
  // The copy has to answer for headers, cookies, stored values and the path just as the live
  // request does; the header is asked for in another case than it was sent.
  auto copy = req.Snapshot();
  EXPECT_EQ(copy.Header("user-agent"), "ua");
  EXPECT_EQ(copy.Cookie("t"), "v");
  EXPECT_EQ(copy.Get("user"), req.Get("user"));
  EXPECT_EQ(copy.Path(), "/api/x");
}
