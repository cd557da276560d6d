#include "api/install_gate.h"

#include <filesystem>
#include <system_error>

#include "core/env.h"

namespace api {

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

}  // namespace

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

}  // namespace api
