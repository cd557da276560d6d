/*
 * Takes shares of the budget without a lock: a lost race reloads `cur`, and the limit is checked
 * again.
 */
#include "server/body_budget.h"

namespace server {

BodyBudget& BodyBudget::Process() {
  static BodyBudget budget;
  return budget;
}

bool BodyBudget::TryTake(size_t n) {
  size_t cur = held_.load();
  do {
    if (cur + n > limit_.load()) return false;
  } while (!held_.compare_exchange_weak(cur, cur + n));
  return true;
}

}  // namespace server
