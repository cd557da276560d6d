#pragma once
// The standard verbs of a resource controller (take, find, rows, create, update, remove, delete,
// clear, restore, sort), once for every model: each is a template over the model's description
// and a small policy of the controller. They read the request themselves, run their queries on
// the handle they are given and return the whole answer (code, message, data as JSON text); the
// handler table of api/standard.h sends it.
//
// Rules shared by all of them:
// - Column names in a query come only from the policy or the description: filters from the
//   policy's lists, order items from the description's sortable columns. Values are bound.
// - A caller without the manager right of the route reads no trash, and writes, trashes,
//   restores and deletes only rows whose owner column holds its own user id.
// - A database failure answers a failure (500 for reads, 400 with its text for writes), never
//   an empty page.
// - Replies never carry hidden members (utils::ApiJson).
#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/meta.h"
#include "api/token.h"
#include "api/validator.h"
#include "core/comm.h"
#include "core/params.h"
#include "db/engine.h"
#include "db/model.h"
#include "db/scopes.h"
#include "server/context.h"
#include "server/core_request.h"
#include "utils/record.h"
#include "utils/text.h"

namespace api {

// ---- request records the verbs bind themselves ----
struct TakeIn {
  int64_t Id = 0;
  std::string No;
  bool OnlyTrashed = false;
  bool WithTrashed = false;
  bool Cache = false;
  static const utils::Record& Describe();
};
struct NoIn {
  std::string No;
  static const utils::Record& Describe();
};
struct IdIn {
  int64_t Id = 0;
  static const utils::Record& Describe();
};
struct IdsIn {
  std::vector<int64_t> Ids;
  static const utils::Record& Describe();
};
struct NosIn {
  std::vector<std::string> Nos;
  static const utils::Record& Describe();
};
struct SortIn {
  int64_t Id = 0;
  std::string Mode;  // "up" (default) or "down", any case
  static const utils::Record& Describe();
};

// What every list query shares: paging and order first, the trash flags and the cache switch
// last, around the record's own filters. A record declares them with API_LIST_HEAD_MEMBERS and
// API_LIST_TAIL_MEMBERS (a described record is a plain aggregate, so they cannot come from a
// base) and describes them with API_LIST_HEAD and API_LIST_TAIL; `order` is the default order,
// the policy's own where the list has one (`Class::Policy().order`).
#define API_LIST_HEAD_MEMBERS \
  int64_t Page = 1;           \
  int64_t Limit = 10;         \
  std::string Order
#define API_LIST_TAIL_MEMBERS  \
  bool OnlyTrashed = false;    \
  bool WithTrashed = false;    \
  bool Cache = false
#define API_LIST_HEAD(T, order)                                           \
  UTILS_FIELD(T, Page).Default("1"), UTILS_FIELD(T, Limit).Default("10"), \
      UTILS_FIELD(T, Order).Default(order)
#define API_LIST_TAIL(T)                        \
  UTILS_FIELD(T, OnlyTrashed).Default("false"), \
      UTILS_FIELD(T, WithTrashed).Default("false"), UTILS_FIELD(T, Cache).Default("false")

// Who calls the writes of a standard table: those granted the route's rule, or every
// signed-in user (which rows each may change, the verbs decide).
enum class Writes { kGranted, kSignedIn };

// The answer a hook gives instead of the verb's own; code 0 lets the verb go on.
struct Refusal {
  int code = 0;
  std::string msg = {};
  std::string data = "null";
  explicit operator bool() const { return code != 0; }
};

// The writes of the standard verbs.
enum class Verb { kCreate, kUpdate, kTrash, kDelete, kRestore, kClear };

// What a write did: the verb and the ids of the rows it wrote.
struct Written {
  Verb verb;
  std::vector<int64_t> ids;
};

// The write record a create or update bound, of the table's write record type.
class BoundRecord {
 public:
  template <utils::Described W>
  explicit BoundRecord(const W& rec) : rec_(&rec), described_(&W::Describe()) {}
  // The record as `W`, which must be the type it was bound as.
  template <utils::Described W>
  const W& As() const {
    if (described_ != &W::Describe()) throw std::logic_error("write record asked as another type");
    return *static_cast<const W*>(rec_);
  }

 private:
  const void* rec_;
  const utils::Record* described_;
};

// A row about to be stored by create or update: the request's parameters, the row with the
// allowed fields set, the columns an update writes, the bound write record, and for an update
// of a policy with `after_update` the row as it was read.
template <class T>
struct Change {
  Verb verb;
  const utils::Map& params;
  T& row;
  std::vector<std::string>& columns;
  BoundRecord record;
  const T* stored = nullptr;
};

// Where a policy's writable columns differ from its write record's: columns left out, and
// further columns (appended), such as a read-only one that requests may still set.
struct ColumnDiff {
  std::vector<std::string> except{};
  std::vector<std::string> extra{};
};

// The columns of `s` that the members of `w` write, in `w`'s order: the column each member names
// (its name in snake case, a trailing underscore dropped: `Describe_` writes "describe"), where
// `s` has it, but for the primary key and the columns the server sets (read-only marks); then
// `diff` applied.
std::vector<std::string> WriteColumns(const utils::Record& w, const db::Schema& s, const ColumnDiff& diff = {});
// The writable columns (`fields`) of a policy of T whose write record is W.
template <utils::Described W, db::Model T>
std::vector<std::string> WriteColumns(const ColumnDiff& diff = {}) {
  return WriteColumns(W::Describe(), db::SchemaOf<T>(), diff);
}

// What a controller tells the verbs about its table. Column names are snake case.
template <db::Model T>
struct Policy {
  std::string route{};                  // route name; the cache tag of the stored reads
  // Further tags of the stored reads (take, find, rows): the routes whose writes change what
  // they show (which articles a reader may take), so that those writes drop them too.
  std::vector<std::string> also_tagged{};
  std::vector<std::string> in{};        // filtered by a list of values
  std::vector<std::string> like{};      // filtered by a text fragment
  std::vector<std::string> equal{};     // filtered by equality (find only)
  std::vector<std::string> between{};   // filtered by a two-value range
  std::vector<std::string> fields{};    // writable by create and update
  std::string order{};                  // order when the request names none that is valid
  std::string owner{};                  // owner column; "" takes the description's owner mark
  // Per-row work after the database read, on the same handle, before the rows are cached
  // (computed results, authors). An error fails the read.
  std::function<utils::Error(server::Context&, const db::DB&, std::vector<T>&)> complete{};
  // The completion of take, of rows and of find, where it is not `complete` (a read with no
  // completion of its own and no `complete` completes nothing).
  std::function<utils::Error(server::Context&, const db::DB&, std::vector<T>&)> complete_take{};
  std::function<utils::Error(server::Context&, const db::DB&, std::vector<T>&)> complete_rows{};
  std::function<utils::Error(server::Context&, const db::DB&, std::vector<T>&)> complete_find{};
  // `complete` fills only what the row itself decides (author cards, the row's groups): stored
  // reads are then shared by every viewer instead of kept per viewer.
  bool complete_shared = false;
  // Extra conditions of the controller, applied before the verb's own.
  std::function<void(server::Context&, db::Scopes&)> scopes{};
  // Further work on the query of the rows (preloads of relations), after the scopes.
  std::function<void(db::Query<T>&)> prepare{};
  // take applies no `scopes`: the lists' conditions are `visible`'s refusals there.
  bool take_unscoped = false;
  // Filtered by a list of values in find only: rows lists them all.
  std::vector<std::string> find_in{};

  // ---- the steps a controller adds to the pipeline (each off by default) ----
  // The key column of take and update: "id" (a number) or "no" (a text).
  std::string key = "id";
  // Who calls the writes of the standard table (api/standard.h).
  Writes writes = Writes::kGranted;
  // Columns read back empty in lists (find, rows): long texts no list shows.
  std::vector<std::string> omit{};
  // Columns that managers write in addition to `fields`.
  std::vector<std::string> manage_fields{};
  // Columns that create writes in addition to `fields`.
  std::vector<std::string> create_fields{};
  // Filter columns (of the lists above) that apply for managers only: anyone else's value is
  // ignored, and left out of the stored reads' names.
  std::vector<std::string> manage_filters{};
  // Columns only managers read in lists (find, rows), where anyone else reads them back blank,
  // so that no stored page but a manager's holds them; take shows them to the row's owner too,
  // and keeps its stored rows per viewer.
  std::vector<std::string> manage_columns{};
  // Further facts of the caller that the stored reads depend on, appended to their cache names.
  std::function<std::string(server::Context&)> cache_key{};
  // take: whether this reader may see the row, which it may also change (blank a secret) before
  // it is shown; a refusal is the answer. Runs on cached rows too.
  std::function<Refusal(server::Context&, T&)> visible{};
  // take: a row that is not there is stored too (the cached answer is 204).
  bool store_misses = false;
  // The delete family by `no` (key "no"): rows the caller may not touch. remove, delete and
  // restore naming one answer 403, clear leaves them.
  std::function<bool(server::Context&, const std::string& no)> reserved{};
  // take: the code every failed take answers, with data null (0: each failure keeps its own).
  int take_failure = 0;
  // take: work after a row was shown (a visit count), after the reply.
  std::function<void(server::Context&, const T&)> viewed{};
  // create, update: whether the write record is validated (false: bound only).
  bool verify_create = true;
  bool verify_update = true;
  // create and update: checks of the bound request before any row is read (after update's key
  // check); a refusal is the answer.
  std::function<Refusal(server::Context&, Verb, const utils::Map& params, BoundRecord)> verify_write{};
  // update: the message when the request names no key (else "<key> 不能为空！").
  std::string key_missing{};
  // update: a refusal of the verb's own (no key, no row, not the caller's) answers data null,
  // and with `update_errors_null` a failed write too.
  bool update_refusals_null = false;
  bool update_errors_null = false;
  // create: an exception on the way answers 400 with this text followed by the exception's
  // (data as a failed write), instead of the recovery step's 500.
  std::string create_caught{};
  // create and update: work on the row before it is stored, after the request's fields were
  // set on it; may add or drop columns of an update, and a refusal is the answer.
  std::function<Refusal(server::Context&, const db::DB&, Change<T>&)> before_write{};
  // update: further statements in the update's own transaction, after the row's; an error
  // undoes both and fails the write.
  std::function<utils::Error(const db::DB& tx, const Change<T>&)> write_with{};
  // update: work once the row is written, before the reply (what the change makes wrong).
  std::function<void(server::Context&, const Change<T>&)> after_update{};
  // create and update: the data of the answer, from the row written read back on the handle,
  // instead of the id (and no); a failed write then answers data null.
  std::function<utils::Error(const db::DB&, int64_t id, std::string& data)> written_data{};
  // Every write of the standard table: work after the reply, with the ids written.
  std::function<void(server::Context&, const db::DB&, const Written&)> after_write{};
  // remove, delete, restore, clear: the rows about to be acted on (after the caller's own
  // were picked); may drop ids, and a refusal is the answer. No id left: remove, delete and
  // restore answer 403 {"ids":[]}, clear 204.
  std::function<Refusal(server::Context&, const db::DB&, Verb, std::vector<int64_t>&)> before_removal{};
  // remove, delete: checks of the ids asked, before any row is read; a refusal is the answer.
  std::function<Refusal(server::Context&, Verb, const std::vector<int64_t>& ids)> check_ids{};
  // remove, delete, restore and clear act on the rows asked whoever asks (the route's rule
  // decides who may): no owner narrowing; clear spares none, and restore answers the ids as
  // given. A failure answers data null; a database error of remove and delete answers
  // "删除失败！", of clear "清空失败！".
  bool removal_as_asked = false;
  // remove, delete, clear: the rows among `ids` that stay whoever asks (rows without which
  // nobody could manage the site again), into `kept`; the verbs leave them out of their ids
  // (see resource::Spare), before `before_removal`.
  std::function<utils::Error(const db::DB&, const std::vector<int64_t>& ids, std::vector<int64_t>& kept)> spare{};
  // Every successful write of the standard table: work that the reply must not overtake
  // (caches the write makes wrong), with the ids written, before the reply.
  std::function<void(server::Context&, const db::DB&, const Written&)> before_reply{};
};

// A verb's whole answer: the envelope's code and message and its data as JSON text. A page's
// rows stay in `data` as they were encoded, with the text around them in `head` and `tail`, so
// that the rows are copied once, into the reply.
struct Answer {
  int code = 0;
  std::string msg;
  std::string data = "null";
  std::string head = {};
  std::string tail = {};
  std::vector<int64_t> ids = {};  // the rows a write wrote, for the work after the reply
};

// Sends the answer as the envelope {"msg", "code", "data"} (message translated).
void Send(server::Context& ctx, const Answer& a);

// Validates a record; a failure is the 400 answer (the validation messages joined).
template <utils::Described R>
std::optional<Answer> Verify(const R& rec) {
  auto [messages, err] = validator::Instance().Verify(rec);
  if (err.ok()) return std::nullopt;
  return Answer{400, messages.empty() ? err.message() : validator::Joined(messages)};
}

// Binds the request's own keys into a write record and validates it; a failure is the 400
// answer (the validation messages joined). The bound parameters go to `params` when given.
template <utils::Described R>
std::optional<Answer> Bind(server::Context& ctx, R& rec, utils::Map* params = nullptr, bool verify = true) {
  server::CoreRequest req(ctx);
  auto bound = core::Params.Smart(req, &rec);
  if (!bound.Error.ok()) return Answer{400, bound.Error.message()};
  if (verify)
    if (auto bad = Verify(rec)) return bad;
  if (params) *params = std::move(bound.Params);
  return std::nullopt;
}

// The same for handlers that write their own reply: a failure is sent, and false returned.
template <utils::Described R>
bool Bound(server::Context& ctx, R& rec, bool verify = true) {
  auto bad = Bind(ctx, rec, nullptr, verify);
  if (bad) Send(ctx, *bad);
  return !bad;
}
template <utils::Described R>
bool Verified(server::Context& ctx, const R& rec) {
  auto bad = Verify(rec);
  if (bad) Send(ctx, *bad);
  return !bad;
}

namespace resource {

inline constexpr std::string_view kFromCache = "（来自缓存）";

struct OrderItem {
  std::string column;
  bool desc = false;
};
// The items of an order text "a desc, b" when every item is a sortable column of the schema
// (with `any_column`: any stored column) with an optional asc or desc (any case); otherwise
// none. Any other value gives none.
std::vector<OrderItem> ParseOrder(const utils::Value& order, const db::Schema& s, bool any_column = false);
// A trash flag: true, a non-zero number, or a text that reads as true.
bool Flag(const utils::Map& params, std::string_view key);
// The request value of a column (the parameter under its camel-case name); null when absent.
utils::Value ParamOf(const utils::Map& params, std::string_view column);
// The owner column of a policy: its own, else the description's mark; null when rows have none.
const db::Column* OwnerColumn(const db::Schema& s, std::string_view owner);
// The failure answer of a read; the error is logged, the client sees no SQL.
Answer ReadFailure(const utils::Error& e);
// The answer when the main database has no connection: a failed read for GET, else 400. The
// handlers that serve the verbs check it once, so the verbs below never get an empty handle.
Answer NoDatabase(server::Context& ctx);
// The answer of a list page: {"data":rows,"count":n,"page":pages}.
Answer PageAnswer(std::string msg, std::string rows, int64_t count, int64_t pages);
std::string IdsJson(const std::vector<int64_t>& ids);
// The primary keys of `rows`.
template <db::Model T>
std::vector<int64_t> IdsOf(const std::vector<T>& rows) {
  const db::Column* pk = db::SchemaOf<T>().Primary();
  std::vector<int64_t> ids;
  ids.reserve(rows.size());
  for (const auto& r : rows) ids.push_back(utils::cast::Int64(db::BindValue(*pk, &r)));
  return ids;
}
// Deletes for good the rows of `ids` that lie in the trash.
template <db::Model T>
utils::Error DeleteTrashed(const db::DB& db, const std::vector<int64_t>& ids) {
  return db::Query<T>(db).OnlyTrashed().In("id", std::vector<utils::Value>(ids.begin(), ids.end())).Delete();
}
// The answer of a clear that deleted `ids`.
inline Answer Cleared(std::vector<int64_t> ids) {
  std::string data = R"({"ids":)" + IdsJson(ids) + "}";
  return {200, "清空成功！", std::move(data), {}, {}, std::move(ids)};
}

// The response cache of one read: the key of the request and whether the cache applies.
struct CacheSlot {
  bool on = false;
  std::string key;
  std::string route;      // method and path: the entries of one route are bounded together
  uint64_t removals = 0;  // cache::Removals() before the read (see Chain::SetFresh)
};
// The slot of a read whose answer depends on the parameters `keys` only (see KeysOf). With
// `per_viewer` the answer also depends on who asks (like and favourite states, the author's
// own private rows): each signed-in viewer has entries of his own. A manager's reads never
// share entries with anyone else's.
// `extra` is appended to the name (further facts of the caller, see Policy::cache_key).
CacheSlot Slot(server::Context& ctx, const std::vector<std::string>& keys, bool per_viewer = false,
               std::string_view extra = {});
// The same, with the keys and the extra text worked out only when the cache is on for this
// request: a read that never touches the cache does not build them.
template <class Keys, class Extra>
CacheSlot SlotIfOn(server::Context& ctx, Keys&& keys, bool per_viewer, Extra&& extra) {
  if (!CacheEnable(ctx)) return Slot(ctx, {});
  return Slot(ctx, keys(), per_viewer, extra());
}
// The slot of a read that is cached whatever the response-cache settings say, one entry for
// every caller, managers too: what it holds is the same for all of them (the site record).
CacheSlot SlotAlwaysOn(server::Context& ctx, const std::vector<std::string>& keys);
// The standard reads.
enum class Read { kTake, kFind, kRows };
// The completion of a read: its own, else `complete`.
template <db::Model T>
const auto& CompletionOf(const Policy<T>& p, Read read) {
  if (read == Read::kTake && p.complete_take) return p.complete_take;
  if (read == Read::kRows && p.complete_rows) return p.complete_rows;
  if (read == Read::kFind && p.complete_find) return p.complete_find;
  return p.complete;
}
// Whether the stored reads of a policy depend on who asks: its completion fills the viewer's
// own state (likes, favourites).
template <db::Model T>
bool PerViewer(const Policy<T>& p, Read read = Read::kFind) {
  return static_cast<bool>(CompletionOf(p, read)) && !p.complete_shared;
}
template <db::Model T>
std::string Extra(server::Context& ctx, const Policy<T>& p) {
  return p.cache_key ? p.cache_key(ctx) : std::string();
}
// A row back from the JSON text it was stored as.
template <db::Model T>
utils::Error Decode(std::string_view text, T& row) {
  utils::Value v;
  if (auto e = utils::Json.Parse(text, v); !e.ok()) return e;
  return utils::Codec<T>::from_value(v, row);
}
// Lists read the columns of `omit` back empty: the selection keeps every column's place, so
// rows are read as usual.
void Omit(const std::vector<std::string>& omit, const db::DB& d, const db::Schema& s, db::detail::Spec& spec);
template <db::Model T>
void OmitColumns(db::Query<T>& q, const std::vector<std::string>& omit) {
  if (omit.empty()) return;
  q.Apply([omit](const db::DB& d, const db::Schema& s, db::detail::Spec& spec) { Omit(omit, d, s, spec); });
}
// A list's rows reduced to the keys the list record's `fields` names (all of them when it
// names none or the record has no such member); hidden members never come back.
template <class List, db::Model T>
std::string ListText(const List& rec, bool bound, const std::vector<T>& rows) {
  if constexpr (requires { rec.Fields; }) {
    if (bound && !rec.Fields.empty()) {
      utils::Value v;
      std::ignore = utils::Json.Parse(utils::ApiJson.Encode(rows), v);  // our own encoding always parses
      return utils::Json.Encode(utils::Value(Func.KeepRowsFields(v, rec.Fields)));
    }
  }
  return utils::ApiJson.Encode(rows);
}
// The camel-case parameter names a record declares, then `more`.
std::vector<std::string> KeysOf(const utils::Record& r, std::vector<std::string> more = {});
// The entries the response cache keeps per route; past that the oldest this process stored
// is dropped, so that parameters no read looks at cannot fill the cache.
inline constexpr std::size_t kEntriesPerRoute = 256;
// Counts a stored entry of `route`; drops the route's oldest entries beyond the bound.
void Admit(const std::string& route, const std::string& key);
// A stored read: the rows' JSON text, how many rows it holds and the total of a page.
struct Cached {
  std::string rows;
  int64_t n = 0;
  int64_t count = 0;
};
bool Load(const CacheSlot& slot, Cached& out);
// Stores in the background under the key with the route name as tag, so any write of the
// controller drops it; not when the key or that tag was deleted since the slot was taken.
void StoreLater(const CacheSlot& slot, const std::string& route, Cached value);
// The same under several tags: any one of them dropped drops the entry.
void StoreLater(const CacheSlot& slot, std::vector<std::string> tags, Cached value);

// The stored value of a slot, read-only; null when the slot is off or holds nothing.
std::shared_ptr<const utils::Value> LoadValue(const CacheSlot& slot);
// Stores `value` as StoreLater does.
void StoreValueLater(const CacheSlot& slot, std::vector<std::string> tags, utils::Value value);
// A stored read kept as a record's own JSON object instead of rows (the site record): it is
// decoded over `out`, and false when it is missing or does not decode.
template <utils::Described R>
bool Load(const CacheSlot& slot, R& out) {
  auto v = LoadValue(slot);
  return v && v->is_object() && utils::Json.Unmarshal(*v, out).ok();
}
template <utils::Described R>
void StoreLater(const CacheSlot& slot, std::vector<std::string> tags, const R& value) {
  utils::Value v;
  std::ignore = utils::Json.Parse(utils::Json.Encode(value), v);  // our own encoding always parses
  StoreValueLater(slot, std::move(tags), std::move(v));
}

// The tags of a policy's stored reads: its route, and its `also_tagged`.
struct RouteTags {
  const std::string& route;
  const std::vector<std::string>& also;
};
template <db::Model T>
RouteTags TagsOf(const Policy<T>& p) {
  return {p.route, p.also_tagged};
}
// Stores under those tags; the list of them is made only when there are several.
inline void StoreLater(const CacheSlot& slot, const RouteTags& t, Cached value) {
  if (t.also.empty()) return StoreLater(slot, t.route, std::move(value));
  std::vector<std::string> tags{t.route};
  tags.insert(tags.end(), t.also.begin(), t.also.end());
  StoreLater(slot, std::move(tags), std::move(value));
}

// Every entry a slot holds is used.
struct AnyEntry {
  template <class Entry>
  bool operator()(const Entry&) const { return true; }
};
// A read through the response cache of `slot`: the entry the slot holds, when `usable` takes
// it (`hit` is then true), else the one `read(entry)` fills, stored in the background under
// `tags` (the route, or several: see StoreLater). `read` may return an answer instead (a
// failure, or a result that is not kept): nothing is stored, and that answer is returned.
// The entry is a Cached, or a described record kept as its JSON object (see Load).
template <class Tags, class Entry, class Read, class Usable = AnyEntry>
[[nodiscard]] std::optional<Answer> CachedRead(const CacheSlot& slot, const Tags& tags, Entry& entry, bool& hit,
                                               Read&& read, Usable&& usable = {}) {
  hit = false;
  if (Load(slot, entry)) {
    if (usable(entry)) {
      hit = true;
      return std::nullopt;
    }
    entry = {};
  }
  if (auto a = read(entry)) return a;
  if (slot.on) StoreLater(slot, tags, entry);  // the cache's own copy
  return std::nullopt;
}
// The cache suffix of a message.
inline std::string Suffix(bool hit) { return hit ? std::string(kFromCache) : std::string(); }
// A message followed by the cache suffix of a read served from the cache, built in one piece.
inline std::string Message(std::string_view text, bool hit) {
  std::string out;
  out.reserve(text.size() + (hit ? kFromCache.size() : 0));
  out.append(text);
  if (hit) out.append(kFromCache);
  return out;
}

// The first row of page `page` (absent or below 2: the first) of `limit` rows; false when no
// table can reach it (the product would overflow).
bool PageOffset(int64_t page, int64_t limit, int64_t& offset);
// The number of pages of `count` rows, `limit` (above 0) a page, for any values.
int64_t Pages(int64_t count, int64_t limit);

// The parameter names the filters of a list read of a policy look at (`find_in` for find
// only; `in`, when given, in place of the policy's `in` and `find_in`), with the paging, order
// and trash keys every list reads, then `more`.
template <db::Model T>
std::vector<std::string> FilterKeys(const Policy<T>& p, Read read, std::vector<std::string> more,
                                    const std::vector<std::string>* in = nullptr) {
  auto add = [&more](const std::vector<std::string>& list) {
    for (const auto& c : list) more.push_back(utils::Cases.Camel(utils::Value(c)));
  };
  if (in) {
    add(*in);
  } else {
    add(p.in);
    if (read == Read::kFind) add(p.find_in);
  }
  for (const auto* list : {&p.like, &p.equal, &p.between}) add(*list);
  for (const char* k : {"page", "limit", "order", "onlyTrashed", "withTrashed"}) more.emplace_back(k);
  return more;
}

// The parameter names a list's stored reads are named by: those of the list record and of
// `FilterKeys`, without the manager-only filters for anyone but a manager.
template <db::Model T>
std::vector<std::string> ListKeys(server::Context& ctx, const Policy<T>& p, const utils::Record& r, Read read,
                                  std::vector<std::string> more, const std::vector<std::string>* in = nullptr) {
  auto keys = KeysOf(r, FilterKeys(p, read, std::move(more), in));
  if (!p.manage_filters.empty() && !Manage(ctx))
    for (const auto& c : p.manage_filters) std::erase(keys, utils::Cases.Camel(utils::Value(c)));
  return keys;
}
// Takes the manager-only filters out of a non-manager's bound parameters.
template <db::Model T>
void DropManageFilters(server::Context& ctx, const Policy<T>& p, utils::Map& params) {
  if (p.manage_filters.empty() || Manage(ctx)) return;
  for (const auto& c : p.manage_filters) params.erase(utils::Cases.Camel(utils::Value(c)));
}
// The columns a list reads back blank for this caller: `omit`, and the manager-only columns
// for anyone but a manager.
template <db::Model T>
std::vector<std::string> Omitted(server::Context& ctx, const Policy<T>& p) {
  if (p.manage_columns.empty() || Manage(ctx)) return p.omit;
  auto out = p.omit;
  out.insert(out.end(), p.manage_columns.begin(), p.manage_columns.end());
  return out;
}
// Sets the text columns `columns` of a row to ''.
template <db::Model T>
void Blank(const std::vector<std::string>& columns, T& row) {
  const db::Schema& s = db::SchemaOf<T>();
  for (const auto& c : columns)
    if (const db::Column* col = s.Find(c)) col->field->ops.set_loose(&row, utils::Value(""));
}
template <db::Model T>
void Blank(const std::vector<std::string>& columns, std::vector<T>& rows) {
  for (auto& r : rows) Blank(columns, r);
}

// Adds the filters of the policy to the scopes, values from the bound parameters; `more_in`,
// when given, are further columns filtered by a list, after `in`.
void Filters(const utils::Map& params, const std::vector<std::string>& between, bool smart,
             const std::vector<std::string>* equal, const std::vector<std::string>& in,
             const std::vector<std::string>& like, db::Scopes& scopes, const std::vector<std::string>* more_in = nullptr);

}  // namespace resource

// Orders the query by the request's `order`, else by `fallback`; both are checked against the
// description's sortable columns. Returns whether any order was applied.
template <db::Model T>
bool ApplyOrder(db::Query<T>& q, const utils::Value& order, std::string_view fallback) {
  const db::Schema& s = db::SchemaOf<T>();
  auto items = resource::ParseOrder(order, s);
  if (items.empty()) items = resource::ParseOrder(utils::Value(fallback), s);
  for (const auto& it : items) q.Order(it.column, it.desc);
  return !items.empty();
}

// Trash flags of a read. A non-manager asking for the trash only is refused (false); one asking
// for the trash as well reads live rows only.
inline bool TrashScopes(server::Context& ctx, bool only, bool with, db::Scopes& scopes) {
  if (!Manage(ctx)) {
    if (only) return false;
    with = false;
  }
  db::DbFunc.WithTrashed(with, scopes);
  db::DbFunc.OnlyTrashed(only, scopes);
  return true;
}

namespace resource {

// What a read's completion depends on besides the rows, as its stored reads are kept: which
// completion it is, the viewer when it fills his own state, and the controller's extra key.
template <db::Model T>
std::string CompletionKey(server::Context& ctx, const Policy<T>& p, Read read) {
  std::string key(1, static_cast<char>('0' + static_cast<int>(read)));
  if (PerViewer(p, read)) key += std::to_string(User(ctx).Id);
  if (p.cache_key) key.append(1, '\x1f').append(p.cache_key(ctx));
  return key;
}
// A read's completion as a step of a held read (none when it has none).
template <db::Model T>
typename db::Query<T>::Completion Completion(server::Context& ctx, const Policy<T>& p, const db::DB& db, Read read) {
  const auto& complete = CompletionOf(p, read);
  if (!complete) return {};
  return [&ctx, &complete, &db](std::vector<T>& rows) { return rows.empty() ? utils::Error{} : complete(ctx, db, rows); };
}
// The rows of a list read, completed, held as db::Query::ListFind holds them.
template <db::Model T>
utils::Error CompletedRows(server::Context& ctx, const Policy<T>& p, const db::DB& db, db::Query<T>& q, Read read,
                           std::shared_ptr<const std::vector<T>>& out) {
  return q.ListFind(out, CompletionKey(ctx, p, read), Completion(ctx, p, db, read));
}

// take up to the visibility check: the row and its JSON text (none when a `visible` check
// follows and nothing is stored: Take encodes the row as the check leaves it), or the failure
// answer.
template <db::Model T>
Answer TakeRow(server::Context& ctx, const Policy<T>& p, const db::DB& db, T& row, bool typed) {
  server::CoreRequest req(ctx);
  TakeIn in;
  if (auto b = core::Params.Bind(req, &in); !b.Error.ok()) return {400, b.Error.message()};
  const bool by_no = p.key == "no";
  if (by_no ? in.No.empty() : in.Id == 0) return {400, p.key + " 不能为空！"};
  db::Scopes scopes;
  if (p.scopes && !p.take_unscoped) p.scopes(ctx, scopes);
  if (!TrashScopes(ctx, in.OnlyTrashed, in.WithTrashed, scopes)) return {403, "无权限！"};
  // the manager-only columns are shown to the row's owner: his stored row is his alone
  auto slot = SlotIfOn(ctx, [] { return KeysOf(TakeIn::Describe()); }, PerViewer(p, Read::kTake) || !p.manage_columns.empty(),
                       [&] { return Extra(ctx, p); });
  Cached entry;
  bool hit = false;
  auto failed = CachedRead(
      slot, TagsOf(p), entry, hit,
      [&](Cached& out) -> std::optional<Answer> {
        db::Query<T> q(db);
        db::ApplyScopes(q, scopes).Eq(p.key, by_no ? utils::Value(in.No) : utils::Value(in.Id));
        if (p.prepare) p.prepare(q);
        std::vector<T> rows(1);
        auto found = q.ListFirst(rows[0], CompletionKey(ctx, p, Read::kTake), Completion(ctx, p, db, Read::kTake));
        if (!found.ok()) {
          if (!db::IsNotFound(found)) return ReadFailure(found);
          if (!p.store_misses) return Answer{204, "无数据！"};
          out = {"null", 0, 0};
          return std::nullopt;
        }
        if (!p.manage_columns.empty() && !Manage(ctx)) {
          const db::Column* oc = OwnerColumn(db::SchemaOf<T>(), p.owner);
          int64_t uid = User(ctx).Id;
          if (uid == 0 || oc == nullptr || utils::cast::Int64(db::BindValue(*oc, &rows[0])) != uid)
            Blank(p.manage_columns, rows[0]);
        }
        row = std::move(rows[0]);
        // a `visible` check answers the row as it leaves it, encoded then; nothing is stored
        // without a slot
        out = {p.visible && !slot.on ? std::string() : utils::ApiJson.Encode(row), 1, 1};
        return std::nullopt;
      },
      // a stored miss stands only where misses are stored
      [&](const Cached& c) { return c.n > 0 || p.store_misses; });
  if (failed) return std::move(*failed);
  if (entry.n == 0) return {204, Message("无数据！", hit)};
  // a row a hook looks at is read back from its stored form
  if (hit && typed)
    if (auto e = Decode(entry.rows, row); !e.ok()) return ReadFailure(e);
  return {200, Message("数据请求成功！", hit), std::move(entry.rows)};
}

}  // namespace resource

// One row by the policy's key (`id`, or `no`). 200 with the row; 400 "id 不能为空！" without
// a key; 403 for a non-manager's trash-only read; 204 when no row matches (each failure with
// the policy's `take_failure` code when it has one); a `visible` refusal. Cached (when the
// cache applies) under the route's tag. The row shown is left in `shown`.
template <db::Model T>
Answer Take(server::Context& ctx, const Policy<T>& p, const db::DB& db, T* shown = nullptr) {
  T row;
  Answer a = resource::TakeRow(ctx, p, db, row, p.visible || shown);
  if (a.code != 200) {
    if (p.take_failure != 0) return {p.take_failure, std::move(a.msg)};
    return a;
  }
  if (p.visible) {
    if (auto refused = p.visible(ctx, row)) return {refused.code, std::move(refused.msg), std::move(refused.data)};
    a.data = utils::ApiJson.Encode(row);
  }
  if (shown) *shown = std::move(row);
  return a;
}

// What a listing answered as find under a table's policy reads differently (the replies below
// one comment): the columns it filters by a list, in place of the policy's `in` and `find_in`,
// and one more condition, after the policy's scopes.
struct Within {
  const std::vector<std::string>& in;
  db::Scope scope;
};

// One page of the matching rows with the total: {"data", "count", "page"}. Filters from the
// policy (and `within`), values from the request bound into `List` (only the keys it sent);
// `page` absent or below 2 is the first page. 204 "无数据！" for an empty page (also a
// non-manager's trash-only read).
template <db::Model T, utils::Described List>
Answer Find(server::Context& ctx, const Policy<T>& p, const db::DB& db, const Within* within = nullptr) {
  server::CoreRequest req(ctx);
  List rec;
  // a request that does not bind is read as one without parameters
  auto bound = core::Params.Smart(req, &rec);
  resource::DropManageFilters(ctx, p, bound.Params);
  const utils::Map& params = bound.Params;
  db::Scopes scopes;
  if (p.scopes) p.scopes(ctx, scopes);
  if (within) scopes.push_back(within->scope);
  if (!TrashScopes(ctx, resource::Flag(params, "onlyTrashed"), resource::Flag(params, "withTrashed"), scopes))
    return {204, "无数据！"};
  if (within) resource::Filters(params, p.between, true, &p.equal, within->in, p.like, scopes);
  else resource::Filters(params, p.between, true, &p.equal, p.in, p.like, scopes, &p.find_in);
  int64_t limit = Limit(ctx);
  int64_t page_no = utils::cast::Int64(resource::ParamOf(params, "page"));
  int64_t offset = 0;
  // a page past any table is empty: no offset wraps around to the first page
  if (!resource::PageOffset(page_no, limit, offset)) return {204, "无数据！"};
  auto slot = resource::SlotIfOn(
      ctx,
      [&] { return resource::ListKeys(ctx, p, List::Describe(), resource::Read::kFind, {}, within ? &within->in : nullptr); },
      resource::PerViewer(p), [&] { return resource::Extra(ctx, p); });
  resource::Cached page;
  bool hit = false;
  auto failed = resource::CachedRead(slot, resource::TagsOf(p), page, hit, [&](resource::Cached& out) -> std::optional<Answer> {
    db::Query<T> q(db);
    db::ApplyScopes(q, scopes);
    if (auto e = q.ListCount(out.count); !e.ok()) return resource::ReadFailure(e);
    ApplyOrder(q, resource::ParamOf(params, "order"), p.order);
    q.Limit(limit).Offset(offset);
    resource::OmitColumns(q, resource::Omitted(ctx, p));
    if (p.prepare) p.prepare(q);
    std::shared_ptr<const std::vector<T>> rows;
    if (auto e = resource::CompletedRows(ctx, p, db, q, resource::Read::kFind, rows); !e.ok()) return resource::ReadFailure(e);
    out.n = static_cast<int64_t>(rows->size());
    out.rows = utils::ApiJson.Encode(*rows);
    return std::nullopt;
  });
  if (failed) return std::move(*failed);
  if (page.n == 0 || page.count == 0) return {204, "无数据！"};
  return resource::PageAnswer(resource::Message("数据请求成功！", hit), std::move(page.rows), page.count,
                              resource::Pages(page.count, limit));
}

// Every matching row, optionally only those of the `ids` list (bound values). Without a valid
// `order` an id list gives the rows in its order, else the policy's order applies. A list
// record with `fields` reduces each row to the keys it names.
template <db::Model T, utils::Described List>
Answer Rows(server::Context& ctx, const Policy<T>& p, const db::DB& db) {
  server::CoreRequest req(ctx);
  List rec;
  auto bound = core::Params.Smart(req, &rec);
  resource::DropManageFilters(ctx, p, bound.Params);
  const utils::Map& params = bound.Params;
  db::Scopes scopes;
  if (p.scopes) p.scopes(ctx, scopes);
  if (!TrashScopes(ctx, resource::Flag(params, "onlyTrashed"), resource::Flag(params, "withTrashed"), scopes))
    return {204, "无数据！"};
  // ids may come in any form; they are read from the merged parameters, the list record need
  // not carry them
  std::vector<utils::Value> ids;
  if (const auto* v = ctx.params.if_contains("ids"))
    for (const auto& id : utils::Unity.Ids(*v)) ids.push_back(id);
  resource::Filters(params, p.between, false, nullptr, p.in, p.like, scopes);
  auto slot = resource::SlotIfOn(
      ctx, [&] { return resource::ListKeys(ctx, p, List::Describe(), resource::Read::kRows, {"ids"}); },
      resource::PerViewer(p, resource::Read::kRows), [&] { return resource::Extra(ctx, p); });
  resource::Cached list;
  bool hit = false;
  auto failed = resource::CachedRead(slot, resource::TagsOf(p), list, hit, [&](resource::Cached& out) -> std::optional<Answer> {
    db::Query<T> q(db);
    db::ApplyScopes(q, scopes);
    if (!ids.empty()) q.In("id", ids);
    const db::Schema& s = db::SchemaOf<T>();
    if (auto items = resource::ParseOrder(resource::ParamOf(params, "order"), s); !items.empty()) {
      for (const auto& it : items) q.Order(it.column, it.desc);
    } else if (!ids.empty()) {
      q.OrderByList("id", ids);
    } else {
      ApplyOrder(q, utils::Value(), p.order);
    }
    resource::OmitColumns(q, resource::Omitted(ctx, p));
    if (p.prepare) p.prepare(q);
    std::vector<T> rows;
    if (auto e = q.Find(rows); !e.ok()) return resource::ReadFailure(e);
    if (const auto& complete = resource::CompletionOf(p, resource::Read::kRows); complete && !rows.empty())
      if (auto e = complete(ctx, db, rows); !e.ok()) return resource::ReadFailure(e);
    out.n = out.count = static_cast<int64_t>(rows.size());
    // `fields` is among the keys of the stored entry, so the entry holds the reduced rows
    out.rows = resource::ListText(rec, bound.Error.ok(), rows);
    return std::nullopt;
  });
  if (failed) return std::move(*failed);
  if (list.n == 0) return {204, "无数据！"};
  return {200, resource::Message("数据请求成功！", hit), std::move(list.rows)};
}

namespace resource {

// Sets the allowed parameters present in the request on a row (free JSON columns take the value
// as it came, the others as rows store it); returns the columns set.
std::vector<std::string> SetValues(const db::Schema& s, const utils::Map& params, const std::vector<std::string>& fields,
                                   void* row);

// The ids among `ids` of rows the caller may write, into `out`: all of them for a manager; for
// anyone else those of rows it owns (live rows only unless `trashed`).
template <db::Model T>
[[nodiscard]] utils::Error Narrow(server::Context& ctx, const Policy<T>& p, const db::DB& db,
                                  const std::vector<int64_t>& ids, bool trashed, std::vector<int64_t>& out) {
  out.clear();
  if (Manage(ctx)) {
    out = ids;
    return {};
  }
  int64_t uid = User(ctx).Id;
  const db::Column* oc = OwnerColumn(db::SchemaOf<T>(), p.owner);
  if (uid == 0 || oc == nullptr || ids.empty()) return {};
  std::vector<utils::Value> wanted(ids.begin(), ids.end());
  db::Query<T> q(db);
  if (trashed) q.Unscoped();
  q.In("id", wanted).Eq(oc->name, utils::Value(uid)).Order("id");
  std::vector<T> rows;
  if (auto e = q.Find(rows); !e.ok()) return e;
  const db::Column* pk = db::SchemaOf<T>().Primary();
  for (const auto& r : rows) out.push_back(utils::cast::Int64(db::BindValue(*pk, &r)));
  return {};
}

// The data of a failed removal.
inline constexpr const char* kNoIds = R"({"ids":null})";

// Leaves the rows the policy spares out of `ids`, the others in their order.
template <db::Model T>
[[nodiscard]] utils::Error Spare(const Policy<T>& p, const db::DB& db, std::vector<int64_t>& ids) {
  if (!p.spare || ids.empty()) return {};
  std::vector<int64_t> kept;
  if (auto e = p.spare(db, ids, kept); !e.ok()) return e;
  std::erase_if(ids, [&](int64_t id) { return std::find(kept.begin(), kept.end(), id) != kept.end(); });
  return {};
}

}  // namespace resource

namespace resource {

// The columns the caller writes: the policy's fields, and for a manager its manager fields.
template <db::Model T>
std::vector<std::string> Writable(server::Context& ctx, const Policy<T>& p, Verb verb) {
  const bool manage = !p.manage_fields.empty() && Manage(ctx);
  const bool create = verb == Verb::kCreate && !p.create_fields.empty();
  if (!manage && !create) return p.fields;
  auto out = p.fields;
  if (create) out.insert(out.end(), p.create_fields.begin(), p.create_fields.end());
  if (manage) out.insert(out.end(), p.manage_fields.begin(), p.manage_fields.end());
  return out;
}

// The answer of a create or update whose policy names its data (`written_data`).
template <db::Model T>
Answer WithWrittenData(const Policy<T>& p, const db::DB& db, Answer a) {
  if (a.code != 200) {
    a.data = "null";
    return a;
  }
  if (a.ids.empty()) return a;
  if (auto e = p.written_data(db, a.ids[0], a.data); !e.ok()) return {400, e.message()};
  return a;
}

inline std::string IdData(int64_t id) { return R"({"id":)" + std::to_string(id) + "}"; }

// The data of a write's answer: the row's id, and its `no` when that is the key.
template <db::Model T>
std::string WrittenData(const Policy<T>& p, const T& row) {
  const db::Schema& s = db::SchemaOf<T>();
  int64_t id = utils::cast::Int64(db::BindValue(*s.Primary(), &row));
  if (p.key == "id") return IdData(id);
  utils::Map data{{"id", id}, {p.key, db::BindValue(*s.Find(p.key), &row)}};
  return utils::Json.Encode(utils::Value(std::move(data)));
}
// The data of a failed write: no row.
template <db::Model T>
std::string NoRowData(const Policy<T>& p) {
  return p.key == "id" ? IdData(0) : "null";
}

}  // namespace resource

// Inserts a row from the allowed fields of the request, owned by the signed-in user whatever the
// request says. 200 {"id"}; 400 binding, validation or database error; 401 without a user.
template <db::Model T, utils::Described W>
Answer CreateRow(server::Context& ctx, const Policy<T>& p, const db::DB& db) {
  W rec;
  utils::Map params;
  if (auto bad = Bind(ctx, rec, &params, p.verify_create)) return std::move(*bad);
  if (p.verify_write)
    if (auto refused = p.verify_write(ctx, Verb::kCreate, params, BoundRecord(rec)))
      return {refused.code, std::move(refused.msg), std::move(refused.data)};
  int64_t uid = User(ctx).Id;
  const std::string none = resource::NoRowData(p);
  if (uid == 0) return {401, "请先登录！", none};
  const db::Schema& s = db::SchemaOf<T>();
  T row;
  auto columns = resource::SetValues(s, params, resource::Writable(ctx, p, Verb::kCreate), &row);
  if (const db::Column* oc = resource::OwnerColumn(s, p.owner))
    if (auto e = db::AssignCell(*oc, &row, utils::Value(uid)); !e.ok()) return {400, e.message(), none};
  if (p.before_write) {
    Change<T> change{Verb::kCreate, params, row, columns, BoundRecord(rec), nullptr};
    if (auto refused = p.before_write(ctx, db, change)) return {refused.code, std::move(refused.msg), std::move(refused.data)};
  }
  if (auto e = db::Create(db, row); !e.ok()) return {400, e.message(), none};
  int64_t id = utils::cast::Int64(db::BindValue(*s.Primary(), &row));
  return {200, "创建成功！", resource::WrittenData(p, row), {}, {}, {id}};
}
template <db::Model T, utils::Described W>
Answer Create(server::Context& ctx, const Policy<T>& p, const db::DB& db) {
  Answer a;
  if (p.create_caught.empty()) {
    a = CreateRow<T, W>(ctx, p, db);
  } else {
    try {
      a = CreateRow<T, W>(ctx, p, db);
    } catch (const std::exception& e) {
      return {400, p.create_caught + e.what(), resource::NoRowData(p)};
    }
  }
  return p.written_data ? resource::WithWrittenData(p, db, std::move(a)) : a;
}

// Writes the allowed fields present in the request on the row of the policy's key (trashed rows
// included), for a manager or the row's owner. 200 {"id"}; 400 without a key, for a missing row
// or on a database error; 403 for anyone else.
template <db::Model T, utils::Described W>
Answer UpdateRow(server::Context& ctx, const Policy<T>& p, const db::DB& db) {
  W rec;
  utils::Map params;
  // with checks of its own, the key is checked before the record is validated
  const bool verify_first = p.verify_update && !p.verify_write;
  if (auto bad = Bind(ctx, rec, &params, verify_first)) return std::move(*bad);
  const std::string none = p.update_errors_null ? "null" : resource::NoRowData(p);
  const std::string refused_data = p.update_refusals_null ? "null" : resource::NoRowData(p);
  const bool by_no = p.key == "no";
  utils::Value key = by_no ? utils::Value(utils::cast::String(resource::ParamOf(params, "no")))
                           : utils::Value(utils::cast::Int64(resource::ParamOf(params, "id")));
  if (by_no ? key.get_string().empty() : key.as_int64() == 0)
    return {400, p.key_missing.empty() ? p.key + " 不能为空！" : p.key_missing, refused_data};
  if (p.verify_write) {
    if (p.verify_update && !verify_first)
      if (auto bad = Verify(rec)) return std::move(*bad);
    if (auto refused = p.verify_write(ctx, Verb::kUpdate, params, BoundRecord(rec)))
      return {refused.code, std::move(refused.msg), std::move(refused.data)};
  }
  const db::Schema& s = db::SchemaOf<T>();
  T row;
  if (auto e = db::Query<T>(db).Unscoped().Eq(p.key, key).First(row); !e.ok())
    return {400, db::IsNotFound(e) ? "数据不存在！" : e.message(), refused_data};
  if (!Manage(ctx)) {
    const db::Column* oc = resource::OwnerColumn(s, p.owner);
    int64_t uid = User(ctx).Id;
    if (uid == 0 || oc == nullptr || utils::cast::Int64(db::BindValue(*oc, &row)) != uid)
      return {403, "无权限！", refused_data};
  }
  std::optional<T> stored;
  if (p.after_update) stored = row;
  auto columns = resource::SetValues(s, params, resource::Writable(ctx, p, Verb::kUpdate), &row);
  Change<T> change{Verb::kUpdate, params, row, columns, BoundRecord(rec), stored ? &*stored : nullptr};
  if (p.before_write)
    if (auto refused = p.before_write(ctx, db, change)) return {refused.code, std::move(refused.msg), std::move(refused.data)};
  if (p.write_with) {
    auto e = db.Transaction([&](const db::DB& tx) -> utils::Error {
      if (!columns.empty())
        if (auto e = db::UpdateUnscoped(tx, row, columns); !e.ok()) return e;
      return p.write_with(tx, change);
    });
    if (!e.ok()) return {400, e.message(), none};
  } else if (!columns.empty()) {
    if (auto e = db::UpdateUnscoped(db, row, columns); !e.ok()) return {400, e.message(), none};
  }
  if (p.after_update) p.after_update(ctx, change);
  int64_t id = utils::cast::Int64(db::BindValue(*s.Primary(), &row));
  return {200, "更新成功！", resource::WrittenData(p, row), {}, {}, {id}};
}
template <db::Model T, utils::Described W>
Answer Update(server::Context& ctx, const Policy<T>& p, const db::DB& db) {
  Answer a = UpdateRow<T, W>(ctx, p, db);
  return p.written_data ? resource::WithWrittenData(p, db, std::move(a)) : a;
}

// Which rows a member of the delete family acts on and what it does to them.
enum class Removal {
  kTrash,    // remove: live rows to the trash (trashed rows keep their time)
  kDelete,   // delete: live or trashed rows, for good
  kRestore,  // restore: out of the trash
};

// remove, delete, restore: on the bound `ids`, narrowed to the caller's own rows for a
// non-manager, less the rows the policy spares (remove and delete). 200 {"ids": the ids acted
// on}; 400 binding error, empty ids or database error ({"ids": null}); 403 {"ids": []} when
// none is left to act on.
template <db::Model T>
Answer Remove(server::Context& ctx, const Policy<T>& p, const db::DB& db, Removal kind) {
  server::CoreRequest req(ctx);
  IdsIn in;
  if (auto b = core::Params.Bind(req, &in); !b.Error.ok()) return {400, b.Error.message(), resource::kNoIds};
  std::vector<int64_t> asked;
  for (int64_t id : in.Ids)
    if (id != 0 && std::find(asked.begin(), asked.end(), id) == asked.end()) asked.push_back(id);
  if (asked.empty()) return {400, "ids 不能为空！", resource::kNoIds};
  std::vector<int64_t> ids;
  if (auto e = resource::Narrow(ctx, p, db, asked, kind != Removal::kTrash, ids); !e.ok())
    return {400, e.message(), resource::kNoIds};
  Verb verb = kind == Removal::kTrash ? Verb::kTrash : kind == Removal::kDelete ? Verb::kDelete : Verb::kRestore;
  if (kind != Removal::kRestore)
    if (auto e = resource::Spare(p, db, ids); !e.ok()) return {400, e.message(), resource::kNoIds};
  if (p.before_removal && !ids.empty())
    if (auto refused = p.before_removal(ctx, db, verb, ids)) return {refused.code, std::move(refused.msg), std::move(refused.data)};
  if (ids.empty()) return {403, "无权限！", R"({"ids":[]})"};
  std::vector<utils::Value> list(ids.begin(), ids.end());
  utils::Error e;
  const char* done = "删除成功！";
  switch (kind) {
    case Removal::kTrash: e = db::Query<T>(db).In("id", list).Delete(); break;
    case Removal::kDelete: e = db::Query<T>(db).Unscoped().In("id", list).Delete(); break;
    case Removal::kRestore:
      done = "恢复成功！";
      if (const db::Column* sd = db::SchemaOf<T>().SoftDelete())
        e = db::Query<T>(db).OnlyTrashed().In("id", list).Update(sd->name, utils::Value(0));
      break;
  }
  if (!e.ok()) return {400, e.message(), resource::kNoIds};
  std::string data = R"({"ids":)" + resource::IdsJson(ids) + "}";
  return {200, done, std::move(data), {}, {}, std::move(ids)};
}

// clear: deletes for good every row in the trash (a non-manager's own only) but those the
// policy spares. 200 {"ids"}; 204 "回收站已经清空！" when there is none ({"ids": null}); 403
// {"ids": []} when the trash holds only spared rows; 400 on a database error ({"ids": null}).
template <db::Model T>
Answer Clear(server::Context& ctx, const Policy<T>& p, const db::DB& db) {
  const Answer empty{204, "回收站已经清空！", std::string(resource::kNoIds)};
  db::Query<T> q(db);
  q.OnlyTrashed().Order("id");
  if (!Manage(ctx)) {
    const db::Column* oc = resource::OwnerColumn(db::SchemaOf<T>(), p.owner);
    int64_t uid = User(ctx).Id;
    if (uid == 0 || oc == nullptr) return empty;
    q.Eq(oc->name, utils::Value(uid));
  }
  std::vector<T> rows;
  if (auto e = q.Find(rows); !e.ok()) return {400, e.message(), resource::kNoIds};
  if (rows.empty()) return empty;
  std::vector<int64_t> ids = resource::IdsOf(rows);
  if (auto e = resource::Spare(p, db, ids); !e.ok()) return {400, e.message(), resource::kNoIds};
  if (ids.empty()) return {403, "无权限！", R"({"ids":[]})"};
  if (p.before_removal)
    if (auto refused = p.before_removal(ctx, db, Verb::kClear, ids)) return {refused.code, std::move(refused.msg), std::move(refused.data)};
  if (ids.empty()) return empty;
  if (auto e = resource::DeleteTrashed<T>(db, ids); !e.ok()) return {400, e.message(), resource::kNoIds};
  return resource::Cleared(std::move(ids));
}

// remove, delete, restore of a policy with `removal_as_asked`: on the bound `ids` (remove and
// delete: without zeros and repeats, less the rows the policy spares). 200 {"ids"}; 400 binding
// error, empty ids, a `check_ids` refusal or a database error; 403 {"ids": []} when none is
// left to act on. Data null on a failure.
template <db::Model T>
Answer RemoveAsAsked(server::Context& ctx, const Policy<T>& p, const db::DB& db, Removal kind) {
  server::CoreRequest req(ctx);
  IdsIn in;
  if (auto b = core::Params.Bind(req, &in); !b.Error.ok()) return {400, b.Error.message()};
  auto data = [](const std::vector<int64_t>& ids) { return R"({"ids":)" + resource::IdsJson(ids) + "}"; };
  if (kind == Removal::kRestore) {
    if (in.Ids.empty()) return {400, core::Lang(req, "%s 不能为空！", {utils::Value("ids")})};
    const db::Column* sd = db::SchemaOf<T>().SoftDelete();
    auto e = db::Query<T>(db).OnlyTrashed().In("id", std::vector<utils::Value>(in.Ids.begin(), in.Ids.end()))
                 .Update(sd ? sd->name : "delete_time", utils::Value(0));
    if (!e.ok()) return {400, e.message()};
    return {200, "恢复成功！", data(in.Ids), {}, {}, in.Ids};
  }
  std::vector<int64_t> ids;
  for (int64_t id : in.Ids)
    if (id != 0 && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  if (ids.empty()) return {400, core::Lang(req, "%s 不能为空！", {utils::Value("ids")})};
  const Verb verb = kind == Removal::kTrash ? Verb::kTrash : Verb::kDelete;
  if (p.check_ids)
    if (auto refused = p.check_ids(ctx, verb, ids)) return {refused.code, std::move(refused.msg), std::move(refused.data)};
  if (auto e = resource::Spare(p, db, ids); !e.ok()) return {400, "删除失败！"};
  if (ids.empty()) return {403, "无权限！", R"({"ids":[]})"};
  db::Query<T> q(db);
  if (kind == Removal::kDelete) q.Unscoped();
  if (auto e = q.In("id", std::vector<utils::Value>(ids.begin(), ids.end())).Delete(); !e.ok()) return {400, "删除失败！"};
  return {200, "删除成功！", data(ids), {}, {}, ids};
}

// clear of a policy with `removal_as_asked`: deletes for good every row in the trash. 200
// {"ids"}; 204 "回收站已经清空！" when there is none; 400 "清空失败！" on a database error. Data
// null on a failure.
template <db::Model T>
Answer ClearAsAsked(server::Context&, const Policy<T>&, const db::DB& db) {
  std::vector<T> rows;
  if (auto e = db::Query<T>(db).OnlyTrashed().Order("id").Find(rows); !e.ok()) return {400, "清空失败！"};
  if (rows.empty()) return {204, "回收站已经清空！"};
  std::vector<int64_t> ids = resource::IdsOf(rows);
  if (auto e = resource::DeleteTrashed<T>(db, ids); !e.ok()) return {400, "清空失败！"};
  return resource::Cleared(std::move(ids));
}

// The delete family of a table keyed by `no` (Policy::key), on the bound `nos`: the caller's own
// rows unless manager (none without a user), each verb on the rows its statement matches.
// remove moves live rows to the trash, delete deletes trashed rows for good, restore takes them
// back. 200 {"nos": as asked}; 400 binding error or "nos 不能为空！"; 403 when `reserved` names
// one; 400 on a database error ("删除失败！", or restore's own text). Data null on a failure.
template <db::Model T>
Answer RemoveByNo(server::Context& ctx, const Policy<T>& p, const db::DB& db, Removal kind) {
  server::CoreRequest req(ctx);
  NosIn in;
  if (auto b = core::Params.Smart(req, &in); !b.Error.ok()) return {400, b.Error.message()};
  if (in.Nos.empty()) return {400, "nos 不能为空！"};
  if (p.reserved)
    for (const auto& no : in.Nos)
      if (p.reserved(ctx, no)) return {403, "无权限！"};
  utils::Map data{{"nos", utils::Value(utils::List(in.Nos.begin(), in.Nos.end()))}};
  const std::string done = utils::Json.Encode(utils::Value(std::move(data)));
  db::Query<T> q(db);
  if (kind != Removal::kTrash) q.OnlyTrashed();
  q.In("no", std::vector<utils::Value>(in.Nos.begin(), in.Nos.end()));
  if (!Manage(ctx)) {
    const db::Column* oc = resource::OwnerColumn(db::SchemaOf<T>(), p.owner);
    int64_t uid = User(ctx).Id;
    // nobody's rows: nothing is acted on
    if (uid == 0 || oc == nullptr) return {200, kind == Removal::kRestore ? "恢复成功！" : "删除成功！", done};
    q.Eq(oc->name, utils::Value(uid));
  }
  if (kind == Removal::kRestore) {
    const db::Column* sd = db::SchemaOf<T>().SoftDelete();
    if (auto e = q.Update(sd ? sd->name : "delete_time", utils::Value(0)); !e.ok()) return {400, e.message()};
    return {200, "恢复成功！", done};
  }
  if (auto e = q.Delete(); !e.ok()) return {400, "删除失败！"};
  return {200, "删除成功！", done};
}

// clear of a table keyed by `no`: deletes for good the trashed rows (a non-manager's own,
// none without a user) but those `reserved` names. 200 {"nos": the rows'}; 204
// "回收站已经清空！" when none; 400 "清空失败！" on a database error. Data null on a failure.
template <db::Model T>
Answer ClearByNo(server::Context& ctx, const Policy<T>& p, const db::DB& db) {
  const Answer empty{204, "回收站已经清空！"};
  db::Query<T> q(db);
  q.OnlyTrashed().Order("id");
  if (!Manage(ctx)) {
    const db::Column* oc = resource::OwnerColumn(db::SchemaOf<T>(), p.owner);
    int64_t uid = User(ctx).Id;
    if (uid == 0 || oc == nullptr) return empty;
    q.Eq(oc->name, utils::Value(uid));
  }
  std::vector<T> rows;
  if (auto e = q.Find(rows); !e.ok()) return {400, "清空失败！"};
  const db::Column* nc = db::SchemaOf<T>().Find("no");
  utils::List nos;
  for (const auto& r : rows) {
    utils::Value no = db::BindValue(*nc, &r);
    if (!p.reserved || !p.reserved(ctx, utils::cast::String(no))) nos.push_back(std::move(no));
  }
  if (nos.empty()) return empty;
  if (auto e = db::Query<T>(db).OnlyTrashed().In("no", std::vector<utils::Value>(nos.begin(), nos.end())).Delete(); !e.ok())
    return {400, "清空失败！"};
  return {200, "清空成功！", utils::Json.Encode(utils::Value(utils::Map{{"nos", utils::Value(std::move(nos))}}))};
}

// sort: moves the row `id` one place up or down by `serial` among the live rows (larger is
// higher). 200 "OK了！"; 201 at the top or bottom already; 204 no such row; 400 bad input or a
// database error; 403 when a non-manager does not own the row. Runs in one transaction, so two
// sorts never interleave and a failed step changes nothing.
template <db::Model T>
Answer Sort(server::Context& ctx, const Policy<T>& p, const db::DB& db) {
  server::CoreRequest req(ctx);
  SortIn in;
  if (auto b = core::Params.Bind(req, &in); !b.Error.ok()) return {400, b.Error.message()};
  if (in.Id == 0) return {400, "id 不能为空！"};
  const db::Schema& s = db::SchemaOf<T>();
  const db::Column* sc = s.Find("serial");
  if (sc == nullptr) return {400, "参数错误！"};
  std::string mode = in.Mode;
  for (auto& c : mode) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool manage = Manage(ctx);
  int64_t uid = User(ctx).Id;
  const db::Column* oc = resource::OwnerColumn(s, p.owner);
  const utils::Value id(in.Id);
  Answer out{200, "OK了！"};
  auto e = db.Transaction([&](const db::DB& tx) -> utils::Error {
    db::Rows bounds;
    db::Query<T> range(tx);
    range.Apply([&](const db::DB& d, const db::Schema&, db::detail::Spec& spec) {
      spec.select = "MIN(" + d.dialect().Quote("serial") + "), MAX(" + d.dialect().Quote("serial") + ")";
    });
    if (auto e = range.Raw(bounds); !e.ok()) return e;
    int64_t min = bounds.empty() ? 0 : utils::cast::Int64(bounds.data[0][0]);
    int64_t max = bounds.empty() ? 0 : utils::cast::Int64(bounds.data[0][1]);
    T cur;
    if (auto e = db::Query<T>(tx).Eq("id", id).First(cur); !e.ok()) {
      if (!db::IsNotFound(e)) return e;
      out = {204, "数据不存在！"};
      return {};
    }
    if (!manage && (uid == 0 || oc == nullptr || utils::cast::Int64(db::BindValue(*oc, &cur)) != uid)) {
      out = {403, "无权限！"};
      return {};
    }
    if (mode != "up" && mode != "down") {
      out = {400, "参数错误！"};
      return {};
    }
    bool up = mode == "up";
    const utils::Value serial(utils::cast::Int64(db::BindValue(*sc, &cur)));
    T next;
    auto found = db::Query<T>(tx).Where(up ? "`serial` > ?" : "`serial` < ?", {serial}).Order("serial", !up).First(next);
    if (found.ok()) {
      // swap with the neighbour
      if (auto e = db::Query<T>(tx).Eq("id", id).Update("serial", db::BindValue(*sc, &next)); !e.ok()) return e;
      return db::Query<T>(tx).Eq("id", db::BindValue(*s.Primary(), &next)).Update("serial", serial);
    }
    if (!db::IsNotFound(found)) return found;
    bool tie = min == max;
    if (!tie) {
      T same;
      auto e = db::Query<T>(tx).Where("`serial` = ? AND `id` <> ?", {serial, id}).First(same);
      if (!e.ok() && !db::IsNotFound(e)) return e;
      if (!e.ok()) {
        out = {201, up ? "已经是第一个了！" : "已经是最后一个了！"};
        return {};
      }
    }
    // rows that share the serial: the row leaves them upwards, or every other row moves up
    if (up) return db::Query<T>(tx).Eq("id", id).Update("serial", utils::Value((tie ? max : serial.as_int64()) + 1));
    return db::Query<T>(tx).Where("`id` <> ?", {id}).Increment("serial", 1);
  });
  if (!e.ok()) return {400, e.message()};
  return out;
}

}  // namespace api
