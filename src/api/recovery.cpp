/*
 * Runs the rest of a request's chain inside a try block and turns what is thrown there into a log
 * record and, where a reply still makes sense, a 500 JSON answer. Each catch clause reduces the
 * thrown object to a text and a broken-connection flag for Recover. Recover dumps the request,
 * logs, and then stops silently, continues the chain for "/", or replaces the response.
 */
#include "api/recovery.h"

#include <execinfo.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "api/request_dump.h"
#include "utils/log_hook.h"
#include "utils/text.h"

namespace api {

namespace {

// The stack where the failure was caught, one frame per line, this frame left out.
utils::List StackLines() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  utils::List out;
  char** names = ::backtrace_symbols(frames, n);
  if (!names) return out;
  // Frame 0 is this function itself, so the list starts at 1; the array caps the trace at 64
  // frames.
  for (int i = 1; i < n; ++i) {
    std::string_view line(names[i]);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (!line.empty()) out.emplace_back(line);
  }
  std::free(names);
  return out;
}

bool BrokenConnection(const std::exception& e) {
  if (auto* se = dynamic_cast<const std::system_error*>(&e)) {
    int v = se->code().value();
    if (se->code().category() == std::system_category() ||
        se->code().category() == std::generic_category())
      if (v == EPIPE || v == ECONNRESET) return true;
  }
  // Reached for exceptions without a matching errno value, such as a library error that only says
  // "Connection reset by peer".
  auto m = utils::AsciiLower(e.what());
  return m.find("broken pipe") != std::string::npos ||
         m.find("connection reset by peer") != std::string::npos;
}

void Recover(server::Context& ctx, const std::string& error, bool broken) {
  std::string dump = DumpRequest(ctx.request());
  if (broken) {
    utils::LogError("middleware", utils::Map{{"path", ctx.Path()}, {"request", dump}});
    ctx.errors.push_back(error);
    ctx.Abort();
    return;
  }
  utils::List stack = StackLines();
  utils::LogError("[Recovery from panic]",
                  utils::Map{{"path", ctx.Path()}, {"error", error}, {"stack", stack}, {"request", dump}});
  if (ctx.Path() == "/") {
    ctx.Next();
    return;
  }
  utils::Map data{{"error", error}};
  if (RecoveryDebug.load()) data["stack"] = std::move(stack);
  // keys in alphabetical order, as the replies of this system are written
  utils::Map body{{"code", 500}, {"data", std::move(data)}, {"msg", "服务器内部错误，请稍后重试"}};
  // Whatever the failed handler had prepared as a stream, later work or an upgrade is dropped
  // before the JSON is set.
  ctx.response().stream.reset();
  ctx.response().later.reset();
  ctx.response().upgrade = nullptr;
  ctx.JSON(500, utils::Value(std::move(body)));
  ctx.Abort();
}

}  // namespace

server::Handler Recovery() {
  return [](server::Context& ctx) {
    try {
      ctx.Next();
    } catch (const std::exception& e) {
      Recover(ctx, e.what(), BrokenConnection(e));
    } catch (const std::string& s) {
      Recover(ctx, s, false);
    } catch (const char* s) {
      Recover(ctx, s ? s : "", false);
    } catch (...) {
      Recover(ctx, "unknown failure", false);
    }
  };
}

}  // namespace api
