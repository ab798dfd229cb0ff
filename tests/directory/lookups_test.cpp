/*
 * Checks how names are turned into DNs and how userAccountControl is read, first against a
 * scripted LDAP server and then against a real test domain controller. Each scripted test starts a
 * server with a callback that plays the directory, runs one or more lookups in a coroutine,
 * flattens the result to a string and compares it; most then inspect the requests the server
 * recorded. The scripted half pins the exact requests and error texts, including those for refused
 * searches and broken connections. The other half shows that the same filters find, or rightly
 * miss, objects in a live directory.
 */
#include "directory/lookups.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "directory/connection.hpp"
#include "ldap/filter_parser.hpp"
#include "ldap/messages.hpp"
#include "support/scripted_directory.hpp"
#include "support/testdc.hpp"

namespace dorvane::directory {
namespace {

using namespace test::scripted_directory;

// Globals of one file are initialised from top to bottom, so this must stay above the zone
// containers that are built from it.
const std::string kBase = "DC=dorvane,DC=test";

// The "dn " prefix keeps a found DN from being mistaken for an error text, so a single string
// comparison checks both the outcome and its content.
std::string text_of(const Result<std::string>& r) { return r ? "dn " + *r : r.error(); }

using Lookup = std::function<asio::awaitable<Result<std::string>>(Handle&, std::string, std::string)>;

// What differs between the three lookups that share the tests below. The filter takes the escaped
// name and the message the raw one, so the two templates are filled with different strings.
struct NameLookupCase {
  const char* what;
  Lookup lookup;
  std::string filter_template;  // the escaped name goes where {} stands
  std::string not_found;        // ditto, with the name as passed
};

// Replaces the first {} only: "User '{}' not found" with "x" gives "User 'x' not found". A
// template without {} makes find return npos, and replace then throws std::out_of_range.
std::string fill(std::string t, const std::string& v) { return t.replace(t.find("{}"), 2, v); }

class NameLookups : public ::testing::TestWithParam<NameLookupCase> {};

TEST_P(NameLookups, SearchTheSubtreeWithTheEscapedNameAndGiveTheFirstDn) {
  const auto& c = GetParam();
  // Two entries match, and the first must win without an error; find_only_computer_dn, tested
  // further down, is the one that refuses duplicates.
  FakeLdapServer server([](const FakeRequest& req, FakeLdapSession& s) {
    s.entry(req.id, "CN=First,CN=Users,DC=dorvane,DC=test", {{"sAMAccountName", {"x"}}});
    s.entry(req.id, "CN=Second,CN=Users,DC=dorvane,DC=test", {});
    s.answer(req);
  });
  std::string got;
  on_handle(server, [&](Handle h) -> asio::awaitable<void> {
    got = text_of(co_await c.lookup(h, kBase, "a*)(b"));
  });
  EXPECT_EQ(got, "dn CN=First,CN=Users,DC=dorvane,DC=test") << c.what;
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].op, op::kSearchRequest);
  EXPECT_EQ(reqs[0].dn, kBase);
  EXPECT_EQ(reqs[0].scope, 2);
  // Each filter special becomes a backslash and its hex code: * is 2a, ) is 29 and ( is 28, so
  // "a*)(b" is sent as "a\2a\29\28b". The filters are compared in their encoded form.
  EXPECT_EQ(reqs[0].filter, ber_filter(fill(c.filter_template, "a\\2a\\29\\28b"))) << c.what;
  EXPECT_EQ(reqs[0].attrs, std::vector<std::string>{"dn"});
}

TEST_P(NameLookups, ReportMissingNamesUnescapedAndSearchFailuresUnchanged) {
  const auto& c = GetParam();
  // The base DN passed to the lookup selects the answer, so one server plays all three outcomes:
  // no match, a match cut short by a size limit, and a missing base.
  FakeLdapServer server([](const FakeRequest& req, FakeLdapSession& s) {
    if (req.dn == "DC=empty") {
      s.answer(req);
    } else if (req.dn == "DC=sizelimit") {
      // An entry does arrive here, yet the result code 4 after it must turn the lookup into a
      // failure rather than a hit.
      s.entry(req.id, "CN=a,DC=sizelimit", {});
      s.answer(req, 4, "", "size limit");
    } else {
      s.answer(req, 32, "DC=dorvane,DC=test", "no such object");
    }
  });
  std::vector<std::string> got;
  on_handle(server, [&](Handle h) -> asio::awaitable<void> {
    // The spaces at both ends and the specials have to survive into the message, which shows the
    // name as the caller passed it.
    got.push_back(text_of(co_await c.lookup(h, "DC=empty", " a*(b) ")));
    got.push_back(text_of(co_await c.lookup(h, "DC=sizelimit", "a")));
    got.push_back(text_of(co_await c.lookup(h, "DC=missing", "a")));
  });
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], fill(c.not_found, " a*(b) "));
  EXPECT_EQ(got[1], "LDAP operation result: rc=4 (sizeLimitExceeded), dn: \"\", text: \"size limit\"");
  EXPECT_EQ(got[2], "LDAP operation result: rc=32 (noSuchObject), dn: \"DC=dorvane,DC=test\", text: \"no such object\"");
}

// Runs both parameterised tests for each of the three lookups. Users and groups are matched by
// sAMAccountName, computers by cn. The last argument makes "what" part of the test name, so it
// must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Family, NameLookups,
    ::testing::Values(NameLookupCase{"user", find_user_dn, "(&(objectClass=user)(sAMAccountName={}))", "User '{}' not found"},
                      NameLookupCase{"group", find_group_dn, "(&(objectClass=group)(sAMAccountName={}))",
                                     "Group '{}' not found"},
                      NameLookupCase{"computer", find_computer_dn, "(&(objectClass=computer)(cn={}))",
                                     "Computer '{}' not found"}),
    [](const auto& info) { return std::string(info.param.what); });

// The lookup of a change: one entry gives its DN, two give the namesakes' text (the name as
// typed), none the not-found text; the search is the one of find_computer_dn.
TEST(FindOnlyComputerDn, TwoComputersOfOneNameAreNeitherOfThem) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"CN=a*)(b,CN=Computers," + kBase}, "dn CN=a*)(b,CN=Computers," + kBase},
      {{"CN=a*)(b,CN=Computers," + kBase, "CN=a*)(b,OU=Lab," + kBase}, "More than one computer is named 'a*)(b'"},
      {{}, "Computer 'a*)(b' not found"},
  };
  for (const auto& [dns, expected] : cases) {
    // Sends as many entries as the case lists, so none, one and two matches all end in a
    // successful search and differ only in their count.
    FakeLdapServer server([&dns](const FakeRequest& req, FakeLdapSession& s) {
      for (const auto& dn : dns) s.entry(req.id, dn, {});
      s.answer(req);
    });
    std::string got;
    on_handle(server, [&](Handle h) -> asio::awaitable<void> {
      got = text_of(co_await find_only_computer_dn(h, kBase, "a*)(b"));
    });
    EXPECT_EQ(got, expected);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].dn, kBase);
    EXPECT_EQ(reqs[0].scope, 2);
    EXPECT_EQ(reqs[0].filter, ber_filter("(&(objectClass=computer)(cn=a\\2a\\29\\28b))"));
    EXPECT_EQ(reqs[0].attrs, std::vector<std::string>{"dn"});
  }
}

TEST(NameLookup, AConnectionBrokenMidSearchGivesTheClientsText) {
  // The connection is reset before any entry or result. The name lookups report this as a search
  // that ended early, unlike find_zone_dn, which gives the connection's own error.
  FakeLdapServer server([](const FakeRequest&, FakeLdapSession& s) { s.reset(); });
  std::string got;
  on_handle(server, [&](Handle h) -> asio::awaitable<void> { got = text_of(co_await find_user_dn(h, kBase, "x")); });
  EXPECT_EQ(got, "premature end of search stream");
}

// --- zones -----------------------------------------------------------------------------------

const std::string kC1 = "CN=MicrosoftDNS,DC=DomainDnsZones," + kBase;
const std::string kC2 = "CN=MicrosoftDNS,CN=System," + kBase;
// The parent of the first container. The searches go one level deep, so this one finds zones
// directly below the partition and does not repeat the first search.
const std::string kC3 = "DC=DomainDnsZones," + kBase;

TEST(FindZoneDn, TriesTheThreeContainersInOrderAndStopsAtTheFirstHit) {
  struct Case {
    const char* what;
    // A container left out of the map answers as "fail", so a search that should not have happened
    // cannot find a zone by accident.
    std::map<std::string, std::string> answers;  // container -> "fail", "refuse", "empty" or the zone's DN
    std::string expected;
    size_t searches;
  };
  // "fail" is result code 32, a container that does not exist, and counts as a plain miss.
  // "refuse" is code 50 and is kept while the search goes on: a later hit still wins, but without
  // one the refusal's text replaces "not found". In the last row the third container is empty, and
  // the answer is the refusal of the second.
  const Case cases[] = {
      {"first", {{kC1, "DC=z.test," + kC1}, {kC2, "DC=z.test," + kC2}}, "dn DC=z.test," + kC1, 1},
      {"second after empty", {{kC1, "empty"}, {kC2, "DC=z.test," + kC2}}, "dn DC=z.test," + kC2, 2},
      {"second after failure", {{kC1, "fail"}, {kC2, "DC=z.test," + kC2}}, "dn DC=z.test," + kC2, 2},
      {"third", {{kC1, "fail"}, {kC2, "empty"}, {kC3, "DC=z.test," + kC3}}, "dn DC=z.test," + kC3, 3},
      {"nowhere", {{kC1, "fail"}, {kC2, "empty"}, {kC3, "fail"}}, "Zone 'z*.test' not found", 3},
      // A search the directory refused could not tell: its own text, not "not found".
      {"found after a refusal", {{kC1, "refuse"}, {kC2, "DC=z.test," + kC2}}, "dn DC=z.test," + kC2, 2},
      {"nowhere, one refused",
       {{kC1, "fail"}, {kC2, "refuse"}, {kC3, "empty"}},
       "LDAP operation result: rc=50 (insufficientAccessRights), dn: \"\", text: \"no\"",
       3},
  };
  for (const auto& c : cases) {
    FakeLdapServer server([&c](const FakeRequest& req, FakeLdapSession& s) {
      auto it = c.answers.find(req.dn);
      std::string a = it == c.answers.end() ? "fail" : it->second;
      if (a == "fail" || a == "refuse") {
        s.answer(req, a == "fail" ? 32 : 50, "", a == "fail" ? "no such object" : "no");
        return;
      }
      if (a != "empty") s.entry(req.id, a, {{"dc", {"z.test"}}});
      s.answer(req);
    });
    std::string got;
    on_handle(server, [&](Handle h) -> asio::awaitable<void> { got = text_of(co_await find_zone_dn(h, kBase, "z*.test")); });
    EXPECT_EQ(got, c.expected) << c.what;
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), c.searches) << c.what;
    // The recorded requests must be the start of this list, in this order. The ASSERT above has
    // fixed their number at three or fewer, so the index stays in range.
    const std::string bases[] = {kC1, kC2, kC3};
    for (size_t i = 0; i < reqs.size(); ++i) {
      EXPECT_EQ(reqs[i].dn, bases[i]) << c.what;
      // Scope 1 is a single level: the zone has to be a direct child of the container.
      EXPECT_EQ(reqs[i].scope, 1) << c.what;
      EXPECT_EQ(reqs[i].filter, ber_filter("(&(objectClass=dnsZone)(dc=z\\2a.test))")) << c.what;
      EXPECT_EQ(reqs[i].attrs, std::vector<std::string>{"dc"}) << c.what;
    }
  }
}

// A look-up that failed says so: a broken connection is not a zone the directory lacks, and the
// connection's end says why.
TEST(FindZoneDn, ABrokenConnectionGivesTheConnectionsEnd) {
  FakeLdapServer server([](const FakeRequest&, FakeLdapSession& s) { s.reset(); });
  std::string got;
  on_handle(server, [&](Handle h) -> asio::awaitable<void> { got = text_of(co_await find_zone_dn(h, kBase, "z.test")); });
  // Error 104 is ECONNRESET on Linux, so this text ties the test to that platform.
  EXPECT_EQ(got, "I/O error: Connection reset by peer (os error 104)");
}

// --- userAccountControl ------------------------------------------------------------------------

TEST(ReadUserAccountControl, ReadsTheNumberByTheNumberRule) {
  const std::string dn = "CN=Bob,CN=Users,DC=dorvane,DC=test";
  const std::string bad = "Could not read userAccountControl of " + dn;
  struct Case {
    std::vector<std::string> values;  // empty: attribute absent; {"<none>"}: no entry at all
    std::string expected;
  };
  // Decimal digits with an optional plus are accepted, and of several values the first counts. A
  // space on either side, a hex form or an empty string is refused as a whole: "514 " gives the
  // error, not 514.
  const Case cases[] = {
      {{"514"}, "514"}, {{"+512"}, "512"}, {{"66048", "2"}, "66048"}, {{" 514"}, bad},
      {{"514 "}, bad},  {{"0x202"}, bad},  {{""}, bad},               {{}, bad},
      {{"<none>"}, bad},
  };
  for (const auto& c : cases) {
    FakeLdapServer server([&c, &dn](const FakeRequest& req, FakeLdapSession& s) {
      if (c.values != std::vector<std::string>{"<none>"}) {
        AttrValues attrs;
        if (!c.values.empty()) attrs.push_back({"userAccountControl", c.values});
        s.entry(req.id, dn, attrs);
      }
      s.answer(req);
    });
    std::string got;
    on_handle(server, [&](Handle h) -> asio::awaitable<void> {
      auto r = co_await read_user_account_control(h, dn);
      got = r ? std::to_string(*r) : r.error();
    });
    EXPECT_EQ(got, c.expected) << (c.values.empty() ? "(absent)" : c.values[0]);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].dn, dn);
    // Scope 0 reads the named entry alone, and (objectClass=*) matches whatever kind of entry it
    // is.
    EXPECT_EQ(reqs[0].scope, 0);
    EXPECT_EQ(reqs[0].filter, ber_filter("(objectClass=*)"));
    EXPECT_EQ(reqs[0].attrs, std::vector<std::string>{"userAccountControl"});
  }
}

TEST(ReadUserAccountControl, GivesTheSearchFailureUnchanged) {
  // Here the entry itself is missing and the server says so with code 32. That text must reach the
  // caller as it is, without the "Could not read" wording used when the search succeeds but yields
  // no number.
  FakeLdapServer server([](const FakeRequest& req, FakeLdapSession& s) { s.answer(req, 32, "CN=Users,DC=x", ""); });
  std::string got;
  on_handle(server, [&](Handle h) -> asio::awaitable<void> {
    auto r = co_await read_user_account_control(h, "CN=Nobody,CN=Users,DC=x");
    got = r ? std::to_string(*r) : r.error();
  });
  EXPECT_EQ(got, "LDAP operation result: rc=32 (noSuchObject), dn: \"CN=Users,DC=x\", text: \"\"");
}

// --- the real domain controller ----------------------------------------------------------------

// Runs `body` on a connection to the shared test DC.
void with_testdc(const test::TestDc& dc, std::function<asio::awaitable<void>(DirectoryConnection&)> body) {
  // Set only after the body has run to its end. A failed connection leaves the coroutine early,
  // and without this flag the checks of a body that did not finish could be lost unnoticed.
  bool ran = false;
  EXPECT_TRUE(test::run_io([&]() -> asio::awaitable<void> {
    // Kept as a local of the coroutine, so that the target outlives the awaited connect that uses
    // it.
    ldap::ConnectTarget server = dc.target(dc.ldap_url);
    auto conn = co_await connect_with_base(server);
    if (!conn) {
      ADD_FAILURE() << conn.error();
      co_return;
    }
    co_await body(*conn);
    ran = true;
  }));
  EXPECT_TRUE(ran);
}

TEST(TestDcLookups, FindWellKnownObjectsAndReportMissingNames) {
  DORVANE_REQUIRE_TESTDC(dc);
  std::vector<std::string> got;
  with_testdc(dc, [&](DirectoryConnection& c) -> asio::awaitable<void> {
    got.push_back(text_of(co_await find_user_dn(c.handle, c.base_dn, "Administrator")));
    // Active Directory ignores case when it matches account names, and the DN comes back in its
    // stored spelling, so this gives the same text as the line before.
    got.push_back(text_of(co_await find_user_dn(c.handle, c.base_dn, "administrator")));
    got.push_back(text_of(co_await find_group_dn(c.handle, c.base_dn, "Domain Admins")));
    got.push_back(text_of(co_await find_computer_dn(c.handle, c.base_dn, "DC1")));
    // A computer's account name is a user too; a computer is found by its cn only.
    got.push_back(text_of(co_await find_user_dn(c.handle, c.base_dn, "DC1$")));
    got.push_back(text_of(co_await find_computer_dn(c.handle, c.base_dn, "DC1$")));
    got.push_back(text_of(co_await find_user_dn(c.handle, c.base_dn, "no-such-user-7f3a")));
    // The name exists, but as a user; the objectClass part of the filter must keep it from being
    // taken for a group.
    got.push_back(text_of(co_await find_group_dn(c.handle, c.base_dn, "Administrator")));
    got.push_back(text_of(co_await find_computer_dn(c.handle, c.base_dn, "no-such-pc")));
  });
  const std::string users = "CN=Users," + dc.base_dn;
  const std::vector<std::string> expected = {
      "dn CN=Administrator," + users,
      "dn CN=Administrator," + users,
      "dn CN=Domain Admins," + users,
      "dn CN=DC1,OU=Domain Controllers," + dc.base_dn,
      "dn CN=DC1,OU=Domain Controllers," + dc.base_dn,
      "Computer 'DC1$' not found",
      "User 'no-such-user-7f3a' not found",
      "Group 'Administrator' not found",
      "Computer 'no-such-pc' not found",
  };
  EXPECT_EQ(got, expected);
}

TEST(TestDcLookups, FilterSpecialsInNamesMatchNothingButThemselves) {
  DORVANE_REQUIRE_TESTDC(dc);
  std::vector<std::string> got;
  with_testdc(dc, [&](DirectoryConnection& c) -> asio::awaitable<void> {
    // Unescaped, each of these would match Administrator (or every user).
    got.push_back(text_of(co_await find_user_dn(c.handle, c.base_dn, "*")));
    got.push_back(text_of(co_await find_user_dn(c.handle, c.base_dn, "Admin*")));
    // Pasted in unescaped, this would close the first condition and add a second:
    // (sAMAccountName=*)(sAMAccountName=Administrator).
    got.push_back(text_of(co_await find_user_dn(c.handle, c.base_dn, "*)(sAMAccountName=Administrator")));
    got.push_back(text_of(co_await find_user_dn(c.handle, c.base_dn, "*)(")));
    got.push_back(text_of(co_await find_group_dn(c.handle, c.base_dn, "Domain*")));
    // The C++ literal is the text DC\31, and \31 is the filter escape for the digit 1. Unless the
    // backslash is escaped in turn, the search would find DC1.
    got.push_back(text_of(co_await find_computer_dn(c.handle, c.base_dn, "DC\\31")));
  });
  const std::vector<std::string> expected = {
      "User '*' not found",
      "User 'Admin*' not found",
      "User '*)(sAMAccountName=Administrator' not found",
      "User '*)(' not found",
      "Group 'Domain*' not found",
      "Computer 'DC\\31' not found",
  };
  EXPECT_EQ(got, expected);
}

TEST(TestDcLookups, FindZonesInTheDomainDnsPartitionOnly) {
  DORVANE_REQUIRE_TESTDC(dc);
  std::vector<std::string> got;
  with_testdc(dc, [&](DirectoryConnection& c) -> asio::awaitable<void> {
    got.push_back(text_of(co_await find_zone_dn(c.handle, c.base_dn, dc.dns_domain)));
    got.push_back(text_of(co_await find_zone_dn(c.handle, c.base_dn, "RootDNSServers")));
    // _msdcs lives in the forest-wide partition, which none of the containers is.
    got.push_back(text_of(co_await find_zone_dn(c.handle, c.base_dn, "_msdcs." + dc.dns_domain)));
    // Unescaped, the asterisk would match any zone in the container and return the first one.
    got.push_back(text_of(co_await find_zone_dn(c.handle, c.base_dn, "*")));
  });
  const std::vector<std::string> expected = {
      "dn DC=" + dc.dns_domain + ",CN=MicrosoftDNS,DC=DomainDnsZones," + dc.base_dn,
      "dn DC=RootDNSServers,CN=MicrosoftDNS,DC=DomainDnsZones," + dc.base_dn,
      "Zone '_msdcs." + dc.dns_domain + "' not found",
      "Zone '*' not found",
  };
  EXPECT_EQ(got, expected);
}

TEST(TestDcLookups, ReadUserAccountControlOfRealEntries) {
  DORVANE_REQUIRE_TESTDC(dc);
  std::vector<std::string> got;
  with_testdc(dc, [&](DirectoryConnection& c) -> asio::awaitable<void> {
    // Three different outcomes: an account with the attribute, an existing entry without it, and a
    // DN that does not exist.
    std::vector<std::string> dns = {"CN=krbtgt,CN=Users," + c.base_dn, "CN=Users," + c.base_dn,
                                    "CN=Nobody Here,CN=Users," + c.base_dn};
    for (const auto& dn : dns) {
      auto r = co_await read_user_account_control(c.handle, dn);
      got.push_back(r ? std::to_string(*r) : r.error());
    }
  });
  ASSERT_EQ(got.size(), 3u);
  // 514 is 512 for a normal account plus 2 for disabled.
  EXPECT_EQ(got[0], "514");  // disabled normal account
  EXPECT_EQ(got[1], "Could not read userAccountControl of CN=Users," + dc.base_dn);  // a container has none
  // Only the start is compared, by searching at position 0, because the matched DN and the message
  // that follow are worded by the server.
  EXPECT_EQ(got[2].rfind("LDAP operation result: rc=32 (noSuchObject), dn: \"", 0), 0u) << got[2];
}

}  // namespace
}  // namespace dorvane::directory
