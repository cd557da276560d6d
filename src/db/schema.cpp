// Tag grammar, schemas of records, and the conversions between row cells and fields.
#include "db/schema.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>

#include "utils/regex.h"

namespace db {

using utils::Error;
using utils::Field;
using utils::Kind;
using utils::Value;

// Turns the database tags of a record's fields into a Schema of columns, indexes and relations,
// and moves values between row cells and fields. Schema::Parse reads each tag with ParseTag and
// makes the field a relation or a column. SchemaFor runs it once per record and keeps the result
// for the life of the process, under the mutex that also guards the names set by RegisterTable.
// With a column from that schema, AssignCell and AssignJsonText fill an object from a row, and
// BindValue produces the argument for writing it.
std::string Snake(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool upper = c >= 'A' && c <= 'Z';
    if (upper && i > 0) {
      char p = name[i - 1];
      bool prev_lower = (p >= 'a' && p <= 'z') || (p >= '0' && p <= '9');
      bool prev_upper = p >= 'A' && p <= 'Z';
      bool next_lower = i + 1 < name.size() && name[i + 1] >= 'a' && name[i + 1] <= 'z';
      // A capital starts a new word after a small letter or digit, or when it ends a run of
      // capitals and a small letter follows. "UserID" gives user_id, and "HTTPServer" gives
      // http_server because the S is followed by "e".
      if (prev_lower || (prev_upper && next_lower)) out += '_';
    }
    out += upper ? static_cast<char>(c + 32) : c;
  }
  return out;
}

// Builds uni_ or idx_ plus table and index name. Names up to 60 bytes stay readable; longer ones
// keep their first 50 bytes and get a hash.
std::string IndexName(std::string_view table, const Index& ix) {
  std::string name = std::string(ix.unique ? "uni_" : "idx_") + std::string(table) + "_" + ix.name;
  if (name.size() <= 60) return name;
  // FNV-1a keeps long names unique within the identifier limits of MySQL and PostgreSQL.
  uint32_t h = 2166136261u;
  // The hash covers the full name, so two long names that share their first 50 bytes still differ.
  for (unsigned char c : name) h = (h ^ c) * 16777619u;
  char hex[9];
  std::to_chars(hex, hex + 8, h, 16);
  hex[8] = 0;
  return name.substr(0, 50) + "_" + std::string(hex);
}

// The pointer leads into columns and is valid only while that vector is unchanged. Null means
// there is no such column.
const Column* Schema::Find(std::string_view column) const {
  for (const auto& c : columns)
    if (c.name == column) return &c;
  return nullptr;
}

// An unknown column counts as not sortable, so a name can be passed in without checking it first.
bool Schema::Sortable(std::string_view column) const {
  const Column* c = Find(column);
  return c && c->field->sort;
}

// Unlike a refusal, false does not prove that the column exists: unknown names give false as well.
bool Schema::ReadOnly(std::string_view column) const {
  const Column* c = Find(column);
  return c && c->field->read_only;
}

// The first field marked as owner wins; null when the record has none.
const Column* Schema::Owner() const {
  for (const auto& c : columns)
    if (c.field->owner) return &c;
  return nullptr;
}

namespace {

// Items keep their order and duplicates, which a map would lose; All depends on that for a column
// in several indexes.
struct Tag {
  std::vector<std::pair<std::string, std::string>> items;  // key, value ("" for flags)
  bool Has(std::string_view k) const {
    for (const auto& [key, v] : items)
      if (key == k) return true;
    return false;
  }
  // Gives the first value of the key. A flag and an absent key both yield "", so Has is needed to
  // tell them apart.
  std::string Get(std::string_view k) const {
    for (const auto& [key, v] : items)
      if (key == k) return v;
    return "";
  }
  // Every value of a key that may be given more than once (a column in several indexes).
  std::vector<std::string> All(std::string_view k) const {
    std::vector<std::string> out;
    for (const auto& [key, v] : items)
      if (key == k) out.push_back(v);
    return out;
  }
};

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// The complete tag vocabulary, compared case-sensitively. A key missing from this list makes
// ParseTag fail, so a new tag item must be added here as well.
const std::vector<std::string_view>& KnownKeys() {
  static const std::vector<std::string_view> keys = {
      "column", "type", "size", "primaryKey", "autoIncrement", "unique", "uniqueIndex", "index", "default",
      "not null", "notNull", "autoCreateTime", "autoUpdateTime", "softDelete", "-", "serializer", "foreignKey",
      "references", "belongsTo", "many2many", "joinForeignKey", "joinReferences", "onDelete", "comment", "emptyNull"};
  return keys;
}

// Splits at semicolons, then each item at its first colon: "size:64;index:a,priority:1" gives size
// = "64" and index = "a,priority:1". A value therefore cannot contain a semicolon.
std::pair<Tag, Error> ParseTag(std::string_view text) {
  Tag t;
  while (!text.empty()) {
    auto semi = text.find(';');
    std::string item = Trim(text.substr(0, semi));
    text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
    // Skips the empty pieces left by a trailing or doubled semicolon.
    if (item.empty()) continue;
    auto colon = item.find(':');
    std::string key = Trim(item.substr(0, colon));
    std::string value = colon == std::string::npos ? "" : Trim(item.substr(colon + 1));
    bool known = false;
    for (auto k : KnownKeys()) known = known || k == key;
    if (!known) return {t, Error("unknown database tag item: " + key)};
    t.items.emplace_back(key, value);
  }
  return {t, {}};
}

bool IsNumber(std::string_view s) {
  if (s.empty()) return false;
  double d = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), d);
  // The number must fill the whole text: "1.5" passes, "5x" stops early and fails.
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool IsIdentifier(std::string_view s) {
  // One leading letter or underscore plus up to 62 more characters makes 63, the longest name
  // PostgreSQL keeps whole. The pattern is compiled once.
  static const auto re = utils::regex::Compile("^[A-Za-z_][A-Za-z0-9_]{0,62}$");
  return RE2::FullMatch(s, *re);
}

// `spec` is "name" or "name,priority:N": the columns of one index are ordered by priority (10
// when none is given), columns of equal priority in the order of their fields.
Error AddIndex(Schema& s, std::string spec, bool unique, const std::string& column) {
  int priority = 10;
  if (auto comma = spec.find(','); comma != std::string::npos) {
    std::string option = Trim(std::string_view(spec).substr(comma + 1));
    spec = Trim(std::string_view(spec).substr(0, comma));
    constexpr std::string_view kPriority = "priority:";
    // The min keeps substr from throwing when the option is shorter than "priority:". Whether the
    // prefix really is there is checked after the parse.
    auto digits = std::string_view(option).substr(std::min(option.size(), kPriority.size()));
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), priority);
    if (!option.starts_with(kPriority) || r.ec != std::errc() || r.ptr != digits.data() + digits.size())
      return Error("invalid index option: " + option);
  }
  // A bare "index" flag has no name, so the index takes the name of its column.
  if (spec.empty()) spec = column;
  for (auto& ix : s.indexes)
    if (ix.name == spec && ix.unique == unique) {
      // upper_bound finds the place behind equal priorities, which keeps field order among them.
      // With priorities 5 and 10 present, a 7 goes to position 1 and another 10 to position 2.
      // Columns and priorities are inserted at the same place, so they stay parallel.
      auto at = std::upper_bound(ix.priorities.begin(), ix.priorities.end(), priority) - ix.priorities.begin();
      ix.columns.insert(ix.columns.begin() + at, column);
      ix.priorities.insert(ix.priorities.begin() + at, priority);
      return {};
    }
  s.indexes.push_back(Index{spec, unique, {column}, {priority}});
  return {};
}

// Fills c from the field and its tag. c keeps a pointer to the field, so the record description
// must outlive the schema.
Error ParseColumn(const Field& f, const Tag& tag, Column& c) {
  c.field = &f;
  c.name = tag.Has("column") ? tag.Get("column") : Snake(f.name);
  if (!IsIdentifier(c.name)) return Error("invalid column name: " + c.name);
  // An optional field is stored as the type it wraps.
  Kind k = f.kind == Kind::Optional ? f.elem : f.kind;
  // 0 stands for "no size given"; an explicit size must be positive.
  int size = 0;
  if (tag.Has("size")) {
    auto v = tag.Get("size");
    auto r = std::from_chars(v.data(), v.data() + v.size(), size);
    if (r.ec != std::errc() || size <= 0) return Error("invalid size for " + c.name + ": " + v);
  }
  switch (k) {
    case Kind::Bool: c.type = Column::Type::Bool; break;
    case Kind::Int:
    case Kind::Uint:
    case Kind::Duration:
      c.type = k == Kind::Uint ? Column::Type::Uint : Column::Type::Int;
      // The size tag counts bits for integers and is rounded up to the next width: 20 gives 32,
      // and no size gives 64.
      c.bits = size == 0 ? 64 : size <= 8 ? 8 : size <= 16 ? 16 : size <= 32 ? 32 : 64;
      break;
    case Kind::Float: c.type = Column::Type::Float; break;
    case Kind::String: c.type = Column::Type::String; c.size = size; break;
    case Kind::Any:
    case Kind::Map:
    case Kind::List:
    // Structured values share one column kind and are stored as JSON text.
    case Kind::Record: c.type = Column::Type::Json; break;
    default: return Error("unsupported field type for column " + c.name);
  }
  if (tag.Has("type")) {
    std::string t = tag.Get("type");
    if (t == "text" || t == "TEXT") {
      c.text = true;
    } else {
      // Allows words with up to two numbers in brackets, such as "decimal(10,2)". Quotes,
      // semicolons and other punctuation are refused.
      static const auto re = utils::regex::Compile(R"(^[A-Za-z ]{1,32}(\(\d{1,5}(,\d{1,3})?\))?$)");
      if (!RE2::FullMatch(t, *re)) return Error("invalid column type for " + c.name + ": " + t);
      c.raw_type = t;
    }
  }
  c.primary = tag.Has("primaryKey");
  c.auto_increment = tag.Has("autoIncrement");
  c.not_null = tag.Has("not null") || tag.Has("notNull");
  c.create_time = tag.Has("autoCreateTime");
  c.update_time = tag.Has("autoUpdateTime");
  c.soft_delete = tag.Has("softDelete");
  c.empty_null = tag.Has("emptyNull");
  if (c.empty_null && c.type != Column::Type::String) return Error("emptyNull needs a text column: " + c.name);
  // A comment in the tag takes precedence over the field's own.
  c.comment = tag.Has("comment") ? tag.Get("comment") : f.comment;
  if (tag.Has("default")) {
    c.has_default = true;
    c.def = tag.Get("default");
    // Strips one pair of single quotes: 'draft' becomes draft, and '' becomes an empty default.
    // The length check keeps a lone quote from counting as a pair.
    if (c.def.size() >= 2 && c.def.front() == '\'' && c.def.back() == '\'') c.def = c.def.substr(1, c.def.size() - 2);
  } else if (c.soft_delete) {
    // A soft-delete column without its own default starts at 0.
    c.has_default = true;
    c.def = "0";
  }
  // Catches a default such as "abc" on a numeric column while the description is read.
  if (c.has_default && (c.type == Column::Type::Int || c.type == Column::Type::Uint ||
                        c.type == Column::Type::Float) && !IsNumber(c.def))
    return Error("default of " + c.name + " is not a number: " + c.def);
  // Unsigned fields are refused too: these columns must have the signed integer type.
  if ((c.create_time || c.update_time || c.soft_delete) && c.type != Column::Type::Int)
    return Error("time column " + c.name + " must be an integer");
  return {};
}

}  // namespace

// Stops at the first mistake and returns the partly filled schema with the error, so the error
// must be checked before the schema is used. The schema points at r and its fields.
std::pair<Schema, Error> Schema::Parse(const utils::Record& r) {
  Schema s;
  s.record = &r;
  for (const auto& f : r.fields) {
    auto [tag, err] = ParseTag(f.db);
    if (!err.ok()) return {s, Error::Wrap(r.name + "." + f.name + ": %w", err)};
    if (tag.Has("-")) continue;
    bool holds_records = f.record != nullptr;
    // A field holding records is normally a relation; with a serializer tag it goes on to become a
    // column.
    if (holds_records && !tag.Has("serializer")) {
      bool relation = tag.Has("foreignKey") || tag.Has("many2many") || tag.Has("belongsTo");
      if (!relation) continue;  // filled by code after reading
      Relation rel;
      rel.field = &f;
      const utils::Record* other = f.record();
      if (tag.Has("many2many")) {
        rel.kind = Relation::Kind::Many2Many;
        rel.join_table = tag.Get("many2many");
        // Without explicit names the join columns come from the record names: User and Role give
        // user_id and role_id.
        rel.join_foreign_key = tag.Has("joinForeignKey") ? tag.Get("joinForeignKey") : Snake(r.name) + "_id";
        rel.join_references = tag.Has("joinReferences") ? tag.Get("joinReferences") : Snake(other->name) + "_id";
        rel.references = tag.Has("references") ? tag.Get("references") : "id";
        // A many2many link has a fixed foreign_key of "id"; only references can be changed by the
        // tag.
        rel.foreign_key = "id";
        if (f.kind != Kind::List) return {s, Error(r.name + "." + f.name + ": many2many needs a list")};
      } else if (tag.Has("belongsTo")) {
        rel.kind = Relation::Kind::BelongsTo;
        rel.foreign_key = tag.Get("foreignKey");
        rel.references = tag.Has("references") ? tag.Get("references") : "id";
      } else {
        // A list, also an optional one, means many related rows; a single record means one.
        bool many = f.kind == Kind::List || (f.kind == Kind::Optional && f.elem == Kind::List);
        rel.kind = many ? Relation::Kind::HasMany : Relation::Kind::HasOne;
        rel.foreign_key = tag.Get("foreignKey");
        rel.references = tag.Has("references") ? tag.Get("references") : "id";
      }
      rel.on_delete = tag.Get("onDelete");
      if (!rel.on_delete.empty() && rel.on_delete != "cascade" && rel.on_delete != "setNull")
        return {s, Error(r.name + "." + f.name + ": unknown onDelete " + rel.on_delete)};
      // The join columns are empty for relations without a join table, so empty names are skipped
      // here. An empty foreign_key is caught just below.
      for (const auto* id : {&rel.foreign_key, &rel.references, &rel.join_foreign_key, &rel.join_references})
        if (!id->empty() && !IsIdentifier(*id))
          return {s, Error(r.name + "." + f.name + ": invalid relation column " + *id)};
      if (rel.foreign_key.empty()) return {s, Error(r.name + "." + f.name + ": relation needs foreignKey")};
      if (rel.kind == Relation::Kind::Many2Many && !IsIdentifier(rel.join_table))
        return {s, Error(r.name + "." + f.name + ": invalid join table")};
      s.relations.push_back(rel);
      continue;
    }
    Column c;
    if (auto e = ParseColumn(f, tag, c); !e.ok()) return {s, Error::Wrap(r.name + "." + f.name + ": %w", e)};
    // Checked before the column is added, otherwise it would find itself.
    if (s.Find(c.name)) return {s, Error(r.name + ": duplicate column " + c.name)};
    for (auto [key, unique] : {std::pair{"index", false}, std::pair{"uniqueIndex", true}})
      for (const auto& spec : tag.All(key))
        if (auto e = AddIndex(s, spec, unique, c.name); !e.ok()) return {s, Error(r.name + "." + f.name + ": " + e.message())};
    if (tag.Has("unique")) std::ignore = AddIndex(s, c.name, true, c.name);  // a plain name cannot fail
    if (c.primary) {
      if (s.primary >= 0) return {s, Error(r.name + ": more than one primary key")};
      // The size before push_back is the position this column will get. Positions, unlike
      // pointers, stay correct when the schema is copied or moved.
      s.primary = static_cast<int>(s.columns.size());
    }
    if (c.soft_delete) s.soft_delete = static_cast<int>(s.columns.size());
    s.columns.push_back(std::move(c));
  }
  // Index names come from tags or column names and are checked together once all fields are read.
  for (const auto& ix : s.indexes)
    if (!IsIdentifier(ix.name)) return {s, Error(r.name + ": invalid index name " + ix.name)};
  if (s.columns.empty()) return {s, Error(r.name + ": no columns")};
  return {s, {}};
}

namespace {
// Guards both maps below. It is not recursive, so code running under it must not call SchemaFor,
// RegisterTable or TableOf.
std::mutex g_schema_mu;
// Created on first use, so it is ready even when called while other static objects are being
// initialised.
std::map<const utils::Record*, std::unique_ptr<Schema>>& Schemas() {
  static std::map<const utils::Record*, std::unique_ptr<Schema>> m;
  return m;
}
std::map<const utils::Record*, std::function<std::string()>>& SchemaNames() {
  static std::map<const utils::Record*, std::function<std::string()>> m;
  return m;
}
}  // namespace

// Parses on the first call for a record and returns the stored schema afterwards. The key is the
// record's address, so the record must stay in place. Entries are never removed, which keeps the
// returned reference valid.
const Schema& SchemaFor(const utils::Record& r) {
  std::lock_guard lk(g_schema_mu);
  auto& m = Schemas();
  if (auto it = m.find(&r); it != m.end()) return *it->second;
  auto [s, err] = Schema::Parse(r);
  // A faulty description is a programming error, hence the exception instead of an Error. Nothing
  // is stored, so the next call parses and throws again.
  if (!err.ok()) throw std::logic_error("invalid database description: " + err.message());
  return *m.emplace(&r, std::make_unique<Schema>(std::move(s))).first->second;
}

// A later registration for the same record replaces the earlier one.
void RegisterTable(const utils::Record* r, std::function<std::string()> name) {
  std::lock_guard lk(g_schema_mu);
  SchemaNames()[r] = std::move(name);
}

std::string TableOf(const utils::Record* r, std::string_view prefix) {
  std::function<std::string()> f;
  {
    std::lock_guard lk(g_schema_mu);
    // The function is copied so that it can run after the lock is released; it may then call back
    // into this code without deadlock.
    if (auto it = SchemaNames().find(r); it != SchemaNames().end()) f = it->second;
  }
  // A registered name is used as it is, without the prefix. Otherwise prefix "quen_" and record
  // ArticleTag give quen_article_tag.
  if (f) return f();
  return std::string(prefix) + Snake(r->name);
}

Error AssignCell(const Column& c, void* obj, const Value& cell) {
  const Field& f = *c.field;
  if (cell.is_null()) {
    // SQL NULL resets the field, so an object that is reused does not keep the value of the
    // previous row.
    f.ops.reset(obj);
    return {};
  }
  // A cell of the column's own kind is assigned as it is, without a converted copy.
  if ((c.type == Column::Type::Int && cell.is_int64()) || (c.type == Column::Type::String && cell.is_string())) {
    if (auto e = f.ops.assign(obj, cell); !e.ok()) return Error::Wrap("column " + c.name + ": %w", e);
    return {};
  }
  // The remaining cells are converted to the column's type first, for example a number that the
  // driver delivered as text.
  Value v;
  switch (c.type) {
    case Column::Type::Bool: v = utils::cast::Bool(cell); break;
    case Column::Type::Int: v = utils::cast::Int64(cell); break;
    case Column::Type::Uint:
      // An unsigned cell is taken directly, because going through int64 could not represent values
      // above INT64_MAX.
      v = cell.is_uint64() ? cell.get_uint64() : static_cast<uint64_t>(utils::cast::Int64(cell));
      break;
    case Column::Type::Float: v = utils::cast::Float(cell); break;
    case Column::Type::String: v = utils::cast::String(cell); break;
    case Column::Type::Json:
      // JSON text held as a string goes to the parser without being copied first.
      if (cell.is_string()) return AssignJsonText(c, obj, cell.get_string());
      return AssignJsonText(c, obj, utils::cast::String(cell));
  }
  if (auto e = f.ops.assign(obj, v); !e.ok()) return Error::Wrap("column " + c.name + ": %w", e);
  return {};
}

namespace {
constexpr std::size_t kReusedParse = 1024;  // longer texts are parsed every time, and not kept
}  // namespace

Error AssignJsonText(const Column& c, void* obj, std::string_view text) {
  const Field& f = *c.field;
  // An empty text is not valid JSON; it is treated like NULL and resets the field.
  if (text.empty()) {
    f.ops.reset(obj);
    return {};
  }
  Value v;
  // the empty forms most rows hold, without a parser
  if (text == "null") v = nullptr;
  else if (text == "[]") v = utils::List();
  else if (text == "{}") v = utils::Map();
  else if (text.size() <= kReusedParse) {
    // The rows of a page often hold the same settings text (an article's defaults): the value
    // parsed last on this thread serves the next row with the same text.
    thread_local std::string last_text;
    thread_local Value last;
    if (text != last_text) {
      // Cleared before parsing, because a failed parse may leave last half changed. The text is
      // never empty at this point, so the cleared key matches nothing and the next row parses
      // afresh.
      last_text.clear();
      if (auto e = utils::Json.Parse(text, last); !e.ok()) return Error::Wrap("column " + c.name + ": %w", e);
      last_text.assign(text);
    }
    // last is passed without being moved from, so it can serve the next row.
    if (auto e = f.ops.assign(obj, last); !e.ok()) return Error::Wrap("column " + c.name + ": %w", e);
    return {};
  } else if (auto e = utils::Json.Parse(text, v); !e.ok()) {
    return Error::Wrap("column " + c.name + ": %w", e);
  }
  if (auto e = f.ops.assign(obj, v); !e.ok()) return Error::Wrap("column " + c.name + ": %w", e);
  return {};
}

// The counterpart of AssignCell: turns a field into the value bound to a statement. JSON columns
// are written as text, others keep the field's own kind.
Value BindValue(const Column& c, const void* obj) {
  if (c.type == Column::Type::Json) {
    std::string out;
    // When the writer reports that there is nothing to write, the column is bound as NULL.
    if (!c.field->ops.write(out, obj)) return nullptr;
    return Value(out);
  }
  Value v = c.field->ops.get(obj);
  // With emptyNull an empty string is stored as NULL; reading it back resets the field through
  // AssignCell.
  if (c.empty_null && v.is_string() && v.get_string().empty()) return nullptr;
  return v;
}

}  // namespace db
