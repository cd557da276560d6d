// Schema migration and the migration worker.
#include "db/migrate.h"

#include <filesystem>
#include <set>

#include "db/engine.h"
#include "utils/background.h"
#include "utils/log_hook.h"

namespace db {

namespace {

// Brings tables in line with their schemas by adding what is absent: a missing table is created
// whole, an existing one gains missing columns and indexes. Existing columns and indexes are
// neither altered nor dropped. Models come from a registered list and go either through a queue,
// which migrates them one by one, or through a synchronous pass on the calling thread that
// collects the failures. In both, a model's Init runs only after its migration succeeded.
std::string Lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

// Runs a catalogue query with the table name bound as its one parameter and adds the first cell of
// each row, in lower case, to the set. Callers must therefore lower-case a name before looking it
// up.
Error Names(const DB& db, const std::string& sql, const std::string& table, std::set<std::string>& out) {
  Rows rows;
  if (auto e = db.Query(sql, {Value(table)}, rows); !e.ok()) return e;
  for (const auto& r : rows.data)
    if (!r.empty()) out.insert(Lower(utils::cast::String(r[0])));
  return {};
}

Error CreateIndex(const DB& db, const std::string& table, const Index& ix) {
  const auto& d = db.dialect();
  std::string cols;
  // The separator is added only once the list has text, so columns a and b give two quoted names
  // with ", " between them.
  for (const auto& c : ix.columns) cols += (cols.empty() ? "" : ", ") + d.Quote(c);
  std::string sql = std::string(ix.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") + d.Quote(IndexName(table, ix)) +
                    " ON " + d.Quote(table) + " (" + cols + ")";
  return db.Exec(sql);
}

Error Comments(const DB& db, const std::string& table, const Column& c) {
  // The dialect decides how many statements a comment takes; an empty list makes this a successful
  // no-op.
  for (const auto& sql : db.dialect().ColumnComment(table, c))
    if (auto e = db.Exec(sql); !e.ok()) return e;
  return {};
}

}  // namespace

// Opens no transaction and stops at the first error, so statements already run stay in effect.
// Running it again compares with the database afresh and adds the columns and indexes still
// missing.
Error AutoMigrate(const DB& db, const Schema& s, const std::string& table) {
  if (!db) return Error("main db is not initialized");
  if (table.empty()) return Error("empty table name");
  const auto& d = db.dialect();
  std::set<std::string> tables;
  if (auto e = Names(db, d.HasTableSQL(), table, tables); !e.ok()) return e;
  // No name returned means that the table does not exist. This branch builds everything from the
  // schema and returns, so the comparisons below run only for tables that were already there.
  if (tables.empty()) {
    std::string cols;
    for (const auto& c : s.columns) cols += (cols.empty() ? "" : ", ") + d.Quote(c.name) + " " + d.ColumnDef(c);
    if (auto e = db.Exec("CREATE TABLE " + d.Quote(table) + " (" + cols + ")" + d.CreateTableSuffix()); !e.ok()) return e;
    for (const auto& c : s.columns)
      if (auto e = Comments(db, table, c); !e.ok()) return e;
    for (const auto& ix : s.indexes)
      if (auto e = CreateIndex(db, table, ix); !e.ok()) return e;
    return {};
  }
  std::set<std::string> columns;
  if (auto e = Names(db, d.ColumnsSQL(), table, columns); !e.ok()) return e;
  for (const auto& c : s.columns) {
    // Compared by name alone and without regard to ASCII case: "UserId" matches an existing
    // "userid", and a changed type or default is not applied.
    if (columns.count(Lower(c.name))) continue;
    // Works on a copy so the relaxed flags stay out of the schema; the comment step below still
    // gets the original column.
    Column add = c;
    // An added column cannot become the key, and NOT NULL needs a default for existing rows.
    add.primary = add.auto_increment = false;
    if (!add.has_default) add.not_null = false;
    if (auto e = db.Exec("ALTER TABLE " + d.Quote(table) + " ADD COLUMN " + d.Quote(c.name) + " " + d.ColumnDef(add)); !e.ok())
      return e;
    if (auto e = Comments(db, table, c); !e.ok()) return e;
  }
  // Indexes come after the columns because a new index may cover a column added just above.
  std::set<std::string> indexes;
  if (auto e = Names(db, d.IndexesSQL(), table, indexes); !e.ok()) return e;
  for (const auto& ix : s.indexes) {
    // An index whose name is already present is left as it is.
    if (indexes.count(Lower(IndexName(table, ix)))) continue;
    if (auto e = CreateIndex(db, table, ix); !e.ok()) return e;
  }
  return {};
}

// ---- table list ----

namespace {
std::mutex g_tables_mu;
std::function<ModelList()> g_tables;
}  // namespace

void SetTables(std::function<ModelList()> tables) {
  std::lock_guard lk(g_tables_mu);
  g_tables = std::move(tables);
}

ModelList Tables() {
  std::function<ModelList()> f;
  {
    // Copies the function and calls it unlocked, so a slow list builder does not block SetTables
    // and may call it itself.
    std::lock_guard lk(g_tables_mu);
    f = g_tables;
  }
  return f ? f() : ModelList{};
}

// ---- queue and worker ----

MigrationQueue::MigrationQueue(std::string_view name, std::size_t capacity, std::function<DB()> target)
    : target_(std::move(target)),
      queue_({.name = name, .capacity = capacity, .at_stop = utils::SerialQueue<std::unique_ptr<ModelAPI>>::AtStop::kDiscard},
             [this](std::unique_ptr<ModelAPI>& m) { Migrate(*m); }) {}

// Ownership passes to the queue, so the caller's pointer is empty afterwards.
void MigrationQueue::Send(std::unique_ptr<ModelAPI> m) { queue_.Push(std::move(m)); }

void MigrationQueue::Start() { queue_.Start(); }

void MigrationQueue::Stop() { queue_.Stop(); }

void MigrationQueue::WaitIdle() { queue_.WaitIdle(); }

void MigrationQueue::Migrate(ModelAPI& m) {
  // A fault in one record's migration or seeding ends only that record's turn.
  try {
    // The handle is fetched for each record, so records handled after a reload use the new pool.
    // With an empty handle the record is passed over, with neither a migration nor a log line.
    if (DB db = target_ ? target_() : MainDB.Client()) {
      if (auto e = m.Migrate(db); !e.ok()) utils::LogError(m.TableName() + "表迁移失败", {{"error", e.message()}});
      else m.Init();
    }
  } catch (const std::exception& ex) {
    utils::LogError(m.TableName() + "表迁移失败", {{"error", ex.what()}});
  } catch (...) {
    utils::LogError(m.TableName() + "表迁移失败", {{"error", "unknown fault"}});
  }
}

void InitTable() {
  // Only queues the models; a return from here does not mean that the tables exist yet.
  for (auto& m : Tables()) ModelQueue.Send(std::move(m));
}

std::pair<std::vector<std::string>, Error> InitTablesSync() {
  std::vector<std::string> failed;
  // With no connection at the start it returns an error and an empty list, so callers must check
  // the error and not just the names.
  if (!MainDB.Client()) return {failed, Error("main db is not initialized")};
  for (auto& m : Tables()) {
    // Asked for again per table; if the connection is gone by then, that table counts as failed
    // and the loop goes on.
    DB db = MainDB.Client();
    if (!db) {
      failed.push_back(m->TableName());
      continue;
    }
    Error e;
    try {
      e = m->Migrate(db);
    } catch (const std::exception& ex) {
      // An exception is turned into an ordinary error, so both kinds of failure are logged and
      // recorded the same way and the next table still gets its turn.
      e = Error(ex.what());
    }
    if (!e.ok()) {
      utils::LogError(m->TableName() + " 表迁移失败", {{"error", e.message()}});
      failed.push_back(m->TableName());
      continue;
    }
    m->Init();
  }
  if (failed.empty()) return {failed, {}};
  // Two failed tables give "2 table(s) failed"; the names are in the first part of the pair.
  return {failed, Error(std::to_string(failed.size()) + " table(s) failed")};
}

void AutoTask(const AutoTaskHooks& hooks) {
  std::error_code ec;
  // An existing lock file makes the whole task a no-op. The error code overload returns false when
  // the check fails, so the task then runs.
  if (std::filesystem::exists(hooks.lock_file, ec)) return;
  if (hooks.remove_self) hooks.remove_self();
  if (hooks.watch_db) hooks.watch_db();
  // The two hooks above are called before the tables are queued. Each hook may be empty; without
  // spawn, InitTable goes to the shared background runner.
  if (hooks.spawn) hooks.spawn(InitTable);
  else utils::Background.Go(InitTable);
}

}  // namespace db
