// Engine-wide middlewares: CORS and failure recovery.
#include "api/middleware.h"

#include <execinfo.h>

#include <cerrno>
#include <system_error>

namespace api {

namespace {

// The adjacent literals join into one header value, so each piece but the last must end in a
// comma.
constexpr const char* kAllowHeaders =
    "Token,X-Api-Key,X-Khronos,X-Helios,X-Medusa,X-Ss-Stub,Mcp-Stream,Authorization,"
    "Content-Type,If-Match,If-Modified-Since,If-None-Match,If-Unmodified-Since,X-CSRF-TOKEN,"
    "X-Requested-With";

// Compares whole names with case ignored, since header names carry no case.
bool Secret(std::string_view name) {
  for (auto s : {"Authorization", "Cookie", "X-Api-Key", "X-Khronos", "X-Ss-Stub", "X-Helios",
                 "X-Medusa", "Token", "Proxy-Authorization"})
    if (server::EqualFold(name, s)) return true;
  return false;
}

std::string Lower(std::string s) {
  // std::tolower is undefined for negative values, hence the cast for bytes from 0x80 up.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The stack where the failure was caught, one frame per line, this frame left out.
utils::List StackLines() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  utils::List out;
  // The names come back as one malloc'd block, so a single free releases them, and each line has
  // to be copied into `out` before that.
  char** names = ::backtrace_symbols(frames, n);
  if (!names) return out;
  for (int i = 1; i < n; ++i) {
    std::string_view line(names[i]);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (!line.empty()) out.emplace_back(line);
  }
  std::free(names);
  return out;
}

// Tries the error number first and falls back to the message for exceptions that carry no matching
// code; the message is lowered, so "Broken pipe" matches too.
bool BrokenConnection(const std::exception& e) {
  if (auto* se = dynamic_cast<const std::system_error*>(&e)) {
    int v = se->code().value();
    // An error number has a meaning only within its category, so EPIPE and ECONNRESET are compared
    // only for the two that use errno values.
    if (se->code().category() == std::system_category() ||
        se->code().category() == std::generic_category())
      if (v == EPIPE || v == ECONNRESET) return true;
  }
  auto m = Lower(e.what());
  return m.find("broken pipe") != std::string::npos ||
         m.find("connection reset by peer") != std::string::npos;
}

// Ends in one of three ways once the request is dumped: a broken connection stops the chain
// without a reply, the path "/" goes on with the chain, and other paths get the 500 JSON.
void Recover(server::Context& ctx, const std::string& error, bool broken) {
  std::string dump = DumpRequest(ctx.request());
  if (broken) {
    server::Log("error", "middleware", utils::Map{{"path", ctx.Path()}, {"request", dump}});
    ctx.errors.push_back(error);
    ctx.Abort();
    return;
  }
  utils::List stack = StackLines();
  server::Log("error", "[Recovery from panic]",
              utils::Map{{"path", ctx.Path()}, {"error", error}, {"stack", stack}, {"request", dump}});
  if (ctx.Path() == "/") {
    ctx.Next();
    return;
  }
  utils::Map data{{"error", error}};
  // The log record above holds its own copy of the stack, so it can be moved from here.
  if (RecoveryDebug.load()) data["stack"] = std::move(stack);
  // keys in alphabetical order, as the replies of this system are written
  utils::Map body{{"code", 500}, {"data", std::move(data)}, {"msg", "服务器内部错误，请稍后重试"}};
  // A handler may have set a stream or an upgrade before it failed; both are cleared so that the
  // JSON below is the reply.
  ctx.response().stream.reset();
  ctx.response().upgrade = nullptr;
  ctx.JSON(500, utils::Value(std::move(body)));
  ctx.Abort();
}

// The request target with the values of secret-looking query keys masked.
std::string MaskedTarget(const server::Request& req) {
  if (req.raw_query.empty()) return req.target;
  std::string out = req.target.substr(0, req.target.find('?')) + "?";
  std::string_view q(req.raw_query);
  // For "a=1&token=x" the first pass copies "a=1" and the second writes "&token=******"; an empty
  // item between two '&' is kept.
  for (bool first = true; !q.empty() || first; first = false) {
    auto amp = q.find('&');
    std::string_view item = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (!first) out += '&';
    auto eq = item.find('=');
    // The key is decoded only for the test, so "to%6Ben" counts as "token" while the output keeps
    // the spelling that was sent.
    std::string key = server::PercentDecode(item.substr(0, eq), true);
    if (eq != std::string_view::npos && SecretKey(key)) out.append(item.substr(0, eq)).append("=******");
    else out.append(item);
    if (amp == std::string_view::npos) break;
  }
  return out;
}

}  // namespace

std::string DumpRequest(const server::Request& req) {
  std::string out = req.method + " " + MaskedTarget(req) + " HTTP/" + (req.version == 20 ? "2.0" : req.version == 10 ? "1.0" : "1.1") + "\r\n";
  // The separately held host is printed only when the headers have no Host entry, so it never
  // shows twice.
  if (!req.host.empty() && !req.headers.Has("Host")) out += "Host: " + req.host + "\r\n";
  for (auto& [k, v] : req.headers.entries()) {
    out += k;
    out += ": ";
    out += Secret(k) ? std::string("******") : v;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

server::Handler Cors() {
  return [](server::Context& ctx) {
    auto& h = ctx.response().headers;
    h.Set("Access-Control-Max-Age", "1800");
    h.Set("Access-Control-Allow-Origin", "*");
    h.Set("Content-Type", "application/json; charset=utf-8");
    h.Set("Access-Control-Allow-Headers", kAllowHeaders);
    h.Set("Access-Control-Allow-Methods", "GET, POST, PATCH, PUT, DELETE, OPTIONS, PATCH");
    h.Set("Access-Control-Expose-Headers",
          "Content-Type, Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers");
    // The CORS headers are already set here, so the 204 for a pre-flight carries them as well;
    // only that case aborts the chain.
    std::string m = ctx.Method();
    for (auto& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (m == "OPTIONS") {
      ctx.NoContent(204);
      ctx.Abort();
    }
  };
}

// Guards only what runs inside its own Next call, so it has to be installed ahead of the handlers
// it should cover.
server::Handler Recovery() {
  return [](server::Context& ctx) {
    try {
      ctx.Next();
    } catch (const std::exception& e) {
      Recover(ctx, e.what(), BrokenConnection(e));
    } catch (const std::string& s) {
      Recover(ctx, s, false);
    } catch (const char* s) {
      // A null pointer can be thrown as const char*, and building a std::string from it would be
      // undefined.
      Recover(ctx, s ? s : "", false);
    } catch (...) {
      Recover(ctx, "unknown failure", false);
    }
  };
}

}  // namespace api
