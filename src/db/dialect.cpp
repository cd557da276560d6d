// The three dialects.
#include "db/dialect.h"

#include <cctype>

#include "db/schema.h"

namespace db {

// Doubles single quotes and leaves a backslash as it is, so "it's" becomes 'it''s'. PostgreSQL and
// SQLite use this form; MySQL overrides it.
std::string Dialect::Literal(std::string_view text) const {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

// Appends the clauses to whatever the engine's own ColumnType returns, so one body serves all
// three. On SQLite a not-null string of size 64 with default "a" gives VARCHAR(64) NOT NULL
// DEFAULT 'a'.
std::string Dialect::ColumnDef(const Column& c) const {
  std::string out = ColumnType(c);
  // For an auto-increment key ColumnType has already written PRIMARY KEY; adding it here would
  // repeat the clause.
  if (c.primary && !c.auto_increment) out += " PRIMARY KEY";
  if (c.not_null && !c.primary) out += " NOT NULL";
  // MySQL refuses a DEFAULT on its TEXT and BLOB types only; every other type keeps it.
  bool mysql_text = false;
  if (engine() == Engine::MySQL) {
    // The finished type is searched, not c.type, so Json, long strings and a raw_type in any
    // letter case are caught too.
    std::string type = ColumnType(c);
    for (auto& ch : type) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    mysql_text = type.find("TEXT") != std::string::npos || type.find("BLOB") != std::string::npos;
  }
  if (c.has_default && !mysql_text) {
    out += " DEFAULT ";
    switch (c.type) {
      case Column::Type::String:
      case Column::Type::Json: out += Literal(c.def); break;
      case Column::Type::Bool: {
        // Any other text, the empty one included, counts as false. PostgreSQL needs the keyword
        // because it refuses an integer default on a BOOLEAN column.
        bool on = c.def == "true" || c.def == "1" || c.def == "t" || c.def == "TRUE";
        out += engine() == Engine::PostgreSQL ? (on ? "TRUE" : "FALSE") : (on ? "1" : "0");
        break;
      }
      default: out += c.def;  // checked to be a number when the schema was parsed
    }
  }
  // MySQL takes the comment inside the definition; PostgreSQL gets it through ColumnComment, and
  // on SQLite it is dropped.
  if (engine() == Engine::MySQL && !c.comment.empty()) out += " COMMENT " + Literal(c.comment);
  return out;
}

std::vector<std::string> Dialect::ColumnComment(std::string_view, const Column&) const { return {}; }

// With n = 2 the result is CASE col WHEN ? THEN 0 WHEN ? THEN 1 ELSE 2 END, so rows outside the
// list sort after the listed ones. The column goes in unchanged and must already be quoted; n must
// be at least 1, since CASE needs a WHEN.
std::string Dialect::OrderByList(std::string_view quoted_column, std::size_t n) const {
  std::string out = "CASE ";
  out += quoted_column;
  for (std::size_t i = 0; i < n; ++i) out += " WHEN ? THEN " + std::to_string(i);
  out += " ELSE " + std::to_string(n) + " END";
  return out;
}

// The leading spaces let the tail be appended straight to a statement: (10, 20) gives " LIMIT 10
// OFFSET 20" and (-1, 0) gives nothing. A limit of 0 is still written and yields no rows.
std::string Dialect::LimitOffset(int64_t limit, int64_t offset) const {
  std::string out;
  if (limit >= 0) out += " LIMIT " + std::to_string(limit);
  if (offset > 0) out += " OFFSET " + std::to_string(offset);
  return out;
}

namespace {

std::string QuoteWith(std::string_view ident, char q) {
  std::string out(1, q);
  for (char c : ident) {
    if (c == q) out += q;
    out += c;
  }
  out += q;
  return out;
}

class MySQLDialect final : public Dialect {
 public:
  Engine engine() const override { return Engine::MySQL; }
  std::string Quote(std::string_view ident) const override { return QuoteWith(ident, '`'); }
  std::string Literal(std::string_view text) const override {
    std::string out = "'";
    for (char c : text) {
      // MySQL by default reads a backslash as an escape, so a text ending in one would otherwise
      // swallow the closing quote.
      if (c == '\'' || c == '\\') out += c;
      out += c;
    }
    out += '\'';
    return out;
  }
  std::string ColumnType(const Column& c) const override {
    // The key's whole definition is returned here, which is why ColumnDef adds neither PRIMARY KEY
    // nor NOT NULL to it. A 32-bit Uint gives INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY.
    if (c.primary && c.auto_increment)
      return std::string(c.bits < 64 ? "INT" : "BIGINT") + (c.type == Column::Type::Uint ? " UNSIGNED" : "") +
             " NOT NULL AUTO_INCREMENT PRIMARY KEY";
    switch (c.type) {
      case Column::Type::Bool: return "BOOLEAN";
      case Column::Type::Int:
      case Column::Type::Uint: {
        std::string t = c.bits <= 8 ? "TINYINT" : c.bits <= 16 ? "SMALLINT" : c.bits <= 32 ? "INT" : "BIGINT";
        return c.type == Column::Type::Uint ? t + " UNSIGNED" : t;
      }
      case Column::Type::Float: return "DOUBLE";
      case Column::Type::Json: return "LONGTEXT";
      case Column::Type::String:
        if (!c.raw_type.empty()) return c.raw_type;
        // A utf8mb4 character takes up to 4 bytes and a MySQL row holds at most 65535, so 16383
        // characters (65532 bytes) is the longest VARCHAR possible.
        if (c.text || c.size > 16383) return "LONGTEXT";
        // A string without a size becomes VARCHAR(256) here, while the other two dialects make it
        // TEXT.
        return "VARCHAR(" + std::to_string(c.size > 0 ? c.size : 256) + ")";
    }
    return "LONGTEXT";
  }
  std::string CreateTableSuffix() const override { return " DEFAULT CHARSET=utf8mb4"; }
  std::string HasTableSQL() const override {
    return "SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = ?";
  }
  std::string ColumnsSQL() const override {
    return "SELECT column_name FROM information_schema.columns WHERE table_schema = DATABASE() AND table_name = ?";
  }
  std::string IndexesSQL() const override {
    return "SELECT DISTINCT index_name FROM information_schema.statistics WHERE table_schema = DATABASE() AND "
           "table_name = ?";
  }
  std::string VersionSQL() const override { return "SELECT VERSION()"; }
  // No separator is named because MySQL's default is already the comma.
  std::string GroupConcat(std::string_view expr) const override {
    return "GROUP_CONCAT(" + std::string(expr) + ")";
  }
  // For a negative limit with offset 20 the tail is LIMIT 18446744073709551615 OFFSET 20; that
  // number is 2^64 - 1, more rows than a table can hold.
  std::string LimitOffset(int64_t limit, int64_t offset) const override {
    // MySQL has no OFFSET without LIMIT.
    if (limit < 0 && offset > 0) return " LIMIT 18446744073709551615 OFFSET " + std::to_string(offset);
    return Dialect::LimitOffset(limit, offset);
  }
};

class PostgresDialect final : public Dialect {
 public:
  Engine engine() const override { return Engine::PostgreSQL; }
  std::string Quote(std::string_view ident) const override { return QuoteWith(ident, '"'); }
  // Don't mix these with "?" in one statement: RewriteForPostgres starts its own count at $1 and
  // the numbers would collide.
  std::string Placeholder(int n) const override {
    std::string out = "$";
    out += std::to_string(n);
    return out;
  }
  std::string ColumnType(const Column& c) const override {
    if (c.primary && c.auto_increment) return std::string(c.bits < 64 ? "SERIAL" : "BIGSERIAL") + " PRIMARY KEY";
    switch (c.type) {
      case Column::Type::Bool: return "BOOLEAN";
      case Column::Type::Int: return c.bits <= 16 ? "SMALLINT" : c.bits <= 32 ? "INTEGER" : "BIGINT";
      // PostgreSQL has no unsigned integers, so each width moves up one type: a 16-bit value can
      // reach 65535, past SMALLINT's 32767, and therefore gets INTEGER.
      case Column::Type::Uint: return c.bits <= 8 ? "SMALLINT" : c.bits <= 16 ? "INTEGER" : "BIGINT";
      case Column::Type::Float: return "DOUBLE PRECISION";
      case Column::Type::Json: return "TEXT";
      case Column::Type::String:
        if (!c.raw_type.empty()) return c.raw_type;
        if (c.text || c.size <= 0) return "TEXT";
        return "VARCHAR(" + std::to_string(c.size) + ")";
    }
    return "TEXT";
  }
  // PostgreSQL has no comment clause inside a column definition, so the text needs a statement of
  // its own, run once the column exists.
  std::vector<std::string> ColumnComment(std::string_view table, const Column& c) const override {
    if (c.comment.empty()) return {};
    return {"COMMENT ON COLUMN " + Quote(table) + "." + Quote(c.name) + " IS " + Literal(c.comment)};
  }
  // The "?" here and in the next two queries becomes $1 in RewriteForPostgres.
  std::string HasTableSQL() const override {
    return "SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema() AND "
           "table_name = ?";
  }
  std::string ColumnsSQL() const override {
    return "SELECT column_name FROM information_schema.columns WHERE table_schema = current_schema() AND "
           "table_name = ?";
  }
  std::string IndexesSQL() const override {
    return "SELECT indexname FROM pg_indexes WHERE schemaname = current_schema() AND tablename = ?";
  }
  // The INSERT then returns a row, so it has to be run as a query; DB::Query still counts it as a
  // write because it doesn't begin with SELECT.
  std::string Returning(std::string_view pk) const override { return " RETURNING " + Quote(pk); }
  std::string VersionSQL() const override { return "SELECT version()"; }
  std::string GroupConcat(std::string_view expr) const override {
    // string_agg accepts no integers, hence the cast, and it requires an explicit separator.
    return "string_agg(CAST(" + std::string(expr) + " AS TEXT), ',')";
  }
};

class SQLiteDialect final : public Dialect {
 public:
  Engine engine() const override { return Engine::SQLite; }
  std::string Quote(std::string_view ident) const override { return QuoteWith(ident, '"'); }
  std::string ColumnType(const Column& c) const override {
    // AUTOINCREMENT: ids of deleted rows are never handed out again.
    if (c.primary && c.auto_increment) return "INTEGER PRIMARY KEY AUTOINCREMENT";
    switch (c.type) {
      case Column::Type::Bool: return "NUMERIC";
      case Column::Type::Int:
      // SQLite stores integers in up to 64 signed bits whatever the declared width, so c.bits
      // plays no part.
      case Column::Type::Uint: return "INTEGER";
      case Column::Type::Float: return "REAL";
      case Column::Type::Json: return "TEXT";
      case Column::Type::String:
        if (!c.raw_type.empty()) return c.raw_type;
        if (c.text || c.size <= 0) return "TEXT";
        return "VARCHAR(" + std::to_string(c.size) + ")";
    }
    return "TEXT";
  }
  std::string HasTableSQL() const override {
    return "SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?";
  }
  std::string ColumnsSQL() const override { return "SELECT name FROM pragma_table_info(?)"; }
  std::string IndexesSQL() const override { return "SELECT name FROM pragma_index_list(?)"; }
  std::string VersionSQL() const override { return "SELECT sqlite_version()"; }
  // Writers take the lock at BEGIN, so two transactions never deadlock on an upgrade.
  std::string BeginSQL() const override { return "BEGIN IMMEDIATE"; }
  std::string GroupConcat(std::string_view expr) const override {
    return "group_concat(" + std::string(expr) + ", ',')";
  }
  std::string LimitOffset(int64_t limit, int64_t offset) const override {
    // SQLite's grammar also wants a LIMIT before OFFSET, and a negative limit means no limit
    // there.
    if (limit < 0 && offset > 0) return " LIMIT -1 OFFSET " + std::to_string(offset);
    return Dialect::LimitOffset(limit, offset);
  }
};

}  // namespace

// The dialects hold no state, so one shared instance of each serves every handle; the static
// locals are built once, even when threads race to the first call. A value outside the enum falls
// back to SQLite.
std::shared_ptr<const Dialect> DialectFor(Engine e) {
  static const auto mysql = std::make_shared<const MySQLDialect>();
  static const auto pg = std::make_shared<const PostgresDialect>();
  static const auto sqlite = std::make_shared<const SQLiteDialect>();
  switch (e) {
    case Engine::MySQL: return mysql;
    case Engine::PostgreSQL: return pg;
    case Engine::SQLite: return sqlite;
  }
  return sqlite;
}

// Works in one pass without parsing the SQL, so any "?" outside quotes counts as a placeholder.
// For example, `id` = ? AND b = '?' becomes "id" = $1 AND b = '?'.
std::string RewriteForPostgres(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 8);
  int n = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (c == '\'' || c == '"') {
      // Copy the quoted text as it is; a doubled quote stays inside.
      std::size_t j = i + 1;
      while (j < sql.size() && sql[j] != c) ++j;
      // A doubled quote ends one run and at once starts the next, so 'it''s' is copied in two
      // pieces, unchanged. If the closing quote is absent, substr stops at the end of the text and
      // the loop ends.
      out.append(sql.substr(i, j - i + 1));
      i = j;
    } else if (c == '`') {
      std::size_t j = i + 1;
      std::string ident;
      while (j < sql.size() && sql[j] != '`') ident += sql[j++];
      // QuoteWith doubles a double quote inside the name, which was an ordinary character between
      // backticks.
      out += QuoteWith(ident, '"');
      i = j;
    } else if (c == '?') {
      out += '$';
      out += std::to_string(++n);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace db
