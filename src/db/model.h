#pragma once
// The model layer: generic reads and writes of described records with hooks, soft delete,
// relations and a small query builder.
//
// A model is a described record with `std::string TableName() const`. Hooks are optional member
// functions taking the handle of the write or read in progress and returning utils::Error:
//   BeforeSave, BeforeCreate, AfterCreate, BeforeUpdate, AfterUpdate, AfterSave,
//   BeforeDelete, AfterDelete (writes, inside the write's transaction) and AfterFind (reads).
// A before-hook's error cancels the write; single-column updates skip every hook.
#include <algorithm>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/dialect.h"
#include "db/driver.h"
#include "db/schema.h"
#include "db/shared.h"
#include "utils/memo.h"

namespace db {

inline constexpr std::string_view kNotFound = "record not found";
inline bool IsNotFound(const Error& e) { return e.Is(std::string(kNotFound)); }

template <class T>
concept Model = utils::Described<T> && std::default_initializable<T> && requires(const T& t) {
  { t.TableName() } -> std::convertible_to<std::string>;
};

#define DB_HOOK_CONCEPT(Name) \
  template <class T>          \
  concept Has##Name = requires(T& t, const DB& d) { { t.Name(d) } -> std::convertible_to<Error>; };
DB_HOOK_CONCEPT(BeforeSave)
DB_HOOK_CONCEPT(BeforeCreate)
DB_HOOK_CONCEPT(AfterCreate)
DB_HOOK_CONCEPT(BeforeUpdate)
DB_HOOK_CONCEPT(AfterUpdate)
DB_HOOK_CONCEPT(AfterSave)
DB_HOOK_CONCEPT(BeforeDelete)
DB_HOOK_CONCEPT(AfterDelete)
DB_HOOK_CONCEPT(AfterFind)
#undef DB_HOOK_CONCEPT

namespace detail {

struct Cond {
  std::string sql;
  std::vector<Value> args;
  bool is_or = false;
};

struct Spec {
  std::vector<Cond> conds;
  bool unscoped = false;
  bool only_trashed = false;
  std::vector<std::string> order;  // SQL of each ORDER BY item
  std::vector<Value> order_args;
  int64_t limit = -1;
  int64_t offset = 0;
  Error err;  // first builder error (an unknown column), reported when the query runs
  // Set by query scopes: a table expression in place of the model's table, the selection, joins
  // and grouping (texts of the calling code, values bound).
  std::string table;
  std::vector<Value> table_args;
  std::string select;
  std::vector<Value> select_args;
  std::vector<std::string> joins;
  std::vector<Value> join_args;
  std::string group;
  // The table alias the soft-delete condition names when joins make the column ambiguous.
  std::string soft_delete_alias;
};

// " WHERE ..." for the statement, soft delete included; appends its parameters to args.
std::string Where(const DB& db, const Schema& s, const Spec& spec, std::vector<Value>& args);
Error Select(const DB& db, const Schema& s, const std::string& table, const Spec& spec, Rows& out);
// The same statement, its rows handed to `sink` as they come.
Error SelectRows(const DB& db, const Schema& s, const std::string& table, const Spec& spec, RowSink& sink);
// How a read is held in memory (Query::ListFind, ListFirst): as a page, or as one
// row. Past kHeld*Bytes a read is not kept; past kHeldPages pages or kHeldRowReads rows every
// entry of the kind is forgotten at once.
enum class Hold { kPage, kRow };
inline constexpr std::size_t kHeldPageBytes = 64 * 1024, kHeldPages = 128;
inline constexpr std::size_t kHeldRowBytes = 32 * 1024, kHeldRowReads = 512;
// The key of a held read (the statement with its values on this pool, and the relations it
// preloads); empty when it must be read each time: inside a transaction, which must see its own
// rows, or with a builder error, which the read reports.
std::string HeldReadKey(const DB& db, const Schema& s, const std::string& table, const Spec& spec,
                        const std::string& preloaded);
// The rows of a held read when processes share a store (db/shared.h): a statement of one table
// is held there under the table's generation; any other is read.
Error SharedRows(const DB& db, const Schema& s, const std::string& table, const Spec& spec, RowSink& sink);
// The live rows of `other` that the join table of a many-to-many relation links to the owner keys,
// each after the owner key it is linked to, ordered by owner key and then related key.
Error SelectLinked(const DB& db, const Relation& rel, const Schema& other, const std::string& other_table,
                   const std::vector<Value>& owner_keys, RowSink& sink);
// The join rows alone: owner key and related key, ordered by both.
Error SelectJoinRows(const DB& db, const Relation& rel, const std::vector<Value>& owner_keys, RowSink& sink);
// The same as key texts (CellKey), held as HeldLinked holds its tables: a page read again within
// the second reads no join row. Outside a transaction only.
using JoinRows = std::vector<std::pair<std::string, std::string>>;
Error HeldJoinRows(const DB& db, const Relation& rel, const std::vector<Value>& owner_keys,
                   std::shared_ptr<const JoinRows>& out);
// The positions 0..n-1 sorted by `less`, equal ones in their own order (std::stable_sort
// without its temporary buffer).
template <class Less>
std::vector<std::size_t> StableOrder(std::size_t n, Less less) {
  std::vector<std::size_t> at(n);
  for (std::size_t i = 0; i < n; ++i) at[i] = i;
  std::sort(at.begin(), at.end(), [&](std::size_t a, std::size_t b) { return less(a, b) || (!less(b, a) && a < b); });
  return at;
}
// The positions of the join rows, stably sorted by owner key; OwnerRange finds one owner's in it.
std::vector<std::size_t> ByOwner(const JoinRows& rows);
using OwnerRows = std::pair<std::vector<std::size_t>::const_iterator, std::vector<std::size_t>::const_iterator>;
OwnerRows OwnerRange(const JoinRows& rows, const std::vector<std::size_t>& by_owner, std::string_view owner);
// Drops every key whose text came earlier in `texts` (both lists in step), keeping the order.
void KeepFirstOfEach(std::vector<std::string>& texts, std::vector<Value>& keys);
// KeyText of a cell as the driver hands it over.
std::string CellKey(const Cell& c);
// The head of a key for values of this database held in memory (utils::Memo): its pool and
// table prefix, then a separator.
std::string HeldKey(const DB& db);
Error Count(const DB& db, const Schema& s, const std::string& table, const Spec& spec, int64_t& n);
// Count for the total of a list page; see Query::ListCount.
Error ListCount(const DB& db, const Schema& s, const std::string& table, const Spec& spec, int64_t& n);
// Deletes the rows the statement selects, carrying out the declared delete actions first.
Error DeleteWhere(const DB& db, const Schema& s, const std::string& table, const Spec& spec, int64_t* affected);
Error UpdateWhere(const DB& db, const Schema& s, const std::string& table, const Spec& spec,
                  const std::vector<std::pair<std::string, Value>>& values, int64_t* affected);
// column = column + by, computed by the database.
Error IncrementWhere(const DB& db, const Schema& s, const std::string& table, const Spec& spec,
                     const std::string& column, int64_t by, int64_t* affected);
// Reads a row as the driver hands it over (RowSink), its cells in the description's column order.
Error ReadCells(const Schema& s, void* obj, const Cell* cells, std::size_t n);
// Reads a row by column name (the selection of a scope need not follow the record's order);
// columns the record lacks are skipped.
Error ReadRowByName(const Schema& s, void* obj, const Rows& rows, std::size_t i);
Error InsertRow(const DB& db, const Schema& s, const std::string& table, void* obj);
// `unscoped`: a soft-deleted row is matched too.
Error UpdateRow(const DB& db, const Schema& s, const std::string& table, void* obj,
                const std::vector<std::string>* only, int64_t& matched, bool unscoped = false);
Spec ByPrimary(const DB& db, const Schema& s, const void* obj);
const Relation* FindRelation(const Schema& s, const utils::Record& other, std::string_view name, Error& err);
// Text form of a key value, for matching related rows to their owners.
std::string KeyText(const Value& v);
Error ReplaceJoin(const DB& db, const Relation& rel, const Value& owner_key, const std::vector<Value>& keys);

// The live rows of a small table, decoded once and shared by the many-to-many preloads of every
// list that links to it (tags, groups: read on every page).
template <class U>
struct HeldTable {
  std::weak_ptr<Pool> pool;  // the pool read: a memo key outlives its pool
  bool whole = false;        // false: the table has more rows than are held
  std::vector<U> rows;
  std::unordered_map<std::string, std::size_t> at;  // by the key text of the primary key
};
inline constexpr std::size_t kHeldRows = 500;
template <class U>
std::shared_ptr<const HeldTable<U>> HeldLinked(const DB& db, const Relation& rel);

template <class T>
void Register() {
  static const bool once = [] {
    RegisterTable(&T::Describe(), [] { return std::string(T{}.TableName()); });
    return true;
  }();
  (void)once;
}

}  // namespace detail

template <Model T>
class Query {
 public:
  explicit Query(DB db) : db_(std::move(db)), s_(&SchemaOf<T>()) { detail::Register<T>(); }

  // A condition written by code, with "?" for each bound value; identifiers may be backquoted.
  Query& Where(std::string sql, std::vector<Value> args = {}) {
    spec_.conds.push_back({"(" + sql + ")", std::move(args), false});
    return *this;
  }
  Query& Or(std::string sql, std::vector<Value> args = {}) {
    spec_.conds.push_back({"(" + sql + ")", std::move(args), true});
    return *this;
  }
  // column = value, the column checked against the record.
  Query& Eq(std::string_view column, Value v) {
    if (Check(column)) Where(db_.dialect().Quote(column) + " = ?", {std::move(v)});
    return *this;
  }
  Query& In(std::string_view column, const std::vector<Value>& values) { return InList(column, values, false); }
  Query& NotIn(std::string_view column, const std::vector<Value>& values) { return InList(column, values, true); }
  Query& Order(std::string_view column, bool desc = false) {
    if (Check(column)) spec_.order.push_back(db_.dialect().Quote(column) + (desc ? " DESC" : " ASC"));
    return *this;
  }
  // Rows in the order of the id list (the portable form of FIELD() / FIND_IN_SET()).
  Query& OrderByList(std::string_view column, const std::vector<Value>& ids) {
    if (!Check(column) || ids.empty()) return *this;
    spec_.order.push_back(db_.dialect().OrderByList(db_.dialect().Quote(column), ids.size()));
    spec_.order_args.insert(spec_.order_args.end(), ids.begin(), ids.end());
    return *this;
  }
  Query& Limit(int64_t n) {
    spec_.limit = n;
    return *this;
  }
  Query& Offset(int64_t n) {
    spec_.offset = n;
    return *this;
  }
  // Hands the statement in progress to f(db, schema, spec) (query scopes build on it).
  template <class F>
  Query& Apply(F&& f) {
    f(db_, *s_, spec_);
    return *this;
  }
  // The rows of a statement whose selection scopes chose, without reading them into records.
  Error Raw(Rows& out) { return detail::Select(db_, *s_, Table(), spec_, out); }
  // Soft-deleted rows are included; a delete removes rows for good.
  Query& Unscoped() {
    spec_.unscoped = true;
    return *this;
  }
  Query& OnlyTrashed() {
    spec_.unscoped = true;
    spec_.only_trashed = true;
    return *this;
  }
  template <class U>
  Query& Preload(std::vector<U> T::*mp, std::string_view name = {}) {
    return AddPreload<U>(name, [mp](T& o, std::vector<U>& rel) { o.*mp = std::move(rel); });
  }
  // A list that stays null unless it is preloaded.
  template <class U>
  Query& Preload(std::optional<std::vector<U>> T::*mp, std::string_view name = {}) {
    return AddPreload<U>(name, [mp](T& o, std::vector<U>& rel) { o.*mp = std::move(rel); });
  }
  template <class U>
  Query& Preload(std::optional<U> T::*mp, std::string_view name = {}) {
    return AddPreload<U>(name, [mp](T& o, std::vector<U>& rel) {
      if (rel.empty()) o.*mp = std::nullopt;
      else o.*mp = std::move(rel.front());
    });
  }
  template <Model U>
  Query& Preload(U T::*mp, std::string_view name = {}) {
    return AddPreload<U>(name, [mp](T& o, std::vector<U>& rel) { o.*mp = rel.empty() ? U{} : std::move(rel.front()); });
  }

  Error Find(std::vector<T>& out) {
    out.clear();
    return ReadFresh(out, nullptr);
  }
  // The rows of a list page, which every visitor of a list asks for. With a store the processes
  // share (db/shared.h), the rows of a page of one table are held there under the table's
  // generation (a page that reads other tables is read), and then decoded, linked and completed
  // on each call. Else the rows of the same statement read by this process less than a second
  // ago are handed over again while no write went through this process since (db::Writes), as
  // ListCount does its totals. Inside a transaction, and for a page too large to keep, it
  // always reads.
  // `complete`, when given, is a further step on the rows read, held with them: `completion_key`
  // names what else it depends on (the viewer), and out is shared by every caller of the same.
  using Completion = std::function<Error(std::vector<T>&)>;
  Error ListFind(std::shared_ptr<const std::vector<T>>& out, const std::string& completion_key = {},
                 const Completion& complete = {}) {
    return Held(detail::Hold::kPage, completion_key, complete, out);
  }
  Error ListFind(std::vector<T>& out) {
    std::shared_ptr<const std::vector<T>> held;
    if (auto e = ListFind(held); !e.ok()) return e;
    out = *held;
    return {};
  }
  Error First(T& out) {
    std::vector<T> rows;
    if (auto e = Limited([&] { return Find(rows); }); !e.ok()) return e;
    if (rows.empty()) return Error(std::string(kNotFound));
    out = std::move(rows.front());
    return {};
  }
  // First for the one row a reader opens (an article by id), held as ListFind holds a page but
  // in memory of its own, so that the many rows read one by one do not push the pages out.
  Error ListFirst(T& out, const std::string& completion_key = {}, const Completion& complete = {}) {
    std::shared_ptr<const std::vector<T>> held;
    if (auto e = Limited([&] { return Held(detail::Hold::kRow, completion_key, complete, held); }); !e.ok()) return e;
    if (held->empty()) return Error(std::string(kNotFound));
    out = held->front();
    return {};
  }
  Error Count(int64_t& n) { return detail::Count(db_, *s_, Table(), spec_, n); }
  // The total of a list page, which costs a pass over every matching row: held as ListFind
  // holds pages (a count of several tables, with a shared store, as below); else a count of the
  // same statement made by this process less than a second ago is reused while no write went
  // through this process since (db::Writes), so other processes' writes show within a second.
  // Inside a transaction it always counts.
  Error ListCount(int64_t& n) { return detail::ListCount(db_, *s_, Table(), spec_, n); }
  // Deletes the matching rows: soft delete where the table has one, unless unscoped.
  Error Delete(int64_t* affected = nullptr) {
    return db_.Transaction([&](const DB& tx) { return detail::DeleteWhere(tx, *s_, Table(), spec_, affected); });
  }
  // Writes one column of the matching rows, without hooks and without touching write times.
  Error Update(std::string_view column, Value v, int64_t* affected = nullptr) {
    return detail::UpdateWhere(db_, *s_, Table(), spec_, {{std::string(column), std::move(v)}}, affected);
  }
  Error Updates(const std::vector<std::pair<std::string, Value>>& values, int64_t* affected = nullptr) {
    return detail::UpdateWhere(db_, *s_, Table(), spec_, values, affected);
  }
  // Adds `by` to one column of the matching rows in one statement (parallel calls never lose a
  // step); no hooks, write time unchanged.
  Error Increment(std::string_view column, int64_t by, int64_t* affected = nullptr) {
    return detail::IncrementWhere(db_, *s_, Table(), spec_, std::string(column), by, affected);
  }
  std::string Table() const { return T{}.TableName(); }

 private:
  bool Check(std::string_view column) {
    if (s_->Find(column)) return true;
    if (spec_.err.ok()) spec_.err = Error("unknown column " + std::string(column) + " of " + Table());
    return false;
  }
  Query& InList(std::string_view column, const std::vector<Value>& values, bool negate) {
    if (!Check(column)) return *this;
    if (values.empty()) return negate ? *this : Where("1 = 0");
    std::string sql = db_.dialect().Quote(column) + (negate ? " NOT IN (" : " IN (");
    for (std::size_t i = 0; i < values.size(); ++i) sql += i ? ", ?" : "?";
    return Where(sql + ")", values);
  }

  template <class U, class Assign>
  Query& AddPreload(std::string_view name, Assign assign) {
    Error err;
    const Relation* rel = detail::FindRelation(*s_, U::Describe(), name, err);
    if (!err.ok()) {
      if (spec_.err.ok()) spec_.err = err;
      return *this;
    }
    preloaded_.append(rel->field->name).append(1, ',');
    preloads_.push_back([rel, assign](const DB& db, std::vector<T>& owners) -> Error {
      return LoadRelation<U>(db, *rel, owners, assign);
    });
    return *this;
  }

  template <class U, class Assign>
  static Error LoadRelation(const DB& db, const Relation& rel, std::vector<T>& owners, Assign& assign) {
    if (owners.empty()) return {};
    const Schema& own = SchemaOf<T>();
    const Schema& other = SchemaOf<U>();
    bool m2m = rel.kind == Relation::Kind::Many2Many;
    bool belongs = rel.kind == Relation::Kind::BelongsTo;
    const Column* own_key = own.Find(m2m ? own.Primary()->name : belongs ? rel.foreign_key : rel.references);
    const Column* other_key = other.Find(m2m || belongs ? rel.references : rel.foreign_key);
    if (!own_key || !other_key) return Error("relation " + rel.field->name + ": key column not found");
    // each owner key once, in the owners' order
    std::vector<Value> keys;
    std::vector<std::string> texts;
    keys.reserve(owners.size());
    texts.reserve(owners.size());
    for (const auto& o : owners) {
      keys.push_back(BindValue(*own_key, &o));
      texts.push_back(detail::KeyText(keys.back()));
    }
    detail::KeepFirstOfEach(texts, keys);
    if (m2m) return LoadLinked<U>(db, rel, owners, keys, *own_key, assign);
    std::vector<U> related;
    if (auto e = Query<U>(db).In(other_key->name, keys).Find(related); !e.ok()) return e;
    std::unordered_map<std::string, std::vector<std::size_t>> by_key;
    for (std::size_t i = 0; i < related.size(); ++i) by_key[detail::KeyText(BindValue(*other_key, &related[i]))].push_back(i);
    for (auto& o : owners) {
      std::string k = detail::KeyText(BindValue(*own_key, &o));
      std::vector<U> mine;
      for (auto i : by_key[k]) mine.push_back(related[i]);
      assign(o, mine);
    }
    return {};
  }

  // Many-to-many: the join rows and the rows they link to, each owner's in the order of the
  // related keys. A small linked table comes from memory and only the join rows are read; else
  // both come in one statement.
  template <class U, class Assign>
  static Error LoadLinked(const DB& db, const Relation& rel, std::vector<T>& owners, const std::vector<Value>& keys,
                          const Column& own_key, Assign& assign) {
    if (auto held = detail::HeldLinked<U>(db, rel)) {
      std::shared_ptr<const detail::JoinRows> joins;
      if (auto e = detail::HeldJoinRows(db, rel, keys, joins); !e.ok()) return e;
      // each owner's rows are copied once, straight from the held table, found through the
      // join rows sorted by owner key (in their own order within an owner)
      const detail::JoinRows& rows = *joins;
      std::vector<std::size_t> by_owner = detail::ByOwner(rows);
      for (auto& o : owners) {
        auto [from, to] = detail::OwnerRange(rows, by_owner, detail::KeyText(BindValue(own_key, &o)));
        std::vector<U> mine;
        mine.reserve(static_cast<std::size_t>(to - from));
        for (auto it = from; it != to; ++it) {
          // a join row whose related row is not live links nothing, as the inner join drops it
          auto at = held->at.find(rows[*it].second);
          if (at != held->at.end()) mine.push_back(held->rows[at->second]);
        }
        assign(o, mine);
      }
      return {};
    }
    std::unordered_map<std::string, std::vector<U>> by_owner;
    struct Linked final : RowSink {
      const Schema& other;
      std::unordered_map<std::string, std::vector<U>>& by_owner;
      Linked(const Schema& s, std::unordered_map<std::string, std::vector<U>>& b) : other(s), by_owner(b) {}
      Error Row(const Cell* cells, std::size_t n) override {
        if (n == 0) return {};
        U u;
        if (auto e = detail::ReadCells(other, &u, cells + 1, n - 1); !e.ok()) return e;
        by_owner[detail::CellKey(cells[0])].push_back(std::move(u));
        return {};
      }
    } linked(SchemaOf<U>(), by_owner);
    if (auto e = detail::SelectLinked(db, rel, SchemaOf<U>(), U{}.TableName(), keys, linked); !e.ok()) return e;
    // held rows had theirs when they were read
    if constexpr (HasAfterFind<U>)
      for (auto& [owner, rows] : by_owner)
        for (auto& u : rows)
          if (auto e = u.AfterFind(db); !e.ok()) return e;
    std::vector<std::string> owner_keys;
    owner_keys.reserve(owners.size());
    std::unordered_map<std::string, std::size_t> left;  // owners still to be given a key's rows
    for (const auto& o : owners) ++left[owner_keys.emplace_back(detail::KeyText(BindValue(own_key, &o)))];
    for (std::size_t i = 0; i < owners.size(); ++i) {
      std::vector<U> mine;
      if (auto it = by_owner.find(owner_keys[i]); it != by_owner.end()) {
        // the last owner of a key takes its rows, any before it a copy
        if (--left[owner_keys[i]] == 0) mine = std::move(it->second);
        else mine = it->second;
      }
      assign(owners[i], mine);
    }
    return {};
  }

  // A held read (ListFind, ListFirst): decoded, its relations loaded and completed, kept to be
  // handed out again, so that the rows every visitor asks for are neither decoded, linked nor
  // completed again while they hold.
  Error Held(detail::Hold hold, const std::string& completion_key, const Completion& complete,
             std::shared_ptr<const std::vector<T>>& out) {
    out.reset();
    auto fresh = [&](std::vector<T>& rows, std::size_t* bytes) -> Error {
      if (auto e = ReadFresh(rows, bytes); !e.ok()) return e;
      return complete ? complete(rows) : Error{};
    };
    std::string key = detail::HeldReadKey(db_, *s_, Table(), spec_, preloaded_);
    if (key.empty()) {
      auto rows = std::make_shared<std::vector<T>>();
      if (auto e = fresh(*rows, nullptr); !e.ok()) return e;
      out = std::move(rows);
      return {};
    }
    if (Shared()) {
      // other processes write: the rows come from the shared store, completed here each time
      auto rows = std::make_shared<std::vector<T>>();
      if (auto e = ReadFresh(*rows, nullptr, true); !e.ok()) return e;
      if (complete)
        if (auto e = complete(*rows); !e.ok()) return e;
      out = std::move(rows);
      return {};
    }
    key.append(1, '\x1d').append(completion_key);
    struct Kept {
      std::shared_ptr<const std::vector<T>> rows;  // null: too large to keep, read each time
    };
    static utils::Memo<Kept, &Writes> pages(detail::kHeldPages), rows(detail::kHeldRowReads);
    const std::size_t limit = hold == detail::Hold::kRow ? detail::kHeldRowBytes : detail::kHeldPageBytes;
    std::shared_ptr<const Kept> kept;
    auto load = [&](Kept& k) -> Error {
      auto read = std::make_shared<std::vector<T>>();
      std::size_t bytes = 0;
      if (auto e = fresh(*read, &bytes); !e.ok()) return e;
      out = read;
      if (bytes + read->size() * sizeof(T) <= limit) k.rows = std::move(read);
      return {};
    };
    if (auto e = (hold == detail::Hold::kRow ? rows : pages).TryGet(key, load, kept); !e.ok()) return e;
    if (out) return {};  // read by this call
    if (kept->rows) {
      out = kept->rows;
      return {};
    }
    auto read = std::make_shared<std::vector<T>>();
    if (auto e = fresh(*read, nullptr); !e.ok()) return e;
    out = std::move(read);
    return {};
  }

  // Runs a read of the first row in the order asked, else by primary key.
  template <class F>
  Error Limited(F&& read) {
    auto saved = spec_.limit;
    if (spec_.order.empty() && s_->Primary()) spec_.order.push_back(db_.dialect().Quote(s_->Primary()->name) + " ASC");
    spec_.limit = 1;
    auto e = read();
    spec_.limit = saved;
    return e;
  }

  // Reads the rows and their relations; `bytes`, when given, adds up their text cells; `shared`:
  // the rows through the store the processes share.
  Error ReadFresh(std::vector<T>& out, std::size_t* bytes, bool shared = false) {
    // rows go straight into records, with no copy of them in between
    struct Into final : RowSink {
      const Schema& s;
      std::vector<T>& out;
      std::size_t* bytes;
      Into(const Schema& schema, std::vector<T>& o, std::size_t* b) : s(schema), out(o), bytes(b) {}
      Error Row(const Cell* cells, std::size_t n) override {
        if (bytes)
          for (std::size_t i = 0; i < n; ++i) *bytes += cells[i].text.size();
        return detail::ReadCells(s, &out.emplace_back(), cells, n);
      }
    } into(*s_, out, bytes);
    if (spec_.limit > 0) out.reserve(static_cast<std::size_t>(std::min<int64_t>(spec_.limit, 1000)));
    auto read = shared ? detail::SharedRows : detail::SelectRows;
    if (auto e = read(db_, *s_, Table(), spec_, into); !e.ok()) return e;
    if constexpr (HasAfterFind<T>)
      for (auto& row : out)
        if (auto e = row.AfterFind(db_); !e.ok()) return e;
    for (auto& p : preloads_)
      if (auto e = p(db_, out); !e.ok()) return e;
    return {};
  }

  DB db_;
  const Schema* s_;
  detail::Spec spec_;
  std::vector<std::function<Error(const DB&, std::vector<T>&)>> preloads_;
  std::string preloaded_;  // the relations preloaded, by name: part of a held read's key
};

namespace detail {
// The linked table of a many-to-many relation from memory, or null when it must be read with the
// join rows: inside a transaction (which must see its own rows), when the relation links by a
// column other than the primary key, or when the table has more than kHeldRows live rows. An
// entry holds for at most a second, and while the table's generation stays in the store the
// processes share (db/shared.h), or else while no write went through this process since it was
// read (db::Writes), as the totals of ListCount do.
template <class U>
std::shared_ptr<const HeldTable<U>> HeldLinked(const DB& db, const Relation& rel) {
  if (db.InTransaction() || !db.pool()) return nullptr;
  const Schema& s = SchemaOf<U>();
  const Column* key = s.Primary();
  if (!key || key->name != rel.references) return nullptr;
  std::string name = HeldKey(db) + U{}.TableName();
  std::shared_ptr<const HeldTable<U>> held;
  auto load = [&](HeldTable<U>& t) -> Error {
    t.pool = db.pool();
    if (auto e = Query<U>(db).Order(key->name).Limit(static_cast<int64_t>(kHeldRows) + 1).Find(t.rows); !e.ok())
      return e;
    t.whole = t.rows.size() <= kHeldRows;
    if (!t.whole) {
      t.rows.clear();
      return {};
    }
    for (std::size_t i = 0; i < t.rows.size(); ++i) t.at.emplace(KeyText(BindValue(*key, &t.rows[i])), i);
    return {};
  };
  Error read;
  if (auto store = Shared()) {
    utils::WaitPoint();  // a round trip to the store
    std::string generation;
    if (!SharedKey(db, *store, {TableGeneration(U{}.TableName())}, name, generation)) return nullptr;
    static utils::Memo<HeldTable<U>, &NoChanges> shared;
    read = shared.TryGet(generation, load, held);
  } else {
    static utils::Memo<HeldTable<U>, &Writes> memo;
    read = memo.TryGet(name, load, held);
  }
  // a failed read is left to the statement, which reports its own failure
  if (!read.ok() || !held || !held->whole || held->pool.lock() != db.pool()) return nullptr;
  return held;
}
}  // namespace detail

// Reads the rows of a selection into described records (which need no table of their own),
// matching columns by name.
template <utils::Described R>
[[nodiscard]] Error ScanRows(const Rows& rows, std::vector<R>& out) {
  out.clear();
  out.resize(rows.size());
  const Schema& s = SchemaOf<R>();
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (Error e = detail::ReadRowByName(s, &out[i], rows, i); !e.ok()) return e;
  return {};
}

// Inserts the record: insert and write times, column defaults for empty fields, the new id.
template <Model T>
Error Create(const DB& db, T& obj) {
  detail::Register<T>();
  return db.Transaction([&](const DB& tx) -> Error {
    if constexpr (HasBeforeSave<T>)
      if (auto e = obj.BeforeSave(tx); !e.ok()) return e;
    if constexpr (HasBeforeCreate<T>)
      if (auto e = obj.BeforeCreate(tx); !e.ok()) return e;
    if (auto e = detail::InsertRow(tx, SchemaOf<T>(), obj.TableName(), &obj); !e.ok()) return e;
    if constexpr (HasAfterCreate<T>)
      if (auto e = obj.AfterCreate(tx); !e.ok()) return e;
    if constexpr (HasAfterSave<T>)
      if (auto e = obj.AfterSave(tx); !e.ok()) return e;
    return {};
  });
}

namespace detail {
template <Model T>
Error UpdateWithHooks(const DB& db, T& obj, const std::vector<std::string>* only, bool insert_missing,
                      bool unscoped = false) {
  return db.Transaction([&](const DB& tx) -> Error {
    if constexpr (HasBeforeSave<T>)
      if (auto e = obj.BeforeSave(tx); !e.ok()) return e;
    if constexpr (HasBeforeUpdate<T>)
      if (auto e = obj.BeforeUpdate(tx); !e.ok()) return e;
    int64_t matched = 0;
    if (auto e = UpdateRow(tx, SchemaOf<T>(), obj.TableName(), &obj, only, matched, unscoped); !e.ok()) return e;
    if (matched == 0) {
      if (!insert_missing) return Error(std::string(kNotFound));
      if (auto e = InsertRow(tx, SchemaOf<T>(), obj.TableName(), &obj); !e.ok()) return e;
    }
    if constexpr (HasAfterUpdate<T>)
      if (auto e = obj.AfterUpdate(tx)) return e;
    if constexpr (HasAfterSave<T>)
      if (auto e = obj.AfterSave(tx); !e.ok()) return e;
    return {};
  });
}
}  // namespace detail

// Inserts a record without id, else writes every column of the row with its id (inserting it
// when no live row has that id).
template <Model T>
Error Save(const DB& db, T& obj) {
  const Column* pk = SchemaOf<T>().Primary();
  if (!pk) return Error("save needs a primary key");
  if (pk->field->ops.is_zero(&obj)) return Create(db, obj);
  detail::Register<T>();
  return detail::UpdateWithHooks(db, obj, nullptr, true);
}

// Writes the chosen columns (and the write time) of the record's row, with hooks.
template <Model T>
Error Update(const DB& db, T& obj, const std::vector<std::string>& columns) {
  detail::Register<T>();
  return detail::UpdateWithHooks(db, obj, &columns, false);
}

// The same on a row that may be in the trash (it stays there).
template <Model T>
Error UpdateUnscoped(const DB& db, T& obj, const std::vector<std::string>& columns) {
  detail::Register<T>();
  return detail::UpdateWithHooks(db, obj, &columns, false, true);
}

// Writes one column of the record's row and into the record: no hooks, write time unchanged.
template <Model T>
Error UpdateColumn(const DB& db, T& obj, std::string_view column, Value v) {
  const Schema& s = SchemaOf<T>();
  const Column* c = s.Find(column);
  if (!c) return Error("unknown column " + std::string(column));
  auto spec = detail::ByPrimary(db, s, &obj);
  spec.unscoped = true;
  if (auto e = detail::UpdateWhere(db, s, obj.TableName(), spec, {{c->name, v}}, nullptr); !e.ok()) return e;
  return AssignCell(*c, &obj, v);
}

// Deletes the record's row: soft delete where the table has one, unless unscoped.
template <Model T>
Error Delete(const DB& db, T& obj, bool unscoped = false) {
  detail::Register<T>();
  return db.Transaction([&](const DB& tx) -> Error {
    if constexpr (HasBeforeDelete<T>)
      if (auto e = obj.BeforeDelete(tx)) return e;
    auto spec = detail::ByPrimary(tx, SchemaOf<T>(), &obj);
    spec.unscoped = unscoped;
    if (auto e = detail::DeleteWhere(tx, SchemaOf<T>(), obj.TableName(), spec, nullptr); !e.ok()) return e;
    if constexpr (HasAfterDelete<T>)
      if (auto e = obj.AfterDelete(tx)) return e;
    return {};
  });
}

// Makes the many-to-many join rows of the owner exactly the records of the relation field.
template <Model T, class U>
Error ReplaceAssociation(const DB& db, const T& owner, std::vector<U> T::*mp, std::string_view name = {}) {
  Error err;
  const Relation* rel = detail::FindRelation(SchemaOf<T>(), U::Describe(), name, err);
  if (!err.ok()) return err;
  if (rel->kind != Relation::Kind::Many2Many) return Error("relation " + rel->field->name + " is not many2many");
  const Column* other_key = SchemaOf<U>().Find(rel->references);
  if (!other_key) return Error("relation " + rel->field->name + ": key column not found");
  std::vector<Value> keys;
  for (const auto& u : owner.*mp) keys.push_back(BindValue(*other_key, &u));
  Value owner_key = BindValue(*SchemaOf<T>().Primary(), &owner);
  return db.Transaction([&](const DB& tx) { return detail::ReplaceJoin(tx, *rel, owner_key, keys); });
}

}  // namespace db
