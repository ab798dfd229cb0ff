#pragma once
// The asynchronous LDAPv3 client: a shared handle through which operations go, and a driver
// task that owns the transport. When the last copy of the handle is dropped, the driver
// closes the socket; no Unbind is ever sent.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ldap/answer_budget.hpp"
#include "ldap/limits.hpp"
#include "ldap/transport.hpp"
#include "ldap/types.hpp"

namespace dorvane::ldap {

class Connection;  // the driver's shared state (implementation detail)
enum class OpKind;

class Handle {
 public:
  Handle() = default;
  bool valid() const { return conn_ != nullptr; }

  // Why the connection has ended: the text of the failure that ended it (an operation past its
  // deadline, an answer past its bound, the server closing or resetting it, a protocol
  // violation); none while it is open. Once it has ended, every operation fails at once and
  // sends nothing. A handle of no connection gives "no connection".
  std::optional<std::string> ended() const;

  // The share of the process's bound on answers under way (ldap/answer_budget.hpp) that the answers
  // delivered through this connection so far hold. Until taken it is held by the connection and
  // given back with its last handle; a caller that keeps the answers longer (a page that is
  // still being sent) takes it and holds it as long. Nothing for a handle of no connection.
  AnswerBudget::Charge take_answer_charge();

  // The limits the connection keeps to (those of the budget it was opened with); the defaults
  // for a handle of no connection.
  LdapLimits limits() const;

  // Every operation has the operation deadline of ldap/limits.hpp, and its answer the memory
  // bound (a search's also the entry bound); past either the operation fails and the
  // connection is dropped. A caller that is cancelled while it waits for an answer (a terminal
  // cancellation of its coroutine: the request it works for has gone) ends the connection at
  // once, every operation failing with kAbandonedText (limits.hpp), unless a change (add, modify, delete,
  // rename) has been sent on it: that connection runs on, so that the change and what follows
  // it are not cut off half-way.

  // Simple bind, protocol version 3.
  asio::awaitable<Result<LdapResult>> simple_bind(std::string dn, std::string password);
  // Search with deref never, no size or time limit asked of the server, typesOnly false. A
  // filter that cannot be parsed gives "filter parse error" and sends nothing.
  asio::awaitable<Result<SearchResult>> search(std::string base, Scope scope, std::string filter,
                                                std::vector<std::string> attrs);
  // The same search with request controls (a control the server does not know and that is not
  // critical is ignored by it).
  asio::awaitable<Result<SearchResult>> search_with_controls(std::string base, Scope scope, std::string filter,
                                                              std::vector<std::string> attrs,
                                                              std::vector<Control> controls);
  // An attribute with no values gives "empty value set for Add" and sends nothing.
  asio::awaitable<Result<LdapResult>> add(std::string dn, AttrValues attrs);
  asio::awaitable<Result<LdapResult>> modify(std::string dn, std::vector<Mod> mods);
  asio::awaitable<Result<LdapResult>> del(std::string dn);
  asio::awaitable<Result<LdapResult>> modify_dn(std::string dn, std::string new_rdn, bool delete_old_rdn,
                                                 std::optional<std::string> new_superior);

  explicit Handle(std::shared_ptr<Connection> c) : conn_(std::move(c)) {}

 private:
  // Sends one request and waits for its answer, at most the operation deadline
  // (ldap/limits.hpp); past it the connection is dropped and the operation fails with
  // operation_timeout_text.
  asio::awaitable<Result<SearchResult>> execute(OpKind kind, std::function<std::string(std::int32_t)> encode);

  std::shared_ptr<Connection> conn_;
};

// Starts the driver task for an open transport (detached) and gives the first handle. The
// connection keeps to the limits of `budget` and its answers count there, and in `share` too
// when given (answer_budget.hpp).
Handle start_connection(std::unique_ptr<Transport> transport, std::shared_ptr<AnswerBudget> budget,
                        std::shared_ptr<AnswerBudget::Share> share = nullptr);

}  // namespace dorvane::ldap
