#pragma once
// A thin layer over one SQLite connection: positional "?" parameters, rows read by column name.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "util/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace dorvane::db {

// One column value as SQLite stores it.
using Value = std::variant<std::monostate, int64_t, double, std::string>;

// A bound parameter. Every value from a request is bound, never spliced into SQL text.
struct Param {
  std::variant<std::monostate, int64_t, std::string_view> v;
  Param(std::nullptr_t) {}
  Param(int64_t x) : v(x) {}
  Param(int x) : v(int64_t{x}) {}
  Param(bool b) : v(int64_t{b ? 1 : 0}) {}
  Param(std::string_view s) : v(s) {}
  Param(const std::string& s) : v(std::string_view(s)) {}
  Param(const char* s) : v(std::string_view(s)) {}
  Param(const std::optional<int64_t>& o) {
    if (o) v = *o;
  }
  Param(const std::optional<std::string>& o) {
    if (o) v = std::string_view(*o);
  }
};

// One result row; columns by name, in the order of the statement.
class Row {
 public:
  void add(std::string name, Value v) { cols_.emplace_back(std::move(name), std::move(v)); }
  const Value* find(std::string_view name) const;
  // Readers that fail (missing column, NULL, other type) with a decoding error text.
  Result<int64_t> i64(std::string_view name) const;
  Result<std::optional<int64_t>> opt_i64(std::string_view name) const;
  Result<std::string> text(std::string_view name) const;
  Result<std::optional<std::string>> opt_text(std::string_view name) const;
  Result<bool> boolean(std::string_view name) const;
  size_t size() const { return cols_.size(); }

 private:
  std::vector<std::pair<std::string, Value>> cols_;
};

class Connection {
 public:
  explicit Connection(sqlite3* db) : db_(db) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  static Result<std::unique_ptr<Connection>> open(const std::string& path);

  // Runs a statement that returns rows.
  Result<std::vector<Row>> query(std::string_view sql, const std::vector<Param>& params = {});
  // Runs a statement for its effect; gives the number of rows changed.
  Result<int64_t> execute(std::string_view sql, const std::vector<Param>& params = {});
  // True when the connection still answers a trivial statement.
  bool alive();

  sqlite3* raw() { return db_; }

 private:
  std::string error_text() const;
  // A prepared statement for the text, from the cache when it was prepared before (reset and
  // with its bindings cleared), or null with the error.
  Result<sqlite3_stmt*> statement(std::string_view sql);

  sqlite3* db_;
  // The system's statements are a fixed few, so each connection keeps them prepared.
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

}  // namespace dorvane::db
