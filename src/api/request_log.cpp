#include "api/request_log.h"

#include <string>
#include <vector>

#include "api/request_dump.h"
#include "core/env.h"
#include "core/log.h"
#include "utils/text.h"

namespace api {

namespace {

std::string CapLogText(std::string_view s, std::size_t cap);

std::string ErrorsText(const std::vector<std::string>& errors) {
  std::string out;
  for (size_t i = 0; i < errors.size(); ++i) {
    std::string num = std::to_string(i + 1);
    out += "Error #";
    if (num.size() < 2) out += '0';
    out += num;
    out += ": " + CapLogText(errors[i], 2048) + "\n";
  }
  return out;
}

// A request writes one bounded line: each text (value or key) keeps its first kLogValueBytes,
// and the parameters together about kLogParamBytes; what is cut says how much there was.
constexpr std::size_t kLogValueBytes = 512;
constexpr std::size_t kLogParamBytes = 8192;

std::string CapLogText(std::string_view s, std::size_t cap) {
  if (s.size() <= cap) return std::string(s);
  std::size_t n = cap;
  // not in the middle of a UTF-8 sequence
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n)) + "...(" + std::to_string(s.size()) + " bytes)";
}

// CapLogText without a copy of a text that needs no cut; `cut` holds the one that does (until
// the next call). Every request's line has a few such texts, nearly always short.
std::string_view CapLogView(std::string_view s, std::size_t cap, std::string& cut) {
  if (s.size() <= cap) return s;
  cut = CapLogText(s, cap);
  return cut;
}

// The value with its texts cut, while `budget` lasts; entries past it are left out and counted.
utils::Value CapLogValue(const utils::Value& v, std::size_t& budget, int depth) {
  if (v.is_string()) {
    std::string t = CapLogText(v.get_string(), std::min(kLogValueBytes, budget));
    budget -= std::min(budget, t.size());
    return utils::Value(std::move(t));
  }
  if (depth > 32) return utils::Value("...");
  if (v.is_object()) {
    utils::Map out;
    std::size_t left = 0;
    for (const auto& [k, item] : v.get_object()) {
      if (budget == 0) {
        ++left;
        continue;
      }
      std::string key = CapLogText(k, std::min(kLogValueBytes, budget));
      budget -= std::min(budget, key.size() + 4);
      // masked by the whole key, before it is cut
      out[key] = SecretKey(k) ? utils::Value("******") : CapLogValue(item, budget, depth + 1);
    }
    if (left > 0) out["..."] = std::to_string(left) + " more";
    return utils::Value(std::move(out));
  }
  if (v.is_array()) {
    utils::List out;
    std::size_t left = 0;
    for (const auto& item : v.get_array()) {
      if (budget == 0) {
        ++left;
        continue;
      }
      budget -= std::min<std::size_t>(budget, 2);
      out.push_back(CapLogValue(item, budget, depth + 1));
    }
    if (left > 0) out.emplace_back(std::to_string(left) + " more");
    return utils::Value(std::move(out));
  }
  budget -= std::min<std::size_t>(budget, 8);
  return v;
}

}  // namespace

bool RequestLogFields(const server::Context& ctx, std::chrono::nanoseconds cost, core::RecordFields& out) {
  const std::string& path = ctx.Path();
  if (path == "/" || path.find('.') != std::string::npos) return false;
  using Key = core::RecordFields::Key;
  static const Key cost_key("cost"), errors_key("errors"), ip_key("ip"), method_key("method"),
      params_key("params"), path_key("path"), agent_key("user-agent");
  // the texts a thread's requests nearly always share: written as the last record wrote them
  thread_local core::RecordFields::LastText last_errors, last_ip, last_method, last_path, last_agent;
  // in key order, as every record's fields are written
  thread_local std::string cost_json;
  cost_json.assign(1, '"');
  utils::AppendDurationText(cost_json, cost);  // nothing in it to escape
  cost_json += '"';
  out.Json(cost_key, cost_json);
  if (ctx.errors.empty()) out.String(errors_key, "", last_errors);
  else out.String(errors_key, ErrorsText(ctx.errors));
  out.String(ip_key, ctx.ip.empty() ? ctx.request().remote_ip : ctx.ip, last_ip);
  std::string cut;
  out.String(method_key, CapLogView(ctx.Method(), kLogValueBytes, cut), last_method);
  // sign-in, sign-up and password requests carry credentials: never logged
  static const FoldedWords secret_path{"sign-in", "sign-up", "password", "reset", "code"};
  struct SeenPath {
    bool known = false, secret = false;
    std::string path;
  };
  thread_local SeenPath seen;  // the thread's last path, as a rule the next one's too
  if (!seen.known || seen.path != path) {
    seen.known = false;
    seen.secret = secret_path.In(path);
    seen.path = path;
    seen.known = true;
  }
  if (seen.secret) {
    out.Value(params_key, nullptr);
  } else if (ctx.params.empty()) {
    out.Json(params_key, "{}");
  } else {
    std::size_t budget = kLogParamBytes;
    out.Value(params_key, CapLogValue(utils::Value(ctx.params), budget, 0));
  }
  out.String(path_key, CapLogView(path, kLogValueBytes, cut), last_path);
  out.String(agent_key, CapLogView(ctx.Header("User-Agent"), kLogValueBytes, cut), last_agent);
  return true;
}

server::Handler Logger() {
  return [](server::Context& ctx) {
    ctx.Next();
    if (ctx.Suspended()) return;  // the request goes on on a worker, and this with it
    if (!core::Env.LogOn()) return;
    // the thread's own, cleared: its text keeps its room from one request to the next
    thread_local core::RecordFields fields;
    fields.Clear();
    if (!RequestLogFields(ctx, std::chrono::steady_clock::now() - ctx.start(), fields)) return;
    // kept in memory and written with the others within 100 ms: no hop to another thread
    core::Log.InfoLater(fields, "middleware");
  };
}

}  // namespace api
