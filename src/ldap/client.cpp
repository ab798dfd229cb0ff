/*
 * Turns each LDAP operation into an encoder that takes a message id, and hands it to the
 * connection's driver through execute(), which puts a deadline on the wait. A search passes its
 * whole outcome on, the other operations only the result inside it. A handle without a connection
 * answers with an error or with defaults. start_connection() makes a driver, starts it and wraps
 * it in a handle.
 */
#include "ldap/client.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>

#include "ldap/driver.hpp"
#include "ldap/filter_parser.hpp"
#include "ldap/limits.hpp"
#include "ldap/messages.hpp"

namespace dorvane::ldap {

namespace {

// A default-constructed handle belongs to no connection; it can send nothing.
Error no_connection() { return client_error("op send error: no connection"); }

Result<LdapResult> plain_result(Result<SearchResult>&& o) {
  if (!o) return std::move(o).take_error();
  return std::move(o.value().result);
}

}  // namespace

// A handle without a connection counts as ended, so a caller testing this needs no separate check
// for it.
std::optional<std::string> Handle::ended() const {
  if (!conn_) return std::string("no connection");
  return conn_->driver().failure_text();
}

AnswerBudget::Charge Handle::take_answer_charge() {
  if (!conn_) return AnswerBudget::Charge();
  return conn_->driver().take_delivered();
}

LdapLimits Handle::limits() const {
  if (!conn_) return LdapLimits{};
  return conn_->driver().limits();
}

asio::awaitable<Result<SearchResult>> Handle::execute(OpKind kind, std::function<std::string(std::int32_t)> encode) {
  auto conn = conn_;  // keeps the connection alive for the whole operation
  if (!conn) co_return no_connection();

  // The deadline drops the whole connection: an answer that arrives late has nowhere to go,
  // and a server that does not answer one request is not trusted with the next.
  const auto timeout = conn->driver().limits().operation_timeout;
  // Shared with the timer's handler, because cancel() only queues that handler: it can still run
  // after this coroutine's frame is gone. The handler holds the driver for the same reason.
  auto expired = std::make_shared<std::atomic<bool>>(false);
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto on_expiry = [driver = conn->driver().shared_from_this(), expired, timeout](const boost::system::error_code& ec) {
    if (ec) return;  // cancelled: the answer came first
    // Set before the abort, so that the flag is already up when the aborted operation resumes
    // below.
    expired->store(true);
    driver->abort(client_error(operation_timeout_text(timeout)));
  };
  timer.async_wait(std::move(on_expiry));
  auto outcome = co_await conn->driver().execute(kind, std::move(encode));
  timer.cancel();
  // Reports the time-out whatever error the abort surfaced as; an answer that did come through is
  // returned even when the timer has fired.
  if (!outcome && expired->load()) co_return client_error(operation_timeout_text(timeout));
  co_return outcome;
}

asio::awaitable<Result<LdapResult>> Handle::simple_bind(std::string dn, std::string password) {
  // Capturing by reference works because dn and password live in this coroutine's frame, which
  // stays suspended here until execute() has finished; the operations below rely on the same.
  std::function<std::string(std::int32_t)> encode = [&](std::int32_t id) { return encode_bind_request(id, dn, password); };
  co_return plain_result(co_await execute(OpKind::Bind, std::move(encode)));
}

asio::awaitable<Result<SearchResult>> Handle::search(std::string base, Scope scope, std::string filter,
                                                      std::vector<std::string> attrs) {
  std::vector<Control> none;
  co_return co_await search_with_controls(std::move(base), scope, std::move(filter), std::move(attrs), std::move(none));
}

asio::awaitable<Result<SearchResult>> Handle::search_with_controls(std::string base, Scope scope, std::string filter,
                                                                    std::vector<std::string> attrs,
                                                                    std::vector<Control> controls) {
  // Tested before the filter is parsed, so an empty handle reports the missing connection even
  // when the filter is malformed too.
  if (!conn_) co_return no_connection();
  // Parsed up front, so a malformed filter is reported without anything reaching the driver.
  auto ber_filter = parse_filter(filter);
  if (!ber_filter) co_return client_error(ber_filter.error());
  std::function<std::string(std::int32_t)> encode = [&](std::int32_t id) {
    return encode_search_request(id, base, scope, *ber_filter, attrs, controls);
  };
  co_return co_await execute(OpKind::Search, std::move(encode));
}

asio::awaitable<Result<LdapResult>> Handle::add(std::string dn, AttrValues attrs) {
  if (!conn_) co_return no_connection();
  // Refused before anything is queued, so that nothing reaches the server.
  for (const auto& [name, values] : attrs) {
    if (values.empty()) co_return client_error("empty value set for Add");
  }
  std::function<std::string(std::int32_t)> encode = [&](std::int32_t id) {
    // value() is taken without a test, relying on the loop above to have turned away empty value
    // sets.
    return std::move(encode_add_request(id, dn, attrs)).value();
  };
  co_return plain_result(co_await execute(OpKind::Add, std::move(encode)));
}

asio::awaitable<Result<LdapResult>> Handle::modify(std::string dn, std::vector<Mod> mods) {
  std::function<std::string(std::int32_t)> encode = [&](std::int32_t id) { return encode_modify_request(id, dn, mods); };
  co_return plain_result(co_await execute(OpKind::Modify, std::move(encode)));
}

asio::awaitable<Result<LdapResult>> Handle::del(std::string dn) {
  std::function<std::string(std::int32_t)> encode = [&](std::int32_t id) { return encode_del_request(id, dn); };
  co_return plain_result(co_await execute(OpKind::Del, std::move(encode)));
}

asio::awaitable<Result<LdapResult>> Handle::modify_dn(std::string dn, std::string new_rdn, bool delete_old_rdn,
                                                       std::optional<std::string> new_superior) {
  std::function<std::string(std::int32_t)> encode = [&](std::int32_t id) {
    return encode_modify_dn_request(id, dn, new_rdn, delete_old_rdn, new_superior);
  };
  co_return plain_result(co_await execute(OpKind::ModifyDn, std::move(encode)));
}

Handle start_connection(std::unique_ptr<Transport> transport, std::shared_ptr<AnswerBudget> budget,
                        std::shared_ptr<AnswerBudget::Share> share) {
  // Without a transport or a budget the caller gets an empty handle, whose operations fail with
  // the no-connection error; a missing share is passed on as it is.
  if (!transport || !budget) return Handle();
  auto driver = std::make_shared<Driver>(std::move(transport), std::move(budget), std::move(share));
  driver->start();
  return Handle(std::make_shared<Connection>(std::move(driver)));
}

}  // namespace dorvane::ldap
