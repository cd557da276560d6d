#include "api/guard.h"

#include <algorithm>
#include <array>

#include "api/reply.h"
#include "cache/lookups.h"
#include "core/clock.h"
#include "core/comm.h"
#include "server/core_request.h"
#include "utils/array.h"
#include "utils/background.h"
#include "utils/hash.h"

namespace api {

namespace {

constexpr int64_t kSecond = 1'000'000'000;
// The guard's entries leave with their requests; the map never sweeps them.
constexpr int64_t kNeverSweep = INT64_MAX;

// The engine keeps the host apart from the header list, so "Host" never takes part.
constexpr std::array<const char*, 10> kFingerprintHeaders = {
    "Content-Type", "User-Agent", "Accept", "Accept-Encoding", "Accept-Language",
    "Cache-Control", "Connection", "Host", "Referer", "Upgrade-Insecure-Requests"};

int64_t NowNanos() { return std::chrono::duration_cast<std::chrono::nanoseconds>(core::Now().time_since_epoch()).count(); }

bool Writes(std::string method) {
  for (auto& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return method == "PUT" || method == "POST" || method == "DELETE";
}

}  // namespace

server::Handler CacheClass::Remove(std::vector<std::string> tags) const {
  // Setting rows are held in this process's memory until their entries are dropped: those are
  // dropped before the reply, so that the next request already reads the written row.
  bool settings = std::find_first_of(tags.begin(), tags.end(), cache::Config.Tags.begin(), cache::Config.Tags.end()) !=
                  tags.end();
  return [tags = std::move(tags), settings](server::Context& ctx) {
    ctx.Next();
    if (ctx.Suspended() || !Writes(ctx.Method())) return;
    // Processes sharing the store serve what it holds: once this one has answered, none of them
    // may still serve what the write changed.
    auto shared = cache::Driver();
    if (settings || (shared && shared->Shared())) {
      if (shared) shared->Tags(tags).Delete();
      return;
    }
    utils::Background.Go([tags] {
      if (auto c = cache::Driver()) c->Tags(tags).Delete();
    });
  };
}

BucketMap& AsyncPoint() {
  static BucketMap m(kSecond, kNeverSweep);
  return m;
}

std::string AsyncFingerprint(server::Context& ctx) {
  std::string ip = ctx.ip;
  if (ip.empty()) {
    server::CoreRequest req(ctx);
    ip = core::Comm.ClientIP(req);
  }
  utils::Map headers;
  for (const char* name : kFingerprintHeaders) {
    if (std::string_view(name) == "Host") continue;
    auto values = ctx.request().headers.Values(name);
    if (values.empty()) continue;
    utils::List list;
    for (auto v : values) list.emplace_back(v);
    headers[name] = std::move(list);
  }
  utils::Map record{{"ip", ip}, {"path", ctx.Path()}, {"method", ctx.Method()}, {"params", ctx.params},
                    {"headers", std::move(headers)}};
  return utils::MapToURL(record);
}

server::Handler Async() {
  return [](server::Context& ctx) {
    std::string digest = utils::Hash.Token(AsyncFingerprint(ctx), 64);
    if (!AsyncPoint().Take(digest, 1, NowNanos())) {
      Refuse(ctx, Keys::kAlphabetical, 429, "请求正在处理，请不要重复提交！", true);
      return;
    }
    // The digest is forgotten however the rest of the chain ends, an exception included.
    struct Forget {
      std::string digest;
      ~Forget() { AsyncPoint().Erase(digest); }
    } forget{digest};
    ctx.Next();
  };
}

}  // namespace api
