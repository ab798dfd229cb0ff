/*
 * Brings the schema up at start, running the statements in order and stopping at the first failure
 * that counts.
 */
#include "db/schema.hpp"

namespace dorvane::db {

Status init_db(Pool& pool) {
  return pool.run_sync([](Connection& c) -> Status {
    for (size_t i = 0; i < kStartupStatements.size(); ++i) {
      auto r = c.execute(kStartupStatements[i]);
      if (!r && kStartupStatements[i] != kAddSessionUsername) return std::move(r).take_error();
    }
    return {};
  });
}

}  // namespace dorvane::db
