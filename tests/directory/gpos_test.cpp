/*
 * Exercises the GPO directory code at three levels: pure conversions on hand-built entries, the
 * search and the writes against a scripted LDAP server, and a read-through against a test domain
 * controller if one is configured. A scripted test starts a server whose handler picks the
 * replies, runs a coroutine on a connection to it, then checks both the result and the requests
 * the server recorded. Outcomes leave the coroutine through variables declared outside it, because
 * the ASSERT_ macros contain a plain return, which a coroutine cannot have.
 */
#include "directory/gpos.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "directory/connection.hpp"
#include "directory/gplink.hpp"
#include "directory/gpo_links.hpp"
#include "directory/lookups.hpp"
#include "ldap/messages.hpp"
#include "support/scripted_directory.hpp"
#include "support/testdc.hpp"
#include "util/text.hpp"

namespace dorvane::directory {
namespace {

using namespace test::scripted_directory;

// Fills in the DN and the text values and leaves the third member of Entry empty, so a reader
// under test sees nothing but the attributes a case spells out.
Entry entry(std::string dn, AttrValues text) { return Entry{std::move(dn), std::move(text), {}}; }

// Seven entries go in and five rows come out, so row numbers do not match entry numbers: the two
// entries without a usable cn are dropped, and rows[1] comes from the fourth entry.
TEST(ReadGpos, RowsFromEntries) {
  std::vector<Entry> entries;
  entries.push_back(entry("CN={AB-12},CN=Policies", {{"cn", {"{AB-12}"}},
                                                      {"displayName", {"Default Domain Policy"}},
                                                      {"flags", {"3"}},
                                                      {"versionNumber", {"+7"}},
                                                      {"gPCFileSysPath", {"\\\\d\\sysvol\\p"}}}));
  // A missing cn and an empty one are treated alike: neither entry gives a row, even when a
  // display name is present.
  entries.push_back(entry("CN=nocn", {{"displayName", {"x"}}}));
  entries.push_back(entry("CN=emptycn", {{"cn", {""}}}));
  // guid keeps the cn as stored, while guid_url loses all its braces, doubled ones included. Flags
  // of 4 set neither the 1 nor the 2 bit, so the label stays Enabled. 2147483648 is one more than
  // an int32_t holds and reads as 0 instead of wrapping to a negative number.
  entries.push_back(entry("CN={{cd}}", {{"cn", {"{{cd}}"}}, {"flags", {"4"}}, {"versionNumber", {"2147483648"}}}));
  // Braces are stripped whichever way they face, giving "x". The version is the lowest value an
  // int32_t can hold and has to survive, unlike the one just past the upper end in the entry
  // before.
  entries.push_back(entry("CN=x", {{"cn", {"}x{"}}, {"flags", {" 1"}}, {"versionNumber", {"-2147483648"}}}));
  // Two attributes whose names differ only in case: the 2 has to count, giving "Computer Config
  // Disabled". Had the 1 been taken, the label would be "User Config Disabled".
  entries.push_back(entry("CN=y", {{"cn", {"y"}}, {"flags", {"2"}}, {"Flags", {"1"}}}));
  // Hexadecimal notation is not accepted: the version becomes 0, not 16.
  entries.push_back(entry("CN=z", {{"cn", {"z"}}, {"flags", {"1"}}, {"versionNumber", {"0x10"}}}));

  auto rows = read_gpos(std::move(entries));
  // Fatal on purpose, since the checks below index rows up to 4.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].dn, "CN={AB-12},CN=Policies");
  EXPECT_EQ(rows[0].guid, "{AB-12}");
  EXPECT_EQ(rows[0].guid_url, "AB-12");
  EXPECT_EQ(rows[0].display_name, "Default Domain Policy");
  EXPECT_EQ(rows[0].flags, 3);
  EXPECT_EQ(rows[0].version, 7);
  EXPECT_EQ(rows[0].file_sys_path, "\\\\d\\sysvol\\p");
  // The label follows the two low bits of flags: 1 switches off the user part, 2 the computer
  // part, and 3, being 1 + 2, both.
  EXPECT_EQ(rows[0].status_label, "All Settings Disabled");
  EXPECT_EQ(rows[1].guid, "{{cd}}");
  EXPECT_EQ(rows[1].guid_url, "cd");
  EXPECT_EQ(rows[1].status_label, "Enabled");
  EXPECT_EQ(rows[1].version, 0);  // out of the 32-bit range
  EXPECT_EQ(rows[1].display_name, "");
  EXPECT_EQ(rows[2].guid_url, "x");
  EXPECT_EQ(rows[2].flags, 0);  // a blank makes it no number
  EXPECT_EQ(rows[2].status_label, "Enabled");
  EXPECT_EQ(rows[2].version, INT32_MIN);
  EXPECT_EQ(rows[3].status_label, "Computer Config Disabled");
  EXPECT_EQ(rows[4].status_label, "User Config Disabled");
  EXPECT_EQ(rows[4].version, 0);
}

// The lookup compares the form without braces, upper-cased on both sides. Entries 2 and 3 differ
// only in case, so they both match the same argument and show which one is returned.
TEST(FindGpo, MatchesTheGuidIgnoringCase) {
  std::vector<Entry> entries;
  entries.push_back(entry("CN=1", {{"cn", {"{31b2f340-016d-11d2-945f-00c04fb984f9}"}}}));
  entries.push_back(entry("CN=2", {{"cn", {"{6AC1786C-016F-11D2-945F-00C04FB984F9}"}}}));
  entries.push_back(entry("CN=3", {{"cn", {"{6ac1786c-016f-11d2-945f-00c04fb984f9}"}}}));
  entries.push_back(entry("CN=4", {{"cn", {"{straße}"}}}));
  auto rows = read_gpos(std::move(entries));

  auto hit = find_gpo(rows, "31B2F340-016D-11D2-945F-00C04FB984F9");
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->dn, "CN=1");
  hit = find_gpo(rows, "6ac1786c-016f-11d2-945f-00c04fb984f9");
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->dn, "CN=2");  // the first match wins
  // Full upper-casing: ß becomes SS.
  hit = find_gpo(rows, "STRASSE");
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->dn, "CN=4");
  // An argument that still has its braces finds nothing although row 1 holds that very GUID,
  // because the comparison is with guid_url and not with guid.
  EXPECT_FALSE(find_gpo(rows, "{31B2F340-016D-11D2-945F-00C04FB984F9}").has_value());
  EXPECT_FALSE(find_gpo(rows, "").has_value());
  EXPECT_FALSE(find_gpo({}, "x").has_value());
}

// The name is taken from ou, then from name if ou is missing or empty. An entry where both are
// empty or absent gives no row, so five entries leave three rows, in their input order.
TEST(ReadOuNames, OuThenName) {
  std::vector<Entry> entries;
  entries.push_back(entry("OU=Sales,DC=x", {{"ou", {"Sales"}}, {"name", {"ignored"}}}));
  entries.push_back(entry("CN=Builtin,DC=x", {{"name", {"Builtin"}}}));
  entries.push_back(entry("OU=e,DC=x", {{"ou", {""}}, {"name", {"FromName"}}}));
  entries.push_back(entry("OU=none,DC=x", {{"ou", {""}}, {"name", {""}}}));
  entries.push_back(entry("OU=bare,DC=x", {}));
  EXPECT_EQ(read_ou_names(std::move(entries)),
            (std::vector<DnNameRow>{{"OU=Sales,DC=x", "Sales"}, {"CN=Builtin,DC=x", "Builtin"}, {"OU=e,DC=x", "FromName"}}));
}

}  // namespace
}  // namespace dorvane::directory

// --- list_gpos against a scripted directory -----------------------------------------

namespace dorvane::directory {
namespace {

// Runs once with a successful search and once with result 32, so the same request is checked on
// both paths: a single search, with no retry after the failure.
TEST(ListGposScripted, OneSearchSortedStablyByDisplayName) {
  for (int rc : {0, 32}) {
    test::FakeLdapServer server([rc](const test::FakeRequest& req, test::FakeLdapSession& s) {
      if (req.op != op::kSearchRequest) return s.answer(req);
      if (rc == 0) {
        // Sent in the order B, A, none, C. "Alpha" and "alpha" are equal when case is ignored, so
        // A and C must keep the order they arrived in, ahead of "beta". The entry without a cn
        // would sort first as "aaa" but yields no row.
        s.entry(req.id, "CN={B},P", {{"cn", {"{B}"}}, {"displayName", {"beta"}}});
        s.entry(req.id, "CN={A},P", {{"cn", {"{A}"}}, {"displayName", {"Alpha"}}});
        s.entry(req.id, "CN=none,P", {{"displayName", {"aaa"}}});
        s.entry(req.id, "CN={C},P", {{"cn", {"{C}"}}, {"displayName", {"alpha"}}});
      }
      s.answer(req, rc, rc ? "DC=x" : "", rc ? "gone" : "");
    });
    // Stays empty if the connection cannot be made and the coroutine leaves early; the has_value()
    // check after the run turns that into a failure instead of a silent pass.
    std::optional<Result<std::vector<GpoRow>>> out;
    ASSERT_TRUE(test::run_io([&]() -> asio::awaitable<void> {
      auto handle = co_await test::connect_fake(server.port());
      if (!handle.ok()) co_return;
      DirectoryConnection conn{std::move(handle.value()), "DC=x"};
      out.emplace(co_await list_gpos(conn));
    }));
    ASSERT_TRUE(out.has_value());
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].dn, "CN=Policies,CN=System,DC=x");
    // Scope 1 is LDAP's single level: the direct children of the Policies container are returned,
    // and containers nested inside each GPO are not.
    EXPECT_EQ(reqs[0].scope, 1);
    EXPECT_EQ(reqs[0].attrs, (std::vector<std::string>{"cn", "displayName", "flags", "versionNumber", "gPCFileSysPath"}));
    if (rc == 0) {
      ASSERT_TRUE(out->ok()) << out->error();
      std::vector<std::string> guids;
      for (const auto& g : out->value()) guids.push_back(g.guid);
      EXPECT_EQ(guids, (std::vector<std::string>{"{A}", "{C}", "{B}"}));
    } else {
      ASSERT_FALSE(out->ok());
      EXPECT_EQ(out->error(), R"(LDAP operation result: rc=32 (noSuchObject), dn: "DC=x", text: "gone")");
    }
  }
}

}  // namespace
}  // namespace dorvane::directory

// --- The DN of a path guid, a new GUID, and the writes against a scripted directory ---------

namespace dorvane::directory {
namespace {

using namespace test::example_dc;

const std::string kGuid = "31B2F340-016D-11D2-945F-00C04FB984F9";
const std::string kGpoDn = "CN={" + kGuid + "},CN=Policies,CN=System," + kBase;

// The guid is upper-cased, escaped as a DN value, wrapped in braces and put below the Policies
// container. Escaping keeps the value a single RDN: in "a,CN=x;b" the comma, equals sign and
// semicolon each get a backslash, so the comma cannot start a further RDN. An empty guid still
// gives a well-formed "CN={}".
TEST(GpoDn, UpperCasedAndEscapedBelowThePolicies) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {kGuid, "CN={" + kGuid + "}"},
      {"31b2f340-016d-11d2-945f-00c04fb984f9", "CN={" + kGuid + "}"},
      {"{" + kGuid + "}", "CN={{" + kGuid + "}}"},  // braces from the path are kept, doubled
      {"a,CN=x;b", "CN={A\\,CN\\=X\\;B}"},
      {"straße", "CN={STRASSE}"},
      {"x]y[z", "CN={X]Y[Z}"},  // brackets are no DN special; linking refuses them (below)
      {"", "CN={}"},
  };
  for (const auto& [guid, rdn] : cases) EXPECT_EQ(gpo_dn(guid, kBase), rdn + ",CN=Policies,CN=System," + kBase) << guid;
}

// Accepts hexadecimal digits of either case in groups of 8-4-4-4-12 and nothing around them.
// gpo_dn() would build a DN from any text, so this check is what tells a real id from other input.
TEST(GpoIdCheck, OnlyAGuidWithoutBraces) {
  for (const char* ok : {"31B2F340-016D-11D2-945F-00C04FB984F9", "31b2f340-016d-11d2-945f-00c04fb984f9",
                         "0f6C1a2E-1111-4abc-8DEF-444455556666", "00000000-0000-0000-0000-000000000000"}) {
    EXPECT_TRUE(is_gpo_guid(ok)) << ok;
    EXPECT_TRUE(gpo_id_check(ok).ok()) << ok;
  }
  // Some cases have the right length of 36 and fail on form alone, such as the one whose first
  // hyphen has moved to the end. Another replaces the last digit with three bytes outside ASCII,
  // so a digit test must look at ASCII only. The error quotes the rejected text unchanged, blanks
  // included.
  for (const char* bad : {// brackets or a semicolon would write a gPLink entry that reads back as another DN
                          "X},CN=x;0][LDAP://CN={Y", "]", "[", "a]", "X},CN=x;0",
                          "31B2F340-016D-11D2-945F-00C04FB984F9;0", "31B2F340-016D-11D2-945F-00C04FB984F9]",
                          // braced, short, long, misplaced hyphens, not hexadecimal, blanks
                          "{31B2F340-016D-11D2-945F-00C04FB984F9}", "31B2F340-016D-11D2-945F-00C04FB984F",
                          "31B2F340-016D-11D2-945F-00C04FB984F90", "31B2F340016D-11D2-945F-00C04FB984F9-",
                          "31B2F340-016D-11D2-945F00C04FB984F9", "31B2F340016D11D2945F00C04FB984F9",
                          "G1B2F340-016D-11D2-945F-00C04FB984F9", " 31B2F340-016D-11D2-945F-00C04FB984F9",
                          "31B2F340-016D-11D2-945F-00C04FB984F9 ", "31B2F340-016D-11D2-945F-00C04FB984F\xEF\xBC\x99",
                          "a b/c", ""})
    EXPECT_EQ(text_of(gpo_id_check(bad)), std::string("Invalid GPO id '") + bad + "'");
}

// The result carries its braces, the form create_gpo() takes. update_gpo() and delete_gpo() take
// the guid without them and add them through the DN.
TEST(NewGpoGuid, UpperCaseInBraces) {
  EXPECT_EQ(new_gpo_guid("0f6c1a2e-1111-4abc-8def-444455556666"), "{0F6C1A2E-1111-4ABC-8DEF-444455556666}");
}

// --- Create, update, delete ---------------------------------------------------------------------

TEST(CreateGpo, OneAddWithTheSevenAttributes) {
  const std::string guid = "{0F6C1A2E-1111-4ABC-8DEF-444455556666}";
  struct Case {
    std::string base, name, path;
  };
  // The domain name in the path is built from the DC= parts of the base DN and appears twice, as
  // host and as folder. With no such part both places are empty, which leaves three backslashes
  // before SysVol and two before Policies. The display name is sent as given, with outer blanks
  // kept and even when empty.
  const std::vector<Case> cases = {
      {kBase, "Sales Policy", "\\\\example.test\\SysVol\\example.test\\Policies\\" + guid},
      {kBase, "  spaced  ", "\\\\example.test\\SysVol\\example.test\\Policies\\" + guid},
      {"O=NoDomain", "", "\\\\\\SysVol\\\\Policies\\" + guid},  // no DC= part: empty domain name
  };
  for (const auto& c : cases) {
    FakeLdapServer server;
    std::string got;
    test::on_directory(server, c.base, [&](DirectoryConnection& conn) -> asio::awaitable<void> {
      got = text_of(co_await create_gpo(conn, c.name, guid));
    });
    EXPECT_EQ(got, "ok");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].op, op::kAddRequest);
    EXPECT_EQ(reqs[0].dn, "CN=" + guid + ",CN=Policies,CN=System," + c.base);
    // Compares the full list in order, so an added, missing or moved attribute fails the test. A
    // new GPO starts with flags 0, which reads back as Enabled, and version 0.
    EXPECT_EQ(reqs[0].attributes, (ldap::AttrValues{{"objectClass", {"top", "container", "groupPolicyContainer"}},
                                                    {"cn", {guid}},
                                                    {"displayName", {c.name}},
                                                    {"gPCFileSysPath", {c.path}},
                                                    {"gPCFunctionalityVersion", {"2"}},
                                                    {"flags", {"0"}},
                                                    {"versionNumber", {"0"}}}))
        << c.name;
  }
}

// The guid is passed in lower case and the request must still name the upper-case DN. Flags travel
// as signed decimal text, down to the lowest int32_t value.
TEST(UpdateGpo, ReplacesNameAndFlagsOfTheUpperCasedDn) {
  const std::vector<std::pair<int32_t, std::string>> cases = {{2, "2"}, {-1, "-1"}, {0, "0"}, {INT32_MIN, "-2147483648"}};
  for (const auto& [flags, text] : cases) {
    FakeLdapServer server;
    std::string got;
    on_directory(server, [&](DirectoryConnection& conn) -> asio::awaitable<void> {
      got = text_of(co_await update_gpo(conn, "31b2f340-016d-11d2-945f-00c04fb984f9", " New <name> ", flags));
    });
    EXPECT_EQ(got, "ok");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].op, op::kModifyRequest);
    EXPECT_EQ(reqs[0].dn, kGpoDn);
    // Both changes go in one modify request, which LDAP applies as a whole, so a refusal cannot
    // leave the new name stored with the old flags.
    ASSERT_EQ(reqs[0].mods.size(), 2u);
    EXPECT_EQ(reqs[0].mods[0].op, ldap::Mod::Op::Replace);
    EXPECT_EQ(reqs[0].mods[0].attr, "displayName");
    EXPECT_EQ(reqs[0].mods[0].values, std::vector<std::string>{" New <name> "});
    EXPECT_EQ(reqs[0].mods[1].op, ldap::Mod::Op::Replace);
    EXPECT_EQ(reqs[0].mods[1].attr, "flags");
    EXPECT_EQ(reqs[0].mods[1].values, std::vector<std::string>{text});
  }
}

// A result code from the server is wrapped as "Failed to ... GPO: "; a lost connection keeps its
// own text, so a caller can tell a refusal from a client failure. The ids "g" and "{G}" reach the
// server, which shows that these functions do not run gpo_id_check() themselves.
TEST(GpoWrites, RefusalsCarryTheirPrefixAClientFailureDoesNot) {
  FakeLdapServer refusing([](const FakeRequest& req, FakeLdapSession& s) { s.answer(req, 66, "", "leaf only"); });
  std::vector<std::string> got;
  on_directory(refusing, [&](DirectoryConnection& conn) -> asio::awaitable<void> {
    got.push_back(text_of(co_await create_gpo(conn, "n", "{G}")));
    got.push_back(text_of(co_await update_gpo(conn, "g", "n", 1)));
    got.push_back(text_of(co_await delete_gpo(conn, "g")));
  });
  const std::string rest = "LDAP operation result: rc=66 (notAllowedOnNonLeaf), dn: \"\", text: \"leaf only\"";
  EXPECT_EQ(got, (std::vector<std::string>{"Failed to create GPO: " + rest, "Failed to update GPO: " + rest,
                                           "Failed to delete GPO: " + rest}));
  auto reqs = refusing.requests();
  ASSERT_EQ(reqs.size(), 3u);  // one request each: the add, the modify, the delete
  EXPECT_EQ(reqs[2].op, op::kDelRequest);
  EXPECT_EQ(reqs[2].dn, "CN={G},CN=Policies,CN=System," + kBase);

  // Drops the connection on any request, so the delete never gets an LDAP result. The exact error
  // text is left open; only the absence of the prefix is checked.
  FakeLdapServer closing([](const FakeRequest&, FakeLdapSession& s) { s.close(); });
  std::string lost;
  on_directory(closing, [&](DirectoryConnection& conn) -> asio::awaitable<void> {
    lost = text_of(co_await delete_gpo(conn, "g"));
  });
  EXPECT_NE(lost, "ok");
  EXPECT_EQ(lost.find("Failed to"), std::string::npos) << lost;
}

}  // namespace
}  // namespace dorvane::directory

// --- Against the test domain controller ----------------------------------------------------

namespace dorvane::directory {
namespace {

// These two GUIDs are the same in every Active Directory domain, which lets the test look the
// policies up without creating them. They are written without braces, as find_gpo() expects.
constexpr const char* kDefaultDomainPolicy = "31B2F340-016D-11D2-945F-00C04FB984F9";
constexpr const char* kDefaultDcPolicy = "6AC1786C-016F-11D2-945F-00C04FB984F9";

TEST(GposOnTestDc, ListsTheDefaultPoliciesAndReadsTheirLinks) {
  auto server = test::testdc_target();
  if (!server) GTEST_SKIP() << "TESTDC_LDAP_URL is not set";

  // Carries the first fatal error text out of the coroutine; empty means that the listing and the
  // final failing search went as expected.
  std::string failure;
  std::vector<GpoRow> gpos;
  std::string domain_link, dc_ou_link;
  std::vector<DnNameRow> ous;
  bool done = test::run_io([&]() -> asio::awaitable<void> {
    auto conn = co_await connect_with_base(*server);
    if (!conn.ok()) {
      failure = conn.error();
      co_return;
    }
    auto listed = co_await list_gpos(*conn);
    if (!listed.ok()) {
      failure = listed.error();
      co_return;
    }
    gpos = std::move(*listed);
    std::vector<std::string> link_attrs = {"gPLink"};
    // A failed read here is not put into failure. It leaves domain_link empty, and the check for
    // parsed links below then reports it; the reads of the other link and of the OUs are caught
    // the same way by their own checks.
    auto root = co_await search_entries(conn->handle, conn->base_dn, Scope::Base, "(objectClass=*)", link_attrs);
    if (root.ok() && !root->empty()) domain_link = first_attr(root->front(), "gPLink");
    std::string dc_ou = "OU=Domain Controllers," + conn->base_dn;
    auto dcs = co_await search_entries(conn->handle, std::move(dc_ou), Scope::Base, "(objectClass=*)",
                                       std::move(link_attrs));
    if (dcs.ok() && !dcs->empty()) dc_ou_link = first_attr(dcs->front(), "gPLink");
    std::vector<std::string> ou_attrs = {"ou", "name"};
    auto found = co_await search_entries(conn->handle, conn->base_dn, Scope::Subtree, "(objectClass=organizationalUnit)",
                                         std::move(ou_attrs));
    if (found.ok()) ous = read_ou_names(std::move(*found));
    // A base DN without policies below it is a failed search, reported with its own text.
    conn->base_dn = "DC=nowhere," + conn->base_dn;
    // Has to come last, since the base DN on the connection has just been overwritten and the
    // searches above depend on the real one. For the same reason the checks after the run take the
    // base from testdc().
    auto missing = co_await list_gpos(*conn);
    if (missing.ok()) failure = "a missing policies container listed GPOs";
    else if (missing.error().rfind("LDAP operation result: rc=32 (noSuchObject)", 0) != 0) failure = missing.error();
  });
  ASSERT_TRUE(done);
  ASSERT_EQ(failure, "");

  const std::string base = test::testdc()->base_dn;
  ASSERT_GE(gpos.size(), 2u);
  // Compares neighbours and asks only that the later one is not smaller, so equal display names
  // are allowed.
  for (std::size_t i = 1; i < gpos.size(); ++i) {
    EXPECT_FALSE(lowercase_less(gpos[i].display_name, gpos[i - 1].display_name)) << "sorted by display name";
  }
  auto ddp = find_gpo(gpos, to_lower_unicode(kDefaultDomainPolicy));
  auto dcp = find_gpo(gpos, kDefaultDcPolicy);
  ASSERT_TRUE(ddp.has_value());
  ASSERT_TRUE(dcp.has_value());
  EXPECT_EQ(ddp->display_name, "Default Domain Policy");
  EXPECT_EQ(dcp->display_name, "Default Domain Controllers Policy");
  EXPECT_EQ(ddp->guid, "{" + ddp->guid_url + "}");
  EXPECT_TRUE(equals_ignore_case(ddp->dn, "CN={" + std::string(kDefaultDomainPolicy) + "},CN=Policies,CN=System," + base))
      << ddp->dn;
  EXPECT_NE(ddp->file_sys_path.find("\\Policies\\{"), std::string::npos) << ddp->file_sys_path;
  EXPECT_EQ(ddp->status_label, "Enabled");

  // Each default policy is linked where Samba put it, and the reader finds that link.
  auto links = parse_gplink(domain_link);
  ASSERT_FALSE(links.empty()) << domain_link;
  // Matched ignoring case, since the DN in the link and the DN of the entry may be spelled
  // differently. Flags of 0 mean a link that is neither disabled nor enforced.
  EXPECT_TRUE(std::any_of(links.begin(), links.end(), [&](const GpLinkEntry& l) {
    return equals_ignore_case(l.dn, ddp->dn) && l.flags == 0;
  })) << domain_link;
  // Parsing and building again must reproduce the stored string exactly, so entry order, DN
  // spelling and option numbers all survive a read and rewrite.
  EXPECT_EQ(build_gplink(links), domain_link) << "Samba writes the same format";
  auto dc_links = parse_gplink(dc_ou_link);
  EXPECT_TRUE(std::any_of(dc_links.begin(), dc_links.end(),
                          [&](const GpLinkEntry& l) { return equals_ignore_case(l.dn, dcp->dn); }))
      << dc_ou_link;
  // Strictly fewer entries must remain, which proves that the link found just above is really
  // removed by its DN.
  EXPECT_TRUE(unlink_gpo_entries(dc_links, dcp->dn).size() < dc_links.size());

  EXPECT_NE(std::find(ous.begin(), ous.end(), DnNameRow{"OU=Domain Controllers," + base, "Domain Controllers"}),
            ous.end());
}

}  // namespace
}  // namespace dorvane::directory
