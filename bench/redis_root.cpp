// Helps bench/processes.sh with what needs the root's own key (the host's):
//   bench_redis_root ROOT HOST PORT PREFIX   writes the encrypted settings file of ROOT, as the
//                                            binary reads it, with the cache engine "redis"
//   bench_redis_root --token ROOT UID HASH   prints a signed token for the user row UID whose
//                                            password hash is HASH
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/comm.h"
#include "core/env.h"
#include "utils/hash.h"

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--token") == 0) {
    std::filesystem::current_path(argv[2]);
    core::Env.Init();
    auto conf = core::Env.Get();
    core::Env.Adopt([&](core::types::EnvConfig& c) { c.Crypt = conf.Crypt; });
    core::types::JwtData d{std::atoll(argv[3]), utils::Hash.Sum32(argv[4]), "normal", 1700000000, 0};
    std::printf("%s\n", core::Comm.JwtCreate(d).Value.c_str());
    return 0;
  }
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s ROOT HOST PORT PREFIX | --token ROOT UID HASH\n", argv[0]);
    return 2;
  }
  std::filesystem::current_path(argv[1]);
  core::Env.Init();
  auto e = core::Env.TryUpdate([&](core::types::EnvConfig& c) {
    c.Cache.Engine = "redis";
    c.Cache.Redis.Host = argv[2];
    c.Cache.Redis.Port = std::atoll(argv[3]);
    c.Cache.Redis.Prefix = argv[4];
    c.Cache.Redis.Expired = 7200;
    return true;
  });
  if (!e.ok()) std::fprintf(stderr, "the settings file was not written: %s\n", e.message().c_str());
  return e.ok() ? 0 : 1;
}
