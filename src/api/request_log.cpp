#include "api/request_log.h"

#include <string>
#include <vector>

#include "api/request_dump.h"
#include "core/env.h"
#include "core/log.h"
#include "utils/text.h"

namespace api {

namespace {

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

utils::Value RequestLogFields(const server::Context& ctx, std::chrono::nanoseconds cost) {
  const std::string& path = ctx.Path();
  if (path == "/" || path.find('.') != std::string::npos) return nullptr;
  utils::Value params = nullptr;
  // sign-in, sign-up and password requests carry credentials: never logged
  static const FoldedWords secret_path{"sign-in", "sign-up", "password", "reset", "code"};
  if (!secret_path.In(path)) {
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
