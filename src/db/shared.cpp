#include "db/shared.h"

#include <atomic>
#include <cctype>
#include <chrono>

#include "db/dialect.h"

namespace db {

namespace {
std::atomic<std::shared_ptr<SharedStore>> g_store;

void SkipSpace(std::string_view& s) {
  while (!s.empty()) {
    if (std::isspace(static_cast<unsigned char>(s.front()))) {
      s.remove_prefix(1);
    } else if (s.starts_with("--")) {
      auto end = s.find('\n');
      s.remove_prefix(end == std::string_view::npos ? s.size() : end + 1);
    } else if (s.starts_with("/*")) {
      auto end = s.find("*/", 2);
      s.remove_prefix(end == std::string_view::npos ? s.size() : end + 2);
    } else {
      return;
    }
  }
}

// The next word, upper-cased; empty when the text goes on with something else.
std::string Word(std::string_view& s) {
  SkipSpace(s);
  std::string out;
  while (!s.empty() && (std::isalpha(static_cast<unsigned char>(s.front())) || s.front() == '_')) {
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(s.front())));
    s.remove_prefix(1);
  }
  return out;
}

// A table name, quoted ("x", `x`) or bare; empty when none can be read.
std::string Identifier(std::string_view& s) {
  SkipSpace(s);
  if (s.empty()) return {};
  char q = s.front();
  if (q == '"' || q == '`') {
    std::string out;
    for (std::size_t i = 1; i < s.size(); ++i) {
      if (s[i] != q) {
        out += s[i];
        continue;
      }
      if (i + 1 < s.size() && s[i + 1] == q) {  // a doubled quote
        out += q;
        ++i;
        continue;
      }
      s.remove_prefix(i + 1);
      return out;
    }
    return {};
  }
  std::string out;
  while (!s.empty() && (std::isalnum(static_cast<unsigned char>(s.front())) || s.front() == '_')) {
    out += s.front();
    s.remove_prefix(1);
  }
  return out;
}

// The table after the keywords, unless a dot or a second name follows (a schema, an alias
// list: not a statement of ours).
std::string TableAfter(std::string_view s) {
  std::string t = Identifier(s);
  SkipSpace(s);
  if (t.empty() || s.starts_with(".")) return std::string(kAnyTable);
  return t;
}
}  // namespace

std::shared_ptr<SharedStore> Shared() { return g_store.load(std::memory_order_acquire); }
void SetShared(std::shared_ptr<SharedStore> store) { g_store.store(std::move(store), std::memory_order_release); }

namespace {
bool WordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// `s` after UPDATE and its table: the columns of "SET a = ..., b = ..." up to WHERE or the end;
// false when the list cannot be read.
bool SetColumns(std::string_view s, std::vector<std::string>& out) {
  if (Word(s) != "SET") return false;
  for (;;) {
    std::string column = Identifier(s);
    SkipSpace(s);
    if (column.empty() || !s.starts_with("=")) return false;
    out.push_back(std::move(column));
    // the value, up to a comma or WHERE outside brackets and quotes
    int depth = 0;
    char quote = 0;
    bool more = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (quote) {
        if (c == quote) quote = 0;  // a doubled quote closes and opens again
      } else if (c == '\'' || c == '"' || c == '`') {
        quote = c;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        --depth;
      } else if (depth == 0 && c == ',') {
        s.remove_prefix(i + 1);
        more = true;
        break;
      } else if (depth == 0 && (i == 0 || !WordChar(s[i - 1])) && s.size() - i >= 5 &&
                 (i + 5 == s.size() || !WordChar(s[i + 5]))) {
        std::string w(s.substr(i, 5));
        for (auto& ch : w) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        if (w == "WHERE") return true;
      }
    }
    if (quote || depth != 0) return false;
    if (!more) return true;
  }
}
}  // namespace

std::string TableGeneration(std::string_view table) { return std::string(table); }
std::string RowsGeneration(std::string_view table) { return std::string(table) + "#rows"; }
std::string ColumnGeneration(std::string_view table, std::string_view column) {
  return std::string(table) + "." + std::string(column);
}

std::vector<std::string> WrittenNames(std::string_view sql) {
  std::string_view s = sql;
  std::string w = Word(s);
  if (w == "SELECT") return {};
  std::string table;
  if (w == "INSERT" || w == "REPLACE") {
    std::string next = Word(s);
    if (next == "IGNORE") next = Word(s);
    if (next == "INTO") table = TableAfter(s);
  } else if (w == "DELETE") {
    if (Word(s) == "FROM") table = TableAfter(s);
  } else if (w == "UPDATE") {
    std::string_view rest = s;
    if (Word(rest) == "IGNORE") s = rest;
    table = Identifier(s);
    std::vector<std::string> columns;
    std::string_view after = s;
    SkipSpace(after);
    if (!table.empty() && !after.starts_with(".") && SetColumns(s, columns)) {
      std::vector<std::string> out{TableGeneration(table)};
      for (const auto& c : columns) out.push_back(ColumnGeneration(table, c));
      return out;
    }
    if (!table.empty() && after.starts_with(".")) table.clear();
  }
  if (table.empty() || table == kAnyTable) return {std::string(kAnyTable)};
  return {TableGeneration(table), RowsGeneration(table)};
}

bool NamesWord(std::string_view sql, std::string_view word) {
  if (word.empty()) return false;
  for (auto at = sql.find(word); at != std::string_view::npos; at = sql.find(word, at + 1)) {
    bool before = at == 0 || !WordChar(sql[at - 1]);
    bool after = at + word.size() == sql.size() || !WordChar(sql[at + word.size()]);
    if (before && after) return true;
  }
  return false;
}

bool ReadsOneTable(std::string_view sql) {
  // the words are looked for anywhere: a column named so only costs a held read
  std::string upper(sql);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto first = upper.find("SELECT");
  return first != std::string::npos && upper.find("SELECT", first + 6) == std::string::npos &&
         upper.find(" JOIN ") == std::string::npos && upper.find(" UNION ") == std::string::npos;
}

void RaiseGenerations(const std::vector<std::string>& names) {
  if (names.empty()) return;
  if (auto store = Shared()) store->Raise(names);
}

namespace detail {
Flights::Seat Flights::Join(const std::string& key) {
  utils::MutexLock lk(mu_);
  if (keys_.insert(key).second) return Seat(this, key, true);
  // a read that takes longer than this is not waited for: the caller reads too
  ended_.WaitFor(mu_, std::chrono::seconds(2), [&]() REQUIRES(mu_) { return !keys_.contains(key); });
  return Seat(this, key, false);
}

void Flights::End(const std::string& key) {
  {
    utils::MutexLock lk(mu_);
    keys_.erase(key);
  }
  ended_.NotifyAll();
}

bool SharedKey(const DB& db, SharedStore& store, const std::vector<std::string>& tables, std::string_view key,
               std::string& out) {
  std::vector<std::string> names;
  names.reserve(tables.size() + 1);
  names.emplace_back(kAnyTable);
  names.insert(names.end(), tables.begin(), tables.end());
  std::vector<uint64_t> gens;
  if (!store.Generations(names, gens) || gens.size() != names.size()) return false;
  out.clear();
  out.reserve(key.size() + 64);
  out.append(db.dialect().Name()).append(1, '\x1f').append(db.prefix()).append(1, '\x1f').append(key);
  for (std::size_t i = 0; i < names.size(); ++i) out.append(1, '\x1f').append(names[i]).append(1, '=').append(std::to_string(gens[i]));
  return true;
}
}  // namespace detail

}  // namespace db
