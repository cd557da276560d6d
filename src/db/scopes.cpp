// Query scopes.
#include "db/scopes.h"

#include <limits>

#include <cmath>

#include "db/prefix.h"
#include "utils/text.h"

namespace db {

// The name is converted before the lookup, so "signInIp" and "sign_in_ip" reach the same schema
// column. The empty return tells the caller to add no condition, while the error left in the spec
// keeps the query from running without that filter.
std::string Statement::Column(std::string_view field) {
  std::string name = utils::Cases.Snake(Value(field));
  if (schema_.Find(name)) return db_.dialect().Quote(name);
  // Only the first failure is kept, so a later unknown name does not hide the one that came before
  // it.
  if (spec_.err.ok()) spec_.err = Error("unknown column " + name);
  return {};
}

std::string Statement::TextColumn(std::string_view field) {
  std::string c = Column(field);
  if (c.empty() || db_.dialect().engine() != Engine::PostgreSQL) return c;
  // Column returned a name, so this lookup of the same snake-case name succeeds and the pointer
  // can be used without a null check.
  const db::Column* col = schema_.Find(utils::Cases.Snake(Value(field)));
  if (col->type == db::Column::Type::String || col->type == db::Column::Type::Json) return c;
  return "CAST(" + c + " AS TEXT)";
}

void Statement::Where(std::string sql, std::vector<Value> args, bool is_or) {
  // The brackets keep an OR inside `sql` from regrouping with the conditions beside it.
  spec_.conds.push_back({"(" + sql + ")", std::move(args), is_or});
}

namespace {

// A column condition: the scope adds nothing more once the field proved unknown.
Scope Cond(std::string field, std::string tail, std::vector<Value> args, bool is_or = false) {
  // The field, tail and arguments are held by value because the scope runs after the filter call
  // has returned. Each run copies the arguments, so one scope list can be applied to several
  // queries.
  return [field = std::move(field), tail = std::move(tail), args = std::move(args), is_or](Statement& st) {
    std::string c = st.Column(field);
    if (!c.empty()) st.Where(c + tail, args, is_or);
  };
}

// The items of a list value; any other value is a list of one.
std::vector<Value> Items(const Value& v) {
  if (v.is_array()) return std::vector<Value>(v.get_array().begin(), v.get_array().end());
  return {v};
}

// Placeholders for a list: 3 gives "?, ?, ?" and 0 gives an empty text.
std::string Marks(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

}  // namespace

void DbFuncClass::Table(Scopes& scopes, std::string name, std::vector<Value> args) const {
  if (name.empty()) return;
  scopes.push_back([name = std::move(name), args = std::move(args)](Statement& st) {
    // This assigns rather than appends, so the last table scope in the list wins, and its
    // arguments replace the earlier ones too.
    st.spec().table = name;
    st.spec().table_args = args;
  });
}

void DbFuncClass::Paging(int64_t page, int64_t limit, Scopes& scopes) const {
  scopes.push_back([page, limit](Statement& st) {
    int64_t offset = 0;
    // a page past any table reads nothing rather than wrapping around to the first
    if (page > 1 && __builtin_mul_overflow(page - 1, limit, &offset)) offset = std::numeric_limits<int64_t>::max();
    // Page 3 with limit 20 skips 40 rows. Page 1 and anything below it leave the offset at 0, and
    // a negative product is raised to 0.
    st.spec().offset = offset > 0 ? offset : 0;
    st.spec().limit = limit;
  });
}

void DbFuncClass::WithTrashed(bool ok, Scopes& scopes) const {
  if (!ok) return;
  scopes.push_back([](Statement& st) { st.spec().unscoped = true; });
}

void DbFuncClass::OnlyTrashed(bool ok, Scopes& scopes) const {
  if (!ok) return;
  scopes.push_back([](Statement& st) {
    // Both flags are set here and WithTrashed clears neither, so using the two together still
    // gives only trashed rows, in whichever order they come.
    st.spec().unscoped = true;
    st.spec().only_trashed = true;
  });
}

void DbFuncClass::Equal(std::string_view field, Value value, Scopes& scopes) const {
  // In SQL "= NULL" is true for no row, so a null value has to skip the filter instead of being
  // bound.
  if (value.is_null()) return;
  scopes.push_back(Cond(std::string(field), " = ?", {std::move(value)}));
}

void DbFuncClass::Like(std::string_view field, Value value, Scopes& scopes) const {
  if (utils::Is.Empty(value)) return;
  // The wildcards are part of the bound value: "ann" is sent as "%ann%" and the SQL text holds
  // just the mark.
  scopes.push_back([field = std::string(field), arg = Value("%" + utils::cast::String(value) + "%")](Statement& st) {
    std::string c = st.TextColumn(field);
    if (!c.empty()) st.Where(c + " LIKE ?", {arg});
  });
}

void DbFuncClass::Or(std::string_view field, Value value, Scopes& scopes) const {
  if (utils::Is.Empty(value)) return;
  scopes.push_back(Cond(std::string(field), " = ?", {std::move(value)}, true));
}

void DbFuncClass::Between(std::string_view field, Value value, Scopes& scopes) const {
  if (utils::Is.Empty(value)) return;
  auto n = utils::Unity.Float(value);
  // A single number is no range, so the filter is dropped rather than guessing the other end.
  if (n.size() < 2) return;
  scopes.push_back(Cond(std::string(field), " BETWEEN ? AND ?", {Value(n[0]), Value(n[1])}));
}

void DbFuncClass::SmartBetween(std::string_view field, Value value, Scopes& scopes) const {
  if (utils::Is.Empty(value)) return;
  auto n = utils::Unity.Float(value);
  if (n.size() < 2) return;
  // NaN compares unequal to 0, so it counts as a bound.
  bool a = n[0] != 0, b = n[1] != 0;
  if (!a && !b) return;
  // Zero means an open end: 0 and 10 give "< 10", which also admits negative numbers, and 10 and 0
  // give "> 10". These one-sided forms exclude the bound, while BETWEEN for 3 and 10 includes
  // both.
  if (!a) scopes.push_back(Cond(std::string(field), " < ?", {Value(n[1])}));
  else if (!b) scopes.push_back(Cond(std::string(field), " > ?", {Value(n[0])}));
  else scopes.push_back(Cond(std::string(field), " BETWEEN ? AND ?", {Value(n[0]), Value(n[1])}));
}

void DbFuncClass::In(std::string_view field, Value value, Scopes& scopes) const {
  if (utils::Is.Empty(value)) return;
  auto items = Items(value);
  // The marks are counted before the list is moved into the scope, so their number matches the
  // arguments.
  std::string tail = " IN (" + Marks(items.size()) + ")";
  scopes.push_back(Cond(std::string(field), std::move(tail), std::move(items)));
}

void DbFuncClass::NotIn(std::string_view field, Value value, Scopes& scopes) const {
  if (utils::Is.Empty(value)) return;
  auto items = Items(value);
  // SQL does not match a NULL column with NOT IN, so such rows are left out as well.
  std::string tail = " NOT IN (" + Marks(items.size()) + ")";
  scopes.push_back(Cond(std::string(field), std::move(tail), std::move(items)));
}

void DbFuncClass::Select(Scopes& scopes, Value query, std::vector<Value> args) const {
  if (utils::Is.Empty(query)) return;
  // A list becomes one selection text: "id" and "uid" give "id, uid". It enters the statement as
  // SQL, not as a bound value.
  std::string text = query.is_array() ? utils::Unity.Join(query, false, ", ") : utils::cast::String(query);
  scopes.push_back([text = std::move(text), args = std::move(args)](Statement& st) {
    st.spec().select = text;
    st.spec().select_args = args;
  });
}

void DbFuncClass::Joins(Scopes& scopes, std::string query, std::vector<Value> args) const {
  if (query.empty()) return;
  scopes.push_back([query = std::move(query), args = std::move(args)](Statement& st) {
    st.spec().joins.push_back(query);
    // Joins accumulate, and their arguments are appended in the same order so that each mark meets
    // its own value.
    st.spec().join_args.insert(st.spec().join_args.end(), args.begin(), args.end());
  });
}

void DbFuncClass::Group(std::string name, Scopes& scopes) const {
  if (name.empty()) return;
  scopes.push_back([name = std::move(name)](Statement& st) { st.spec().group = name; });
}

std::string DbFuncClass::TableName(std::string_view name) const { return TablePrefix() + std::string(name); }

// The trashed scopes only set flags, so they can precede the scope that builds the query. That
// scope assigns table, selection and group, so a Table, Select or Group scope appended later
// replaces its part, while Joins adds to it.
Scopes DbFuncClass::UsersEnum(std::string_view table, bool withTrashed, bool onlyTrashed) const {
  Scopes scopes;
  WithTrashed(withTrashed, scopes);
  OnlyTrashed(onlyTrashed, scopes);
  std::string target = TableName(table), users = TableName("users"), display = TableName("users_display");
  // The aliases begin with "$", so they are quoted; the dialect gives the id list its own form.
  // The profile text is the display table's `describe`, answered under the name "description".
  scopes.push_back([target, users, display](Statement& st) {
    const auto& d = st.db().dialect();
    auto col = [&](const char* alias, const char* column) { return d.Quote(alias) + "." + d.Quote(column); };
    auto& spec = st.spec();
    spec.table = d.Quote(target) + " " + d.Quote("$target");
    // Three tables are joined, so the soft-delete condition needs the target's alias to name its
    // column without ambiguity.
    spec.soft_delete_alias = d.Quote("$target");
    spec.select = col("$users", "id") + " AS " + d.Quote("uid") + ", " + col("$users", "nickname") + ", " +
                  col("$display", "avatar") + ", " + col("$display", "describe") + " AS " + d.Quote("description") +
                  ", COUNT(" + col("$target", "id") + ") AS " + d.Quote("count") + ", " +
                  d.GroupConcat(col("$target", "id")) + " AS " + d.Quote("ids");
    // The inner join drops target rows whose user does not exist, and a user with no counted
    // target rows does not appear at all.
    spec.joins.push_back("JOIN " + d.Quote(users) + " " + d.Quote("$users") + " ON " + col("$target", "uid") + " = " +
                         col("$users", "id"));
    // The left join keeps users without a display row; their avatar and description come back as
    // NULL.
    spec.joins.push_back("LEFT JOIN " + d.Quote(display) + " " + d.Quote("$display") + " ON " + col("$users", "id") +
                         " = " + col("$display", "uid"));
    // Every selected column outside an aggregate is listed, since PostgreSQL, for one, rejects a
    // selected column that is neither grouped nor dependent on the group.
    spec.group = col("$users", "id") + ", " + col("$users", "nickname") + ", " + col("$display", "avatar") + ", " +
                 col("$display", "describe");
  });
  return scopes;
}

// The namespace is required: without it the name would resolve to this method and recurse.
utils::Map DbFuncClass::DomainTemp1() const { return db::DomainTemp1(); }

}  // namespace db
