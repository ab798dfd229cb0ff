// The directory connection of a request: ldap_connect, then the base DN read from the root
// DSE's defaultNamingContext, against a scripted LDAP server (the requests sent, the value
// taken, the failures).
#include "directory/connection.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ldap/filter_parser.hpp"
#include "ldap/messages.hpp"
#include "support/fake_ldap_server.hpp"
#include "support/ldap_connect.hpp"

namespace dorvane::directory {
namespace {

using namespace test::fake_ldap;
using ldap::parse_filter;
using test::root_dse_script;
using test::target_for;

// connect_with_base's outcome as one text: "base [<dn>]" or the failure text. The connection
// is dropped before the io_context runs dry, as at the end of a request.
std::string connect_text(const ldap::ConnectTarget& target) {
  std::string out = "(did not finish)";
  bool finished = test::run_io([&]() -> asio::awaitable<void> {
    auto conn = co_await connect_with_base(target);
    out = conn ? "base [" + conn->base_dn + "]" : conn.error();
  });
  EXPECT_TRUE(finished) << "the io_context did not run dry";
  return out;
}

TEST(ConnectWithBase, BindsReadsTheRootDseAndSendsExactlyThoseRequests) {
  FakeLdapServer server(root_dse_script({{"defaultNamingContext", {"DC=dorvane,DC=test", "DC=second"}}}));
  EXPECT_EQ(connect_text(target_for(server.url())), "base [DC=dorvane,DC=test]");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].op, op::kBindRequest);
  EXPECT_EQ(reqs[0].version, 3);
  EXPECT_EQ(reqs[0].dn, test::kAdministratorDn);
  EXPECT_EQ(reqs[0].password, "secret");
  EXPECT_EQ(reqs[1].op, op::kSearchRequest);
  EXPECT_EQ(reqs[1].dn, "");
  EXPECT_EQ(reqs[1].scope, 0);
  EXPECT_EQ(reqs[1].deref, 0);
  EXPECT_EQ(reqs[1].size_limit, 0);
  EXPECT_EQ(reqs[1].time_limit, 0);
  EXPECT_FALSE(reqs[1].types_only);
  auto filter = parse_filter("(objectClass=*)");
  ASSERT_TRUE(filter.ok());
  EXPECT_EQ(reqs[1].filter, *filter);
  EXPECT_EQ(reqs[1].attrs, std::vector<std::string>{"defaultNamingContext"});

  // The connection ends with the request; no Unbind is ever sent.
  EXPECT_TRUE(server.wait_closed(1));
  EXPECT_FALSE(server.saw_unbind());
}

TEST(ConnectWithBase, SendsCredentialsAsStoredAnAnonymousBindIncluded) {
  FakeLdapServer server(root_dse_script({{"defaultNamingContext", {"DC=x"}}}));
  EXPECT_EQ(connect_text(target_for(server.url(), "", "")), "base [DC=x]");
  EXPECT_EQ(connect_text(target_for(server.url(), " Administrator@dorvane.test ", " pass word ")), "base [DC=x]");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].dn, "");
  EXPECT_EQ(reqs[0].password, "");
  EXPECT_EQ(reqs[2].dn, " Administrator@dorvane.test ");
  EXPECT_EQ(reqs[2].password, " pass word ");
}

TEST(ConnectWithBase, TakesTheFirstValueOfTheAttributeInAnyCaseAsItStands) {
  struct Case {
    AttrValues attrs;
    std::string expected;
  };
  const std::string kNoBase = "Could not determine domain base DN from server";
  const Case cases[] = {
      {{{"defaultNamingContext", {" DC=spaced , DC=x "}}}, "base [ DC=spaced , DC=x ]"},
      {{{"defaultNamingContext", {""}}}, "base []"},
      {{{"other", {"x"}}, {"defaultNamingContext", {"DC=b"}}}, "base [DC=b]"},
      {{{"defaultNamingContext", {}}}, kNoBase},
      {{{"defaultnamingcontext", {"DC=x"}}}, "base [DC=x]"},
      {{{"namingContexts", {"DC=x"}}}, kNoBase},
      {{}, kNoBase},
  };
  for (const auto& c : cases) {
    FakeLdapServer server(root_dse_script(c.attrs));
    EXPECT_EQ(connect_text(target_for(server.url())), c.expected);
    EXPECT_TRUE(server.wait_closed(1));
    EXPECT_FALSE(server.saw_unbind());
  }
}

TEST(ConnectWithBase, FailsWithoutARootDseEntryOrWhenOnlyByteValuesCome) {
  FakeLdapServer none;  // answers the search with success and no entry
  EXPECT_EQ(connect_text(target_for(none.url())), "Could not determine domain base DN from server");
  // A value that is not UTF-8 is a byte value, never a text one.
  FakeLdapServer bytes(root_dse_script({{"defaultNamingContext", {"DC=\xFF"}}}));
  EXPECT_EQ(connect_text(target_for(bytes.url())), "Could not determine domain base DN from server");
}

TEST(ConnectWithBase, GivesTheRootDseSearchFailureUnchanged) {
  FakeLdapServer server([](const FakeRequest& req, FakeLdapSession& s) {
    if (req.op == op::kSearchRequest) {
      s.entry(req.id, "", {{"defaultNamingContext", {"DC=x"}}});
      s.answer(req, 1, "", "00002020: Operation unavailable without authentication");
    } else {
      s.answer(req);
    }
  });
  EXPECT_EQ(connect_text(target_for(server.url())),
            "LDAP operation result: rc=1 (operationsError), dn: \"\", text: \"00002020: Operation unavailable "
            "without authentication\"");
  EXPECT_TRUE(server.wait_closed(1));
}

}  // namespace
}  // namespace dorvane::directory
