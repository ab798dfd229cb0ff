/*
 * Keeps the session rows, with each operation handing a job to the pool and awaiting its outcome.
 * Jobs capture the parameters by reference, which holds because the coroutine frame keeps them
 * until the awaited run ends. A key without a row is an ordinary result; errors are left for
 * database failures.
 */
#include "db/sessions.hpp"

#include "db/transaction.hpp"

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

asio::awaitable<Result<bool>> insert_session_while_hash_holds(Pool& pool, std::string key, int64_t created_at,
                                                              std::string username, std::string verified_hash,
                                                              int64_t share) {
  auto job = [&](Connection& c) -> Result<bool> {
    ImmediateTransaction tx(c);
    if (!tx.began()) return fail(tx.begin_error());
    // The username is bound twice, once as the stored value and once for the account lookup.
    auto r = c.execute(kInsertSessionWhileHashHolds, {key, created_at, username, username, verified_hash});
    if (!r) return std::move(r).take_error();
    // Zero rows means no account has both this name and this hash. Returning here skips the trim,
    // so existing sessions stay.
    if (*r == 0) return false;
    // Trimming follows the insert so that the new row counts: with a share of 64 and 64 earlier
    // sessions there are 65, and one goes.
    auto trimmed = c.execute(kDeleteSessionsPastShare, {username, username, share});
    if (!trimmed) return std::move(trimmed).take_error();
    auto done = tx.commit();
    if (!done) return std::move(done).take_error();
    return true;
  };
  auto r = co_await pool.run(std::move(job));
  co_return r;
}

asio::awaitable<Status> delete_session(Pool& pool, std::string key) {
  auto job = [&key](Connection& c) -> Status {
    // The count of deleted rows is not looked at, so signing out twice succeeds.
    auto r = c.execute(kDeleteSession, {key});
    if (!r) return std::move(r).take_error();
    return {};
  };
  auto s = co_await pool.run(std::move(job));
  co_return s;
}

asio::awaitable<Result<std::optional<SessionRow>>> find_session(Pool& pool, std::string key) {
  auto job = [&key](Connection& c) -> Result<std::optional<SessionRow>> {
    auto rows = c.query(kSelectSessionUsername, {key});
    if (!rows) return std::move(rows).take_error();
    if (rows->empty()) return std::optional<SessionRow>();
    // A NULL name reads as none, as does any other kind of value.
    SessionRow row;
    // The row is still reported as found when its name cannot be read.
    if (auto name = rows->front().opt_text("username")) row.username = std::move(name.value());
    return std::optional<SessionRow>(std::move(row));
  };
  auto r = co_await pool.run(std::move(job));
  co_return r;
}

asio::awaitable<Result<std::optional<std::string>>> session_username(Pool& pool, std::string key) {
  auto job = [&key](Connection& c) -> Result<std::optional<std::string>> {
    auto rows = c.query(kSelectSessionUsername, {key});
    if (!rows) return std::move(rows).take_error();
    if (rows->empty()) return std::optional<std::string>();
    // A NULL name reads as none, as does any other kind of value.
    auto name = rows->front().opt_text("username");
    // Unlike find_session, this gives the same answer for a missing row and a row without a name.
    if (!name) return std::optional<std::string>();
    return std::move(name.value());
  };
  auto r = co_await pool.run(std::move(job));
  co_return r;
}

}  // namespace dorvane::db
