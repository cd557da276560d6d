/*
 * Collects visit counts in memory and writes them to the database in batches. Add only touches a
 * map under a short lock; Flush takes the whole map out, writes it in one transaction and puts the
 * sums back if that fails.
 */
#include "model/visits.h"

#include <algorithm>
#include <vector>

#include "db/engine.h"
#include "model/article.h"
#include "model/base.h"
#include "model/post.h"

namespace model {

void VisitCounter::Add(int64_t id) {
  if (id == 0) return;
  utils::MutexLock lk(mu_);
  ++sums_[id];
}

// Sums that a running Flush has taken out are not included until it gives them back.
int64_t VisitCounter::Pending() const {
  utils::MutexLock lk(mu_);
  int64_t n = 0;
  for (const auto& [id, sum] : sums_) n += sum;
  return n;
}

// flush_mu_ is taken before mu_, and mu_ is released before the database work, so Add does not
// wait for a write.
utils::Error VisitCounter::Flush(const db::DB& d) {
  std::lock_guard flush(flush_mu_);
  std::vector<std::pair<int64_t, int64_t>> rows;
  {
    utils::MutexLock lk(mu_);
    if (sums_.empty()) return {};
    rows.assign(sums_.begin(), sums_.end());
    sums_.clear();
  }
  std::sort(rows.begin(), rows.end());
  // Adds instead of assigning, because new visits may have arrived for the same ids meanwhile.
  auto give_back = [&] {
    utils::MutexLock lk(mu_);
    for (const auto& [id, sum] : rows) sums_[id] += sum;
  };
  if (!d) {
    give_back();
    return utils::Error("no database connection");
  }
  const auto& q = d.dialect();
  const std::string visit = q.Quote("visit"), id_column = q.Quote("id");
  const std::string head = "UPDATE " + q.Quote(table_()) + " SET " + visit + " = " + visit + " + CASE " + id_column;
  const std::string tail = " ELSE 0 END, " + q.Quote("update_time") + " = ? WHERE " + id_column + " IN (";
  const utils::Value now(db::NowSeconds());
  // a statement per chunk of rows, not per row: each is a round trip and a statement the
  // database counts, and the rows of one chunk are locked in id order as well
  constexpr std::size_t kChunk = 100;
  auto err = d.Transaction([&](const db::DB& tx) -> utils::Error {
    for (std::size_t from = 0; from < rows.size(); from += kChunk) {
      std::size_t to = std::min(rows.size(), from + kChunk);
      std::string sql = head, ids;
      std::vector<utils::Value> args;
      // Rows (3, 2) and (8, 5) bind 3, 2, 8, 5, the time, then 3, 8: seven values, three per row
      // plus one.
      args.reserve(3 * (to - from) + 1);
      for (std::size_t i = from; i < to; ++i) {
        sql += " WHEN ? THEN ?";
        args.emplace_back(rows[i].first);
        args.emplace_back(rows[i].second);
      }
      args.push_back(now);
      for (std::size_t i = from; i < to; ++i) {
        ids += i == from ? "?" : ", ?";
        args.emplace_back(rows[i].first);
      }
      sql += tail + ids + ") AND " + q.Quote("delete_time") + " = 0";
      if (auto e = tx.Exec(sql, args); !e.ok()) return e;
    }
    return {};
  });
  if (!err.ok()) give_back();
  return err;
}

VisitCounters Visits{VisitCounter([] { return Article{}.TableName(); }),
                     VisitCounter([] { return Post{}.TableName(); })};

// The tables flush separately, so a failure for articles does not hold back posts.
void VisitCounters::FlushAll() {
  auto d = db::MainDB.Client();
  LogIfFailed("article visits not written", Articles.Flush(d));
  LogIfFailed("post visits not written", Posts.Flush(d));
}

}  // namespace model
