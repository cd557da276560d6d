#pragma once
// What differs between the three engines: identifier quoting, placeholders, DDL types, schema
// introspection, and portable forms of the MySQL-only SQL the system uses.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/driver.h"

namespace db {

struct Column;

class Dialect {
 public:
  virtual ~Dialect() = default;
  virtual Engine engine() const = 0;
  std::string_view Name() const { return EngineName(engine()); }

  // A quoted identifier (`x` on MySQL, "x" elsewhere); embedded quotes are doubled.
  virtual std::string Quote(std::string_view ident) const = 0;
  // Placeholder of the n-th parameter (1-based): "?" or "$n".
  virtual std::string Placeholder(int n) const { (void)n; return "?"; }
  // A string literal for DDL text that cannot be bound (comments, column defaults).
  virtual std::string Literal(std::string_view text) const;

  // Column definition without the name: type, primary key, null, default, comment.
  virtual std::string ColumnDef(const Column& c) const;
  virtual std::string ColumnType(const Column& c) const = 0;
  // Extra statements after CREATE TABLE / ADD COLUMN (PostgreSQL comments).
  virtual std::vector<std::string> ColumnComment(std::string_view table, const Column& c) const;
  virtual std::string CreateTableSuffix() const { return ""; }

  // Introspection: each takes the table name as its one parameter.
  virtual std::string HasTableSQL() const = 0;     // one row when the table exists
  virtual std::string ColumnsSQL() const = 0;      // column names in the first column
  virtual std::string IndexesSQL() const = 0;      // index names in the first column

  // INSERT tail that makes the new id come back (PostgreSQL RETURNING), else "".
  virtual std::string Returning(std::string_view pk) const { (void)pk; return ""; }
  virtual std::string VersionSQL() const = 0;
  virtual std::string BeginSQL() const { return "BEGIN"; }

  // Portable FIELD(col, ...) / FIND_IN_SET ordering: "CASE col WHEN ? THEN 0 ... ELSE n END";
  // the ids are bound by the caller in order.
  std::string OrderByList(std::string_view quoted_column, std::size_t n) const;
  // GROUP_CONCAT(expr) with "," as separator (string_agg on PostgreSQL).
  virtual std::string GroupConcat(std::string_view expr) const = 0;
  // LIMIT/OFFSET tail; limit < 0 means none.
  virtual std::string LimitOffset(int64_t limit, int64_t offset) const;
};

std::shared_ptr<const Dialect> DialectFor(Engine e);

// Rewrites "?" placeholders to $1.. and `identifiers` to "identifiers", leaving quoted text
// alone (the PostgreSQL driver applies it to every statement).
std::string RewriteForPostgres(std::string_view sql);

// True when the text is a valid table prefix: ^[A-Za-z0-9_]{0,32}$.
bool ValidPrefix(std::string_view prefix);

}  // namespace db
