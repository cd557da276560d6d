#pragma once
// The installation wizard under /dev/install: whether installation is pending, and the one
// request that writes the database settings, migrates every table, creates the first manager,
// removes install.lock and inserts the demonstration content.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dev/control.h"
#include "utils/error.h"
#include "utils/record.h"

namespace dev {

namespace params {

struct TomlDB {
  std::string Type;
  std::string HostName;
  int64_t Port = 0;
  std::string UserName;
  std::string Database;
  std::string Password;
  std::string Prefix;
  static const utils::Record& Describe();
};

struct InstallCreateAdmin {
  std::string Account;
  std::string Password;
  std::string Nickname;
  std::string Phone;
  std::string Email;
  static const utils::Record& Describe();
};

struct InitApp {
  TomlDB Db;
  InstallCreateAdmin User;
  bool Cookie = false;
  static const utils::Record& Describe();
};

}  // namespace params

// The writer a database type selects (lower-cased): "mysql", "postgres" or "postgresql",
// "sqlite"; any other type has none.
enum class Writer { kNone, kMySQL, kPostgres, kSQLite };
Writer WriterOf(std::string_view type);

// The empty-value refusals of the MySQL and PostgreSQL writers, in their order.
utils::Error CheckDatabase(Writer w, const params::TomlDB& db);

// The settings file the writer makes: the long template on the service side, the engine's
// values, and for every other key the value the current file text holds under it (empty when it
// holds none). Every value is TOML-escaped. Empty for Writer::kNone.
std::string DatabaseToml(Writer w, const params::TomlDB& db, bool service_side, std::string_view current);

// Replaces `path` by `text` whole: written owner-only to a temporary file beside it, flushed,
// then renamed over it, so no reader ever sees half a file.
utils::Error WriteFileAtomically(const std::string& path, std::string_view text);

// How long `init` waits for the first successful ping of the new database, and how often it
// tries (15 s and 500 ms; tests shorten them).
struct InstallWait {
  std::chrono::milliseconds limit{15000};
  std::chrono::milliseconds step{500};
};
void SetInstallWait(InstallWait wait);
// Whether a driver's connection error says that the server never answered (the attempt timed
// out), rather than that it refused or answered with an error. After the wait `init` answers
// the first "数据库连接超时，请检查配置并重试" and the other "数据库连接测试异常：<error>".
bool DatabaseNeverAnswered(std::string_view error);

// The one request that installs a fresh root with the SQLite defaults, for the operator to copy
// (the manager's password is a placeholder that fails validation until replaced).
std::string InstallHint(int port);

class InstallClass final : public BaseClass, public API {
 public:
  void IDEL(server::Context& ctx) const override;
  void IGET(server::Context& ctx) const override;
  void INDEX(server::Context& ctx) const override;
  void IPOST(server::Context& ctx) const override;
  void IPUT(server::Context& ctx) const override;
  std::vector<server::Handler> Middleware() const override { return {}; }

  void check(server::Context& ctx) const;
  void init(server::Context& ctx) const;
};
inline const InstallClass Install{};

}  // namespace dev
