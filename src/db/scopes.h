#pragma once
// Query scopes: each operation of `DbFunc` turns one request filter into one scope appended to
// the caller's list, skipping empty filters, so a caller can pass every request field as it
// came. Field names are converted to snake case and must be columns of the model queried;
// values are always bound.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "db/engine.h"
#include "db/model.h"

namespace db {

// The statement a scope adds to: the handle, the model's description and the clauses so far.
class Statement {
 public:
  Statement(const DB& db, const Schema& schema, detail::Spec& spec) : db_(db), schema_(schema), spec_(spec) {}
  const DB& db() const { return db_; }
  // The column of an API field (camel case to snake case) quoted for the engine, or "" (and
  // the statement fails when it runs) when the model has no such column.
  std::string Column(std::string_view field);
  // The same column in text form, for text matching: PostgreSQL has no LIKE on numbers, so a
  // number column is cast there; elsewhere the column as Column gives it.
  std::string TextColumn(std::string_view field);
  void Where(std::string sql, std::vector<Value> args, bool is_or = false);
  detail::Spec& spec() { return spec_; }

 private:
  const DB& db_;
  const Schema& schema_;
  detail::Spec& spec_;
};

using Scope = std::function<void(Statement&)>;
using Scopes = std::vector<Scope>;

// Applies the scopes in order to a query.
template <Model T>
Query<T>& ApplyScopes(Query<T>& q, const Scopes& scopes) {
  return q.Apply([&](const DB& db, const Schema& s, detail::Spec& spec) {
    Statement st(db, s, spec);
    for (const auto& f : scopes) f(st);
  });
}

class DbFuncClass {
 public:
  // `name` (a table expression of the calling code) in place of the model's table.
  void Table(Scopes& scopes, std::string name, std::vector<Value> args = {}) const;
  // Offset limit × (page − 1) (none when that is 0 or less), then the limit.
  void Paging(int64_t page, int64_t limit, Scopes& scopes) const;
  void WithTrashed(bool ok, Scopes& scopes) const;
  void OnlyTrashed(bool ok, Scopes& scopes) const;
  // Skips only a missing value: 0 and the empty text are compared.
  void Equal(std::string_view field, Value value, Scopes& scopes) const;
  void Like(std::string_view field, Value value, Scopes& scopes) const;
  void Or(std::string_view field, Value value, Scopes& scopes) const;
  // The first two distinct numbers of the value (a list, a comma-separated text, a number).
  void Between(std::string_view field, Value value, Scopes& scopes) const;
  // 0 and b: below b; a and 0: above a; both non-zero: between.
  void SmartBetween(std::string_view field, Value value, Scopes& scopes) const;
  void In(std::string_view field, Value value, Scopes& scopes) const;
  void NotIn(std::string_view field, Value value, Scopes& scopes) const;
  // A selection text of the calling code.
  void Select(Scopes& scopes, Value query, std::vector<Value> args = {}) const;
  // A join clause of the calling code, verbatim.
  void Joins(Scopes& scopes, std::string query, std::vector<Value> args = {}) const;
  void Group(std::string name, Scopes& scopes) const;

  // The table prefix followed by the name.
  std::string TableName(std::string_view name) const;
  // Scopes for per-user counts of the rows of a target table (its name without prefix): user id
  // "uid", "nickname", "avatar", "description", "count" and the comma-joined "ids". Only live
  // target rows count, unless `withTrashed` (all) or `onlyTrashed` (only trashed ones).
  Scopes UsersEnum(std::string_view table, bool withTrashed, bool onlyTrashed) const;
  // The read map of the address placeholders.
  utils::Map DomainTemp1() const;

  // True when the database holds at least one live row of the model under the scopes; a failed
  // count counts as none.
  template <Model T>
  bool Exist(const DB& db, const Scopes& scopes) const {
    if (!db) return false;
    Query<T> q(db);
    ApplyScopes(q, scopes);
    int64_t n = 0;
    if (!q.Count(n).ok()) return false;
    return n > 0;
  }
  template <Model T>
  bool Exist(const Scopes& scopes) const {
    return Exist<T>(MainDB.Client(), scopes);
  }
};
inline constexpr DbFuncClass DbFunc{};

}  // namespace db
