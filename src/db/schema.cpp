#include "db/schema.hpp"

namespace dorvane::db {

Status init_db(Pool& pool) {
  return pool.run_sync([](Connection& c) -> Status {
    for (size_t i = 0; i < STARTUP_STATEMENTS.size(); ++i) {
      auto r = c.execute(STARTUP_STATEMENTS[i]);
      if (!r && STARTUP_STATEMENTS[i] != ADD_SESSION_USERNAME) return std::move(r).take_error();
    }
    return {};
  });
}

}  // namespace dorvane::db
