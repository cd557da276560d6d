// The developer controller base and the information and debug controllers.
#include "dev/control.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "api/base.h"
#include "core/app.h"
#include "core/comm.h"
#include "core/env.h"
#include "core/sign.h"
#include "server/core_request.h"
#include "service/monitor.h"
#include "utils/cipher.h"
#include "utils/hash.h"
#include "utils/text.h"

namespace dev {

namespace {

// Every object of the value with its keys in name order, as a map would be written.
utils::Value SortedKeys(const utils::Value& v) {
  // Arrays keep their order; only the objects inside them are rearranged.
  if (v.is_array()) {
    utils::List out;
    for (const auto& item : v.as_array()) out.push_back(SortedKeys(item));
    return out;
  }
  if (!v.is_object()) return v;
  // Holds pointers into `v` to avoid copying the values before the recursion. Names compare byte
  // by byte, so "B" comes before "a". For example, {"b":1,"a":{"d":2,"c":3}} is rebuilt as
  // {"a":{"c":3,"d":2},"b":1}.
  std::vector<std::pair<std::string, const utils::Value*>> items;
  for (const auto& kv : v.as_object()) items.emplace_back(std::string(kv.key()), &kv.value());
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  utils::Map out;
  for (const auto& [k, val] : items) out[k] = SortedKeys(*val);
  return out;
}

// Reads to the end of the stream instead of asking for a size, because files under /proc report a
// size of zero. A file that cannot be opened gives an empty string, which the callers' parsers
// then receive.
std::string ReadProcFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// hardware_concurrency may return 0 when the count is unknown; the floor of 1 keeps the reported
// figure sensible.
const int kLogicalCpus = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

// Takes the first unbroken run of digits and dots: leading words are skipped, and the first other
// character after the run ends it. "abc 1.2.3 (x)" gives "1.2.3".
std::string CompilerVersion() {
  std::string out;
  for (char c : std::string_view(__VERSION__)) {
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') out.push_back(c);
    else if (!out.empty()) break;
  }
  return out;
}

utils::Map TimeData() {
  // The clock is read once, so the Unix time and the formatted date describe the same second. The
  // date is in the server's local zone, which is reported beside it.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char zone[16] = {}, date[32] = {};
  std::strftime(zone, sizeof zone, "%Z", &local);
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  return utils::Map{{"unix", static_cast<int64_t>(now)}, {"date", date}, {"zone", zone}};
}

utils::Map VersionData() {
  return utils::Map{{"compiler", RuntimeNow().compiler}, {"quen", core::Env.GetVersion()}};
}

std::string InfoClientIp(server::Context& ctx) {
  // An address already placed on the context wins; the request is examined only when there is
  // none.
  if (!ctx.ip.empty()) return ctx.ip;
  server::CoreRequest req(ctx);
  return core::Comm.ClientIP(req);
}

}  // namespace

Runtime RuntimeNow() {
  Runtime r;
  // The processor count was fixed at start, while the thread count is read afresh on each call.
  r.cpu = kLogicalCpus;
  service::proc::ProcStat st;
  // When the process file cannot be read or parsed, `tasks` stays 0 and the other figures are
  // still returned.
  if (service::proc::ParseProcStat(ReadProcFile("/proc/self/stat"), static_cast<double>(::sysconf(_SC_CLK_TCK)), st))
    r.tasks = st.Threads;
  // Worked out on the first call and reused; initialization of a local static is thread-safe.
  static const std::string compiler = CompilerVersion();
  r.compiler = compiler;
  return r;
}

std::string Lang(server::Context& ctx, std::string_view format, const utils::List& args) {
  server::CoreRequest req(ctx);
  return core::Lang(req, format, args);
}

// ---- base ----

void BaseClass::json(server::Context& ctx, const utils::Value& data, std::string_view msg, int64_t code) const {
  // The outcome travels in the body's `code`, so a refused method is still an HTTP 200 with 405
  // inside. The three outer keys are written in name order already, which is why only `data` needs
  // sorting.
  utils::Map body{{"code", code}, {"data", SortedKeys(data)}, {"msg", std::string(msg)}};
  ctx.JSON(200, utils::Value(std::move(body)));
}

utils::Error BaseClass::call(const AllowMap& allow, const std::string& name,
                             const std::vector<server::Context*>& args) const {
  // The empty map is tested before the name, so a controller that offers nothing for a verb
  // reports "allow is empty" whatever name was asked for.
  if (allow.empty()) return utils::Error("allow is empty");
  auto it = allow.find(name);
  if (it == allow.end()) return utils::Error(name + " is not in allow");
  // every handler of an allow map takes the one request context
  if (args.size() != 1 || args.front() == nullptr) return utils::Error("输入参数的数量不匹配！");
  // The returned error covers the dispatch alone: a handler reports its own failures in the answer
  // it writes to the context.
  it->second(*args.front());
  return {};
}

utils::Map& BaseClass::params(server::Context& ctx, const utils::Map* defaults) const {
  // Defaults are written into the context's own parameters, so they stay visible to later readers
  // of the same request. A key that is present counts as given even if its value is empty. The
  // returned reference lives as long as the context.
  if (defaults)
    for (const auto& kv : *defaults)
      if (!ctx.params.contains(kv.key())) ctx.params[kv.key()] = kv.value();
  return ctx.params;
}

utils::Value BaseClass::get(server::Context& ctx, std::string_view key, const utils::Value& def) const {
  return api::BaseClass{}.get(ctx, key, def);
}

void Dispatch(const BaseClass& base, server::Context& ctx, const AllowMap& allow) {
  std::string name = ctx.Param("method");
  // Keys of an allow map must be in lower case to be found: "Sign" in the path looks up "sign".
  // The unsigned char parameter matters because tolower is undefined for negative values.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  if (auto e = base.call(allow, name, {&ctx}); !e.ok())
    base.json(ctx, nullptr, Lang(ctx, "方法调用错误：%v", {utils::Value(e.message())}), 405);
}

// ---- information ----

void InfoClass::INDEX(server::Context& ctx) const {
  auto rt = RuntimeNow();
  // The identifier is published as a 32-bit hash, not as the serial itself. The system and
  // architecture names are fixed texts, unlike the figures taken from RuntimeNow.
  utils::Map data{
      {"no", utils::Hash.Sum32(core::Env.SN)},
      {"runtime", utils::Map{{"os", "linux"}, {"arch", "amd64"}, {"cpu", rt.cpu}, {"tasks", rt.tasks}}},
      {"client", utils::Map{{"ip", InfoClientIp(ctx)}, {"agent", std::string(ctx.Header("User-Agent"))}}},
      {"version", VersionData()},
      {"time", TimeData()},
  };
  json(ctx, utils::Value(std::move(data)), Lang(ctx, "好的！"), 200);
}

void InfoClass::time(server::Context& ctx) const { json(ctx, utils::Value(TimeData()), Lang(ctx, "好的！"), 200); }

void InfoClass::version(server::Context& ctx) const {
  json(ctx, utils::Value(VersionData()), Lang(ctx, "好的！"), 200);
}

void InfoClass::system(server::Context& ctx) const {
  std::error_code ec;
  // The error_code form does not throw when the working directory has been removed; the path is
  // then reported as an empty string.
  auto cwd = std::filesystem::current_path(ec);
  utils::Value memory = nullptr;
  auto mem = service::proc::ParseMeminfo(ReadProcFile("/proc/meminfo"));
  // A total of zero means the memory file gave nothing usable, and `memory` stays null instead of
  // showing zeros as if measured.
  if (mem.Total > 0)
    memory = utils::Map{{"free", mem.Free}, {"used", mem.Used}, {"total", mem.Total}};
  auto rt = RuntimeNow();
  // `run` is the port on the request context, null when it is zero, while `real` comes from the
  // application's configuration. An empty domain is likewise answered as null.
  utils::Map data{
      {"path", ec ? std::string() : cwd.string()},
      {"pid", utils::Get.Pid()},
      {"port", utils::Map{{"run", ctx.port ? utils::Value(ctx.port) : utils::Value(nullptr)},
                          {"real", core::App.Get().App.Port}}},
      {"memory", memory},
      {"domain", ctx.domain.empty() ? utils::Value(nullptr) : utils::Value(ctx.domain)},
      {"os", "linux"},
      {"cpu", rt.cpu},
      {"tasks", rt.tasks},
  };
  json(ctx, utils::Value(std::move(data)), Lang(ctx, "好的！"), 200);
}

void InfoClass::IGET(server::Context& ctx) const {
  // The map lives until Dispatch returns, and the handler runs inside that call, so capturing
  // `this` and passing the context by reference hold.
  Dispatch(*this, ctx, {{"time", [this](server::Context& c) { time(c); }},
                        {"system", [this](server::Context& c) { system(c); }},
                        {"version", [this](server::Context& c) { version(c); }}});
}
// With an empty map these verbs refuse any method name through the usual 405 answer.
void InfoClass::IPOST(server::Context& ctx) const { Dispatch(*this, ctx, {}); }
void InfoClass::IPUT(server::Context& ctx) const { Dispatch(*this, ctx, {}); }
void InfoClass::IDEL(server::Context& ctx) const { Dispatch(*this, ctx, {}); }

// ---- debug ----

server::Handler Token() {
  return [](server::Context&) {};
}

std::vector<server::Handler> DebugClass::Middleware() const { return {Token()}; }

void DebugClass::INDEX(server::Context& ctx) const { json(ctx, nullptr, Lang(ctx, "好的！"), 200); }

void DebugClass::sign(server::Context& ctx) const {
  server::CoreRequest req(ctx);
  auto headers = core::SignHeaders::From(req);
  // A checker of its own: the self-test reads X-Helios as plain Base64 without changing the
  // shared checker that the signature middleware uses.
  auto checked = core::Sign.IsConfuse(false).Check(params(ctx), headers);
  std::string reason = checked.Error.ok() ? "签名成功！这是伟大事业的开始！" : checked.Error.message();
  // Without a valid key there is nothing to decrypt with: the checker's reason stands.
  std::string medusa;
  // A failed decryption changes `reason` but not `check`: the answer can show a valid signature
  // together with an unreadable X-Medusa, whose text is then empty.
  if (checked.Error.ok()) {
    auto res = utils::AES(checked.Key, checked.Iv).Decrypt(headers.XMedusa);
    if (res.Error.ok()) medusa = std::move(res.Text);
    else reason = "X-Medusa 解密失败";
  }
  utils::Map all;
  // When a header occurs more than once, the first value met is kept.
  for (const auto& [name, value] : ctx.request().headers.entries())
    if (!all.contains(name)) all[name] = value;
  utils::Map data{
      {"x-medusa", medusa},
      {"params", params(ctx)},
      {"headers", std::move(all)},
      {"ASCII", utils::Ascii.ToString(params(ctx), true)},
      {"check", checked.Error.ok()},
      {"reason", reason},
  };
  json(ctx, utils::Value(std::move(data)), Lang(ctx, "好的！"), 200);
}

void DebugClass::IGET(server::Context& ctx) const {
  // GET and POST run the same self-test; PUT and DELETE pass an empty map and are refused.
  Dispatch(*this, ctx, {{"sign", [this](server::Context& c) { sign(c); }}});
}
void DebugClass::IPOST(server::Context& ctx) const {
  Dispatch(*this, ctx, {{"sign", [this](server::Context& c) { sign(c); }}});
}
void DebugClass::IPUT(server::Context& ctx) const { Dispatch(*this, ctx, {}); }
void DebugClass::IDEL(server::Context& ctx) const { Dispatch(*this, ctx, {}); }

}  // namespace dev
