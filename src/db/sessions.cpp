#include "db/sessions.hpp"

namespace dorvane::db {

asio::awaitable<Result<bool>> session_exists(Pool& pool, std::string key) {
  auto job = [&key](Connection& c) -> Result<bool> {
    auto rows = c.query(kSelectSessionId, {key});
    if (!rows) return std::move(rows).take_error();
    return !rows->empty();
  };
  auto r = co_await pool.run(std::move(job));
  co_return r;
}

asio::awaitable<Status> insert_session(Pool& pool, std::string key, int64_t created_at, std::string username) {
  auto job = [&](Connection& c) -> Status {
    auto r = c.execute(kInsertSession, {key, created_at, username});
    if (!r) return std::move(r).take_error();
    return {};
  };
  auto s = co_await pool.run(std::move(job));
  co_return s;
}

asio::awaitable<Status> delete_session(Pool& pool, std::string key) {
  auto job = [&key](Connection& c) -> Status {
    auto r = c.execute(kDeleteSession, {key});
    if (!r) return std::move(r).take_error();
    return {};
  };
  auto s = co_await pool.run(std::move(job));
  co_return s;
}

asio::awaitable<Result<std::optional<std::string>>> session_username(Pool& pool, std::string key) {
  auto job = [&key](Connection& c) -> Result<std::optional<std::string>> {
    auto rows = c.query(kSelectSessionUsername, {key});
    if (!rows) return std::move(rows).take_error();
    if (rows->empty()) return std::optional<std::string>();
    // A NULL name reads as none, as does any other kind of value.
    auto name = rows->front().opt_text("username");
    if (!name) return std::optional<std::string>();
    return std::move(name.value());
  };
  auto r = co_await pool.run(std::move(job));
  co_return r;
}

}  // namespace dorvane::db
