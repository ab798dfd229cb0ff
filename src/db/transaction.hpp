#pragma once
// One BEGIN IMMEDIATE transaction on a connection, rolled back unless committed: the write lock
// is taken at the start, so two changes never both read and then both write.
#include <string>

#include "db/pool.hpp"
#include "util/result.hpp"

namespace dorvane::db {

class ImmediateTransaction {
 public:
  explicit ImmediateTransaction(Connection& c) : c_(c) {
    auto r = c_.execute("BEGIN IMMEDIATE");
    if (!r) {
      error_ = r.error();
    } else {
      open_ = true;
    }
  }
  ~ImmediateTransaction() {
    if (open_) {
      auto r = c_.execute("ROLLBACK");
      (void)r;
    }
  }
  ImmediateTransaction(const ImmediateTransaction&) = delete;
  ImmediateTransaction& operator=(const ImmediateTransaction&) = delete;

  // Empty when the transaction began.
  const std::string& begin_error() const { return error_; }
  bool began() const { return open_; }

  Status commit() {
    auto r = c_.execute("COMMIT");
    if (!r) return std::move(r).take_error();  // the destructor rolls back
    open_ = false;
    return {};
  }

 private:
  Connection& c_;
  bool open_ = false;
  std::string error_;
};

}  // namespace dorvane::db
