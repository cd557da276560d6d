// Get and Set of a 2 KB value on each cache driver. The file driver works in a temporary folder;
// the Redis driver needs TEST_REDIS_HOST / TEST_REDIS_PORT (scripts/services.sh start).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "cache/cache.h"
#include "cache/drivers.h"

namespace {

// A value whose JSON text is about 2 KB.
utils::Value Payload() {
  utils::Map m;
  m["id"] = 42;
  m["nickname"] = "bench user";
  m["text"] = std::string(1900, 'x');
  m["tags"] = utils::List{"a", "b", "c"};
  return m;
}

// The file driver rooted in a temporary working directory, made once per process.
std::shared_ptr<cache::CacheAPI> FileDriver() {
  // The benchmark library may call a benchmark function several times while it looks for an
  // iteration count; the static keeps those calls on one driver and one folder.
  static std::shared_ptr<cache::CacheAPI> d = [] {
    char tmpl[] = "/tmp/cache-bench-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so tmpl has to be a writable array and
    // names the real folder afterwards.
    if (!::mkdtemp(tmpl)) std::abort();
    std::filesystem::current_path(tmpl);
    auto f = std::make_shared<cache::FileClass>();
    f->Init({7200, "BENCH"});
    // The lambda can't capture anything, so it finds the folder as the working directory. Nothing
    // may change directory after this point, or the wrong folder is removed at exit.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::current_path(), ec);
    });
    return std::shared_ptr<cache::CacheAPI>(f);
  }();
  return d;
}

std::shared_ptr<cache::CacheAPI> RedisDriver() {
  const char* host = std::getenv("TEST_REDIS_HOST");
  const char* port = std::getenv("TEST_REDIS_PORT");
  // Null means not configured; Driver turns that into a skipped benchmark rather than a failure.
  if (!host || !port) return nullptr;
  core::types::Redis conf;
  conf.Host = host;
  conf.Port = std::atoll(port);
  conf.Database = 13;
  conf.Prefix = "BENCH";
  conf.Expired = 7200;
  auto r = std::make_shared<cache::RedisClass>();
  r->Init(conf);
  return r;
}

std::shared_ptr<cache::CacheAPI> Driver(benchmark::State& state, bool redis) {
  auto d = redis ? RedisDriver() : FileDriver();
  // Marking the state does not leave the benchmark function, so the callers also test for null
  // before they use the driver.
  if (!d) state.SkipWithError("TEST_REDIS_HOST/TEST_REDIS_PORT not set");
  return d;
}

void BM_Set(benchmark::State& state, bool redis) {
  auto d = Driver(state, redis);
  if (!d) return;
  auto v = Payload();
  for (auto _ : state) {
    if (!d->Set("bench-key", v)) state.SkipWithError("Set failed");
  }
  // Counts the JSON size of the payload for each iteration, whatever the driver really stores, so
  // that the rates of the two drivers compare.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(utils::Json.Encode(v).size()));
}

void BM_Get(benchmark::State& state, bool redis) {
  auto d = Driver(state, redis);
  if (!d) return;
  // Stored once outside the timed loop, so that the reads are hits; a null result inside the loop
  // counts as a miss.
  if (!d->Set("bench-key", Payload())) {
    state.SkipWithError("Set failed");
    return;
  }
  for (auto _ : state) {
    auto v = d->Get("bench-key");
    if (v.is_null()) state.SkipWithError("Get missed");
    benchmark::DoNotOptimize(v);
  }
}

void BM_TaggedSet(benchmark::State& state, bool redis) {
  auto d = Driver(state, redis);
  if (!d) return;
  auto v = Payload();
  // The Tag call is inside the timing, so the difference from BM_Set is the price of tagging. The
  // entry is removed after the loop, untimed.
  for (auto _ : state) d->Tag("bench").Set("bench-key", v);
  d->Tag("bench").Delete();
}

// The last argument selects the driver: false for file, true for Redis. The middle one only labels
// the result, as in BM_Set/file.
BENCHMARK_CAPTURE(BM_Set, file, false);
BENCHMARK_CAPTURE(BM_Get, file, false);
BENCHMARK_CAPTURE(BM_TaggedSet, file, false);
BENCHMARK_CAPTURE(BM_Set, redis, true);
BENCHMARK_CAPTURE(BM_Get, redis, true);
BENCHMARK_CAPTURE(BM_TaggedSet, redis, true);

}  // namespace
