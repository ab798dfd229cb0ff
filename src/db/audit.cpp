/*
 * Writes and reads `audit_log` in three ways that differ in how a row is tied to its change.
 * log_audit records an outcome already known, run_audited commits the row together with a database
 * change, and open_audit_row with complete_audit_row brackets a change made elsewhere: open first,
 * keep the id, then complete with the outcome. Where a row's loss must not alter the change's
 * result, the write's Status goes to log_lost_audit_row instead of the caller.
 */
#include "db/audit.hpp"

#include "db/transaction.hpp"

#include "log/logger.hpp"
#include "util/clock.hpp"

namespace dorvane::db {

void log_lost_audit_row(std::string_view action, const Status& written) {
  if (!written) log::error("Dorvane::audit", "Failed to write the audit row for {}: {}", action, written.error());
}

asio::awaitable<void> log_audit(Pool& pool, std::string actor, std::string action, std::string target,
                                std::optional<int64_t> server_id, Status outcome) {
  // Taken before the job is queued, so that a wait for a worker or a connection does not shift the
  // recorded time.
  const int64_t at = unix_now();
  const AuditRecord record{std::move(actor), std::move(action), std::move(target), server_id};
  auto job = [&](Connection& c) -> Status { return insert_audit_row(c, record, outcome, at); };
  Status written = co_await pool.run(std::move(job));
  // The change itself stands either way; a lost row must at least be seen in the log.
  log_lost_audit_row(record.action, written);
}

Status insert_audit_row(Connection& c, const AuditRecord& record, const Status& outcome, int64_t at) {
  std::string result = outcome ? "success" : "failure";
  std::optional<std::string> detail;
  if (!outcome) detail = outcome.error();
  auto r = c.execute(kInsertAuditRow, {at, record.actor, record.action, record.target, record.server_id, result, detail});
  if (!r) return std::move(r).take_error();
  return {};
}

Status run_audited(Connection& c, const AuditRecord& record, const std::function<Status(Connection&)>& change) {
  // Declared outside the block because it must outlive the transaction: the block's end rolls
  // back, and only then is the failure row inserted. Inserted any earlier, that row would be
  // undone along with the change.
  Status outcome;
  {
    ImmediateTransaction tx(c);
    if (!tx.began()) {
      outcome = fail(tx.begin_error());
    } else {
      outcome = change(c);
      if (outcome) {
        log_lost_audit_row(record.action, insert_audit_row(c, record, outcome));
        auto committed = tx.commit();
        if (committed) return outcome;
        // The success row was rolled back with the change, so the row written below carries the
        // commit's error instead and the log holds one row, not two.
        outcome = std::move(committed);
      }
    }
  }  // rolled back here unless committed
  // Nothing of the change is in the database: its failure row stands alone.
  log_lost_audit_row(record.action, insert_audit_row(c, record, outcome));
  return outcome;
}

asio::awaitable<Result<int64_t>> open_audit_row(Pool& pool, AuditRecord record) {
  const int64_t at = unix_now();
  auto job = [&](Connection& c) -> Result<int64_t> {
    // Uses query rather than execute because the INSERT ends in RETURNING id and so yields a row
    // to read.
    auto rows = c.query(kInsertOpenAuditRow,
                        {at, record.actor, record.action, record.target, record.server_id, kAuditUnderWay});
    if (!rows) return std::move(rows).take_error();
    if (rows->size() != 1) return fail("the new row gave no id");
    return rows->front().i64("id");
  };
  auto id = co_await pool.run(std::move(job));
  co_return id;
}

asio::awaitable<void> complete_audit_row(Pool& pool, int64_t id, std::string_view action, Status outcome,
                                         std::optional<std::string> note) {
  const int64_t at = unix_now();
  auto job = [&](Connection& c) -> Status {
    std::string result = outcome ? "success" : "failure";
    std::optional<std::string> detail = outcome ? std::move(note) : std::optional<std::string>(outcome.error());
    auto r = c.execute(kCompleteAuditRow, {at, result, detail, id, kAuditUnderWay});
    if (!r) return std::move(r).take_error();
    // The UPDATE matches only while the result is still "under way". Completing the same id twice
    // therefore changes 0 rows the second time, keeps the first outcome and is logged as a lost
    // row.
    if (*r != 1) return fail("row " + std::to_string(id) + " is not under way");
    return {};
  };
  Status written = co_await pool.run(std::move(job));
  log_lost_audit_row(action, written);
}

asio::awaitable<Result<std::vector<AuditEntry>>> recent_audit(Pool& pool, int64_t limit) {
  auto job = [limit](Connection& c) -> Result<std::vector<AuditEntry>> {
    auto rows = c.query(kSelectRecentAudit, {limit});
    if (!rows) return std::move(rows).take_error();
    std::vector<AuditEntry> entries;
    entries.reserve(rows->size());
    for (const auto& row : *rows) {
      auto e = audit_entry_from_row(row);
      if (!e) return std::move(e).take_error();
      entries.push_back(std::move(e.value()));
    }
    return entries;
  };
  auto r = co_await pool.run(std::move(job));
  co_return r;
}

}  // namespace dorvane::db
