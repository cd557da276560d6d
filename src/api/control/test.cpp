#include "api/control/test.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "server/core_request.h"
#include "utils/record.h"

namespace control {

namespace {

// Header names in their canonical form (Content-Type), so that HTTP/1.1 and HTTP/2 requests,
// whose names arrive in different cases, echo alike.
std::string Canonical(std::string_view name) {
  std::string out(name);
  bool upper = true;
  // ASCII only: the process keeps the C locale, where toupper changes no other byte
  for (auto& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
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

void TestClass::INDEX(server::Context& ctx) const {
  static const utils::Value msg("数据请求成功！"), code(200);
  server::CoreRequest req(ctx);
  core::Comm.JsonText(req, "{}", msg, code);
}

// The echo is written as JSON text, key by key, as encoding the map of it would write it: the
// method, the parameters, then the headers in arrival order with the first value of each name.
void TestClass::request(server::Context& ctx) const {
  static const utils::Value msg("数据请求成功！"), code(200);
  const auto& req = ctx.request();
  std::string data;
  // one allocation as a rule: the headers are most of the echo
  size_t header_bytes = 0;
  for (const auto& [k, v] : req.headers.entries()) header_bytes += k.size() + v.size() + 8;
  data.reserve(128 + req.host.size() + header_bytes);
  data += "{\"method\":";
  utils::jsonw::String(data, ctx.Method());
  data += ",\"params\":";
  // a value JSON cannot carry makes the whole payload null, as the encoder does
  bool ok = true;
  data += '{';
  bool first_param = true;
  for (const auto& kv : params(ctx)) {
    if (!first_param) data += ',';
    first_param = false;
    utils::jsonw::String(data, kv.key());
    data += ':';
    if (!utils::jsonw::Write(data, kv.value())) ok = false;
  }
  data += '}';
  data += ",\"headers\":{";
  std::vector<std::string> names;
  std::unordered_set<std::string_view> seen;  // filled only for a long header list
  auto first = [&](const std::string& name) {
    if (names.size() < 32) return std::find(names.begin(), names.end(), name) == names.end();
    if (seen.empty()) seen.insert(names.begin(), names.end());
    return !seen.contains(name);
  };
  auto add = [&](std::string name, std::string_view value) {
    if (!first(name)) return;
    if (!names.empty()) data += ',';
    utils::jsonw::String(data, name);
    data += ':';
    utils::jsonw::String(data, value);
    names.push_back(std::move(name));
    if (!seen.empty()) seen.insert(names.back());
  };
  names.reserve(req.headers.size() + 1);
  // HTTP/2 carries the host as :authority, not as a header
  if (!req.host.empty() && !req.headers.Has("Host")) add("Host", req.host);
  for (const auto& [k, v] : req.headers.entries()) add(Canonical(k), v);
  data += "}}";
  server::CoreRequest core_req(ctx);
  if (!ok) data = "null";
  core::Comm.JsonText(core_req, data, msg, code);
}

}  // namespace control
