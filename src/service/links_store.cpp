// The friend-link rows as the check worker sees them.
#include <chrono>

#include "db/engine.h"
#include "db/model.h"
#include "model/links.h"
#include "service/links.h"

namespace service {

namespace {

// Keeps no state of its own: each call takes a client from db::MainDB, and a missing one becomes
// an error for the caller to handle.
class LinksTable final : public LinkStore {
 public:
  std::pair<std::vector<LinkRow>, utils::Error> All() override {
    std::vector<LinkRow> out;
    db::DB conn = db::MainDB.Client();
    if (!conn) return {out, utils::Error("main db is not initialized")};
    std::vector<model::Links> rows;
    if (auto e = db::Query<model::Links>(conn).Find(rows); !e.ok()) return {out, e};
    out.reserve(rows.size());
    // The strings are moved because rows is a local about to go; out was reserved to the same
    // size, so filling it does not reallocate.
    for (auto& r : rows) out.push_back({r.Id, std::move(r.Url), std::move(r.State), std::move(r.Ping)});
    return {out, {}};
  }

  utils::Error SetState(int64_t id, std::string_view state, std::string_view ping) override {
    db::DB conn = db::MainDB.Client();
    if (!conn) return utils::Error("main db is not initialized");
    // update_time is stored in whole seconds since the Unix epoch, so two writes within one second
    // can carry the same value.
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    return db::Query<model::Links>(conn).Eq("id", id).Updates(
        {{"state", utils::Value(state)}, {"ping", utils::Value(ping)}, {"update_time", utils::Value(now)}});
  }
};

}  // namespace

std::shared_ptr<LinkStore> ModelLinkStore() { return std::make_shared<LinksTable>(); }

}  // namespace service
