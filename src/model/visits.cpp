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

int64_t VisitCounter::Pending() const {
  utils::MutexLock lk(mu_);
  int64_t n = 0;
  for (const auto& [id, sum] : sums_) n += sum;
  return n;
}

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
  auto give_back = [&] {
    utils::MutexLock lk(mu_);
    for (const auto& [id, sum] : rows) sums_[id] += sum;
  };
  if (!d) {
    give_back();
    return utils::Error("no database connection");
  }
  const auto& q = d.dialect();
  const std::string visit = q.Quote("visit");
  const std::string sql = "UPDATE " + q.Quote(table_()) + " SET " + visit + " = " + visit + " + ?, " +
                          q.Quote("update_time") + " = ? WHERE " + q.Quote("id") + " = ? AND " +
                          q.Quote("delete_time") + " = 0";
  const utils::Value now(db::NowSeconds());
  auto err = d.Transaction([&](const db::DB& tx) -> utils::Error {
    for (const auto& [id, sum] : rows)
      if (auto e = tx.Exec(sql, {utils::Value(sum), now, utils::Value(id)}); !e.ok()) return e;
    return {};
  });
  if (!err.ok()) give_back();
  return err;
}

VisitCounters Visits{VisitCounter([] { return Article{}.TableName(); }),
                     VisitCounter([] { return Post{}.TableName(); })};

void VisitCounters::FlushAll() {
  auto d = db::MainDB.Client();
  LogIfFailed("article visits not written", Articles.Flush(d));
  LogIfFailed("post visits not written", Posts.Flush(d));
}

}  // namespace model
