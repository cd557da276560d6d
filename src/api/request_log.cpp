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

utils::Value RequestLogFields(const server::Context& ctx, std::chrono::nanoseconds cost) {
  const std::string& path = ctx.Path();
  if (path == "/" || path.find('.') != std::string::npos) return nullptr;
  utils::Value params = nullptr;
  // sign-in, sign-up and password requests carry credentials: never logged
  static const FoldedWords secret_path{"sign-in", "sign-up", "password", "reset", "code"};
  if (!secret_path.In(path)) {
    std::size_t budget = kLogParamBytes;
    params = CapLogValue(utils::Value(ctx.params), budget, 0);
  }
  return utils::Map{{"path", CapLogText(path, kLogValueBytes)},
                    {"method", CapLogText(ctx.Method(), kLogValueBytes)},
                    {"params", std::move(params)},
                    {"ip", ctx.ip.empty() ? ctx.request().remote_ip : ctx.ip},
                    {"user-agent", CapLogText(ctx.Header("User-Agent"), kLogValueBytes)},
                    {"errors", ErrorsText(ctx.errors)},
                    {"cost", utils::DurationText(cost)}};
}

server::Handler Logger() {
  return [](server::Context& ctx) {
    ctx.Next();
    if (ctx.Suspended()) return;  // the request goes on on a worker, and this with it
    if (!core::Env.LogOn()) return;
    auto fields = RequestLogFields(ctx, std::chrono::steady_clock::now() - ctx.start());
    if (fields.is_null()) return;
    // kept in memory and written with the others within 100 ms: no hop to another thread
    core::Log.InfoLater(fields.get_object(), "middleware");
  };
}

}  // namespace api
