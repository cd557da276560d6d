// Statement building and row handling behind the model templates.
#include "db/model.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "db/shared.h"
#include "utils/memo.h"

namespace db::detail {

namespace {
// Builds the list for an IN or VALUES clause: 3 gives "?, ?, ?" and 0 gives an empty text, so
// DeleteWhere passes over a relation without keys before it builds such a list.
std::string Placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

// The columns come in the order of s.columns. ReadCells assigns cells by position, so both must
// keep to the same order.
std::string SelectList(const DB& db, const Schema& s) {
  std::string out;
  for (const auto& c : s.columns) {
    if (!out.empty()) out += ", ";
    out += db.dialect().Quote(c.name);
  }
  return out;
}
// The FROM part: the model's table, or the scopes' table expression, then their joins.
std::string From(const DB& db, const std::string& table, const Spec& spec) {
  // Only the model's own table name is quoted; a table expression from a scope goes in as it
  // stands, since it may be more than a name.
  std::string out = spec.table.empty() ? db.dialect().Quote(table) : spec.table;
  for (const auto& j : spec.joins) out += " " + j;
  return out;
}
// Placeholders are matched by position, so the values follow the order of the text in From: table
// expression first, joins after.
std::vector<Value> JoinedArgs(const Spec& spec) {
  std::vector<Value> args = spec.table_args;
  args.insert(args.end(), spec.join_args.begin(), spec.join_args.end());
  return args;
}
}  // namespace

std::string KeyText(const Value& v) {
  // Numbers and bools take one path through int64, so a key of 7 gives "7" whether it was held
  // signed or unsigned. Keys from different sources can then be compared as text.
  if (v.is_int64() || v.is_uint64() || v.is_double() || v.is_bool()) return std::to_string(utils::cast::Int64(v));
  return utils::cast::String(v);
}

namespace {
// Where, appended to `out`; built once per statement, so in place rather than from pieces.
void AppendWhere(std::string& out, const DB& db, const Schema& s, const Spec& spec, std::vector<Value>& args) {
  std::string_view rule_op;  // the soft-delete condition, if any
  const Column* sd = s.SoftDelete();
  // only_trashed wins over unscoped. A live row holds 0 in this column and a deleted one its
  // delete time in seconds, so "> 0" finds the deleted rows and "= 0" the live ones.
  if (sd) rule_op = spec.only_trashed ? " > 0" : spec.unscoped ? "" : " = 0";
  // The opening is written before it is known whether any condition follows; `mark` and `open`
  // allow it to be cut back afterwards.
  std::size_t mark = out.size();
  out += " WHERE (";
  std::size_t open = out.size();
  for (const auto& c : spec.conds) {
    // The first condition gets no connective, whatever its is_or says; `open` tells whether
    // something has been written yet.
    if (out.size() > open) out += c.is_or ? " OR " : " AND ";
    out += c.sql;
    args.insert(args.end(), c.args.begin(), c.args.end());
  }
  bool any = out.size() > open;
  // The brackets keep an OR among the conditions from reaching past the soft-delete rule:
  // conditions a and "or b" give " WHERE (a OR b) AND deleted = 0" for a column named deleted.
  // Without them, b alone would let deleted rows through.
  if (any) out += ')';
  else out.resize(mark + 7);  // " WHERE "
  if (!rule_op.empty()) {
    if (any) out += " AND ";
    // In a join both tables may have a column of this name, so the alias says which one is meant.
    if (!spec.soft_delete_alias.empty()) out.append(spec.soft_delete_alias).append(".");
    out += db.dialect().Quote(sd->name);
    out += rule_op;
  } else if (!any) {
    // Neither a condition nor a soft-delete rule: the whole " WHERE " goes again and `out` ends as
    // it came in.
    out.resize(mark);
  }
}
}  // namespace

std::string Where(const DB& db, const Schema& s, const Spec& spec, std::vector<Value>& args) {
  std::string out;
  AppendWhere(out, db, s, spec, args);
  return out;
}

namespace {
// Text and values are built side by side, because each "?" takes the next value. The order is
// select, table, joins, conditions, order; a new clause with values of its own must add them at
// the matching place.
std::string SelectSQL(const DB& db, const Schema& s, const std::string& table, const Spec& spec,
                      std::vector<Value>& args) {
  std::string sql;
  sql.reserve(256 + spec.select.size());
  sql += "SELECT ";
  sql += spec.select.empty() ? SelectList(db, s) : spec.select;
  sql += " FROM ";
  sql += From(db, table, spec);
  // This replaces whatever `args` held before, while AppendWhere only adds to it.
  args = spec.select_args;
  args.insert(args.end(), spec.table_args.begin(), spec.table_args.end());
  args.insert(args.end(), spec.join_args.begin(), spec.join_args.end());
  AppendWhere(sql, db, s, spec, args);
  if (!spec.group.empty()) sql.append(" GROUP BY ").append(spec.group);
  if (!spec.order.empty()) {
    sql += " ORDER BY ";
    for (std::size_t i = 0; i < spec.order.size(); ++i) sql.append(i ? ", " : "").append(spec.order[i]);
    // Added after the condition values, as ORDER BY stands after WHERE. GROUP BY has no values of
    // its own.
    args.insert(args.end(), spec.order_args.begin(), spec.order_args.end());
  }
  sql += db.dialect().LimitOffset(spec.limit, spec.offset);
  return sql;
}
}  // namespace

Error Select(const DB& db, const Schema& s, const std::string& table, const Spec& spec, Rows& out) {
  // An error met while the spec was put together travels inside it and comes out here, before a
  // statement is built.
  if (!spec.err.ok()) return spec.err;
  std::vector<Value> args;
  std::string sql = SelectSQL(db, s, table, spec, args);
  return db.Query(sql, args, out);
}

// Reads the linked records of many owners in one statement. Cell 0 of each row is the owner key
// from the join table, and the columns of `other` follow from cell 1 in schema order, so a sink
// can tell the owner and pass the rest on to ReadCells.
Error SelectLinked(const DB& db, const Relation& rel, const Schema& other, const std::string& other_table,
                   const std::vector<Value>& owner_keys, RowSink& sink) {
  const auto& d = db.dialect();
  const std::string owner = "j." + d.Quote(rel.join_foreign_key), linked = "j." + d.Quote(rel.join_references);
  std::string sql = "SELECT " + owner;
  for (const auto& c : other.columns) sql += ", t." + d.Quote(c.name);
  sql += " FROM " + d.Quote(db.prefix() + rel.join_table) + " j INNER JOIN " + d.Quote(other_table) + " t ON t." +
         d.Quote(rel.references) + " = " + linked;
  Spec spec;
  // The soft-delete column belongs to the linked table, so deleted linked records are left out.
  // The join table has no such rule.
  spec.soft_delete_alias = "t";
  spec.conds.push_back({owner + " IN (" + Placeholders(owner_keys.size()) + ")", owner_keys, false});
  std::vector<Value> args;
  // Where fills `args` with the owner keys, the only values here. Sorting by owner keeps the rows
  // of one owner together.
  sql += Where(db, other, spec, args) + " ORDER BY " + owner + ", " + linked;
  return db.QueryRows(sql, args, sink);
}

// Reads only the join table, so unlike SelectLinked it also gives the keys of linked records that
// are soft-deleted.
Error SelectJoinRows(const DB& db, const Relation& rel, const std::vector<Value>& owner_keys, RowSink& sink) {
  const auto& d = db.dialect();
  const std::string owner = "j." + d.Quote(rel.join_foreign_key), linked = "j." + d.Quote(rel.join_references);
  std::string sql = "SELECT " + owner + ", " + linked + " FROM " + d.Quote(db.prefix() + rel.join_table) + " j WHERE " +
                    owner + " IN (" + Placeholders(owner_keys.size()) + ") ORDER BY " + owner + ", " + linked;
  return db.QueryRows(sql, owner_keys, sink);
}

namespace {
// Join rows and totals are small, and what raises their generations seldom written: kept longer
// than pages.
constexpr std::chrono::seconds kSmallHeldFor{120};
// Held texts: each piece as its length and its bytes.
void PutText(std::string& out, std::string_view t) {
  // The length is written in the machine's own byte order, and TakeText reads it back the same
  // way. "ab" takes 4 + 2 = 6 bytes.
  uint32_t n = static_cast<uint32_t>(t.size());
  out.append(reinterpret_cast<const char*>(&n), sizeof n).append(t);
}
// Takes one piece off the front of `in`. `t` is a view into the same bytes, not a copy, so it must
// be used or copied while they live.
bool TakeText(std::string_view& in, std::string_view& t) {
  uint32_t n = 0;
  if (in.size() < sizeof n) return false;
  // Copied byte by byte, since the length may start at an address that is not aligned for a
  // uint32_t.
  std::memcpy(&n, in.data(), sizeof n);
  in.remove_prefix(sizeof n);
  // A length greater than what is left means the text was cut short; it is refused rather than
  // read past the end.
  if (in.size() < n) return false;
  t = in.substr(0, n);
  in.remove_prefix(n);
  return true;
}
template <class N>
void PutNumber(std::string& out, N v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}
template <class N>
bool TakeNumber(std::string_view& in, N& v) {
  if (in.size() < sizeof v) return false;
  std::memcpy(&v, in.data(), sizeof v);
  in.remove_prefix(sizeof v);
  return true;
}

std::string EncodeJoinRows(const JoinRows& rows) {
  // The leading letter marks the form and makes an empty list "J" rather than an empty text, so
  // DecodeJoinRows can tell a list without rows from no content.
  std::string out = "J";
  for (const auto& [a, b] : rows) {
    PutText(out, a);
    PutText(out, b);
  }
  return out;
}
// On false, `rows` may already hold the pairs read before the broken one, so the result counts
// only when this returns true.
bool DecodeJoinRows(std::string_view in, JoinRows& rows) {
  rows.clear();
  if (!in.starts_with("J")) return false;
  in.remove_prefix(1);
  while (!in.empty()) {
    std::string_view a, b;
    if (!TakeText(in, a) || !TakeText(in, b)) return false;
    rows.emplace_back(a, b);
  }
  return true;
}
}  // namespace

// Gives join rows by one of three ways: read afresh inside a transaction, through the shared store
// if there is one, or else through a memo of this process. In each case the rows hold key texts,
// not values.
Error HeldJoinRows(const DB& db, const Relation& rel, const std::vector<Value>& owner_keys,
                   std::shared_ptr<const JoinRows>& out) {
  struct Collect final : RowSink {
    JoinRows& rows;
    explicit Collect(JoinRows& r) : rows(r) {}
    Error Row(const Cell* cells, std::size_t n) override {
      if (n >= 2) rows.emplace_back(CellKey(cells[0]), CellKey(cells[1]));
      return {};
    }
  };
  auto read = [&](JoinRows& rows) -> Error {
    Collect c(rows);
    return SelectJoinRows(db, rel, owner_keys, c);
  };
  // A transaction sees its own uncommitted writes. Its rows must not be kept for others, and rows
  // kept earlier may lack what it has written.
  if (db.InTransaction()) {
    auto rows = std::make_shared<JoinRows>();
    if (auto e = read(*rows); !e.ok()) return e;
    out = std::move(rows);
    return {};
  }
  std::string key;
  // The separator keeps neighbouring parts apart: "ab" and "c" would otherwise give the same key
  // as "a" and "bc". Owner keys go in as given, so the same keys in another order make another
  // entry.
  key.append(rel.join_table).append(1, '\x1f').append(rel.join_foreign_key).append(1, '\x1f').append(rel.join_references);
  for (const auto& k : owner_keys) key.append(1, '\x1f').append(KeyText(k));
  // The generation is that of the join table under its full name, prefix included. HeldKey is left
  // out here because it contains a pool address, which means nothing to another process.
  if (Shared()) return HeldShared<JoinRows>(db, {TableGeneration(db.prefix() + rel.join_table)}, key, read, EncodeJoinRows, DecodeJoinRows, out,
                                            kSmallHeldFor);
  static utils::Memo<JoinRows, &Writes> memo;
  // The static memo serves every database in the process, so HeldKey puts pool and prefix before
  // the key to keep their rows apart.
  return memo.TryGet(HeldKey(db) + key, read, out);
}

// Sorts row numbers, not the rows, for the search in OwnerRange. Owners compare as text, so "10"
// comes before "2": owners "2", "10", "2" give 1, 0, 2. Rows of one owner stay in the order they
// were read.
std::vector<std::size_t> ByOwner(const JoinRows& rows) {
  return StableOrder(rows.size(), [&](std::size_t a, std::size_t b) { return rows[a].first < rows[b].first; });
}

// Finds one owner's rows by binary search. `by_owner` must be what ByOwner gave for these same
// rows and must outlive the result, which points into it. `owner` must be in the text form of
// CellKey; an owner without rows gives an empty range.
OwnerRows OwnerRange(const JoinRows& rows, const std::vector<std::size_t>& by_owner, std::string_view owner) {
  struct ByKey {
    const JoinRows& rows;
    // equal_range compares element with key and key with element, hence the two overloads.
    bool operator()(std::size_t a, std::string_view k) const { return rows[a].first < k; }
    bool operator()(std::string_view k, std::size_t a) const { return k < rows[a].first; }
  };
  return std::equal_range(by_owner.begin(), by_owner.end(), owner, ByKey{rows});
}

// Removes repeated texts along with the keys at the same places, in place and without changing the
// order of what stays. Both lists must have the same length. Texts b, a, b sort as places 1, 0, 2;
// places 0 and 1 are marked, leaving b, a.
void KeepFirstOfEach(std::vector<std::string>& texts, std::vector<Value>& keys) {
  // a run of equal texts starts with its first one
  auto at = StableOrder(texts.size(), [&](std::size_t a, std::size_t b) { return texts[a] < texts[b]; });
  std::vector<bool> keep(texts.size(), false);
  for (std::size_t i = 0; i < at.size(); ++i)
    if (i == 0 || texts[at[i]] != texts[at[i - 1]]) keep[at[i]] = true;
  std::size_t out = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!keep[i]) continue;
    // While nothing has been dropped, the entry is already at its place, and moving it onto itself
    // could empty it.
    if (out != i) {
      texts[out] = std::move(texts[i]);
      keys[out] = std::move(keys[i]);
    }
    ++out;
  }
  texts.resize(out);
  keys.resize(out);
}

std::string HeldKey(const DB& db) {
  // one allocation: this key heads the key of every memo read of a page
  char pool[24];
  // The pool's address serves as the identity of the database. A 64-bit address has at most 20
  // decimal digits, so 24 characters hold it.
  auto end = std::to_chars(pool, pool + sizeof pool, reinterpret_cast<std::uintptr_t>(db.pool().get())).ptr;
  const std::string& prefix = db.prefix();
  std::string out;
  out.reserve(static_cast<std::size_t>(end - pool) + prefix.size() + 48);
  out.append(pool, end).append(1, '\x1f').append(prefix).append(1, '\x1f');
  return out;
}

// The short way for integers must give the same text as KeyText, as keys from cells are matched
// against keys from values.
std::string CellKey(const Cell& c) { return c.kind == Cell::Kind::Int ? std::to_string(c.i) : KeyText(c.ToValue()); }

// As Select, but the rows go to the sink instead of being gathered in Rows first.
Error SelectRows(const DB& db, const Schema& s, const std::string& table, const Spec& spec, RowSink& sink) {
  if (!spec.err.ok()) return spec.err;
  std::vector<Value> args;
  std::string sql = SelectSQL(db, s, table, spec, args);
  return db.QueryRows(sql, args, sink);
}

namespace {
// A statement with its values, as a key.
std::string StatementText(const std::string& sql, const std::vector<Value>& args) {
  std::string key = sql;
  // Encoding keeps values of different kinds apart: the number 1 becomes 1 and the text "1" keeps
  // its quotes, so the two statements get different keys.
  for (const auto& a : args) key.append(1, '\x1f').append(utils::Json.Encode(a));
  return key;
}
// The key of a statement's result held in memory: the statement with its values, on this pool.
std::string StatementKey(const DB& db, const std::string& sql, const std::vector<Value>& args) {
  return HeldKey(db) + StatementText(sql, args);
}
// A statement whose result the generation of its own table covers: it reads no other.
bool HoldsShared(const Spec& spec, const std::string& sql) {
  // The spec shows a replaced table or a join; the finished text is looked at as well, because a
  // condition or select expression may name another table.
  return spec.table.empty() && spec.joins.empty() && ReadsOneTable(sql);
}

// A list page's rows as the driver handed them over, kept to be handed over again.
struct HeldPage {
  std::string texts;                                        // the text cells, one after another
  // A text cell has an empty view until Seal is called.
  std::vector<Cell> cells;                                  // row after row
  std::vector<std::pair<std::size_t, std::size_t>> spans;   // cell and start of each text cell
  // Set by each row that arrives, so it stays 0 for a page without rows, and HandTo then calls the
  // sink not once.
  std::size_t columns = 0;
  bool kept = true;  // false: too large to keep, read each time

  // The text cells' views into `texts`, once it holds all of them and stays where it is.
  void Seal() {
    // The views are set last because appending to `texts` may move its bytes. Each text ends where
    // the next begins: "abcd" with starts 0 and 3 gives "abc" and "d".
    for (std::size_t i = 0; i < spans.size(); ++i) {
      auto [cell, start] = spans[i];
      std::size_t end = i + 1 < spans.size() ? spans[i + 1].second : texts.size();
      cells[cell].text = std::string_view(texts).substr(start, end - start);
    }
  }
  Error HandTo(RowSink& sink) const {
    if (columns == 0) return {};
    // `cells` is one flat list, so a step of `columns` leads to the next row. The first error from
    // the sink ends the handing over.
    for (std::size_t at = 0; at < cells.size(); at += columns)
      if (auto e = sink.Row(&cells[at], columns); !e.ok()) return e;
    return {};
  }
};

// The shared store's form of a page: the column count, then each cell as its kind and value.
std::string EncodePage(const HeldPage& page) {
  // A page not to be kept becomes an empty text, which DecodePage refuses because the leading "P"
  // is missing.
  if (!page.kept) return {};
  std::string out = "P";
  PutNumber(out, static_cast<uint32_t>(page.columns));
  for (const auto& c : page.cells) {
    // One byte for the kind, then the value, and nothing more for null. A page of a single text
    // cell "ab" takes 1 + 4 for the head and 1 + 4 + 2 for the cell, 12 bytes in all.
    out += static_cast<char>(c.kind);
    switch (c.kind) {
      case Cell::Kind::Null: break;
      case Cell::Kind::Int:
      case Cell::Kind::Bool: PutNumber(out, c.i); break;
      case Cell::Kind::Float: PutNumber(out, c.f); break;
      case Cell::Kind::Text: PutText(out, c.text); break;
    }
  }
  return out;
}
// Rebuilds the page from the store's bytes. Texts are copied into the page, so `in` need not
// outlive it. On false the page may be half filled and must not be used.
bool DecodePage(std::string_view in, HeldPage& page) {
  page = HeldPage{};
  uint32_t columns = 0;
  if (!in.starts_with("P")) return false;
  in.remove_prefix(1);
  if (!TakeNumber(in, columns)) return false;
  page.columns = columns;
  while (!in.empty()) {
    Cell c;
    auto kind = static_cast<Cell::Kind>(in.front());
    in.remove_prefix(1);
    c.kind = kind;
    switch (kind) {
      case Cell::Kind::Null: break;
      case Cell::Kind::Int:
      case Cell::Kind::Bool:
        if (!TakeNumber(in, c.i)) return false;
        break;
      case Cell::Kind::Float:
        if (!TakeNumber(in, c.f)) return false;
        break;
      case Cell::Kind::Text: {
        std::string_view t;
        if (!TakeText(in, t)) return false;
        page.spans.emplace_back(page.cells.size(), page.texts.size());
        page.texts.append(t);
        break;
      }
      // With an unknown kind the length of its value is unknown too, so nothing after it could be
      // read.
      default: return false;
    }
    page.cells.push_back(c);
  }
  // Only whole rows are accepted: 7 cells in 3 columns leave 1 over and are refused. The case of 0
  // columns is taken first, as it would divide by zero.
  if (columns == 0 ? !page.cells.empty() : page.cells.size() % columns != 0) return false;
  page.Seal();
  return true;
}

struct CollectPage final : RowSink {
  HeldPage& page;
  explicit CollectPage(HeldPage& p) : page(p) {}
  Error Row(const Cell* cells, std::size_t n) override {
    page.columns = n;
    for (std::size_t i = 0; i < n; ++i) {
      Cell c = cells[i];
      if (c.kind == Cell::Kind::Text) {
        page.spans.emplace_back(page.cells.size(), page.texts.size());
        // A cell carries only a view of its text, so the bytes are copied here. The view is
        // emptied until Seal points it at the copy.
        page.texts.append(c.text);
        c.text = {};
      }
      page.cells.push_back(c);
    }
    return {};
  }
};
}  // namespace

std::string HeldReadKey(const DB& db, const Schema& s, const std::string& table, const Spec& spec,
                        const std::string& preloaded) {
  // An empty key tells the caller not to hold this read: the spec is broken, there is no pool to
  // name, or a transaction may see rows that others must not.
  if (!spec.err.ok() || db.InTransaction() || !db.pool()) return {};
  std::vector<Value> args;
  std::string sql = SelectSQL(db, s, table, spec, args);
  // `preloaded` is part of the key, so reads of the same statement that differ in it do not share
  // a result. Its separator differs from the one between the values.
  return StatementKey(db, sql, args).append(1, '\x1e').append(preloaded);
}

// Hands a page to the sink, from the shared store where that is possible. A page above
// kHeldPageBytes is not stored; a mark saying so is held in its place, and the rows come either
// from the read just made or from a new query.
Error SharedRows(const DB& db, const Schema& s, const std::string& table, const Spec& spec, RowSink& sink) {
  if (!spec.err.ok()) return spec.err;
  std::vector<Value> args;
  std::string sql = SelectSQL(db, s, table, spec, args);
  auto shared = db.InTransaction() || !db.pool() ? nullptr : Shared();
  // a page that reads other tables than its own is read each time
  if (!shared || !HoldsShared(spec, sql)) return db.QueryRows(sql, args, sink);
  HeldPage large;  // a page read now and too large to keep
  // Tells whether `load` ran in this call. If the mark for a large page was already held, it did
  // not, and `large` is empty.
  bool read = false;
  auto load = [&](HeldPage& page) -> Error {
    read = true;
    CollectPage collect(page);
    if (auto e = db.QueryRows(sql, args, collect); !e.ok()) return e;
    // Counts the text bytes plus the cells as they lie in memory, not the encoded size.
    if (page.texts.size() + page.cells.size() * sizeof(Cell) > kHeldPageBytes) {
      large = std::move(page);
      // Sealed only after the move: a short string may keep its bytes inside the object, so views
      // taken earlier could point into the old one.
      large.Seal();
      page = HeldPage{};
      page.kept = false;
      return {};
    }
    page.Seal();
    return {};
  };
  std::shared_ptr<const HeldPage> held;
  if (auto e = HeldShared<HeldPage>(db, {TableGeneration(table)}, StatementText(sql, args), load, EncodePage, DecodePage, held);
      !e.ok())
    return e;
  if (held->kept) return held->HandTo(sink);
  if (read) return large.HandTo(sink);
  // The page is known to be too large but was not read in this call, so it is read now, straight
  // into the sink.
  return db.QueryRows(sql, args, sink);
}

namespace {
// Order, limit and offset are left out, so the total covers all pages of a list. With a grouping,
// the inner select gives one row per group and the outer one counts them: 5 rows in 2 groups give
// 2.
std::string CountSQL(const DB& db, const Schema& s, const std::string& table, const Spec& spec,
                     std::vector<Value>& args) {
  args = JoinedArgs(spec);
  std::string sql;
  sql.reserve(256);
  sql += spec.group.empty() ? "SELECT COUNT(*) FROM " : "SELECT COUNT(*) FROM (SELECT 1 AS one FROM ";
  sql += From(db, table, spec);
  AppendWhere(sql, db, s, spec, args);
  if (!spec.group.empty()) sql.append(" GROUP BY ").append(spec.group).append(") grouped");
  return sql;
}
// One count; a total of the same statement counted less than a second ago is reused when
// `reuse` holds and no write went through this process since.
Error CountOf(const DB& db, const Schema& s, const std::string& table, const Spec& spec, bool reuse, int64_t& n) {
  n = 0;
  if (!spec.err.ok()) return spec.err;
  std::vector<Value> args;
  std::string sql = CountSQL(db, s, table, spec, args);
  auto run = [&](int64_t& v) {
    Rows rows;
    if (auto e = db.Query(sql, args, rows); !e.ok()) return e;
    if (!rows.empty() && !rows.data[0].empty()) v = utils::cast::Int64(rows.data[0][0]);
    return Error{};
  };
  // Without reuse the statement runs each time, and neither the memo nor the shared store is
  // touched.
  if (!reuse) return run(n);
  std::shared_ptr<const int64_t> total;
  if (Shared() && HoldsShared(spec, sql)) {
    auto encode = [](const int64_t& v) { return std::to_string(v); };
    auto decode = [](std::string_view t, int64_t& v) {
      return std::from_chars(t.data(), t.data() + t.size(), v).ec == std::errc{};
    };
    // a write that sets none of the columns it names leaves the count as it was
    std::vector<std::string> names{RowsGeneration(table)};
    // A total depends on the columns its statement names: with a condition on status, a write to
    // status may change it. A name found by chance only adds a generation, so the total is counted
    // anew more often but never kept too long for that reason.
    for (const auto& c : s.columns)
      if (NamesWord(sql, c.name)) names.push_back(ColumnGeneration(table, c.name));
    if (auto e = HeldShared<int64_t>(db, names, "count\x1f" + StatementText(sql, args), run, encode, decode, total,
                                      kSmallHeldFor);
        !e.ok())
      return e;
    n = *total;
    return {};
  }
  static utils::Memo<int64_t, &Writes> totals;
  if (auto e = totals.TryGet(StatementKey(db, sql, args), run, total); !e.ok()) return e;
  n = *total;
  return {};
}
}  // namespace

Error Count(const DB& db, const Schema& s, const std::string& table, const Spec& spec, int64_t& n) {
  return CountOf(db, s, table, spec, false, n);
}

Error ListCount(const DB& db, const Schema& s, const std::string& table, const Spec& spec, int64_t& n) {
  // Inside a transaction the count is taken afresh, since it must include the transaction's own
  // writes and must not be held for others.
  return CountOf(db, s, table, spec, !db.InTransaction(), n);
}

// Sets the given columns on the rows the spec selects. Without conditions these are all rows the
// soft-delete rule lets through.
Error UpdateWhere(const DB& db, const Schema& s, const std::string& table, const Spec& spec,
                  const std::vector<std::pair<std::string, Value>>& values, int64_t* affected) {
  if (!spec.err.ok()) return spec.err;
  if (values.empty()) return Error("nothing to update");
  std::vector<Value> args;
  std::string set;
  for (const auto& [col, v] : values) {
    // Each name is looked up in the schema, and the schema's spelling goes into the statement, so
    // an unknown name ends here with an error before anything is written.
    const Column* c = s.Find(col);
    if (!c) return Error("unknown column " + col + " of " + table);
    if (!set.empty()) set += ", ";
    set += db.dialect().Quote(c->name) + " = ?";
    args.push_back(v);
  }
  // Where adds its values after those of SET, in the order of the placeholders.
  std::string sql = "UPDATE " + db.dialect().Quote(table) + " SET " + set + Where(db, s, spec, args);
  ExecResult r;
  if (auto e = db.Exec(sql, args, &r); !e.ok()) return e;
  if (affected) *affected = r.affected;
  return {};
}

Error IncrementWhere(const DB& db, const Schema& s, const std::string& table, const Spec& spec,
                     const std::string& column, int64_t by, int64_t* affected) {
  if (!spec.err.ok()) return spec.err;
  const Column* c = s.Find(column);
  if (!c) return Error("unknown column " + column + " of " + table);
  std::string q = db.dialect().Quote(c->name);
  std::vector<Value> args{Value(by)};
  // The database does the adding, so two callers raising the same row at once both count; reading
  // and writing back could lose one. A negative `by` lowers the value.
  std::string sql = "UPDATE " + db.dialect().Quote(table) + " SET " + q + " = " + q + " + ?" + Where(db, s, spec, args);
  ExecResult r;
  if (auto e = db.Exec(sql, args, &r); !e.ok()) return e;
  if (affected) *affected = r.affected;
  return {};
}

namespace {

// Values of one column over the rows of a spec (keys for delete actions).
Error KeysOf(const DB& db, const Schema& s, const std::string& table, const Spec& spec, const std::string& column,
             std::vector<Value>& keys) {
  std::vector<Value> args;
  std::string sql = "SELECT " + db.dialect().Quote(column) + " FROM " + db.dialect().Quote(table) +
                    Where(db, s, spec, args);
  Rows rows;
  if (auto e = db.Query(sql, args, rows); !e.ok()) return e;
  for (auto& r : rows.data)
    if (!r[0].is_null()) keys.push_back(r[0]);
  return {};
}

Spec InSpec(const DB& db, const std::string& column, const std::vector<Value>& keys, bool unscoped) {
  Spec spec;
  spec.unscoped = unscoped;
  spec.conds.push_back({db.dialect().Quote(column) + " IN (" + Placeholders(keys.size()) + ")", keys, false});
  return spec;
}

}  // namespace

// Relations are dealt with first and the rows themselves last, because the keys of the dependent
// rows are read from rows that must still be there. A cascade calls this method again for the
// child table, so the children's own relations are followed too.
Error DeleteWhere(const DB& db, const Schema& s, const std::string& table, const Spec& spec, int64_t* affected) {
  if (!spec.err.ok()) return spec.err;
  // With unscoped, rows are really removed even if the table has a soft-delete column.
  bool soft = s.SoftDelete() && !spec.unscoped;
  // No foreign keys in the schema: the delete actions the records declare are done here, and
  // only when rows really go. A soft delete writes the delete time and nothing else, so a
  // restore finds the row's comments, likes and join rows as they were.
  for (const auto& rel : s.relations) {
    if (soft) break;
    bool m2m = rel.kind == Relation::Kind::Many2Many;
    // In a BelongsTo the key lies in the row being deleted, so nothing elsewhere points at it
    // through this relation. Join rows go even without a declared action; other relations need
    // one.
    if (rel.kind == Relation::Kind::BelongsTo || (!m2m && rel.on_delete.empty())) continue;
    std::vector<Value> keys;
    // Join rows are found by the primary key, children by whichever column their foreign key
    // refers to.
    const std::string& own = m2m ? s.Primary()->name : rel.references;
    if (auto e = KeysOf(db, s, table, spec, own, keys); !e.ok()) return e;
    if (keys.empty()) continue;
    if (m2m) {
      std::string sql = "DELETE FROM " + db.dialect().Quote(db.prefix() + rel.join_table) + " WHERE " +
                        db.dialect().Quote(rel.join_foreign_key) + " IN (" + Placeholders(keys.size()) + ")";
      if (auto e = db.Exec(sql, keys); !e.ok()) return e;
      continue;
    }
    const utils::Record* other = rel.field->record();
    const Schema& os = SchemaFor(*other);
    std::string otable = TableOf(other, db.prefix());
    // unscoped is passed down: when it is set, children already soft-deleted are included and a
    // cascade removes them for good. Without it, children that have a soft-delete column are only
    // marked.
    Spec child = InSpec(db, rel.foreign_key, keys, spec.unscoped);
    // Any action other than "cascade" sets the foreign key to null and leaves the child row in
    // place.
    if (rel.on_delete == "cascade") {
      if (auto e = DeleteWhere(db, os, otable, child, nullptr); !e.ok()) return e;
    } else if (auto e = UpdateWhere(db, os, otable, child, {{rel.foreign_key, Value(nullptr)}}, nullptr); !e.ok()) {
      return e;
    }
  }
  ExecResult r;
  std::vector<Value> args;
  if (soft) {
    // The time is the first value because SET stands before WHERE. With the usual "= 0" rule, a
    // row deleted earlier is not matched again and keeps its first delete time.
    args.push_back(NowSeconds());
    std::string sql = "UPDATE " + db.dialect().Quote(table) + " SET " + db.dialect().Quote(s.SoftDelete()->name) +
                      " = ?" + Where(db, s, spec, args);
    if (auto e = db.Exec(sql, args, &r); !e.ok()) return e;
  } else {
    std::string sql = "DELETE FROM " + db.dialect().Quote(table) + Where(db, s, spec, args);
    if (auto e = db.Exec(sql, args, &r); !e.ok()) return e;
  }
  // Counts only rows of this table, not children or join rows.
  if (affected) *affected = r.affected;
  return {};
}

namespace {
// As AssignCell, without making a value of an integer or a text cell first.
Error AssignCellOf(const Column& c, void* obj, const Cell& cell) {
  const utils::Field& f = *c.field;
  if (cell.kind == Cell::Kind::Null) {
    // Null brings the field back to its reset state, so nothing from an earlier use of the object
    // remains.
    f.ops.reset(obj);
    return {};
  }
  if (c.type == Column::Type::Json && cell.kind == Cell::Kind::Text) return AssignJsonText(c, obj, cell.text);
  // Not every field has set_text; one without it goes the general way through AssignCell below.
  if (c.type == Column::Type::String && cell.kind == Cell::Kind::Text && f.ops.set_text) {
    f.ops.set_text(obj, cell.text);
    return {};
  }
  if (c.type == Column::Type::Int && cell.kind == Cell::Kind::Int) {
    if (auto e = f.ops.assign(obj, Value(cell.i)); !e.ok()) return Error::Wrap("column " + c.name + ": %w", e);
    return {};
  }
  return AssignCell(c, obj, cell.ToValue());
}
}  // namespace

// Assigns by position, so the cells must come in schema order, as SelectList writes them. The
// shorter of the two lists sets the end, and fields beyond it stay as they were.
Error ReadCells(const Schema& s, void* obj, const Cell* cells, std::size_t n) {
  for (std::size_t c = 0; c < s.columns.size() && c < n; ++c)
    if (auto e = AssignCellOf(s.columns[c], obj, cells[c]); !e.ok()) return e;
  return {};
}

Error ReadRowByName(const Schema& s, void* obj, const Rows& rows, std::size_t i) {
  const auto& row = rows.data[i];
  for (std::size_t c = 0; c < rows.columns.size() && c < row.size(); ++c) {
    const Column* col = s.Find(rows.columns[c]);
    // A result may have columns the record does not know, such as computed ones; they are passed
    // over.
    if (!col) continue;
    if (Error e = AssignCell(*col, obj, row[c]); !e.ok()) return e;
  }
  return {};
}

namespace {
void SetTimes(const Schema& s, void* obj, bool insert) {
  int64_t now = NowSeconds();
  for (const auto& c : s.columns) {
    // The update time is set on each write. The create time is set only on insert and only while
    // empty, so a time given by the caller is kept.
    if (c.update_time || (insert && c.create_time && c.field->ops.is_zero(obj))) c.field->ops.set_loose(obj, Value(now));
  }
}
}  // namespace

Error InsertRow(const DB& db, const Schema& s, const std::string& table, void* obj) {
  // Must come before the loop below, which binds the values: times set later would be in the
  // record but not in the row.
  SetTimes(s, obj, true);
  const Column* pk = s.Primary();
  // A zero id in an auto-increment column asks the database for one. The column is then left out
  // of the statement and the new id is written back to the record.
  bool generated = pk && pk->auto_increment && pk->field->ops.is_zero(obj);
  std::string cols;
  std::vector<Value> args;
  for (const auto& c : s.columns) {
    if (generated && &c == pk) continue;
    // An empty field stores the column's default, and the record shows what was stored.
    if (c.has_default && c.field->ops.is_zero(obj))
      if (auto e = c.field->ops.set_default(obj, c.def); !e.ok()) return Error::Wrap(c.name + ": %w", e);
    if (!cols.empty()) cols += ", ";
    cols += db.dialect().Quote(c.name);
    args.push_back(BindValue(c, obj));
  }
  std::string sql = "INSERT INTO " + db.dialect().Quote(table) + " (" + cols + ") VALUES (" +
                    Placeholders(args.size()) + ")";
  if (generated) sql += db.dialect().Returning(pk->name);
  ExecResult r;
  if (auto e = db.Exec(sql, args, &r); !e.ok()) return e;
  if (generated) {
    pk->field->ops.set_loose(obj, Value(r.last_id));
  } else if (pk && pk->auto_increment && db.engine() == Engine::PostgreSQL) {
    // An explicit id does not advance the sequence: move it past the id so the next insert
    // does not collide (never backwards).
    Rows ignored;
    // setval makes the next id one higher than the value set. With the sequence at 80, an explicit
    // id of 50 leaves it at 80, while 100 moves it so that the next insert gets 101. A sequence
    // not used yet has a null last value, which COALESCE turns into 1.
    std::string q =
        "SELECT setval(s, GREATEST(?, COALESCE(pg_sequence_last_value(s), 1))) FROM "
        "(SELECT CAST(pg_get_serial_sequence(?, ?) AS regclass) AS s) AS q";
    // pg_get_serial_sequence reads its first argument as an identifier, so the table is passed
    // quoted, but takes the column name literally, so that one is not.
    if (auto e = db.Query(q, {BindValue(*pk, obj), Value(db.dialect().Quote(table)), Value(pk->name)}, ignored); !e.ok())
      return e;
  }
  return {};
}

Spec ByPrimary(const DB& db, const Schema& s, const void* obj) {
  Spec spec;
  const Column* pk = s.Primary();
  if (!pk) {
    // The error is carried in the spec, and UpdateWhere returns it before it builds a statement.
    spec.err = Error("record has no primary key");
    return spec;
  }
  spec.conds.push_back({db.dialect().Quote(pk->name) + " = ?", {BindValue(*pk, obj)}, false});
  return spec;
}

// Writes one record by its primary key. With `only` null, all columns except the primary key and
// the create time are written; otherwise the named ones, plus the update time.
Error UpdateRow(const DB& db, const Schema& s, const std::string& table, void* obj,
                const std::vector<std::string>* only, int64_t& matched, bool unscoped) {
  matched = 0;
  SetTimes(s, obj, false);
  std::vector<std::pair<std::string, Value>> values;
  if (only) {
    for (const auto& name : *only) {
      const Column* c = s.Find(name);
      if (!c) return Error("unknown column " + name + " of " + table);
      if (c->primary) continue;
      values.emplace_back(c->name, BindValue(*c, obj));
    }
    for (const auto& c : s.columns) {
      bool listed = false;
      // An update time the caller named himself is not added again, as a column may be set only
      // once in an UPDATE.
      for (const auto& v : values) listed = listed || v.first == c.name;
      if (c.update_time && !listed) values.emplace_back(c.name, BindValue(c, obj));
    }
  } else {
    for (const auto& c : s.columns)
      if (!c.primary && !c.create_time) values.emplace_back(c.name, BindValue(c, obj));
  }
  // Nothing to write counts as success with `matched` at 0; UpdateWhere would make an error of it.
  if (values.empty()) return {};
  Spec spec = ByPrimary(db, s, obj);
  // Lets a soft-deleted row be written too; otherwise it is not matched and `matched` stays 0.
  spec.unscoped = unscoped;
  return UpdateWhere(db, s, table, spec, values, &matched);
}

// Looks for the one relation that leads to `other`, by the identity of the record and, if given,
// the field name. Two matches are an error rather than a silent choice of the first. On failure
// the result is null and `err` says why.
const Relation* FindRelation(const Schema& s, const utils::Record& other, std::string_view name, Error& err) {
  const Relation* found = nullptr;
  for (const auto& rel : s.relations) {
    if (rel.field->record() != &other) continue;
    if (!name.empty() && rel.field->name != name) continue;
    if (found) {
      err = Error("more than one relation to " + other.name + ": name the field");
      return nullptr;
    }
    found = &rel;
  }
  if (!found) err = Error("no relation to " + other.name + " in " + s.record->name);
  return found;
}

// Makes `keys` the owner's full set of links: the old join rows go first, then one row per key is
// written. An empty list leaves the owner without links.
Error ReplaceJoin(const DB& db, const Relation& rel, const Value& owner_key, const std::vector<Value>& keys) {
  const auto& d = db.dialect();
  std::string table = d.Quote(db.prefix() + rel.join_table);
  if (auto e = db.Exec("DELETE FROM " + table + " WHERE " + d.Quote(rel.join_foreign_key) + " = ?", {owner_key}); !e.ok())
    return e;
  std::string sql = "INSERT INTO " + table + " (" + d.Quote(rel.join_foreign_key) + ", " +
                    d.Quote(rel.join_references) + ") VALUES (?, ?)";
  std::unordered_map<std::string, bool> seen;
  for (const auto& k : keys) {
    // Repeated keys are written once, compared by their text: 3, 5, 3 gives two rows.
    if (!seen.emplace(KeyText(k), true).second) continue;
    if (auto e = db.Exec(sql, {owner_key, k}); !e.ok()) return e;
  }
  return {};
}

}  // namespace db::detail
