#include "cache/rights.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "cache/cache.h"
#include "utils/coarse_clock.h"
#include "cache/users.h"
#include "utils/background.h"
#include "utils/published.h"
#include "utils/wait.h"

namespace cache {

namespace {

using Clock = utils::CoarseClock;
constexpr std::chrono::milliseconds kFor{1000};

// The rights of every user under one read of the groups and rules. Users in the same groups
// share one computation: most users are in none.
struct Table {
  std::shared_ptr<const model::UsersAuth> nobody;    // not signed in
  std::shared_ptr<const model::UsersAuth> no_group;  // signed in, in no group
  std::unordered_map<int64_t, std::shared_ptr<const model::UsersAuth>> members;

  const std::shared_ptr<const model::UsersAuth>& Of(int64_t uid) const {
    if (uid < 1) return nobody;
    auto it = members.find(uid);
    return it == members.end() ? no_group : it->second;
  }
};

struct Entry {
  std::shared_ptr<const Table> table;
  uint64_t drops = 0;  // RightsDrops() before the tables were read
  Clock::time_point at;  // when the read began
};

// Published hands each thread the entry under a count of that thread's own, and the rights given
// out share it: a request's copy of them touches no count that other threads take too.
utils::Published<const Entry> g_held;
std::mutex g_load_mu;  // one read at a time, so that a slower older read never replaces a newer one
std::atomic<bool> g_refreshing{false};

// Both tables read, and every user's rights computed from them.
utils::Error ReadRights(Table& t) {
  std::vector<model::AuthGroup> groups;
  std::vector<model::AuthRules> rules;
  if (auto e = Users.GetAuthTables(groups, rules); !e.ok()) return e;
  // The uid counts only as signed in or not; the groups decide the rest.
  t.nobody = std::make_shared<const model::UsersAuth>(UsersClass::ComputeAuth(0, {}, rules));
  t.no_group = std::make_shared<const model::UsersAuth>(UsersClass::ComputeAuth(1, {}, rules));
  // each member's groups in id order, once each, as GetAuthGroupsAndRules lists them
  std::unordered_map<int64_t, std::vector<size_t>> member_of;
  for (size_t i = 0; i < groups.size(); ++i)
    for (int64_t uid : model::IdsOf(utils::Value(groups[i].Uids))) {
      if (uid < 1) continue;
      auto& list = member_of[uid];
      if (list.empty() || list.back() != i) list.push_back(i);
    }
  std::map<std::vector<size_t>, std::shared_ptr<const model::UsersAuth>> by_groups;
  t.members.reserve(member_of.size());
  for (const auto& [uid, list] : member_of) {
    auto& rights = by_groups[list];
    if (!rights) {
      std::vector<model::AuthGroup> mine;
      mine.reserve(list.size());
      for (size_t i : list) mine.push_back(groups[i]);
      rights = std::make_shared<const model::UsersAuth>(UsersClass::ComputeAuth(uid, mine, rules));
    }
    t.members.emplace(uid, rights);
  }
  return {};
}

// Reads the tables and holds what they give; the caller holds g_load_mu.
utils::Error ReadAndHold(std::shared_ptr<const Table>& out) {
  Entry entry;
  entry.drops = RightsDrops();
  entry.at = Clock::now();
  auto t = std::make_shared<Table>();
  if (auto e = ReadRights(*t); !e.ok()) return e;
  out = entry.table = std::move(t);
  g_held.store(std::make_shared<const Entry>(std::move(entry)));
  return {};
}

bool Holds(const Entry* e, Clock::time_point now) { return e && e->drops == RightsDrops() && now - e->at < kFor; }

void RefreshSoon() {
  if (g_refreshing.exchange(true, std::memory_order_acq_rel)) return;
  utils::Background.Go([] {
    struct Done {
      ~Done() { g_refreshing.store(false, std::memory_order_release); }
    } done;
    std::lock_guard lk(g_load_mu);
    std::shared_ptr<const Table> ignored;
    std::ignore = ReadAndHold(ignored);  // a failure leaves the held rights to run out
  });
}

}  // namespace

utils::Error RightsClass::Of(int64_t uid, std::shared_ptr<const model::UsersAuth>& out) const {
  out.reset();
  auto now = Clock::now();
  if (auto held = g_held.load(); Holds(held.get(), now)) {
    if (now - held->at >= kFor / 2) RefreshSoon();
    const model::UsersAuth* rights = held->table->Of(uid).get();
    out = std::shared_ptr<const model::UsersAuth>(std::move(held), rights);
    return {};
  }
  utils::WaitPoint();
  std::lock_guard lk(g_load_mu);
  // a read that began after this call found nothing to hold answers it too
  std::shared_ptr<const Table> table;
  if (auto held = g_held.load(); held && held->at >= now && Holds(held.get(), Clock::now())) {
    table = held->table;
  } else if (auto e = ReadAndHold(table); !e.ok()) {
    return e;
  }
  out = table->Of(uid);
  return {};
}

}  // namespace cache
