// Where a change may reach: the pure test of a DN against the base DN and the naming contexts,
// and the one root DSE read that gives the naming contexts to a change.
#include "directory/domain_partition.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ldap/messages.hpp"
#include "support/scripted_directory.hpp"

namespace dorvane::directory {
namespace {

using namespace test::scripted_directory;

const std::string kBase = "DC=corp,DC=lan";
const std::vector<std::string> kContexts = forest_root_contexts(kBase);

TEST(InDomainPartition, TheBaseAndBelowItButNoneOfTheOtherContexts) {
  struct Case {
    std::string dn;
    bool inside;
  };
  const std::vector<Case> cases = {
      {kBase, true},
      {"OU=Sales," + kBase, true},
      {"ou=sales, dc=CORP, dc=lan", true},
      {"OU=East,OU=Sales," + kBase, true},
      {"CN=Users," + kBase, true},
      {"OU=Sales\\, East," + kBase, true},
      {"OU=\\#1," + kBase, true},
      {"CN=Configurations," + kBase, true},  // a name that only begins like a context
      {"CN=System," + kBase, true},
      // The other naming contexts and what lies below them.
      {"CN=Configuration," + kBase, false},
      {"CN=Services,CN=Configuration," + kBase, false},
      {"CN=Schema,CN=Configuration," + kBase, false},
      {"CN=User,CN=Schema,CN=Configuration," + kBase, false},
      {"DC=DomainDnsZones," + kBase, false},
      {"CN=MicrosoftDNS,DC=ForestDnsZones," + kBase, false},
      // ... however they are spelled: as the directory reads the DN, not as its text looks.
      {"cn=CONFIGURATION,dc=Corp,DC=LAN", false},
      {"CN=x, CN = Configuration ," + kBase, false},
      {"CN=x,CN=Conf\\69guration," + kBase, false},
      {"CN=x,CN=\\20Configuration\\20," + kBase, false},
      {"CN=x,CN=Configuration\\00x," + kBase, false},
      {"CN=x,CN=Conf\xC4\xB1guration," + kBase, false},
      {"CN=x,DC=DomainDn\xC5\xBFZones," + kBase, false},
      // Outside the base DN, or not plainly a DN at all.
      {"DC=lan", false},
      {"OU=Sales,DC=other,DC=lan", false},
      {"OU=x\\,DC=corp,DC=lan", false},  // an escaped comma separates nothing
      {"", false},
      {"OU=x," + kBase + ",", false},
      {"<GUID=0f6c1a2e11114abc8def444455556666>", false},
      {"<GUID=0f6c1a2e11114abc8def444455556666>;OU=x," + kBase, false},
      {"OU=a+CN=b," + kBase, false},
      {"2.5.4.11=x," + kBase, false},
      {"OU=x;DC=corp;DC=lan", false},
      {"OU=\\FF," + kBase, false},
  };
  for (const auto& c : cases) EXPECT_EQ(in_domain_partition(c.dn, kBase, kContexts), c.inside) << c.dn;
}

TEST(InDomainPartition, WhichNamingContextsCarveOutOfTheBase) {
  struct Case {
    const char* what;
    std::string dn, base;
    std::vector<std::string> contexts;
    bool inside;
  };
  const std::string child = "DC=child," + kBase;
  const std::vector<Case> cases = {
      {"no contexts listed", "CN=Configuration," + kBase, kBase, {}, true},
      {"the base DN itself listed", "OU=x," + kBase, kBase, {kBase}, true},
      // A child domain's DC lists the forest's configuration, which lies above its base DN.
      {"a child domain's OU", "OU=x," + child, child,
       {child, "CN=Configuration," + kBase, "DC=DomainDnsZones," + child}, true},
      {"a child domain's DNS partition", "CN=MicrosoftDNS,DC=DomainDnsZones," + child, child,
       {child, "CN=Configuration," + kBase, "DC=DomainDnsZones," + child}, false},
      {"the forest root seen from the child", "OU=x," + kBase, child, {child}, false},
      {"a context listed above the base", "OU=x," + kBase, kBase, {"DC=lan"}, true},
      {"a context that is no DN", "OU=x," + kBase, kBase, {"<odd>"}, false},
      {"a base DN that is no DN", "OU=x,DC=lan", "", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(in_domain_partition(c.dn, c.base, c.contexts), c.inside) << c.what;
}

// A root DSE answering `contexts` (none: no such attribute), or the result code `rc`.
test::FakeScript root_dse(std::vector<std::string> contexts, int rc = 0) {
  if (rc != 0) return [rc](const FakeRequest& req, FakeLdapSession& s) { s.answer(req, rc, "", "refused"); };
  ldap::AttrValues attrs;
  if (!contexts.empty()) attrs.push_back({"namingContexts", std::move(contexts)});
  return test::root_dse_script(std::move(attrs));
}

TEST(DomainPartitionCheck, OneRootDseReadThenTheVerdict) {
  struct Case {
    const char* what;
    test::FakeScript script;
    std::string dn, outcome;
  };
  const std::vector<Case> cases = {
      {"inside", root_dse(kContexts), "OU=Sales," + kBase, "ok"},
      {"in the configuration", root_dse(kContexts), "CN=x,CN=Configuration," + kBase,
       "Failed to delete OU (must be empty): 'CN=x,CN=Configuration," + kBase + "' is not in the domain partition"},
      {"no naming contexts", root_dse({}), "OU=Sales," + kBase, "Could not determine naming contexts from server"},
      {"the read refused", root_dse(kContexts, 50), "OU=Sales," + kBase,
       "LDAP operation result: rc=50 (insufficientAccessRights), dn: \"\", text: \"refused\""},
  };
  for (const auto& c : cases) {
    FakeLdapServer server(c.script);
    std::string got;
    test::on_directory(server, kBase, [&](DirectoryConnection& conn) -> asio::awaitable<void> {
      got = text_of(co_await domain_partition_check(conn, c.dn, "Failed to delete OU (must be empty): "));
    });
    EXPECT_EQ(got, c.outcome) << c.what;
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u) << c.what;
    EXPECT_EQ(reqs[0].op, op::kSearchRequest);
    EXPECT_EQ(reqs[0].dn, "");
    EXPECT_EQ(reqs[0].scope, 0);
    EXPECT_EQ(reqs[0].filter, ber_filter("(objectClass=*)"));
    EXPECT_EQ(reqs[0].attrs, std::vector<std::string>{"namingContexts"});
  }
  // A connection lost during the read: the client's own text, no prefix.
  FakeLdapServer closing([](const FakeRequest&, FakeLdapSession& s) { s.close(); });
  std::string got;
  test::on_directory(closing, kBase, [&](DirectoryConnection& conn) -> asio::awaitable<void> {
    got = text_of(co_await domain_partition_check(conn, "OU=Sales," + kBase, "Failed to link GPO: "));
  });
  EXPECT_NE(got, "ok");
  EXPECT_EQ(got.find("Failed to"), std::string::npos) << got;
}

}  // namespace
}  // namespace dorvane::directory
