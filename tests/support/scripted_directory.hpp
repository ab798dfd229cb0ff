#pragma once
// A scripted directory: the fake LDAP server answering as a domain controller, the directory
// connection to it that the pages get from connect_with_base, and small readers of what was
// sent (the read of the naming contexts a change begins with among them). A test file of the
// directory, health or fix rooms says `using namespace dorvane::test::scripted_directory;`
// inside its own namespace.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "directory/connection.hpp"
#include "ldap/filter_parser.hpp"
#include "ldap/messages.hpp"
#include "support/fake_ldap_server.hpp"
#include "util/result.hpp"

namespace dorvane::test {

// The BER a filter text is sent as (what the fake server records).
inline std::string ber_filter(const std::string& text) {
  auto f = dorvane::ldap::parse_filter(text);
  EXPECT_TRUE(f.ok()) << text;
  return f.ok() ? *f : std::string();
}

// "ok", or the failure's text.
inline std::string text_of(const dorvane::Status& s) { return s ? "ok" : s.error(); }

// The requests of one kind (a protocolOp tag such as op::kModifyRequest), in their order.
inline std::vector<FakeRequest> of_kind(const std::vector<FakeRequest>& reqs, std::uint8_t kind) {
  std::vector<FakeRequest> out;
  for (const auto& r : reqs)
    if (r.op == kind) out.push_back(r);
  return out;
}

// What the root DSE of a forest root domain's DC lists as its namingContexts.
inline std::vector<std::string> forest_root_contexts(const std::string& base) {
  return {base, "CN=Configuration," + base, "CN=Schema,CN=Configuration," + base, "DC=DomainDnsZones," + base,
          "DC=ForestDnsZones," + base};
}

// A script that answers the root DSE as the DC of a forest root domain `base` does (its
// defaultNamingContext and the forest_root_contexts), and every other request as `rest` does;
// with success when there is no `rest`.
inline FakeScript dc_of(std::string base, FakeScript rest = {}) {
  return [base = std::move(base), rest = std::move(rest)](const FakeRequest& req, FakeLdapSession& s) {
    if (req.op == dorvane::ldap::op::kSearchRequest && req.dn.empty()) {
      s.entry(req.id, "", {{"defaultNamingContext", {base}}, {"namingContexts", forest_root_contexts(base)}});
      return s.answer(req);
    }
    if (rest) return rest(req, s);
    s.answer(req);
  };
}

// Whether the request is the read of the naming contexts.
inline bool is_naming_contexts_read(const FakeRequest& req) {
  return req.op == dorvane::ldap::op::kSearchRequest && req.dn.empty() &&
         req.attrs == std::vector<std::string>{"namingContexts"};
}

// The requests after the one read of the naming contexts that a change taking a DN from a form
// begins with (which must be the first).
inline std::vector<FakeRequest> after_naming_contexts(std::vector<FakeRequest> reqs) {
  EXPECT_FALSE(reqs.empty());
  if (reqs.empty()) return reqs;
  EXPECT_TRUE(is_naming_contexts_read(reqs.front())) << "the first request reads " << reqs.front().dn;
  reqs.erase(reqs.begin());
  return reqs;
}

// Runs `body` with a connection to the fake server whose base DN is `base_dn`, opened with
// `budget` (none: one of its own, of the default limits).
inline void on_directory(FakeLdapServer& server, const std::string& base_dn,
                         std::function<boost::asio::awaitable<void>(dorvane::directory::DirectoryConnection&)> body,
                         std::shared_ptr<dorvane::ldap::AnswerBudget> budget = nullptr) {
  bool ran = false;
  EXPECT_TRUE(run_io([&]() -> boost::asio::awaitable<void> {
    auto handle = co_await connect_fake(server.port(), budget);
    if (!handle) {
      ADD_FAILURE() << handle.error();
      co_return;
    }
    dorvane::directory::DirectoryConnection conn{std::move(*handle), base_dn};
    co_await body(conn);
    ran = true;
  }));
  EXPECT_TRUE(ran);
}

namespace scripted_directory {

using namespace dorvane::test::fake_ldap;
using dorvane::test::after_naming_contexts;
using dorvane::test::ber_filter;
using dorvane::test::dc_of;
using dorvane::test::forest_root_contexts;
using dorvane::test::is_naming_contexts_read;
using dorvane::test::of_kind;
using dorvane::test::on_directory;
using dorvane::test::text_of;

}  // namespace scripted_directory

// The scripted directory as the DC of one domain, DC=example,DC=test, for the tests that need
// no base DN of their own: that base DN and a connection to it. A test file says
// `using namespace dorvane::test::example_dc;` (the names of scripted_directory with it)
// inside its own namespace.
namespace example_dc {

using namespace dorvane::test::scripted_directory;

// The base DN of the scripted directory (what its root DSE answers when scripted by dc_of).
inline const std::string kBase = "DC=example,DC=test";

// Runs `body` with a connection to the fake server whose base DN is kBase.
inline void on_directory(FakeLdapServer& server,
                         std::function<asio::awaitable<void>(directory::DirectoryConnection&)> body) {
  dorvane::test::on_directory(server, kBase, std::move(body));
}

}  // namespace example_dc

}  // namespace dorvane::test
