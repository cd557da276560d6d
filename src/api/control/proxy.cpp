#include "api/control/proxy.h"

#include <algorithm>
#include <array>

#include "api/deferred.h"
#include "core/env.h"
#include "server/stream.h"
#include "utils/cipher.h"
#include "utils/curl.h"
#include "utils/parse.h"
#include "utils/text.h"

namespace control {

namespace {

// Credentials, the caller's own connection and the signatures of our API stay here; an
// encoding the relay would have to undo is not asked for either.
constexpr std::array<std::string_view, 24> kDropped = {
    "authorization", "proxy-authorization", "cookie", "host", "content-length", "connection", "keep-alive",
    "proxy-connection", "te", "trailer", "transfer-encoding", "upgrade", "proxy-authenticate", "forwarded",
    "via", "x-real-ip", "x-host", "x-scheme", "x-api-key", "x-khronos", "x-ss-stub", "x-helios", "x-medusa",
    "accept-encoding"};

bool Dropped(std::string_view name, std::string_view connection) {
  std::string n = utils::ToLower(name);
  if (std::find(kDropped.begin(), kDropped.end(), n) != kDropped.end()) return true;
  if (n.starts_with("x-forwarded-")) return true;
  // Hop-by-hop headers the caller named in Connection.
  return server::HasToken(connection, n);
}

bool Has(const std::vector<std::string>& list, std::string_view key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

// Relays waiting at once, per user and in the process: a relay holds no thread, but each
// holds a connection to its target and one to its caller.
api::WaitSlots& Slots() {
  static api::WaitSlots slots(ProxyClass::kMaxRelaysPerUser, ProxyClass::kMaxRelays);
  return slots;
}

}  // namespace

utils::Map ProxyClass::Forwardable(const server::Context& ctx) {
  utils::Map out;
  std::string_view connection = ctx.Header("Connection");
  for (const auto& [name, value] : ctx.request().headers.entries()) {
    if (Dropped(name, connection)) continue;
    auto key = utils::detail::CanonicalHeaderKey(name);
    if (!out.contains(key)) out[key] = value;
  }
  return out;
}

utils::Map ProxyClass::query(server::Context& ctx, const std::vector<std::string>& drop) const {
  utils::FormValues values;
  for (const auto& [k, v] : ctx.QueryPairs()) values[k].push_back(v);
  if (values.empty()) return {};
  utils::Map out = utils::Parse.Params(utils::Parse.ParamsBefore(values));
  for (const auto& k : drop) out.erase(k);
  return out;
}

utils::Map ProxyClass::data(server::Context& ctx, const std::vector<std::string>& drop) const {
  auto q = query(ctx, drop);
  utils::Map out;
  for (const auto& kv : params(ctx)) {
    std::string_view key = kv.key();
    if (q.contains(key) || Has(drop, key)) continue;
    out[key] = kv.value();
  }
  return out;
}

void ProxyClass::INDEX(server::Context& ctx) const {
  const std::vector<std::string> drop = {"i-url", "i-type"};
  auto& p = params(ctx);
  std::string url, type;
  if (auto* v = p.if_contains("i-url")) url = utils::cast::String(*v);
  if (auto* v = p.if_contains("i-type")) type = utils::ToLower(utils::cast::String(*v));

  utils::CurlRequest rq;
  rq.Url = url;
  rq.Method = utils::ToUpper(ctx.Method());
  rq.Headers = Forwardable(ctx);
  rq.Data = data(ctx, drop);
  rq.Query = query(ctx, drop);
  // A JSON request carries the body parameters as its object; none means no body at all.
  if (!rq.Data.empty()) rq.Body = rq.Data;
  rq.Client.Timeout = std::chrono::seconds(kTimeoutSeconds);
  rq.Client.ConnectTimeout = std::chrono::seconds(kConnectSeconds);
  rq.Client.MaxBodyBytes = kMaxBodyBytes;
  rq.Client.PublicOnly = !core::Env.ProxyPrivate.load();

  // the call waits on the event loop; this handler's thread goes back to other requests
  api::DeferFetch(ctx, Slots(), std::to_string(api::User(ctx).Id), std::move(rq),
                  [type](const api::Deferred& d, utils::CurlResponse rs) {
                    utils::Value out;
                    int status = 200;
                    if (!rs.Error.ok()) status = 500, out = utils::Value(rs.Error.message());
                    else if (type == "byte") out = utils::Value(utils::Base64.Encode(rs.Byte));
                    else if (type == "text") out = utils::Value(rs.Text);
                    else out = utils::Value(rs.Json);
                    d.Data(status, "application/json; charset=utf-8", utils::Json.Encode(out));
                  });
}

api::Routes ProxyClass::GenRoute() const {
  auto index = [this](server::Context& ctx) { INDEX(ctx); };
  return {"proxy",
          "代理 API",
          {
              {.verb = "GET", .key = "", .name = "代理 GET 请求", .access = api::kLogin, .handler = index},
              {.verb = "PUT", .key = "", .name = "代理 PUT 请求", .access = api::kLogin, .handler = index},
              {.verb = "POST", .key = "", .name = "代理 POST 请求", .access = api::kLogin, .handler = index},
              {.verb = "DELETE", .key = "", .name = "代理 DELETE 请求", .access = api::kLogin, .handler = index},
          },
          {}};
}

}  // namespace control
