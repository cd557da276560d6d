#include "api/control/test.h"

namespace control {

namespace {

// Header names in their canonical form (Content-Type), so that HTTP/1.1 and HTTP/2 requests,
// whose names arrive in different cases, echo alike.
std::string Canonical(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

}  // namespace

api::Routes TestClass::GenRoute() const {
  auto index = [this](server::Context& ctx) { INDEX(ctx); };
  auto echo = [this](server::Context& ctx) { request(ctx); };
  api::Routes r{"test", "测试 API", {}, {}};
  for (auto [verb, name] : {std::pair{"GET", "测试GET请求"}, std::pair{"PUT", "测试PUT请求"},
                            std::pair{"POST", "测试POST请求"}, std::pair{"DELETE", "测试DELETE请求"}}) {
    r.entries.push_back({.verb = verb, .name = "QUEN专用", .access = api::kCommon, .handler = index,
                         .blocking = server::Blocking::kNever});
    r.entries.push_back({.verb = verb, .key = "request", .name = name, .access = api::kLogin, .handler = echo,
                         .blocking = server::Blocking::kNever});
  }
  return r;
}

void TestClass::INDEX(server::Context& ctx) const { json(ctx, utils::Map{}, "数据请求成功！", 200); }

void TestClass::request(server::Context& ctx) const {
  const auto& req = ctx.request();
  utils::Map headers;
  // HTTP/2 carries the host as :authority, not as a header
  if (!req.host.empty() && !req.headers.Has("Host")) headers["Host"] = req.host;
  for (const auto& [k, v] : req.headers.entries()) {
    std::string name = Canonical(k);
    if (!headers.contains(name)) headers[name] = v;
  }
  utils::Map echo{{"method", ctx.Method()}, {"params", params(ctx)}, {"headers", std::move(headers)}};
  json(ctx, echo, "数据请求成功！", 200);
}

}  // namespace control
