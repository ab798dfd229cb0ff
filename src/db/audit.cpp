#include "db/audit.hpp"

#include "log/logger.hpp"
#include "util/clock.hpp"

namespace dorvane::db {

asio::awaitable<void> log_audit(Pool& pool, std::string actor, std::string action, std::string target,
                                std::optional<int64_t> server_id, Status outcome) {
  int64_t ts = unix_now();
  std::string result = outcome ? "success" : "failure";
  std::optional<std::string> detail;
  if (!outcome) detail = outcome.error();
  auto job = [&](Connection& c) -> Status {
    auto r = c.execute(kInsertAuditRow, {ts, actor, action, target, server_id, result, detail});
    if (!r) return std::move(r).take_error();
    return {};
  };
  Status written = co_await pool.run(std::move(job));
  // The change itself stands either way; a lost row must at least be seen in the log.
  if (!written) log::error("Dorvane::audit", "Failed to write the audit row for {}: {}", action, written.error());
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
