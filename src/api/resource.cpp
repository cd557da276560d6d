/*
 * Turns request parameters into the order items, filters and row values that the verb templates in
 * the header use, writes their answers out as the JSON envelope, and keeps their reads in the
 * response cache. A cached read first takes a slot, which notes the removal count, and then tries
 * Load. On a miss the caller queries the database and passes the result to StoreLater. A
 * background task stores it only if nothing relevant was dropped since that count, then Admit
 * counts the key and deletes the route's oldest ones. The key lists are shared by the whole
 * process under a mutex, while Omit keeps its last column list per thread.
 */
#include "api/resource.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "cache/lookups.h"
#include "core/comm.h"
#include "core/log.h"
#include "utils/background.h"
#include "utils/text.h"
#include "utils/mutex.h"

namespace api {

std::vector<std::string> WriteColumns(const utils::Record& w, const db::Schema& s, const ColumnDiff& diff) {
  auto has = [](const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  std::vector<std::string> out;
  for (const auto& f : w.fields) {
    std::string_view member = f.name;
    // Only one underscore is dropped. A member whose snake-case name matches no column is passed
    // over without an error.
    if (member.ends_with('_')) member.remove_suffix(1);
    const db::Column* c = s.Find(db::Snake(member));
    if (c && !c->primary && !c->field->read_only) out.push_back(c->name);
  }
  // a difference that is none is a slip of the policy: loud at mounting, not a silent column
  for (const auto& name : diff.except)
    if (!has(out, name)) throw std::logic_error(w.name + ": \"" + name + "\" is not a column it writes");
  for (const auto& name : diff.extra)
    if (has(out, name) || !s.Find(name)) throw std::logic_error(w.name + ": \"" + name + "\" is no further column");
  // Both checks above ran on the full list, so a name given in `except` and in `extra` has already
  // thrown as a column that is written anyway. Removing before checking would let it through.
  std::erase_if(out, [&](const std::string& name) { return has(diff.except, name); });
  out.insert(out.end(), diff.extra.begin(), diff.extra.end());
  return out;
}

// Each Describe in this group returns one static record, built on the first call. The address
// matters as well as the content: BoundRecord::As tells record types apart by comparing the
// addresses Describe returns, so a description must not be built anew per call.
const utils::Record& TakeIn::Describe() {
  static const auto r = utils::Record::Make<TakeIn>(
      "Take", UTILS_FIELD(TakeIn, Id), UTILS_FIELD(TakeIn, No),
      UTILS_FIELD(TakeIn, OnlyTrashed).Default("false"),
      UTILS_FIELD(TakeIn, WithTrashed).Default("false"),
      UTILS_FIELD(TakeIn, Cache).Default("false"));
  return r;
}
const utils::Record& NoIn::Describe() {
  static const auto r = utils::Record::Make<NoIn>("No", UTILS_FIELD(NoIn, No));
  return r;
}
const utils::Record& IdIn::Describe() {
  static const auto r = utils::Record::Make<IdIn>("Id", UTILS_FIELD(IdIn, Id));
  return r;
}
const utils::Record& IdsIn::Describe() {
  static const auto r = utils::Record::Make<IdsIn>("Ids", UTILS_FIELD(IdsIn, Ids));
  return r;
}
const utils::Record& NosIn::Describe() {
  static const auto r = utils::Record::Make<NosIn>("Nos", UTILS_FIELD(NosIn, Nos));
  return r;
}
const utils::Record& SortIn::Describe() {
  static const auto r = utils::Record::Make<SortIn>("Sort", UTILS_FIELD(SortIn, Id),
                                                    UTILS_FIELD(SortIn, Mode).Default("up"));
  return r;
}

// The HTTP status is 200 whatever the answer's code is, which travels in the body only. The
// message is escaped here, but head, data and tail are copied as they are and must together form
// valid JSON.
void Send(server::Context& ctx, const Answer& a) {
  server::CoreRequest req(ctx);
  std::string body;
  // The fixed text takes 24 bytes, the message's quotes 2 and a three-digit code 3, so 40 covers
  // them. A longer translation or escaped characters cost at most another allocation.
  body.reserve(a.msg.size() + a.head.size() + a.data.size() + a.tail.size() + 40);
  body += "{\"msg\":";
  utils::jsonw::String(body, core::Lang(req, a.msg));
  body += ",\"code\":" + std::to_string(a.code) + ",\"data\":";
  body += a.head;
  body += a.data;
  body += a.tail;
  body += '}';
  ctx.Data(200, "application/json; charset=utf-8", std::move(body));
}

namespace resource {

// One bad item discards the whole order, so that the caller falls back to its default. "id desc,
// name" gives id descending and name ascending if both are sortable, while "id," gives nothing
// because its last item is empty, and so does "id desc x", whose direction reads "desc x".
std::vector<OrderItem> ParseOrder(const utils::Value& order, const db::Schema& s, bool any_column) {
  if (!order.is_string()) return {};
  std::string_view text = order.get_string();
  std::vector<OrderItem> out;
  while (true) {
    auto comma = text.find(',');
    std::string item = utils::TrimSpace(text.substr(0, comma));
    // "column" or "column asc|desc", separated by one run of blanks
    auto space = item.find_first_of(" \t");
    std::string column = item.substr(0, space);
    std::string dir = space == std::string::npos ? "" : utils::ToLower(utils::TrimSpace(std::string_view(item).substr(space)));
    bool known = any_column ? s.Find(column) != nullptr : s.Sortable(column);
    if (column.empty() || !known || (!dir.empty() && dir != "asc" && dir != "desc")) return {};
    out.push_back({std::move(column), dir == "desc"});
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

bool Flag(const utils::Map& params, std::string_view key) { return ParamFlag(params, key); }

// A missing parameter and an explicit null look the same in the result. SetValues therefore does
// its own lookup, since a null that was sent still has to reach the row.
utils::Value ParamOf(const utils::Map& params, std::string_view column) {
  const auto* v = params.if_contains(utils::Cases.Camel(utils::Value(column)));
  return v ? *v : utils::Value();
}

// A name the schema does not have gives null too. Where update, sort and removal check ownership,
// null means that nobody but a manager owns the row.
const db::Column* OwnerColumn(const db::Schema& s, std::string_view owner) {
  return owner.empty() ? s.Owner() : s.Find(owner);
}

Answer ReadFailure(const utils::Error& e) {
  core::Log.Error({{"error", e.message()}}, "数据读取失败！");
  return {500, "数据读取失败！"};
}

Answer NoDatabase(server::Context& ctx) {
  static const utils::Error kNone("no database connection");
  if (ctx.Method() == "GET") return resource::ReadFailure(kNone);
  return {400, kNone.message()};
}

// The "page" member holds the number of pages, not the current one. With 23 rows at 10 a page,
// Send joins the parts to {"data":[...],"count":23,"page":3}.
Answer PageAnswer(std::string msg, std::string rows, int64_t count, int64_t pages) {
  return {200, std::move(msg), std::move(rows), R"({"data":)",
          R"(,"count":)" + std::to_string(count) + R"(,"page":)" + std::to_string(pages) + "}"};
}

std::string IdsJson(const std::vector<int64_t>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + std::to_string(ids[i]);
  return out + "]";
}

CacheSlot Slot(server::Context& ctx, const std::vector<std::string>& keys, bool per_viewer, std::string_view extra) {
  CacheSlot s;
  // Must be taken before the database is read. A write that drops the tag during the read then
  // shows as later than this count, and the outdated rows are not stored.
  s.removals = cache::Removals();
  s.on = CacheEnable(ctx);
  if (!s.on) return s;
  // a manager's reads may hold trashed rows that nobody else is shown: the two never share
  s.key = CacheNameOf(ctx, keys) + (Manage(ctx) ? "&manage" : "");
  // Visitors who are not signed in have id 0 and share one entry. A manager with id 7 gets a name
  // ending in "&manage&viewer=7" when the read is per viewer.
  if (int64_t viewer = User(ctx).Id; per_viewer && viewer != 0) s.key += "&viewer=" + std::to_string(viewer);
  s.key += extra;
  s.route = ctx.Method() + " " + ctx.Path();
  return s;
}

CacheSlot SlotAlwaysOn(server::Context& ctx, const std::vector<std::string>& keys) {
  CacheSlot s;
  s.removals = cache::Removals();
  s.on = true;
  s.key = CacheNameOf(ctx, keys);
  s.route = ctx.Method() + " " + ctx.Path();
  return s;
}

void Omit(const std::vector<std::string>& omit, const db::DB& d, const db::Schema& s, db::detail::Spec& spec) {
  // every read of a route asks for the same list: the thread keeps the last one it built
  // (schemas live as long as the process; the quoting follows the engine)
  thread_local const db::Schema* last_schema = nullptr;
  thread_local std::optional<db::Engine> last_engine;
  thread_local std::vector<std::string> last_omit;
  thread_local std::string last_select;
  // All three inputs of the text are compared, as a change in any of them changes the selection.
  if (&s != last_schema || last_engine != d.engine() || omit != last_omit) {
    std::string select;
    for (const auto& c : s.columns) {
      if (!select.empty()) select += ", ";
      bool blank = std::find(omit.begin(), omit.end(), c.name) != omit.end();
      // For the columns id, title and content with content omitted, the list is id, title, '' AS
      // content, each name quoted. Dropping the column instead would shift the ones after it.
      select += blank ? "'' AS " + d.dialect().Quote(c.name) : d.dialect().Quote(c.name);
    }
    last_select = std::move(select);
    last_schema = &s;
    last_engine = d.engine();
    last_omit = omit;
  }
  spec.select = last_select;
}

// Names from the record are turned into camel case, and a field's own key wins over its name.
// Those in `more` are taken as they are, so the caller must convert them first, as FilterKeys
// does.
std::vector<std::string> KeysOf(const utils::Record& r, std::vector<std::string> more) {
  std::vector<std::string> out;
  for (const auto& f : r.fields) {
    if (f.skip()) continue;
    out.push_back(utils::Cases.Camel(utils::Value(f.key.empty() ? f.name : f.key)));
  }
  for (auto& k : more) out.push_back(std::move(k));
  return out;
}

namespace {

// The keys this process stored per route, oldest first.
class RouteEntries {
 public:
  // The keys that fell out of the bound and are to be dropped.
  std::vector<std::string> Add(const std::string& route, const std::string& key) {
    utils::MutexLock lk(mu_);
    auto& r = routes_[route];
    // A key that is stored again keeps its old place, so the order is by first store and not by
    // last use.
    if (!r.known.insert(key).second) return {};
    r.order.push_back(key);
    std::vector<std::string> out;
    while (r.order.size() > kEntriesPerRoute) {
      // The key is moved out first and then erased from the set through its new place, because the
      // string left at the front no longer holds it. With a bound of 256, the 257th key pushes out
      // the first.
      out.push_back(std::move(r.order.front()));
      r.known.erase(out.back());
      r.order.pop_front();
    }
    return out;
  }

 private:
  // Both members hold the same keys: `order` gives their age, `known` a quick test for repeats. A
  // change to one must be made to the other.
  struct Route {
    std::deque<std::string> order;
    std::unordered_set<std::string> known;
  };
  utils::Mutex mu_;
  std::unordered_map<std::string, Route> routes_ GUARDED_BY(mu_);
};

RouteEntries& Entries() {
  static RouteEntries e;
  return e;
}

}  // namespace

void Admit(const std::string& route, const std::string& key) {
  if (route.empty() || key.empty()) return;
  // Add has released its mutex by the time it returns, so the deletes below do not hold up
  // requests that store other keys.
  auto gone = Entries().Add(route, key);
  if (gone.empty()) return;
  auto c = cache::Driver();
  if (!c) return;
  for (const auto& k : gone) c->Delete(k);
}

// Page 3 of 10 rows starts at 20. When the result is false, `offset` holds a wrapped product and
// must not be used.
bool PageOffset(int64_t page, int64_t limit, int64_t& offset) {
  offset = 0;
  if (page <= 1) return true;
  return !__builtin_mul_overflow(page - 1, limit, &offset);
}

int64_t Pages(int64_t count, int64_t limit) {
  if (count <= 0 || limit <= 0) return 0;
  // 23 rows at 10 a page give 2 + 1 = 3, and 20 give 2. Rounding up by adding limit - 1 to the
  // count first could overflow for a very large count.
  return count / limit + (count % limit != 0 ? 1 : 0);
}

std::shared_ptr<const utils::Value> LoadValue(const CacheSlot& slot) {
  if (!slot.on) return nullptr;
  auto c = cache::Driver();
  if (!c) return nullptr;
  return c->GetShared(slot.key);
}

// An entry without a text under "rows" counts as a miss. `out` is written only after that check,
// so a miss leaves it as it was.
bool Load(const CacheSlot& slot, Cached& out) {
  auto v = LoadValue(slot);
  if (!v || !v->is_object()) return false;
  const auto& o = v->get_object();
  const auto* rows = o.if_contains("rows");
  if (!rows || !rows->is_string()) return false;
  out.rows = std::string(rows->get_string());
  out.n = utils::cast::Int64(o.contains("n") ? o.at("n") : utils::Value());
  out.count = utils::cast::Int64(o.contains("count") ? o.at("count") : utils::Value());
  return true;
}

void StoreLater(const CacheSlot& slot, const std::string& route, Cached value) {
  StoreLater(slot, std::vector<std::string>{route}, std::move(value));
}

namespace {

// Stores the value `make` builds under the slot's name, in the background: the request waits
// for neither the building nor the store.
template <class Make>
void StoreBuilt(const CacheSlot& slot, std::vector<std::string> tags, Make make) {
  auto c = cache::Driver();
  if (!c || slot.key.empty()) return;
  // The task may run after the request has ended, so it owns copies of the key, count, tags and
  // route and refers to nothing of the slot.
  utils::Background.Go([c, key = slot.key, since = slot.removals, tags = std::move(tags), path = slot.route,
                        make = std::move(make)]() mutable {
    // The value is built here, on the background task. Only a store that succeeded is counted, so
    // a refused one pushes no other entry out.
    if (c->Tags(tags).SetFresh(key, make(), since)) Admit(path, key);
  });
}

}  // namespace

void StoreLater(const CacheSlot& slot, std::vector<std::string> tags, Cached value) {
  StoreBuilt(slot, std::move(tags), [value = std::move(value)] {
    // Load looks these three names up again, so both places must change together. The rows stay as
    // encoded text, which a hit can send without encoding them again.
    return utils::Value(utils::Map{{"rows", value.rows}, {"n", value.n}, {"count", value.count}});
  });
}

void StoreValueLater(const CacheSlot& slot, std::vector<std::string> tags, utils::Value value) {
  // The value is moved out, so this builder can be called only once, as StoreBuilt does.
  StoreBuilt(slot, std::move(tags), [value = std::move(value)]() mutable { return std::move(value); });
}

void Filters(const utils::Map& params, const std::vector<std::string>& between, bool smart,
             const std::vector<std::string>* equal, const std::vector<std::string>& in,
             const std::vector<std::string>& like, db::Scopes& scopes, const std::vector<std::string>* more_in) {
  // `smart` picks the range filter: find passes true and rows passes false.
  for (const auto& f : between) {
    if (smart) db::DbFunc.SmartBetween(f, ParamOf(params, f), scopes);
    else db::DbFunc.Between(f, ParamOf(params, f), scopes);
  }
  // A missing or null parameter adds no equality condition. The other filters are called in either
  // case and receive null for a missing one.
  if (equal)
    for (const auto& f : *equal)
      if (const auto* v = params.if_contains(utils::Cases.Camel(utils::Value(f))); v && !v->is_null())
        db::DbFunc.Equal(f, *v, scopes);
  for (const auto& f : in) db::DbFunc.In(f, ParamOf(params, f), scopes);
  if (more_in)
    for (const auto& f : *more_in) db::DbFunc.In(f, ParamOf(params, f), scopes);
  for (const auto& f : like) db::DbFunc.Like(f, ParamOf(params, f), scopes);
}

// `row` must point to an object of the type `s` describes, as the setters write through an untyped
// pointer. Parameters outside `fields` never reach the row. With the fields title and content and
// only title sent, just title is set and returned, so an update leaves content alone.
std::vector<std::string> SetValues(const db::Schema& s, const utils::Map& params, const std::vector<std::string>& fields,
                                   void* row) {
  std::vector<std::string> set;
  for (const auto& f : fields) {
    const db::Column* c = s.Find(f);
    const auto* v = params.if_contains(utils::Cases.Camel(utils::Value(f)));
    if (!c || !v) continue;
    c->field->ops.set_loose(row, c->type == db::Column::Type::Json ? *v : FuncClass::Shape(*v));
    set.push_back(c->name);
  }
  return set;
}

}  // namespace resource

}  // namespace api
