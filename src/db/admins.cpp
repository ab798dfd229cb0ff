/*
 * Reads and changes the `users` rows and the sessions tied to them, each operation as one job that
 * Pool::run executes on a worker thread while the coroutine waits. Look-ups need a single query;
 * changes open an ImmediateTransaction, check, write and commit last, so that any earlier return
 * rolls everything back. For the changes that give a Result<bool>, false means that the check
 * declined and nothing was written, while an error means that a statement, the begin or the commit
 * failed. The pool's flag that an administrator exists spares has_users its query once it is set.
 */
#include "db/admins.hpp"

#include "db/audit.hpp"
#include "db/transaction.hpp"
#include "log/logger.hpp"
#include "util/clock.hpp"

namespace dorvane::db {

namespace {

// The success row of a change, inside the change's transaction. A row that cannot be written
// is logged as log_audit logs it; the change stands (only the failed statement is undone).
void write_success_row(Connection& c, std::string_view actor, std::string_view action, std::string_view target) {
  // These changes concern no registered server, hence the empty server id. The default Status{} is
  // the success outcome, which insert_audit_row turns into "success" with a NULL detail.
  const AuditRecord record{std::string(actor), std::string(action), std::string(target), std::nullopt};
  log_lost_audit_row(action, insert_audit_row(c, record, Status{}));
}

Result<int64_t> count_users(Connection& c) {
  auto rows = c.query(kCountUsers);
  if (!rows) return std::move(rows).take_error();
  // COUNT(*) gives one row even for an empty table, so no row at all is an error. Taking it for 0
  // would let create_first_admin insert an account on a false reading.
  if (rows->empty()) return fail("the administrator count gave no row");
  return rows->front().i64("count");
}

}  // namespace

asio::awaitable<Result<bool>> has_users(Pool& pool) {
  if (pool.admin_known_to_exist()) co_return true;
  auto job = [](Connection& c) -> Result<bool> {
    auto n = count_users(c);
    if (!n) return std::move(n).take_error();
    return *n > 0;
  };
  auto r = co_await pool.run(std::move(job));
  // Only a count above 0 sets the flag. After a failure or a count of 0 the next call asks the
  // database again, so an administrator created in between is still found.
  if (r && *r) pool.note_admin_exists();
  co_return r;
}

asio::awaitable<Result<bool>> create_first_admin(Pool& pool, std::string username, std::string password_hash) {
  // The job runs on another thread but may refer to `username` and `password_hash`: they are
  // by-value parameters kept in the coroutine's frame, which stays suspended until the job has
  // ended.
  auto job = [&](Connection& c) -> Result<bool> {
    ImmediateTransaction tx(c);
    if (!tx.began()) return fail(tx.begin_error());
    // The count must come after the transaction has begun. Of two set-ups at once, the second can
    // begin only when the first has ended; it then counts 1 and gives false instead of inserting a
    // second first administrator.
    auto n = count_users(c);
    if (!n) return std::move(n).take_error();
    if (*n > 0) return false;
    auto ins = c.execute(kInsertUser, {username, password_hash});
    if (!ins) return std::move(ins).take_error();
    if (auto s = tx.commit(); !s) return std::move(s).take_error();
    return true;
  };
  auto r = co_await pool.run(std::move(job));
  // Inserted or found: either way an administrator exists now.
  if (r) pool.note_admin_exists();
  co_return r;
}

asio::awaitable<Result<std::optional<std::string>>> login_password_hash(Pool& pool, std::string username) {
  auto job = [&username](Connection& c) -> Result<std::optional<std::string>> {
    auto rows = c.query(kSelectPasswordHash, {username});
    if (!rows) return std::move(rows).take_error();
    // An unknown name is a successful result holding an empty optional, which keeps it apart from
    // a query that failed.
    if (rows->empty()) return std::optional<std::string>();
    auto h = rows->front().text("password_hash");
    if (!h) return std::move(h).take_error();
    return std::optional<std::string>(std::move(h.value()));
  };
  auto r = co_await pool.run(std::move(job));
  co_return r;
}

asio::awaitable<Result<std::vector<std::string>>> list_admin_names(Pool& pool) {
  auto job = [](Connection& c) -> Result<std::vector<std::string>> {
    auto rows = c.query(kListAdminNames);
    if (!rows) return std::move(rows).take_error();
    std::vector<std::string> names;
    names.reserve(rows->size());
    for (const auto& row : *rows) {
      auto n = row.text("username");
      if (!n) return std::move(n).take_error();
      names.push_back(std::move(n.value()));
    }
    return names;
  };
  auto r = co_await pool.run(std::move(job));
  co_return r;
}

asio::awaitable<Result<bool>> admin_name_taken(Pool& pool, std::string username) {
  auto job = [&username](Connection& c) -> Result<bool> {
    auto rows = c.query(kAdminNameTaken, {username});
    if (!rows) return std::move(rows).take_error();
    return !rows->empty();
  };
  auto r = co_await pool.run(std::move(job));
  co_return r;
}

asio::awaitable<Result<bool>> add_admin(Pool& pool, std::string username, std::string password_hash, std::string actor) {
  auto job = [&](Connection& c) -> Result<bool> {
    ImmediateTransaction tx(c);
    if (!tx.began()) return fail(tx.begin_error());
    // Asked again under the write lock, since an earlier answer from admin_name_taken may be out
    // of date by now. The comparison ignores ASCII case: with "Anna" stored, adding "anna" gives
    // false and leaves no audit row.
    auto taken = c.query(kAdminNameTaken, {username});
    if (!taken) return std::move(taken).take_error();
    if (!taken->empty()) return false;
    auto ins = c.execute(kInsertUser, {username, password_hash});
    if (!ins) return std::move(ins).take_error();
    write_success_row(c, actor, audit_action::kSettingsAdminCreate, username);
    if (auto s = tx.commit(); !s) return std::move(s).take_error();
    return true;
  };
  auto r = co_await pool.run(std::move(job));
  co_return r;
}

asio::awaitable<Result<bool>> admin_exists(Pool& pool, std::string username) {
  auto job = [&username](Connection& c) -> Result<bool> {
    auto rows = c.query(kAdminExists, {username});
    if (!rows) return std::move(rows).take_error();
    return !rows->empty();
  };
  auto r = co_await pool.run(std::move(job));
  co_return r;
}

// Opens no transaction of its own, so the caller's must cover it together with the account's
// change. What selects the statement is whether a key is present, not its text: an empty string
// still takes the first branch.
Result<int64_t> delete_admin_sessions(Connection& c, const std::string& username,
                                      const std::optional<std::string>& keep_session_key) {
  if (keep_session_key) return c.execute(kDeleteOtherUserSessions, {username, *keep_session_key});
  return c.execute(kDeleteUserSessions, {username});
}

asio::awaitable<Result<bool>> delete_admin_and_sessions(Pool& pool, std::string username, std::string actor) {
  auto job = [&](Connection& c) -> Result<bool> {
    ImmediateTransaction tx(c);
    if (!tx.began()) return fail(tx.begin_error());
    // The statement tests the count and deletes in one step. With two administrators 2 > 1 holds
    // and the row goes; with one left, 1 > 1 fails, 0 rows are deleted and the sessions stay
    // untouched.
    auto deleted = c.execute(kDeleteAdminUnlessLast, {username});
    if (!deleted) return std::move(deleted).take_error();
    if (*deleted == 0) return false;
    auto sessions = delete_admin_sessions(c, username, std::nullopt);
    if (!sessions) return std::move(sessions).take_error();
    write_success_row(c, actor, audit_action::kSettingsAdminDelete, username);
    if (auto s = tx.commit(); !s) return std::move(s).take_error();
    return true;
  };
  auto r = co_await pool.run(std::move(job));
  // Inserted or found: either way an administrator exists now.
  if (r) pool.note_admin_exists();
  co_return r;
}

asio::awaitable<std::optional<std::string>> admin_password_hash(Pool& pool, std::string username) {
  auto r = co_await login_password_hash(pool, std::move(username));
  // A failed query and a missing account look the same to the caller here; login_password_hash is
  // the one to call when the difference matters.
  if (!r) co_return std::nullopt;
  co_return std::move(r.value());
}

asio::awaitable<Status> change_admin_password(Pool& pool, std::string username, std::string password_hash,
                                              std::string keep_session_key) {
  auto job = [&](Connection& c) -> Status {
    ImmediateTransaction tx(c);
    if (!tx.began()) return fail(tx.begin_error());
    auto updated = c.execute(kSetAdminPasswordHash, {password_hash, username});
    if (!updated) return std::move(updated).take_error();
    // An UPDATE that matches no row is not an error to SQLite, so the row count is what reveals
    // that the account was removed meanwhile. Returning here also leaves its sessions alone.
    if (*updated == 0) return fail(std::string(kAccountGoneMessage));
    std::optional<std::string> keep(keep_session_key);
    auto sessions = delete_admin_sessions(c, username, keep);
    if (!sessions) return std::move(sessions).take_error();
    // The administrator is both actor and target, as the password changed is their own.
    write_success_row(c, username, audit_action::kSettingsPasswordChange, username);
    return tx.commit();
  };
  auto s = co_await pool.run(std::move(job));
  co_return s;
}

}  // namespace dorvane::db
