// The parameter middleware and the request log of the engine-wide middlewares.
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "api/middleware.h"
#include "cache/cache.h"
#include "core/comm.h"
#include "core/env.h"
#include "core/localfile.h"
#include "core/log.h"
#include "server/core_request.h"
#include "utils/background.h"
#include "utils/parse.h"
#include "utils/regex.h"
#include "utils/text.h"

namespace api {

bool SecretKey(std::string_view key) {
  static const auto secret_key =
      utils::regex::Compile(R"((?i)(pass|pwd|secret|token|key|code|auth|sign|ticket|cookie))");
  return RE2::PartialMatch(key, *secret_key);
}

namespace {

utils::FormValues Values(const server::Pairs& pairs) {
  utils::FormValues out;
  for (const auto& [k, v] : pairs) out[k].push_back(v);
  return out;
}

utils::Map Nested(const server::Pairs& pairs) {
  return utils::Parse.Params(utils::Parse.ParamsBefore(Values(pairs)));
}

}  // namespace

// The same address seen again within a second is not written again: the cache write costs far
// more than the request it rides on, and nothing reads it more precisely than that.
void StoreSiteAddress(const std::string& domain) {
  static std::mutex mu;
  static std::string last;
  static std::chrono::steady_clock::time_point at;
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(mu);
    if (domain == last && now - at < std::chrono::seconds(1)) return;
    last = domain;
    at = now;
  }
  utils::Background.Go([domain] {
    if (auto c = cache::Cache.TryLoad()) c->Expired(0).Set("domain", domain);
    core::Var.Set("domain", utils::Value(domain));
    core::Comm.ReplaceStorageDomain(utils::Value(domain));
  });
}

bool HostAllowed(std::string_view domain) {
  auto sep = domain.find("://");
  if (sep == std::string_view::npos) return false;
  std::string host(domain.substr(sep + 3));
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view name = host;
  if (host.starts_with('[')) name = name.substr(0, name.find(']') + 1);
  else name = name.substr(0, name.find(':'));
  for (const auto& allowed : core::Env.AllowedHosts)
    if (allowed == host || allowed == name) return true;
  return false;
}

namespace {

bool LockExists() {
  std::error_code ec;
  return std::filesystem::exists(core::Env.InstallLock, ec);
}

void Refuse(server::Context& ctx, const char* msg) {
  // keys in alphabetical order, as every reply of this system
  ctx.JSON(200, utils::Value(utils::Map{{"code", 411}, {"data", nullptr}, {"msg", msg}}));
  ctx.Abort();
}

std::string ErrorsText(const std::vector<std::string>& errors) {
  std::string out;
  for (size_t i = 0; i < errors.size(); ++i) {
    std::string num = std::to_string(i + 1);
    out += "Error #";
    if (num.size() < 2) out += '0';
    out += num;
    out += ": " + errors[i] + "\n";
  }
  return out;
}

// Values under secret-looking keys, at any depth, are replaced before the record is logged.
void MaskSecrets(utils::Value& v, int depth) {
  if (depth > 32) return;
  if (v.is_object()) {
    for (auto& [k, item] : v.get_object()) {
      if (SecretKey(k)) item = "******";
      else MaskSecrets(item, depth + 1);
    }
  } else if (v.is_array()) {
    for (auto& item : v.get_array()) MaskSecrets(item, depth + 1);
  }
}

}  // namespace

utils::Map MergeParams(const server::Context& ctx) {
  utils::Map out;
  const std::string& body = ctx.Body();
  std::string type(ctx.Header("Content-Type"));
  const std::string& method = ctx.Method();
  if (type.empty()) {
    if (method == "GET" || method == "DELETE") type = "application/x-www-form-urlencoded";
    else if (!body.empty()) type = "application/json";
  }
  if (!body.empty()) {
    utils::Map parsed;
    if (type.find("application/json") != std::string::npos) {
      static const auto trailing = utils::regex::Compile(R"(,(\s*[}\]]))");
      std::string text = body;
      RE2::GlobalReplace(&text, *trailing, "\\1");
      utils::Value v;
      if (!utils::Json.Parse(text, v) && v.is_object()) parsed = std::move(v.get_object());
    } else if (type.find("application/x-www-form-urlencoded") != std::string::npos) {
      parsed = Nested(server::ParseQuery(body));
    } else if (type.find("multipart/form-data") != std::string::npos) {
      size_t at = type.find("boundary=");
      bool one = at != std::string::npos && type.find("boundary=", at + 1) == std::string::npos;
      if (one) {
        server::MultipartForm form;
        if (!server::ParseMultipart(body, type, form)) parsed = Nested(form.values);
      }
    }
    for (auto& [k, v] : parsed) out[k] = std::move(v);
  }
  if (!ctx.QueryPairs().empty())
    for (auto& [k, v] : Nested(ctx.QueryPairs())) out[k] = std::move(v);
  return out;
}

server::Handler Params() {
  return [](server::Context& ctx) {
    server::CoreRequest req(ctx);
    // computed here rather than in the background: the handler reads them right after
    ctx.domain = core::Comm.Domain(req);
    core::Comm.ClientIP(req);
    ctx.port = static_cast<int>(core::Comm.Port(req));
    core::Var.Set("port", utils::Value(ctx.port));
    // The stored site address ends up in the links other people are served: it comes only from
    // a host the site is known to answer as, else from a manager's request (after sign-in).
    if (!core::Env.AllowedHosts.empty()) {
      if (!HostAllowed(ctx.domain)) {
        server::CoreRequest bad(ctx);
        core::Comm.Json(bad, utils::Value(nullptr), utils::Value("请求的主机名不被允许！"), utils::Value(400));
        ctx.Abort();
        return;
      }
      StoreSiteAddress(ctx.domain);
    }
    ctx.params = MergeParams(ctx);
  };
}

server::Handler Install() {
  return [](server::Context& ctx) {
    const std::string& path = ctx.Path();
    if (!LockExists()) {
      if (path.starts_with("/dev/install")) Refuse(ctx, "程序已完成安装，禁止访问！");
      return;
    }
    std::string m = ctx.Method();
    for (auto& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (m == "GET" && path == "/") {
      ctx.Redirect(302, "/admin/#/install");
      ctx.Abort();
    } else if (path.starts_with("/api/")) {
      Refuse(ctx, "安装引导未完成，禁止访问！");
    }
  };
}

utils::Value RequestLogFields(const server::Context& ctx, std::chrono::nanoseconds cost) {
  const std::string& path = ctx.Path();
  if (path == "/" || path.find('.') != std::string::npos) return nullptr;
  utils::Value params = nullptr;
  // sign-in, sign-up and password requests carry credentials: never logged
  static const auto secret_path = utils::regex::Compile(R"((?i)(sign-in|sign-up|password|reset|code))");
  if (!RE2::PartialMatch(path, *secret_path)) {
    params = ctx.params;
    MaskSecrets(params, 0);
  }
  return utils::Map{{"path", path},
                    {"method", ctx.Method()},
                    {"params", std::move(params)},
                    {"ip", ctx.ip.empty() ? ctx.request().remote_ip : ctx.ip},
                    {"user-agent", std::string(ctx.Header("User-Agent"))},
                    {"errors", ErrorsText(ctx.errors)},
                    {"cost", utils::DurationText(cost)}};
}

server::Handler AccessLog() {
  return [](server::Context& ctx) {
    ctx.Next();
    auto cost = std::chrono::steady_clock::now() - ctx.start();
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y/%m/%d - %H:%M:%S", &tm);
    std::string line = std::string("[QUEN] ") + when + " | " + std::to_string(ctx.response().status) + " | " +
                       utils::DurationText(cost) + " | " + (ctx.ip.empty() ? ctx.request().remote_ip : ctx.ip) +
                       " | " + ctx.Method() + " \"" + ctx.Path() + "\"\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
  };
}

server::Handler Logger() {
  return [](server::Context& ctx) {
    ctx.Next();
    auto fields = RequestLogFields(ctx, std::chrono::steady_clock::now() - ctx.start());
    if (fields.is_null()) return;
    utils::Background.Go([fields = std::move(fields.get_object())] {
      if (!core::Env.Current().Log.On) return;
      core::Log.Info(fields, "middleware");
    });
  };
}

}  // namespace api
