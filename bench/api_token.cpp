// Makes a signed-in caller for bench/api.sh: inserts a user into the SQLite database of an
// installed root (once) and prints a signed token for it, made with the root's own key.
// Usage: bench_api_token ROOT
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "core/comm.h"
#include "core/env.h"
#include "utils/hash.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ROOT\n", argv[0]);
    return 2;
  }
  std::filesystem::current_path(argv[1]);
  const std::string password = "$2a$04$bench-user-password-hash";
  sqlite3* db = nullptr;
  if (sqlite3_open("config/core/sqlite/quen.db", &db) != SQLITE_OK) {
    std::fprintf(stderr, "cannot open the database\n");
    return 1;
  }
  sqlite3_busy_timeout(db, 5000);
  std::string sql =
      "INSERT OR IGNORE INTO quen_users (id, account, password, status, sign_in_time, create_time, update_time) "
      "VALUES (900, 'bench', '" + password + "', 'normal', 1700000000, 1700000000, 1700000000)";
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "insert: %s\n", err ? err : "?");
    return 1;
  }
  sqlite3_close(db);
  core::Env.Init();
  auto conf = core::Env.Get();
  core::Env.Adopt([&](core::types::EnvConfig& c) { c.Crypt = conf.Crypt; });
  core::types::JwtData d{900, utils::Hash.Sum32(password), "normal", 1700000000, 0};
  auto t = core::Comm.JwtCreate(d);
  if (!t.Error.ok()) {
    std::fprintf(stderr, "token: %s\n", t.Error.message().c_str());
    return 1;
  }
  std::printf("%s\n", t.Value.c_str());
  return 0;
}
