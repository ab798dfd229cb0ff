/*
 * Builds targets for the LDAP client and turns the outcome of connecting to one into a text that a
 * test can compare. The connect and the search after it run as one coroutine under run_io, which
 * leaves its result in a local string.
 */
#include "support/ldap_connect.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <utility>
#include <vector>

#include "support/fake_ldap_server.hpp"

namespace dorvane::test {

namespace asio = boost::asio;

ldap::ConnectTarget target_for(const std::string& url, std::string bind_dn, std::string password) {
  ldap::ConnectTarget target;
  target.url = url;
  target.bind_dn = std::move(bind_dn);
  target.bind_password = std::move(password);
  target.answers = std::make_shared<ldap::AnswerBudget>();
  return target;
}

std::string ldap_connect_text(const ldap::ConnectTarget& target) {
  // Still stands when the coroutine does not reach its end.
  std::string out = "(did not finish)";
  bool finished = run_io([&]() -> asio::awaitable<void> {
    auto handle = co_await ldap::ldap_connect(target);
    if (!handle) {
      out = handle.error();
      co_return;
    }
    std::vector<std::string> attrs{"defaultNamingContext"};
    auto found = co_await handle->search("", ldap::Scope::Base, "(objectClass=*)", std::move(attrs));
    // A failed search, no entry and a missing value all end as "no base DN".
    const std::vector<std::string>* base =
        found && !found->entries.empty() ? found->entries.front().text("defaultNamingContext") : nullptr;
    out = base && !base->empty() ? "base [" + base->front() + "]" : "no base DN";
  });
  EXPECT_TRUE(finished) << "the io_context did not run dry";
  return out;
}

}  // namespace dorvane::test
