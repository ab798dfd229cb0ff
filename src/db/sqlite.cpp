/*
 * Wraps one SQLite connection: opening it, caching its prepared statements, binding parameters and
 * copying results out. Both query and execute take a statement from the cache, put it under a
 * guard that resets it on every way out, bind, then step to the end. Rows own copies of their
 * values, so they outlive the statement. The connection is opened without SQLite's own mutex, so
 * only one thread may use it at a time.
 */
#include "db/sqlite.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "db/file_modes.hpp"

namespace dorvane::db {

namespace {

// The numbers follow the order of the alternatives in Value; changing that order means changing
// this switch.
std::string kind_name(const Value& v) {
  switch (v.index()) {
    case 0: return "NULL";
    case 1: return "INTEGER";
    case 2: return "REAL";
    default: return "TEXT";
  }
}

Error decode_error(std::string_view column, std::string_view what) {
  return fail("error occurred while decoding column \"" + std::string(column) + "\": " + std::string(what));
}

// Leaves a cached statement reset, so that it holds no read lock between uses.
struct StmtGuard {
  sqlite3_stmt* s = nullptr;
  ~StmtGuard() {
    if (s) sqlite3_reset(s);
  }
};

constexpr size_t kCacheLimit = 64;

}  // namespace

// Scans in column order, so the first of two columns with the same name wins. The pointer is good
// only while the row is unchanged.
const Value* Row::find(std::string_view name) const {
  for (const auto& [n, v] : cols_)
    if (n == name) return &v;
  return nullptr;
}

Result<int64_t> Row::i64(std::string_view name) const {
  const Value* v = find(name);
  if (!v) return fail("no column found for name: " + std::string(name));
  if (auto* i = std::get_if<int64_t>(v)) return *i;
  return decode_error(name, "expected INTEGER, found " + kind_name(*v));
}

// NULL gives an empty optional, while a column absent from the statement is an error, so a
// misspelt name does not pass for NULL.
Result<std::optional<int64_t>> Row::opt_i64(std::string_view name) const {
  const Value* v = find(name);
  if (!v) return fail("no column found for name: " + std::string(name));
  if (std::holds_alternative<std::monostate>(*v)) return std::optional<int64_t>();
  if (auto* i = std::get_if<int64_t>(v)) return std::optional<int64_t>(*i);
  return decode_error(name, "expected INTEGER, found " + kind_name(*v));
}

Result<std::string> Row::text(std::string_view name) const {
  const Value* v = find(name);
  if (!v) return fail("no column found for name: " + std::string(name));
  if (auto* s = std::get_if<std::string>(v)) return *s;
  return decode_error(name, "expected TEXT, found " + kind_name(*v));
}

Result<std::optional<std::string>> Row::opt_text(std::string_view name) const {
  const Value* v = find(name);
  if (!v) return fail("no column found for name: " + std::string(name));
  if (std::holds_alternative<std::monostate>(*v)) return std::optional<std::string>();
  if (auto* s = std::get_if<std::string>(v)) return std::optional<std::string>(*s);
  return decode_error(name, "expected TEXT, found " + kind_name(*v));
}

// Goes through i64, so NULL and text are errors; 0 is false and any other integer, such as 2, is
// true.
Result<bool> Row::boolean(std::string_view name) const {
  auto i = i64(name);
  if (!i) return std::move(i).take_error();
  return *i != 0;
}

Connection::~Connection() {
  // Statements are finalized first, because sqlite3_close_v2 keeps a connection alive while any of
  // them remains.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  if (db_) sqlite3_close_v2(db_);
}

Result<sqlite3_stmt*> Connection::statement(std::string_view sql) {
  std::string key(sql);
  if (auto it = cache_.find(key); it != cache_.end()) {
    sqlite3_reset(it->second);
    // Resetting leaves old bindings in place. Clearing them makes a parameter that is not bound
    // this time NULL instead of the previous call's value.
    sqlite3_clear_bindings(it->second);
    return it->second;
  }
  sqlite3_stmt* stmt = nullptr;
  // The length is passed because a string_view need not end in a zero byte. Only the first
  // statement in the text is compiled, as the tail pointer is null.
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
      SQLITE_OK)
    return fail(error_text());
  if (stmt == nullptr) return static_cast<sqlite3_stmt*>(nullptr);  // only white space or a comment
  // A full cache is emptied before the new statement goes in: the 65th distinct text leaves just
  // itself cached. This finalizes every statement given out earlier, so a caller must finish with
  // one before asking for another.
  if (cache_.size() >= kCacheLimit) {
    for (auto& [k, st] : cache_) sqlite3_finalize(st);
    cache_.clear();
  }
  cache_.emplace(std::move(key), stmt);
  return stmt;
}

Result<std::unique_ptr<Connection>> Connection::open(const std::string& path) {
  // The database holds credentials: a file we create is readable by its owner only, and so
  // are the -wal, -shm and -journal files that SQLite creates beside it.
  if (auto owner_only = make_sqlite_files_owner_only(); !owner_only) return std::move(owner_only).take_error();
  if (::access(path.c_str(), F_OK) != 0) {
    // Creating the file here fixes its mode before SQLite opens it. EEXIST means something else
    // created it after the check above, and that file is then opened as it is.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST)
      return fail(std::string("unable to open database file: ") + std::strerror(errno));
    if (fd >= 0) ::close(fd);
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // Ownership is taken before the result is checked, since a failed open can still give a handle
  // that has to be closed.
  auto conn = std::make_unique<Connection>(raw);
  if (rc != SQLITE_OK) {
    std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return fail("(code: " + std::to_string(rc) + ") " + msg);
  }
  // A locked database is retried for up to 5000 milliseconds before a statement fails as busy.
  sqlite3_busy_timeout(raw, 5000);
  sqlite3_extended_result_codes(raw, 0);
  // WAL lets the pages read while another request writes; FULL keeps every commit on disk.
  auto mode = conn->query("PRAGMA journal_mode=WAL");
  (void)mode;
  auto sync = conn->execute("PRAGMA synchronous=FULL");
  (void)sync;
  if (!conn->alive()) return fail("(code: " + std::to_string(sqlite3_errcode(raw)) + ") " + sqlite3_errmsg(raw));
  return conn;
}

std::string Connection::error_text() const {
  return "(code: " + std::to_string(sqlite3_errcode(db_)) + ") " + sqlite3_errmsg(db_);
}

namespace {

Status bind_all(sqlite3_stmt* s, const std::vector<Param>& params, sqlite3* db) {
  // SQLite numbers parameters from 1.
  int idx = 1;
  for (const auto& p : params) {
    int rc = SQLITE_OK;
    if (auto* i = std::get_if<int64_t>(&p.v)) {
      rc = sqlite3_bind_int64(s, idx, *i);
    } else if (auto* t = std::get_if<std::string_view>(&p.v)) {
      // SQLITE_TRANSIENT makes SQLite copy the text, so the statement never depends on the
      // caller's buffer.
      rc = sqlite3_bind_text64(s, idx, t->data(), t->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
      rc = sqlite3_bind_null(s, idx);
    }
    if (rc != SQLITE_OK) return fail("(code: " + std::to_string(rc) + ") " + sqlite3_errmsg(db));
    ++idx;
  }
  return {};
}

}  // namespace

Result<std::vector<Row>> Connection::query(std::string_view sql, const std::vector<Param>& params) {
  auto prepared = statement(sql);
  if (!prepared) return std::move(prepared).take_error();
  // Guarded before binding, so a failed bind or step also leaves the cached statement reset.
  StmtGuard g{*prepared};
  if (!g.s) return std::vector<Row>{};
  if (auto b = bind_all(g.s, params, db_); !b) return std::move(b).take_error();
  std::vector<Row> rows;
  int ncol = sqlite3_column_count(g.s);
  for (;;) {
    int rc = sqlite3_step(g.s);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail(error_text());
    Row row;
    for (int c = 0; c < ncol; ++c) {
      const char* name = sqlite3_column_name(g.s, c);
      switch (sqlite3_column_type(g.s, c)) {
        case SQLITE_INTEGER: row.add(name, sqlite3_column_int64(g.s, c)); break;
        case SQLITE_FLOAT: row.add(name, sqlite3_column_double(g.s, c)); break;
        case SQLITE_NULL: row.add(name, std::monostate{}); break;
        // Blobs land here as well as text. The text call comes before the byte count so that the
        // count matches the converted form, and the explicit length keeps embedded zero bytes. The
        // copy is needed because the next step invalidates the pointer.
        default: {
          const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(g.s, c));
          int n = sqlite3_column_bytes(g.s, c);
          row.add(name, std::string(p ? p : "", static_cast<size_t>(n)));
        }
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<int64_t> Connection::execute(std::string_view sql, const std::vector<Param>& params) {
  auto prepared = statement(sql);
  if (!prepared) return std::move(prepared).take_error();
  StmtGuard g{*prepared};
  if (!g.s) return int64_t{0};
  if (auto b = bind_all(g.s, params, db_); !b) return std::move(b).take_error();
  // Rows that the statement yields are stepped over, so it runs to completion.
  for (;;) {
    int rc = sqlite3_step(g.s);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail(error_text());
  }
  return static_cast<int64_t>(sqlite3_changes64(db_));
}

bool Connection::alive() {
  return db_ && sqlite3_exec(db_, "SELECT 1", nullptr, nullptr, nullptr) == SQLITE_OK;
}

}  // namespace dorvane::db
