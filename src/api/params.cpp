// The parameter middleware of the route groups.
#include "api/params.h"

#include <chrono>
#include <mutex>
#include <string>

#include "cache/cache.h"
#include "core/comm.h"
#include "core/env.h"
#include "core/localfile.h"
#include "server/core_request.h"
#include "utils/background.h"
#include "utils/parse.h"
#include "utils/wait.h"

namespace api {

namespace {

constexpr size_t kParseOnIoThread = 64 * 1024;

utils::FormValues Values(const server::Pairs& pairs) {
  utils::FormValues out;
  for (const auto& [k, v] : pairs) out[k].push_back(v);
  return out;
}

// The nested map of a form or query; false (and nothing built) past the parameter bounds.
bool NestedForm(const server::Pairs& pairs, utils::Map& out) {
  if (pairs.size() > utils::ParseClass::kMaxValues) return false;
  auto values = Values(pairs);
  if (!utils::Parse.Bounded(values)) return false;
  out = utils::Parse.Params(utils::Parse.ParamsBefore(values));
  return true;
}

// How many ids a value names, in the forms id lists are read in (digit runs of texts, numbers,
// lists of either); counting stops past `limit`.
std::size_t IdCount(const utils::Value& v, std::size_t limit, int depth = 0) {
  std::size_t n = 0;
  if (v.is_string()) {
    bool in_digits = false;
    for (char c : v.get_string()) {
      bool digit = c >= '0' && c <= '9';
      if (digit && !in_digits && ++n > limit) return n;
      in_digits = digit;
    }
  } else if (v.is_array() && depth < 2) {
    for (const auto& item : v.get_array())
      if ((n += IdCount(item, limit - std::min(n, limit), depth + 1)) > limit) return n;
  } else if (v.is_number()) {
    n = 1;
  }
  return n;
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

std::string DropTrailingCommas(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  bool in_string = false;
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < json.size()) out += json[++i];
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    if (c == ',') {
      size_t next = json.find_first_not_of(" \t\r\n", i + 1);
      if (next != std::string_view::npos && (json[next] == '}' || json[next] == ']')) continue;
    }
    out += c;
  }
  return out;
}

utils::Error MergeParams(const server::Context& ctx, utils::Map& out) {
  out.clear();
  // the query and a form body together stay within one request's parameter bound
  std::size_t form_values = 0;
  bool bounded = true;
  auto nested = [&](const server::Pairs& pairs, utils::Map& into) {
    form_values += pairs.size();
    if (form_values > utils::ParseClass::kMaxValues || !NestedForm(pairs, into)) bounded = false;
  };
  const std::string& body = ctx.Body();
  if (!body.empty()) {
    // only a body is read by its type
    std::string type(ctx.Header("Content-Type"));
    const bool typed = !type.empty();
    if (type.empty()) {
      const std::string& method = ctx.Method();
      type = method == "GET" || method == "DELETE" ? "application/x-www-form-urlencoded" : "application/json";
    }
    utils::Map parsed;
    if (type.find("application/json") != std::string::npos) {
      std::string text = DropTrailingCommas(body);
      utils::Value v;
      // a sender who says JSON and sends something else would otherwise write an empty record
      if (utils::Json.Parse(text, v).ok() && v.is_object()) parsed = std::move(v.get_object());
      else if (typed) return utils::Error(std::string(kBadJsonBody));
    } else if (type.find("application/x-www-form-urlencoded") != std::string::npos) {
      nested(server::ParseQuery(body), parsed);
    } else if (type.find("multipart/form-data") != std::string::npos) {
      size_t at = type.find("boundary=");
      bool one = at != std::string::npos && type.find("boundary=", at + 1) == std::string::npos;
      if (one) {
        server::MultipartForm form;
        if (server::ParseMultipart(body, type, form).ok()) nested(form.values, parsed);
      }
    }
    if (!bounded) return utils::Error(std::string(kTooManyParams));
    for (auto& [k, v] : parsed) out[k] = std::move(v);
  }
  if (!ctx.QueryPairs().empty()) {
    utils::Map query;
    nested(ctx.QueryPairs(), query);
    if (!bounded) {
      out.clear();
      return utils::Error(std::string(kTooManyParams));
    }
    for (auto& [k, v] : query) out[k] = std::move(v);
  }
  return {};
}

server::Handler Params() {
  return [](server::Context& ctx) {
    // parsing a large body would hold up every connection of the I/O thread
    if (ctx.Body().size() > kParseOnIoThread) utils::WaitPoint();
    server::CoreRequest req(ctx);
    // computed here rather than in the background: the handler reads them right after
    auto site = core::Comm.Site(req);
    ctx.domain = std::move(site.domain);
    // the IP list's step before this one has found the client address already
    if (ctx.ip.empty()) core::Comm.ClientIP(req);
    ctx.port = static_cast<int>(site.port);
    // a shared read in place of a write for every request: the port seldom changes. A thread
    // that found its port stored looks again only after a write to the shared map, so that a
    // request takes no lock that every other request takes too.
    struct SeenPort {
      uint64_t writes = UINT64_MAX;
      int port = 0;
    };
    thread_local SeenPort seen_port;
    if (uint64_t writes = core::Var.Writes(); seen_port.writes != writes || seen_port.port != ctx.port) {
      if (utils::Value port(ctx.port); core::Var.Get("port") != port) {
        core::Var.Set("port", std::move(port));
      } else {
        seen_port = {writes, ctx.port};
      }
    }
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
    std::string refusal;
    if (auto e = MergeParams(ctx, ctx.params); !e.ok()) refusal = e.message();
    // every handler that acts on an id list reads it from here: one bound for all of them
    else if (const auto* ids = ctx.params.if_contains("ids"); ids && IdCount(*ids, kMaxIds) > kMaxIds)
      refusal = "ids 不能超过 1000 个！";
    if (!refusal.empty()) {
      server::CoreRequest bad(ctx);
      core::Comm.Json(bad, utils::Value(nullptr), utils::Value(refusal), utils::Value(400));
      ctx.Abort();
    }
  };
}

}  // namespace api
