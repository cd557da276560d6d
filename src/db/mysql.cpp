// MySQL / MariaDB connection on libmariadb: statements with parameters are prepared and cached
// per connection; statements without parameters (DDL, BEGIN, fixed reads) use the text protocol.
#include <mysql.h>
#include <errmsg.h>

#include <charconv>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "db/driver.h"

namespace db {
namespace {

// Opens MySQL connections and runs statements on them, turning result cells into typed values.
// ConnectMySQL hands out a MySQLConn, whose Run picks one of two paths: RunText for a statement
// without arguments, RunPrepared for one with them. Both fill the same Rows and ExecResult and
// share TextCell, so a DECIMAL reads the same on either path. Errors that carry a client or server
// code pass through Fail, which also remembers a lost connection for Broken. The handle and the
// statement cache are used without a lock, so one connection serves one thread at a time.
bool IntegerType(enum_field_types t) {
  return t == MYSQL_TYPE_TINY || t == MYSQL_TYPE_SHORT || t == MYSQL_TYPE_LONG || t == MYSQL_TYPE_INT24 ||
         t == MYSQL_TYPE_LONGLONG || t == MYSQL_TYPE_YEAR;
}
bool FloatType(enum_field_types t) { return t == MYSQL_TYPE_FLOAT || t == MYSQL_TYPE_DOUBLE; }
bool DecimalType(enum_field_types t) { return t == MYSQL_TYPE_DECIMAL || t == MYSQL_TYPE_NEWDECIMAL; }

// A text cell of the text protocol to a typed cell.
Value TextCell(const char* p, unsigned long len, const MYSQL_FIELD& f) {
  // SQL NULL arrives as a null pointer, while an empty string has a valid pointer and length 0.
  if (p == nullptr) return nullptr;
  std::string_view s(p, len);
  if (IntegerType(f.type)) {
    if (f.flags & UNSIGNED_FLAG) {
      uint64_t u = 0;
      std::from_chars(s.data(), s.data() + s.size(), u);
      // Unsigned values become signed when they fit, so callers mostly meet one integer kind. For
      // example 7 gives int64 7, while 18446744073709551615 stays uint64.
      return u <= uint64_t(INT64_MAX) ? Value(int64_t(u)) : Value(u);
    }
    int64_t i = 0;
    std::from_chars(s.data(), s.data() + s.size(), i);
    return i;
  }
  if (FloatType(f.type) || DecimalType(f.type)) {
    double d = 0;
    std::from_chars(s.data(), s.data() + s.size(), d);
    // COUNT/SUM results come back as DECIMAL: keep whole numbers integral.
    if (DecimalType(f.type) && s.find('.') == std::string_view::npos) {
      int64_t i = 0;
      auto r = std::from_chars(s.data(), s.data() + s.size(), i);
      // "42" becomes the integer 42 and "42.50" the double 42.5. A whole number beyond int64 fails
      // here with a range error and falls through to the double parsed above.
      if (r.ec == std::errc()) return i;
    }
    return d;
  }
  return Value(s);
}

class MySQLConn final : public RunnerConn {
 public:
  // Takes ownership of an already connected handle; the destructor closes it.
  explicit MySQLConn(MYSQL* h) : h_(h) {}
  ~MySQLConn() override {
    // The statements belong to the connection, so they are closed while it is still open.
    for (auto& [sql, st] : cache_) mysql_stmt_close(st);
    mysql_close(h_);
  }

  Error Ping() override {
    if (mysql_ping(h_) != 0) return Fail(mysql_errno(h_), mysql_error(h_));
    return {};
  }
  bool Broken() const override { return broken_; }

 private:
  // Builds the error text and, for the codes that mean the connection is gone, sets broken_. An
  // ordinary SQL error such as a duplicate key leaves the connection usable.
  Error Fail(unsigned code, const char* msg) {
    if (code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == CR_CONNECTION_ERROR) broken_ = true;
    return Error("Error " + std::to_string(code) + ": " + msg);
  }

  Error Run(const std::string& sql, const std::vector<Value>& args, Rows* out, ExecResult* res) override {
    if (args.empty()) return RunText(sql, out, res);
    return RunPrepared(sql, args, out, res);
  }

  Error RunText(const std::string& sql, Rows* out, ExecResult* res) {
    if (mysql_real_query(h_, sql.data(), sql.size()) != 0) return Fail(mysql_errno(h_), mysql_error(h_));
    MYSQL_RES* r = mysql_store_result(h_);
    // A null result has two meanings: the statement returns no rows, or reading them failed. A
    // non-zero field count says that columns were expected, which makes it a failure.
    if (r == nullptr) {
      if (mysql_field_count(h_) != 0) return Fail(mysql_errno(h_), mysql_error(h_));
      if (res) {
        res->affected = static_cast<int64_t>(mysql_affected_rows(h_));
        res->last_id = static_cast<int64_t>(mysql_insert_id(h_));
      }
      return {};
    }
    unsigned n = mysql_num_fields(r);
    MYSQL_FIELD* fields = mysql_fetch_fields(r);
    // The whole result is already in client memory, so without a receiver the rows are simply
    // freed below.
    if (out) {
      for (unsigned i = 0; i < n; ++i) out->columns.emplace_back(fields[i].name);
      while (MYSQL_ROW row = mysql_fetch_row(r)) {
        // The lengths belong to the row just fetched and must be read again for each one. They let
        // text with embedded zero bytes come through whole.
        unsigned long* lens = mysql_fetch_lengths(r);
        auto& cells = out->data.emplace_back();
        cells.reserve(n);
        for (unsigned i = 0; i < n; ++i) cells.push_back(TextCell(row[i], lens[i], fields[i]));
      }
    }
    mysql_free_result(r);
    return {};
  }

  // Returns the cached statement for exactly this SQL text or prepares a new one. The cache keeps
  // ownership, so callers must not close st.
  Error Prepare(const std::string& sql, MYSQL_STMT*& st) {
    if (auto it = cache_.find(sql); it != cache_.end()) {
      st = it->second;
      return {};
    }
    st = mysql_stmt_init(h_);
    if (st == nullptr) return Error("mysql: out of memory");
    if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) {
      auto e = Fail(mysql_stmt_errno(st), mysql_stmt_error(st));
      // A statement that failed to prepare is closed at once and never enters the cache. Its error
      // was copied before, since the message lives in the statement.
      mysql_stmt_close(st);
      st = nullptr;
      return e;
    }
    // A full cache is emptied as a whole. The new statement is not in it yet, so st survives the
    // sweep and becomes the first entry.
    if (cache_.size() >= kMaxCachedStatements) {
      for (auto& [s, old] : cache_) mysql_stmt_close(old);
      cache_.clear();
    }
    cache_.emplace(sql, st);
    return {};
  }

  Error StmtFail(MYSQL_STMT* st) { return Fail(mysql_stmt_errno(st), mysql_stmt_error(st)); }

  Error RunPrepared(const std::string& sql, const std::vector<Value>& args, Rows* out, ExecResult* res) {
    MYSQL_STMT* st = nullptr;
    if (auto e = Prepare(sql, st); !e.ok()) return e;
    // The library reads as many binds as the statement has placeholders, so a shorter array would
    // be read past its end.
    if (mysql_stmt_param_count(st) != args.size())
      return Error("mysql: expected " + std::to_string(mysql_stmt_param_count(st)) + " arguments, got " +
                   std::to_string(args.size()));
    // The binds keep pointers into these vectors. They get their full size first and must not grow
    // before the statement has run.
    std::vector<MYSQL_BIND> binds(args.size());
    std::vector<int64_t> ints(args.size());
    std::vector<double> doubles(args.size());
    std::vector<unsigned long> lens(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      std::memset(&b, 0, sizeof b);
      const Value& v = args[i];
      if (v.is_null()) {
        b.buffer_type = MYSQL_TYPE_NULL;
      } else if (v.is_bool() || v.is_int64() || v.is_uint64()) {
        // All integers share one signed buffer. A large unsigned value keeps its bits, so
        // 18446744073709551615 is stored as -1, and is_unsigned makes the library read it back
        // correctly.
        ints[i] = v.is_bool() ? (v.get_bool() ? 1 : 0) : v.is_int64() ? v.get_int64() : int64_t(v.get_uint64());
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
        b.is_unsigned = v.is_uint64();
      } else if (v.is_double()) {
        doubles[i] = v.get_double();
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &doubles[i];
      } else if (v.is_string()) {
        b.buffer_type = MYSQL_TYPE_STRING;
        // The text is not copied: the bind points at the argument's own string, so args must stay
        // unchanged until execute returns. The cast only satisfies the non-const field of
        // MYSQL_BIND.
        b.buffer = const_cast<char*>(v.get_string().data());
        lens[i] = v.get_string().size();
        b.buffer_length = lens[i];
        b.length = &lens[i];
      } else {
        return Error("mysql: unsupported argument kind");
      }
    }
    if (mysql_stmt_bind_param(st, binds.data()) != 0) return StmtFail(st);
    if (mysql_stmt_execute(st) != 0) return StmtFail(st);
    // Releases the result on every return below, including errors halfway through the rows.
    // Without it the cached statement could not be run again cleanly.
    struct Free {
      MYSQL_STMT* s;
      ~Free() { mysql_stmt_free_result(s); }
    } free_result{st};
    if (res) {
      res->affected = static_cast<int64_t>(mysql_stmt_affected_rows(st));
      res->last_id = static_cast<int64_t>(mysql_stmt_insert_id(st));
    }
    MYSQL_RES* meta = mysql_stmt_result_metadata(st);
    // No metadata means no columns, as for an INSERT or UPDATE; affected and last_id are already
    // set.
    if (meta == nullptr) return {};
    struct FreeMeta {
      MYSQL_RES* m;
      ~FreeMeta() { mysql_free_result(m); }
    } free_meta{meta};
    unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    // As with the parameters, the result binds point into these vectors, which must keep their
    // size until the last fetch.
    std::vector<MYSQL_BIND> rb(n);
    std::vector<std::string> bufs(n);
    std::vector<int64_t> rints(n);
    std::vector<double> rdoubles(n);
    std::vector<unsigned long> rlens(n);
    std::vector<my_bool> nulls(n), errors(n);
    for (unsigned i = 0; i < n; ++i) {
      MYSQL_BIND& b = rb[i];
      std::memset(&b, 0, sizeof b);
      b.is_null = &nulls[i];
      b.error = &errors[i];
      b.length = &rlens[i];
      // Every integer width is widened to 64 bits by the library, so a single buffer type covers
      // TINYINT to BIGINT.
      if (IntegerType(fields[i].type)) {
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &rints[i];
        b.is_unsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
      } else if (FloatType(fields[i].type)) {
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &rdoubles[i];
      } else {
        // 256 bytes are a first guess that serves short texts without another call; longer ones
        // are fetched again below. DECIMAL and date columns come through here as text too.
        bufs[i].resize(256);
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = bufs[i].data();
        b.buffer_length = bufs[i].size();
      }
    }
    if (mysql_stmt_bind_result(st, rb.data()) != 0) return StmtFail(st);
    if (out)
      for (unsigned i = 0; i < n; ++i) out->columns.emplace_back(fields[i].name);
    for (;;) {
      int rc = mysql_stmt_fetch(st);
      if (rc == MYSQL_NO_DATA) break;
      // Only 1 is an error. The code for truncated data passes on purpose, because a text longer
      // than its buffer is completed below.
      if (rc == 1) return StmtFail(st);
      // Without a receiver the rows are still read to the end, so an error in the middle is
      // reported.
      if (!out) continue;
      auto& cells = out->data.emplace_back();
      cells.reserve(n);
      for (unsigned i = 0; i < n; ++i) {
        if (nulls[i]) {
          cells.emplace_back(nullptr);
        } else if (rb[i].buffer_type == MYSQL_TYPE_LONGLONG) {
          if (rb[i].is_unsigned && static_cast<uint64_t>(rints[i]) > uint64_t(INT64_MAX))
            cells.emplace_back(static_cast<uint64_t>(rints[i]));
          else
            cells.emplace_back(rints[i]);
        } else if (rb[i].buffer_type == MYSQL_TYPE_DOUBLE) {
          cells.emplace_back(rdoubles[i]);
        } else {
          std::string text;
          // The length is that of the full value even when the buffer held less: for a text of
          // 1000 bytes rlens is 1000 and the buffer has the first 256.
          if (rlens[i] > bufs[i].size()) {
            // Longer than the buffer: fetch this column again into one of its full size.
            text.resize(rlens[i]);
            MYSQL_BIND one;
            std::memset(&one, 0, sizeof one);
            unsigned long got = 0;
            one.buffer_type = MYSQL_TYPE_STRING;
            one.buffer = text.data();
            one.buffer_length = text.size();
            one.length = &got;
            // Reads column i of the current row from offset 0, so it must happen before the next
            // fetch.
            if (mysql_stmt_fetch_column(st, &one, i, 0) != 0) return StmtFail(st);
          } else {
            text.assign(bufs[i].data(), rlens[i]);
          }
          // Gives DECIMAL text its number type by the same rules as the text protocol; other types
          // stay strings.
          cells.push_back(TextCell(text.data(), static_cast<unsigned long>(text.size()), fields[i]));
        }
      }
    }
    return {};
  }

  MYSQL* h_;
  std::unordered_map<std::string, MYSQL_STMT*> cache_;
  // Once set it stays set: the connection is not repaired in place.
  bool broken_ = false;
};

// Library initialisation is not thread-safe, so the first connection performs it once for the
// process.
std::once_flag g_library_once;

}  // namespace

// Returns either a connection with an empty error or a null pointer with the reason.
std::pair<ConnPtr, Error> ConnectMySQL(const ConnectOptions& o) {
  std::call_once(g_library_once, [] { mysql_library_init(0, nullptr, nullptr); });
  unsigned port = 3306;
  if (!o.port.empty()) {
    auto r = std::from_chars(o.port.data(), o.port.data() + o.port.size(), port);
    // The whole text must be a number: "3306x" stops before its end and is refused, and so is
    // 70000.
    if (r.ec != std::errc() || r.ptr != o.port.data() + o.port.size() || port > 65535)
      return {nullptr, Error("mysql: invalid port " + o.port)};
  }
  MYSQL* h = mysql_init(nullptr);
  if (h == nullptr) return {nullptr, Error("mysql: out of memory")};
  unsigned timeout = 10;
  unsigned protocol = MYSQL_PROTOCOL_TCP;  // "localhost" means TCP here, not the local socket
  // Options take effect only when set before mysql_real_connect. The timeout is in seconds.
  mysql_options(h, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_options(h, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(h, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  std::string host = o.host.empty() ? "localhost" : o.host;
  // CLIENT_FOUND_ROWS: an update reports the rows it matched, also when values were unchanged.
  if (mysql_real_connect(h, host.c_str(), o.user.c_str(), o.password.c_str(),
                         o.database.empty() ? nullptr : o.database.c_str(), port, nullptr,
                         CLIENT_FOUND_ROWS) == nullptr) {
    // The message lives inside the handle, so it is copied before the handle is closed.
    Error e("mysql connect: " + std::string(mysql_error(h)));
    mysql_close(h);
    return {nullptr, e};
  }
  return {std::make_unique<MySQLConn>(h), Error()};
}

}  // namespace db
