#pragma once
// Visits counted in memory: a read adds one to its row's sum here and writes nothing, so that
// readers never queue behind the database's writer; a timer writes the sums in batches (and once
// more on a clean stop and before a restart in place). Each process adds only its own sums, so
// several processes on one database keep the totals right.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "db/driver.h"
#include "utils/error.h"
#include "utils/mutex.h"

namespace model {

class VisitCounter {
 public:
  // `table` names the table at flush time (the prefix may change while the process runs).
  explicit VisitCounter(std::function<std::string()> table) : table_(std::move(table)) {}

  void Add(int64_t id);
  // Writes each row's sum as `visit = visit + n` on live rows, in id order (so that processes
  // flushing at once take the rows' locks in one order), a hundred rows a statement, in one
  // transaction. A failed write keeps
  // the sums for the next flush; a written one forgets them, so nothing is counted twice.
  [[nodiscard]] utils::Error Flush(const db::DB& d);
  // The sums not yet written.
  int64_t Pending() const;

 private:
  std::function<std::string()> table_;
  mutable utils::Mutex mu_;
  std::unordered_map<int64_t, int64_t> sums_ GUARDED_BY(mu_);
  std::mutex flush_mu_;                        // one flush at a time
};

struct VisitCounters {
  VisitCounter Articles;
  VisitCounter Posts;
  // Flushes both on the main database, logging a failure per table.
  void FlushAll();
};
extern VisitCounters Visits;

}  // namespace model
