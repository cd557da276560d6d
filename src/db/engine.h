#pragma once
// Database engines and the `MainDB` / `ExtraDB` proxies with hot reload.
//
// Six engines live for the whole process (one per engine type and section), each holding at most
// one open pool. `MainDBHolder` / `ExtraDBHolder` publish the engine in use; the proxies forward
// to it. Code takes a fresh handle from `MainDB.Client()` for each piece of work.
#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "db/driver.h"
#include "utils/published.h"
#include "utils/record.h"

namespace db {

// One section of the database settings file ([main] or [extra]); every value is text.
struct SectionSettings {
  std::string Type;
  std::string Hostname;
  std::string Port;
  std::string Username;
  std::string Database;
  std::string Password;
  std::string Prefix;
  static const utils::Record& Describe();
};

struct DatabaseSettings {
  SectionSettings Main;
  std::optional<SectionSettings> Extra;  // service side only
  static const utils::Record& Describe();
};

struct DbInfo {
  std::string Type;
  std::string Version;
  static const utils::Record& Describe();
};

// Engine chosen by a section's type: "sqlite", "postgresql" (any case), anything else MySQL.
Engine EngineOfType(std::string_view type);

class DbAPI {
 public:
  virtual ~DbAPI() = default;
  // The ORM handle of the open pool; an empty handle when there is no connection.
  virtual DB Client() const = 0;
  virtual DbInfo Info() const = 0;
  // Opens the engine from section main.
  virtual void Init() = 0;
};

class EngineClass : public DbAPI {
 public:
  explicit EngineClass(Engine e) : engine_(e) {}
  DB Client() const override;
  DbInfo Info() const override;
  void Init() override;
  Engine engine() const { return engine_; }

  // Opens the engine from a section (`main` gives the table prefix to SQLite); an empty database
  // name leaves the engine as it is. Returns the connection error, if any.
  Error InitWith(const SectionSettings& section, const SectionSettings& main);
  // Swaps the pool; the previous one stops pooling and closes once its last user is done.
  void ReplaceConn(DB conn);
  // A new pinged pool for the section, not published.
  std::pair<DB, Error> NewDB(const SectionSettings& section, const SectionSettings& main) const;

 private:
  Engine engine_;
  mutable std::shared_mutex mu_;
  DB conn_;
};

class MySqlClass final : public EngineClass {
 public:
  MySqlClass() : EngineClass(Engine::MySQL) {}
};
class PostgresClass final : public EngineClass {
 public:
  PostgresClass() : EngineClass(Engine::PostgreSQL) {}
};
class SQLiteClass final : public EngineClass {
 public:
  SQLiteClass() : EngineClass(Engine::SQLite) {}
};

inline const std::shared_ptr<EngineClass> MySQLMain = std::make_shared<MySqlClass>();
inline const std::shared_ptr<EngineClass> PostgreSQLMain = std::make_shared<PostgresClass>();
inline const std::shared_ptr<EngineClass> SQLiteMain = std::make_shared<SQLiteClass>();
inline const std::shared_ptr<EngineClass> MySQLExtra = std::make_shared<MySqlClass>();
inline const std::shared_ptr<EngineClass> PostgreSQLExtra = std::make_shared<PostgresClass>();
inline const std::shared_ptr<EngineClass> SQLiteExtra = std::make_shared<SQLiteClass>();

inline utils::Published<EngineClass> MainDBHolder;
inline utils::Published<EngineClass> ExtraDBHolder;

class ProxyMainDB final : public DbAPI {
 public:
  DB Client() const override;
  DbInfo Info() const override;
  void Init() override;
};
class ProxyExtraDB final : public DbAPI {
 public:
  DB Client() const override;
  DbInfo Info() const override;
  void Init() override;
};
inline ProxyMainDB MainDB;
inline ProxyExtraDB ExtraDB;

// The engine object of a section ("main" or "extra") for an engine type.
std::shared_ptr<EngineClass> EngineFor(std::string_view section, Engine e);

// Where SQLite database files live (default "config/core/sqlite" below the working directory).
void SetSQLiteDir(std::string dir);
std::string SQLiteDir();
// Where `Init` of the engines reads the settings from (the settings file reader plugs in here).
void SetSettingsSource(std::function<DatabaseSettings()> source);

// Opens and publishes the engines of the sections in use (extra only on the service side).
void InitDB(const DatabaseSettings& settings, bool service_side);
// A new, pinged pool for a section, not published.
std::pair<DB, Error> NewConnForSection(std::string_view engine, const SectionSettings& section,
                                       const SectionSettings& main);
// Hot reload after the settings changed: new pools are opened and pinged before any swap; a
// failure keeps the running connections and is logged. Returns the main connection's error (the
// driver's own words), nothing when it was swapped in.
utils::Error SafeReloadDB(const DatabaseSettings& settings, bool service_side);

}  // namespace db
