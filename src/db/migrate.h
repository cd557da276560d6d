#pragma once
// Migration: a missing table is created with its columns, indexes and comments; an existing one
// gets its missing columns and indexes. Nothing is ever dropped or altered.
// Records go through a bounded queue to one worker that migrates each on MainDB and then lets
// it write its seed rows (`Init`).
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/model.h"
#include "utils/serial_queue.h"

namespace db {

Error AutoMigrate(const DB& db, const Schema& s, const std::string& table);
template <Model T>
Error AutoMigrate(const DB& db) {
  detail::Register<T>();
  return AutoMigrate(db, SchemaOf<T>(), T{}.TableName());
}

class ModelAPI {
 public:
  virtual ~ModelAPI() = default;
  // Writes the record's seed rows; runs only after a migration without error.
  virtual void Init() = 0;
  virtual std::string TableName() const = 0;
  virtual Error Migrate(const DB& db) = 0;
};

template <class T>
concept HasInit = requires(T& t) { t.Init(); };

template <Model T>
class ModelEntry final : public ModelAPI {
 public:
  void Init() override {
    if constexpr (HasInit<T>) rec_.Init();
  }
  std::string TableName() const override { return rec_.TableName(); }
  Error Migrate(const DB& db) override { return AutoMigrate<T>(db); }

 private:
  T rec_{};
};

using ModelList = std::vector<std::unique_ptr<ModelAPI>>;
template <Model... T>
ModelList MakeModels() {
  ModelList out;
  (out.push_back(std::make_unique<ModelEntry<T>>()), ...);
  return out;
}

// The table list of the main database, in migration order (filled by the model layer).
void SetTables(std::function<ModelList()> tables);
ModelList Tables();

// First-in first-out queue with room for 15 records; senders block while it is full. The worker
// (a thread named `name`) migrates on the database `target` gives at each record (default:
// MainDB). Stop drops what is still queued; Start after Stop takes records again.
class MigrationQueue {
 public:
  explicit MigrationQueue(std::string_view name, std::size_t capacity = 15, std::function<DB()> target = {});
  void Send(std::unique_ptr<ModelAPI> m);
  // Starts the worker once.
  void Start();
  // Closes the queue and waits for the worker (tests and shutdown).
  void Stop();
  // Waits until every record sent so far has been handled.
  void WaitIdle();

 private:
  void Migrate(ModelAPI& m);
  std::function<DB()> target_;
  utils::SerialQueue<std::unique_ptr<ModelAPI>> queue_;
};
inline MigrationQueue ModelQueue{utils::thread_names::kMigrate};

// Sends every record of Tables(), in order, into the queue.
void InitTable();
// Migrates Tables() on the caller's thread; returns the full names of the tables that failed.
std::pair<std::vector<std::string>, Error> InitTablesSync();

struct AutoTaskHooks {
  std::string lock_file = "install.lock";
  std::function<void()> remove_self;  // removes the polling job from the scheduler
  std::function<void()> watch_db;     // connects and watches the databases
  std::function<void(std::function<void()>)> spawn;  // background task (default: the shared background executor)
};
// The polling job: nothing while the installation lock exists; else it removes itself,
// connects the databases and starts feeding the queue.
void AutoTask(const AutoTaskHooks& hooks);

}  // namespace db
