// Engines, proxies and hot reload.
#include "db/engine.h"

#include <filesystem>
#include <mutex>

#include "db/dialect.h"
#include "utils/log_hook.h"

namespace db {

// Opens database pools from settings, keeps one per engine object and swaps them while queries go
// on. A section's type text picks an engine, NewDB turns the section into connect options and a
// pool, ReplaceConn installs that pool under the engine's lock, and storing the engine in a holder
// makes the proxies forward to it. Callers get copies of the handle, so a swap does not pull the
// pool from under work in progress. At reload new pools are opened first, then installed, then
// published. The SQLite folder and the settings source are process-wide and share one mutex.
const utils::Record& SectionSettings::Describe() {
  static const auto r = utils::Record::Make<SectionSettings>(
      "SectionSettings",
      UTILS_FIELD(SectionSettings, Type).Json("type").Default("MySQL"),
      UTILS_FIELD(SectionSettings, Hostname).Json("hostname").Default("localhost"),
      UTILS_FIELD(SectionSettings, Port).Json("port").Default("3306"),
      UTILS_FIELD(SectionSettings, Username).Json("username"),
      UTILS_FIELD(SectionSettings, Database).Json("database"),
      UTILS_FIELD(SectionSettings, Password).Json("password"),
      UTILS_FIELD(SectionSettings, Prefix).Json("prefix").Default("quen_"));
  return r;
}

const utils::Record& DatabaseSettings::Describe() {
  static const auto r = utils::Record::Make<DatabaseSettings>(
      "DatabaseSettings",
      UTILS_FIELD(DatabaseSettings, Main).Json("main"),
      UTILS_FIELD(DatabaseSettings, Extra).Json("extra"));
  return r;
}

const utils::Record& DbInfo::Describe() {
  static const auto r = utils::Record::Make<DbInfo>("DbInfo",
      UTILS_FIELD(DbInfo, Type),
      UTILS_FIELD(DbInfo, Version));
  return r;
}

namespace {

// Changes ASCII letters only, so the result does not depend on the locale: "PostgreSQL" becomes
// "postgresql", and bytes of multi-byte characters pass through unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// Gives the fallback for an empty setting. A SectionSettings built in code has empty strings, not
// the defaults listed in Describe, so the connect code needs its own.
std::string Or(const std::string& v, std::string_view def) { return v.empty() ? std::string(def) : v; }

// Guards g_sqlite_dir and g_source below; each engine's handle has its own lock.
std::mutex g_engines_mu;
std::string g_sqlite_dir = "config/core/sqlite";
std::function<DatabaseSettings()> g_source;

// An SQLite database name becomes a file name: nothing that leaves the folder.
bool SafeSQLiteName(std::string_view name) {
  // An empty name is refused too, as it would give a file called just ".db". The ".." test matches
  // anywhere, so "a..b" is refused as well.
  return !name.empty() && name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name.find("..") == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

// Empty or unknown text ends up as MySQL, so a misspelt type raises no error here.
Engine EngineOfType(std::string_view type) {
  std::string t = Lower(type.empty() ? "MySQL" : type);
  if (t == "sqlite") return Engine::SQLite;
  if (t == "postgresql") return Engine::PostgreSQL;
  return Engine::MySQL;
}

// Affects SQLite pools opened afterwards; NewDB reads the folder at each open, and pools already
// open keep their file.
void SetSQLiteDir(std::string dir) {
  std::lock_guard lk(g_engines_mu);
  g_sqlite_dir = std::move(dir);
}
std::string SQLiteDir() {
  std::lock_guard lk(g_engines_mu);
  return g_sqlite_dir;
}
void SetSettingsSource(std::function<DatabaseSettings()> source) {
  std::lock_guard lk(g_engines_mu);
  g_source = std::move(source);
}

// ---- engines ----

DB EngineClass::Client() const {
  // The shared lock lets readers copy the handle side by side while ReplaceConn waits for them.
  // The copy shares ownership of the pool, so it stays usable after a swap.
  std::shared_lock lk(mu_);
  return conn_;
}

DbInfo EngineClass::Info() const {
  DbInfo info{std::string(EngineName(engine_)), ""};
  // Without a connection the version stays empty, while the type is still filled in from the
  // engine itself.
  if (DB c = Client()) info.Version = c.Version();
  return info;
}

void EngineClass::Init() {
  std::function<DatabaseSettings()> source;
  {
    // The function is copied under the lock and called after it is released. NewDB later takes the
    // same mutex through SQLiteDir, and a source that used these setters would deadlock if it were
    // held.
    std::lock_guard lk(g_engines_mu);
    source = g_source;
  }
  if (!source) return;
  DatabaseSettings s = source();
  // One section serves as both arguments, so the SQLite prefix comes from the same place as the
  // database name.
  if (auto e = InitWith(s.Main, s.Main); !e.ok()) utils::LogError("数据库连接失败", {{"error", e.message()}});
}

std::pair<DB, Error> EngineClass::NewDB(const SectionSettings& section, const SectionSettings& main) const {
  ConnectOptions o;
  o.engine = engine_;
  std::string prefix;
  if (engine_ == Engine::SQLite) {
    // Checked before the folder is touched, so a refused name leaves nothing on disk.
    if (!SafeSQLiteName(section.Database)) return {DB(), Error("invalid sqlite database name: " + section.Database)};
    std::filesystem::path dir = SQLiteDir();
    std::error_code ec;
    // If the existence test itself fails it counts as missing; the create call then runs and its
    // error is the one returned.
    if (!std::filesystem::exists(dir, ec)) {
      std::filesystem::create_directories(dir, ec);
      if (ec) return {DB(), Error("create " + dir.string() + ": " + ec.message())};
      // Reached only when the folder was missing; an existing folder keeps the mode it has.
      std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);
    }
    // With the default folder, database "app" opens config/core/sqlite/app.db.
    o.file = (dir / (section.Database + ".db")).string();
    // SQLite takes its table prefix from the main section even when the extra one is being opened;
    // the other engines use the section's own prefix.
    prefix = Or(main.Prefix, "quen_");
  } else {
    o.host = Or(section.Hostname, "localhost");
    o.port = Or(section.Port, engine_ == Engine::PostgreSQL ? "5432" : "3306");
    // The settings file writes 3306 as the shared default; PostgreSQL listens elsewhere.
    if (engine_ == Engine::PostgreSQL && section.Port.empty()) o.port = "5432";
    o.user = section.Username;
    o.password = section.Password;
    o.database = section.Database;
    prefix = Or(section.Prefix, "quen_");
  }
  return Open(o, prefix);
}

Error EngineClass::InitWith(const SectionSettings& section, const SectionSettings& main) {
  // No database name counts as "not configured": success is returned and a pool already held stays
  // in place.
  if (section.Database.empty()) return {};
  auto [conn, err] = NewDB(section, main);
  if (!err.ok()) return err;
  // Must come before the schema step, which fetches its handle through Client and would otherwise
  // run on the previous pool.
  ReplaceConn(conn);
  if (engine_ == Engine::PostgreSQL) {
    // The schema is named after the user in lower case, so user "App" gets schema "app". An empty
    // user name skips the step.
    std::string schema = Lower(section.Username);
    if (!schema.empty()) {
      DB c = Client();
      // A failure is only logged: the pool is already installed, and InitWith still reports
      // success.
      if (auto e = c.Exec("CREATE SCHEMA IF NOT EXISTS " + c.dialect().Quote(schema)); !e.ok())
        utils::LogError("创建 PostgreSQL schema 失败，请检查数据库用户是否有创建 schema 权限！");
    }
  }
  return {};
}

// Moves the new handle in under the exclusive lock and keeps the previous one in a local, so that
// draining happens after the lock is gone.
void EngineClass::ReplaceConn(DB conn) {
  DB old;
  {
    std::unique_lock lk(mu_);
    old = std::move(conn_);
    conn_ = std::move(conn);
  }
  // Client takes the same non-recursive mutex, so this must stay outside the block above. The
  // comparison keeps a pool from being drained when a handle to that same pool is installed again.
  if (old && old.pool() != Client().pool()) old.pool()->Drain();
}

// Any section name other than exactly "extra" selects the main set. The engine objects are shared,
// so each call with the same arguments returns the same one.
std::shared_ptr<EngineClass> EngineFor(std::string_view section, Engine e) {
  bool extra = section == "extra";
  switch (e) {
    case Engine::SQLite: return extra ? SQLiteExtra : SQLiteMain;
    case Engine::PostgreSQL: return extra ? PostgreSQLExtra : PostgreSQLMain;
    case Engine::MySQL: return extra ? MySQLExtra : MySQLMain;
  }
  // Reached only by a value outside the enumerators; the switch has no default case.
  return MySQLMain;
}

// ---- proxies ----

namespace {
// Until an engine is stored in the holder this gives an empty handle, which callers can test as
// false. The local pointer holds on to the engine for the call even if the holder is changed
// meanwhile.
DB ClientOf(const utils::Published<EngineClass>& holder) {
  auto e = holder.load();
  return e ? e->Client() : DB();
}
DbInfo InfoOf(const utils::Published<EngineClass>& holder) {
  auto e = holder.load();
  return e ? e->Info() : DbInfo{};
}
}  // namespace

// The holder is read on every call, so a caller sees a reload the next time it asks for a handle.
DB ProxyMainDB::Client() const { return ClientOf(MainDBHolder); }
DbInfo ProxyMainDB::Info() const { return InfoOf(MainDBHolder); }
void ProxyMainDB::Init() {
  if (auto e = MainDBHolder.load()) e->Init();
}
DB ProxyExtraDB::Client() const { return ClientOf(ExtraDBHolder); }
DbInfo ProxyExtraDB::Info() const { return InfoOf(ExtraDBHolder); }
void ProxyExtraDB::Init() {
  if (auto e = ExtraDBHolder.load()) e->Init();
}

// ---- start and reload ----

void InitDB(const DatabaseSettings& settings, bool service_side) {
  if (service_side) {
    // A missing extra section becomes one with empty fields: its type resolves to MySQL, and its
    // empty database name makes InitWith return without opening anything.
    SectionSettings extra = settings.Extra.value_or(SectionSettings{});
    auto engine = EngineFor("extra", EngineOfType(extra.Type));
    if (auto e = engine->InitWith(extra, settings.Main); !e.ok())
      utils::LogError("数据库连接失败", {{"error", e.message()}, {"database", extra.Database}});
    // Published whether or not opening worked; after a failure its Client returns whatever the
    // engine held before, which is an empty handle on a first start.
    ExtraDBHolder.store(engine);
  }
  auto engine = EngineFor("main", EngineOfType(settings.Main.Type));
  if (auto e = engine->InitWith(settings.Main, settings.Main); !e.ok())
    utils::LogError("数据库连接失败", {{"error", e.message()}, {"database", settings.Main.Database}});
  MainDBHolder.store(engine);
}

std::pair<DB, Error> NewConnForSection(std::string_view engine, const SectionSettings& section,
                                       const SectionSettings& main) {
  // The main engine serves only for its type here. NewDB is const and leaves the engine's own
  // handle alone, so this works for the extra section too.
  auto e = EngineFor("main", EngineOfType(engine));
  auto [conn, err] = e->NewDB(section, main);
  if (!err.ok()) return {DB(), err};
  if (!conn.Ping().ok()) return {DB(), Error("ping failed")};
  return {conn, {}};
}

namespace {
const char* ReloadMessage(Engine e, bool extra) {
  switch (e) {
    case Engine::SQLite: return extra ? "热重载：extra Sqlite 连接已替换" : "热重载：主 Sqlite 连接已替换";
    case Engine::PostgreSQL:
      return extra ? "热重载：extra PostgreSQL 连接已替换" : "热重载：主 PostgreSQL 连接已替换";
    // MySQL shares the return after the switch, which also covers values outside the enumerators.
    case Engine::MySQL: break;
  }
  return extra ? "热重载：extra MySQL 连接已替换" : "热重载：主 MySQL 连接已替换";
}
}  // namespace

utils::Error SafeReloadDB(const DatabaseSettings& settings, bool service_side) {
  std::string m = Lower(Or(settings.Main.Type, "MySQL"));
  auto [main_conn, main_err] = NewConnForSection(m, settings.Main, settings.Main);
  // Nothing has been swapped yet, so returning here leaves both main and extra as they were.
  if (!main_err.ok()) {
    utils::LogError("尝试建立新的主连接失败，跳过热重载", {{"error", main_err.message()}});
    return main_err;
  }
  SectionSettings extra = settings.Extra.value_or(SectionSettings{});
  // An extra section without a type follows main's type: with main "sqlite" it opens SQLite,
  // whereas InitDB would take MySQL.
  std::string e = Lower(Or(extra.Type, m));
  DB extra_conn;
  if (service_side) {
    auto [c, err] = NewConnForSection(e, extra, settings.Main);
    // An extra failure does not stop the reload or reach the caller. extra_conn stays empty, which
    // skips the extra swap below while main still goes ahead.
    if (!err.ok()) utils::LogError("尝试建立新的额外连接失败，跳过热重载 extra", {{"error", err.message()}});
    else extra_conn = c;
  }
  Engine me = EngineOfType(m);
  auto main_engine = EngineFor("main", me);
  // The engine gets its new pool before it is published; in the other order, after a change of
  // type, readers could briefly get that engine's empty or older handle.
  main_engine->ReplaceConn(main_conn);
  utils::LogInfo(ReloadMessage(me, false),
      {{"note", "reloaded main " + std::string(EngineName(me))}, {"database", settings.Main.Database}});
  MainDBHolder.store(main_engine);
  if (extra_conn) {
    Engine ee = EngineOfType(e);
    auto extra_engine = EngineFor("extra", ee);
    extra_engine->ReplaceConn(extra_conn);
    utils::LogInfo(ReloadMessage(ee, true),
        {{"note", "reloaded extra " + std::string(EngineName(ee))}, {"database", extra.Database}});
    ExtraDBHolder.store(extra_engine);
  }
  utils::LogInfo("热重载完成：运行时 MainDB 引擎已更新", {{"engine", m}});
  return {};
}

}  // namespace db
