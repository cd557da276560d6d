// The developer group as the server mounts it: the three controllers, their verb handlers and
// allow maps, the key order of the map replies and the signature self-test.
#include <ctime>

#include "core/env.h"
#include "core/sign.h"
#include "dev/control.h"
#include "dev/fixture.h"
#include "dev/install.h"
#include "dev/route.h"
#include "utils/cipher.h"
#include "utils/hash.h"
#include "utils/record.h"
#include "utils/text.h"

namespace {

// The developer routes mounted in a root of their own.
class DevRoutes : public devtest::WorkingRoot {
 protected:
  server::Engine engine;

  void SetUp() override {
    WorkingRoot::SetUp();
    dev::Route(engine);
  }

  struct Reply {
    std::string body;
    utils::Value json;
  };
  Reply Call(const std::string& method, const std::string& target,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    server::Request req;
    req.method = method;
    EXPECT_TRUE(req.SetTarget(target)) << target;
    req.remote_addr = "127.0.0.1";
    for (auto& [k, v] : headers) req.headers.Add(k, v);
    server::Context ctx(std::move(req));
    engine.Serve(ctx);
    Reply r{ctx.response().body, nullptr};
    EXPECT_EQ(ctx.response().status, 200) << target;
    EXPECT_TRUE(utils::Json.Parse(r.body, r.json).ok()) << r.body;
    return r;
  }
};

TEST_F(DevRoutes, NamesReachTheirHandlersOrThe405) {
  struct Case {
    const char* method;
    const char* target;
    std::string body;  // exact, or "" when only the code is checked
    int code;
  } cases[] = {
      {"GET", "/dev/info/memory", R"({"code":405,"data":null,"msg":"方法调用错误：memory is not in allow"})", 405},
      {"DELETE", "/dev/debug/sign", R"({"code":405,"data":null,"msg":"方法调用错误：allow is empty"})", 405},
      {"PUT", "/dev/info/time", R"({"code":405,"data":null,"msg":"方法调用错误：allow is empty"})", 405},
      {"POST", "/dev/info/time", R"({"code":405,"data":null,"msg":"方法调用错误：allow is empty"})", 405},
      {"PUT", "/dev/install/init", R"({"code":405,"data":null,"msg":"方法调用错误：allow is empty"})", 405},
      {"GET", "/dev/install/init", R"({"code":405,"data":null,"msg":"方法调用错误：init is not in allow"})", 405},
      {"GET", "/dev/debug", R"({"code":200,"data":null,"msg":"好的！"})", 200},
      {"POST", "/dev/debug", R"({"code":200,"data":null,"msg":"好的！"})", 200},
      {"DELETE", "/dev/debug", R"({"code":200,"data":null,"msg":"好的！"})", 200},
      {"PATCH", "/dev/debug", R"({"code":200,"data":null,"msg":"好的！"})", 200},
      {"GET", "/dev/info/time", "", 200},
      {"GET", "/dev/info/TIME", "", 200},
      {"GET", "/dev/info/System", "", 200},
      {"GET", "/dev/info/Version", "", 200},
      {"PUT", "/dev/info", "", 200},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.target);
    if (!c.body.empty()) EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    ASSERT_TRUE(r.json.is_object()) << r.body;
    EXPECT_EQ(utils::cast::Int64(r.json.as_object().at("code")), c.code) << c.method << " " << c.target;
  }
}

// Maps come out in name order at every depth; the installer answers through the envelope.
TEST_F(DevRoutes, InformationRepliesInKeyOrder) {
  auto keys = [](const utils::Value& v) {
    std::vector<std::string> out;
    for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
    return out;
  };
  using Keys = std::vector<std::string>;
  auto index = Call("GET", "/dev/info", {{"User-Agent", "probe/1"}});
  EXPECT_EQ(keys(index.json), (Keys{"code", "data", "msg"}));
  const auto& data = index.json.as_object().at("data");
  EXPECT_EQ(keys(data), (Keys{"client", "no", "runtime", "time", "version"}));
  EXPECT_EQ(keys(data.as_object().at("runtime")), (Keys{"arch", "cpu", "os", "tasks"}));
  EXPECT_EQ(keys(data.as_object().at("time")), (Keys{"date", "unix", "zone"}));
  EXPECT_EQ(keys(data.as_object().at("version")), (Keys{"compiler", "quen"}));
  EXPECT_EQ(utils::cast::String(data.as_object().at("client").as_object().at("agent")), "probe/1");
  EXPECT_EQ(utils::cast::String(data.as_object().at("no")), utils::Hash.Sum32(core::Env.SN));
  EXPECT_EQ(utils::cast::String(data.as_object().at("version").as_object().at("quen")), core::Env.Version);
  EXPECT_GT(utils::cast::Int64(data.as_object().at("runtime").as_object().at("tasks")), 0);

  auto version = Call("GET", "/dev/info/Version");
  EXPECT_EQ(utils::Json.Encode(version.json.as_object().at("data")), utils::Json.Encode(data.as_object().at("version")));

  auto time = Call("GET", "/dev/info/time");
  int64_t unix_now = utils::cast::Int64(time.json.as_object().at("data").as_object().at("unix"));
  EXPECT_LE(std::abs(unix_now - static_cast<int64_t>(std::time(nullptr))), 2);

  auto system = Call("GET", "/dev/info/system", {{"Host", "site.test:8081"}});
  const auto& sys = system.json.as_object().at("data");
  EXPECT_EQ(keys(sys), (Keys{"cpu", "domain", "memory", "os", "path", "pid", "port", "tasks"}));
  EXPECT_EQ(keys(sys.as_object().at("port")), (Keys{"real", "run"}));
  EXPECT_EQ(utils::cast::Int64(sys.as_object().at("port").as_object().at("run")), 8081);
  EXPECT_EQ(utils::cast::Int64(sys.as_object().at("pid")), static_cast<int64_t>(::getpid()));
  EXPECT_EQ(utils::cast::String(sys.as_object().at("path")), devtest::fs::current_path().string());
  ASSERT_TRUE(sys.as_object().at("memory").is_object());
  EXPECT_EQ(keys(sys.as_object().at("memory")), (Keys{"free", "total", "used"}));

  auto summary = Call("POST", "/dev/install", {{"User-Agent", "probe/2"}});
  EXPECT_EQ(keys(summary.json), (Keys{"msg", "code", "data"}));
  const auto& sd = summary.json.as_object().at("data").as_object();
  EXPECT_EQ(utils::cast::Int64(sd.at("compare")), 1);
  EXPECT_EQ(utils::cast::String(sd.at("agent")), "probe/2");
  EXPECT_EQ(utils::cast::String(sd.at("quen")), core::Env.Version);
  EXPECT_EQ(utils::cast::String(sd.at("system").as_object().at("os")), "linux");
}

TEST_F(DevRoutes, SignSelfTest) {
  // no headers: the checker's own reason
  auto bare = Call("GET", "/dev/debug/sign?b=2&a=1");
  const auto& d0 = bare.json.as_object().at("data").as_object();
  EXPECT_FALSE(d0.at("check").as_bool());
  EXPECT_EQ(utils::cast::String(d0.at("reason")), "X-Ss-Stub 缺失");
  EXPECT_EQ(utils::cast::String(d0.at("x-medusa")), "");
  EXPECT_EQ(utils::cast::String(d0.at("ASCII")), "a=1&b=2");

  // a signature made here, with the transport key in plain Base64
  const std::string key = "ABCDEFGHIJKLMNOP", iv = "QRSTUVWXYZ012345";
  utils::Map params{{"a", "1"}, {"b", "2"}, {"empty", ""}};
  std::string stub = utils::Hash.Md5(utils::Ascii.ToString(params, true));
  for (char& ch : stub) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string helios = utils::Base64.Encode(key + iv);
  auto medusa = utils::AES(key, iv).Encrypt(std::string("secret payload"));
  ASSERT_TRUE(medusa.Error.ok());
  std::vector<std::pair<std::string, std::string>> headers{
      {"X-Khronos", std::to_string(std::time(nullptr))},
      {"X-Ss-Stub", stub},
      {"X-Helios", helios},
      {"X-Medusa", medusa.Text},
  };
  for (const char* method : {"GET", "POST"}) {
    auto ok = Call(method, "/dev/debug/sign?b=2&a=1&empty=", headers);
    const auto& d = ok.json.as_object().at("data").as_object();
    EXPECT_TRUE(d.at("check").as_bool()) << method << " " << ok.body;
    EXPECT_EQ(utils::cast::String(d.at("reason")), "签名成功！这是伟大事业的开始！") << method;
    EXPECT_EQ(utils::cast::String(d.at("x-medusa")), "secret payload") << method;
    EXPECT_EQ(utils::cast::String(d.at("headers").as_object().at("X-Helios")), helios) << method;
    EXPECT_EQ(utils::cast::String(d.at("params").as_object().at("a")), "1") << method;
  }

  // a payload the key does not open
  headers[3].second = "bm90IGNpcGhlcnRleHQ=";
  auto bad = Call("GET", "/dev/debug/sign?b=2&a=1&empty=", headers);
  const auto& d2 = bad.json.as_object().at("data").as_object();
  EXPECT_TRUE(d2.at("check").as_bool());
  EXPECT_EQ(utils::cast::String(d2.at("reason")), "X-Medusa 解密失败");
  EXPECT_EQ(utils::cast::String(d2.at("x-medusa")), "");
  // the shared checker was never changed
  EXPECT_FALSE(core::Sign.Confuse);
}

TEST(DevBase, CallRefusesWhatTheMapDoesNotHold) {
  dev::BaseClass base;
  int ran = 0;
  dev::AllowMap allow{{"time", [&](server::Context&) { ++ran; }}};
  server::Context ctx(server::Request{});
  EXPECT_EQ(base.call({}, "time", {&ctx}).message(), "allow is empty");
  EXPECT_EQ(base.call(allow, "", {&ctx}).message(), " is not in allow");
  EXPECT_EQ(base.call(allow, "Time", {&ctx}).message(), "Time is not in allow");
  EXPECT_EQ(base.call(allow, "time", {}).message(), "输入参数的数量不匹配！");
  EXPECT_EQ(base.call(allow, "time", {&ctx, &ctx}).message(), "输入参数的数量不匹配！");
  EXPECT_EQ(ran, 0);
  EXPECT_TRUE(base.call(allow, "time", {&ctx}).ok());
  EXPECT_EQ(ran, 1);

  ctx.params["a"] = "1";
  utils::Map defaults{{"a", "x"}, {"b", "2"}};
  auto& p = base.params(ctx, &defaults);
  EXPECT_EQ(utils::cast::String(p.at("a")), "1");
  EXPECT_EQ(utils::cast::String(p.at("b")), "2");
  EXPECT_EQ(utils::cast::String(base.get(ctx, "missing", utils::Value("def"))), "def");
}

}  // namespace
