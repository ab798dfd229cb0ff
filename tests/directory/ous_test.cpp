// The OU tree and the OU changes: the row reader, the tree order, the choices of the dialogs,
// the RDN a moved entry keeps, and the directory requests against a scripted LDAP server (each
// change first reads the naming contexts and acts only inside the domain partition).
#include "directory/ous.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "directory/dn.hpp"
#include "ldap/messages.hpp"
#include "support/scripted_directory.hpp"

namespace dorvane::directory {
namespace {

using namespace test::scripted_directory;

// Tests the organizational unit code at two levels. The first tests call the pure helpers directly
// with tables of entries and DNs: rows are read, ordered, turned into dialog choices, and RDNs are
// cut or built. The later tests run a request as a coroutine against a FakeLdapServer whose script
// lambda decides the answers, then compare two things: the resulting text and the requests the
// server recorded. Changes read the naming contexts first, so their tests drop that read with
// after_naming_contexts before counting. kBase is the domain both levels share, as the
// connection's base and as the root of the DNs.
const std::string kBase = "DC=corp,DC=lan";

// Binds the shared helper to kBase. The tests read the locals their body captured right after this
// call, so they rely on the body having finished when it returns.
void on_directory(FakeLdapServer& server, std::function<asio::awaitable<void>(DirectoryConnection&)> body) {
  test::on_directory(server, kBase, std::move(body));
}

// Order checks compare plain name lists. Two rows of the same name would look alike here, which is
// why the equal-key case below names its rows "first" and "second".
std::vector<std::string> names_of(const std::vector<OuRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.name);
  return out;
}

// Leaves description and depth at their defaults, as the ordering and the choices are checked by
// DN and name alone. The name need not agree with the DN, so a test can label a row freely.
OuRow row(std::string dn, std::string name) {
  OuRow r;
  r.dn = std::move(dn);
  r.name = std::move(name);
  return r;
}

// --- Reading and ordering ------------------------------------------------------------------

TEST(ReadOuRows, NamedEntriesWithDescriptionAndDepth) {
  // The name, description and depth matter only when listed is true; the loop skips them for an
  // entry that must be dropped.
  struct Case {
    const char* what;
    Entry entry;
    bool listed;
    std::string name, description;
    size_t depth;
  };
  // The depths fit a count of the comma-separated parts, less those of the base, less one, and not
  // below 0. "OU=East,OU=Sales,DC=corp,DC=lan" has 4 parts against 2, so 4 - 2 - 1 = 1. The
  // escaped comma also splits, so "Sales\, East" gets 1 although it lies right below the root.
  // "DC=lan" would give -2 and is held at 0.
  const std::vector<Case> cases = {
      {"right below the root", {"OU=Sales,DC=corp,DC=lan", {{"ou", {"Sales"}}, {"description", {"first", "second"}}}, {}},
       true, "Sales", "first", 0},
      {"one level down", {"OU=East,OU=Sales,DC=corp,DC=lan", {{"ou", {"East"}}}, {}}, true, "East", "", 1},
      {"escaped comma counts as a part", {"OU=Sales\\, East,DC=corp,DC=lan", {{"ou", {"Sales, East"}}}, {}}, true,
       "Sales, East", "", 1},
      {"no ou", {"OU=Ghost,DC=corp,DC=lan", {{"description", {"d"}}}, {}}, false, "", "", 0},
      {"empty ou", {"OU=Empty,DC=corp,DC=lan", {{"ou", {""}}}, {}}, false, "", "", 0},
      {"ou in another case", {"OU=Caps,DC=corp,DC=lan", {{"OU", {"Caps"}}, {"DESCRIPTION", {"d"}}}, {}}, true, "Caps", "d", 0},
      {"shorter than the base", {"DC=lan", {{"ou", {"odd"}}}, {}}, true, "odd", "", 0},
      {"description as it stands", {"OU=A,DC=corp,DC=lan", {{"ou", {"A"}}, {"description", {"<d>"}}}, {}}, true, "A",
       "<d>", 0},
  };
  for (const auto& c : cases) {
    // One entry per call, so the row count alone tells whether the entry was listed or dropped.
    auto rows = read_ou_rows({c.entry}, kBase);
    // Fatal on purpose: rows[0] is read below and would be out of range if a listed entry were
    // missing.
    ASSERT_EQ(rows.size(), c.listed ? 1u : 0u) << c.what;
    if (!c.listed) continue;
    EXPECT_EQ(rows[0].dn, c.entry.dn) << c.what;
    EXPECT_EQ(rows[0].name, c.name) << c.what;
    EXPECT_EQ(rows[0].description, c.description) << c.what;
    EXPECT_EQ(rows[0].depth, c.depth) << c.what;
  }
}

TEST(OuTreeLess, ComparesTheReversedLowerCasedParts) {
  // Both directions are stated because two DNs can be equivalent: false and false means neither
  // sorts first, which a sort needs for equal keys.
  struct Case {
    std::string a, b;
    bool less, greater;  // a < b, b < a
  };
  // Example for the Zed case: reversed and lower-cased, the keys start alike up to "ou=sales",
  // then one goes on with a comma and the other with "2". The comma is the smaller byte (0x2C
  // against 0x32), so the whole subtree of Sales comes before its sibling Sales2.
  const std::vector<Case> cases = {
      {"OU=Alpha,DC=corp,DC=lan", "OU=beta,DC=corp,DC=lan", true, false},
      {"OU=Alpha,DC=corp,DC=lan", "OU=alpha2,DC=corp,DC=lan", true, false},
      {"OU=alpha2,DC=corp,DC=lan", "OU=beta,DC=corp,DC=lan", true, false},
      // A parent before what lies below it, whatever the names below.
      {"OU=Sales,DC=corp,DC=lan", "OU=East,OU=Sales,DC=corp,DC=lan", true, false},
      {"OU=Zed,OU=Sales,DC=corp,DC=lan", "OU=Sales2,DC=corp,DC=lan", true, false},
      // "A B" extends "A" with a byte below the comma: between A and A's children.
      {"OU=A,DC=corp,DC=lan", "OU=A B,DC=corp,DC=lan", true, false},
      {"OU=A B,DC=corp,DC=lan", "OU=X,OU=A,DC=corp,DC=lan", true, false},
      // Case and blanks around the parts do not count.
      {"OU=Sales,DC=corp,DC=lan", "ou=sales, dc=corp, dc=lan", false, false},
      {"OU=ÄRGER,DC=corp,DC=lan", "OU=ärger,DC=corp,DC=lan", false, false},
      // Bytes decide: a non-ASCII letter sorts after every ASCII one.
      {"OU=zeta,DC=corp,DC=lan", "OU=Ärger,DC=corp,DC=lan", true, false},
  };
  for (const auto& c : cases) {
    // The pair is checked both ways round, so a comparison that answers true for both orders,
    // which would break a sort, fails here.
    EXPECT_EQ(ou_tree_less(c.a, c.b), c.less) << c.a << " < " << c.b;
    EXPECT_EQ(ou_tree_less(c.b, c.a), c.greater) << c.b << " < " << c.a;
  }
}

TEST(SortOuTree, TreeOrderWithEqualKeysInSearchOrder) {
  struct Case {
    const char* what;
    std::vector<OuRow> rows;
    std::vector<std::string> names;
  };
  // In the equal-key case the two Sales rows differ only in case and blanks, so their keys are the
  // same. They must stay as given, "second" before "first", which calls for a stable sort.
  const std::vector<Case> cases = {
      {"siblings by name, any case",
       {row("OU=beta,DC=corp,DC=lan", "beta"), row("OU=Alpha,DC=corp,DC=lan", "Alpha"), row("OU=alpha2,DC=corp,DC=lan", "alpha2")},
       {"Alpha", "alpha2", "beta"}},
      {"children right after their parent",
       {row("OU=East,OU=Sales,DC=corp,DC=lan", "East"), row("OU=Zoo,DC=corp,DC=lan", "Zoo"),
        row("OU=Sales,DC=corp,DC=lan", "Sales"), row("OU=West,OU=Sales,DC=corp,DC=lan", "West")},
       {"Sales", "East", "West", "Zoo"}},
      {"A, A B, then A's child",
       {row("OU=X,OU=A,DC=corp,DC=lan", "X"), row("OU=A B,DC=corp,DC=lan", "A B"), row("OU=A,DC=corp,DC=lan", "A")},
       {"A", "A B", "X"}},
      {"equal keys keep their order",
       {row("ou=sales, dc=corp, dc=lan", "second"), row("OU=Sales,DC=corp,DC=lan", "first"), row("OU=B,DC=corp,DC=lan", "B")},
       {"B", "second", "first"}},
      {"one row", {row("OU=Only,DC=corp,DC=lan", "Only")}, {"Only"}},
      {"none", {}, {}},
  };
  // Taken by value because sort_ou_tree sorts in place and the table is const.
  for (auto c : cases) {
    sort_ou_tree(c.rows);
    EXPECT_EQ(names_of(c.rows), c.names) << c.what;
  }
}

TEST(OuChoices, DomainRootThenOneChoicePerRow) {
  // The choice carries the plain DN as its value and shows it again inside the label.
  EXPECT_EQ(domain_root_choice(kBase), (DnNameRow{kBase, "Domain Root (DC=corp,DC=lan)"}));
  // Two rows share the name East under different parents. Both must stay, in the order given,
  // since the DN and not the name tells the choices apart.
  std::vector<OuRow> rows{row("OU=Sales,DC=corp,DC=lan", "Sales"), row("OU=East,OU=Sales,DC=corp,DC=lan", "East"),
                          row("OU=East,OU=West,DC=corp,DC=lan", "East")};
  EXPECT_EQ(ou_choices(rows), (std::vector<DnNameRow>{{"OU=Sales,DC=corp,DC=lan", "Sales"},
                                                      {"OU=East,OU=Sales,DC=corp,DC=lan", "East"},
                                                      {"OU=East,OU=West,DC=corp,DC=lan", "East"}}));
  // No rows give no choices: ou_choices does not add the domain root itself, which comes from
  // domain_root_choice.
  EXPECT_TRUE(ou_choices({}).empty());
}

TEST(LeadingRdn, EndsAtTheFirstUnescapedComma) {
  // C++ doubles each backslash, so "CN=a\\\\\\,b" is the DN text a, three backslashes, comma, b.
  // The first two backslashes pair up and the third escapes the comma, so the RDN runs on. After
  // "back" there are just two, so there the comma ends it. "\\2C" holds no comma character and
  // passes through undecoded. Without an unescaped comma the whole text is the RDN.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CN=Front Desk,OU=Staff,DC=corp,DC=lan", "CN=Front Desk"},
      {"CN=Doe\\, Jane,CN=Users,DC=corp,DC=lan", "CN=Doe\\, Jane"},
      {"CN=Doe\\2C Jane,CN=Users,DC=corp,DC=lan", "CN=Doe\\2C Jane"},
      {"CN=back\\\\,CN=Users,DC=corp,DC=lan", "CN=back\\\\"},           // an escaped backslash, then the end
      {"CN=a\\\\\\,b,CN=Users,DC=corp,DC=lan", "CN=a\\\\\\,b"},          // an escaped backslash and an escaped comma
      {"CN=x\\,,CN=Users", "CN=x\\,"},
      {" CN=Padded ,CN=Users", " CN=Padded "},                          // not trimmed
      {"CN=NoParent", "CN=NoParent"},
      {"", ""},
  };
  for (const auto& [dn, rdn] : cases) EXPECT_EQ(leading_rdn(dn), rdn) << dn;
}

TEST(NewOuDn, EscapesTheNameAndKeepsTheParent) {
  // The comma inside the name is escaped, so it cannot start a new part; the parent is appended
  // exactly as given.
  EXPECT_EQ(new_ou_dn("A,B", "OU=X,DC=corp,DC=lan"), "OU=A\\,B,OU=X,DC=corp,DC=lan");
  // The leading "#" and the trailing blank are escaped because of where they stand, while the
  // inner blank stays bare. The blanks and lower case of the parent are kept.
  EXPECT_EQ(new_ou_dn("#1 a+b=c;d ", "ou=x, dc=corp"), "OU=\\#1 a\\+b\\=c\\;d\\ ,ou=x, dc=corp");
  // Letters outside ASCII are not escaped. The separating comma is written even when the parent is
  // empty.
  EXPECT_EQ(new_ou_dn("Ünï", ""), "OU=Ünï,");
}

// --- The directory requests ----------------------------------------------------------------

TEST(ListOus, OneSubtreeSearchInTheServersOrder) {
  // The script sends the child before its parent, against the tree order. Getting East before
  // Sales back shows that list_ous does not sort; that is left to sort_ou_tree.
  FakeLdapServer server([](const FakeRequest& req, FakeLdapSession& s) {
    s.entry(req.id, "OU=East,OU=Sales,DC=corp,DC=lan", {{"ou", {"East"}}});
    s.entry(req.id, "OU=Sales,DC=corp,DC=lan", {{"ou", {"Sales"}}, {"description", {"d"}}});
    s.entry(req.id, "OU=Nameless,DC=corp,DC=lan", {});
    s.answer(req);
  });
  std::vector<OuRow> rows;
  on_directory(server, [&](DirectoryConnection& c) -> asio::awaitable<void> {
    auto got = co_await list_ous(c);
    // EXPECT and not ASSERT: a fatal gtest assertion leaves through a plain return, which does not
    // compile inside a coroutine. Hence the guard on the next line and the ASSERTs after the run.
    EXPECT_TRUE(got.ok());
    if (got) rows = std::move(*got);
  });
  // The entry without an ou value is gone, as the row reader drops it.
  EXPECT_EQ(names_of(rows), (std::vector<std::string>{"East", "Sales"}));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].depth, 1u);
  EXPECT_EQ(rows[1].description, "d");
  auto reqs = server.requests();
  // The listing sends its search and nothing else; unlike the changes it does not read the naming
  // contexts first, so the requests are compared unfiltered.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].dn, kBase);
  // Scope 2 is the whole subtree in LDAP, so nested units are found as well; 0, used in later
  // tests, reads just the named entry.
  EXPECT_EQ(reqs[0].scope, 2);
  EXPECT_EQ(reqs[0].filter, ber_filter("(objectClass=organizationalUnit)"));
  EXPECT_EQ(reqs[0].attrs, (std::vector<std::string>{"ou", "description"}));
  // A size limit of 0 in an LDAP search means the client asks for no limit of its own.
  EXPECT_EQ(reqs[0].size_limit, 0);
}

TEST(ListOus, ASizeLimitAnswerFailsWithoutPrefix) {
  FakeLdapServer server([](const FakeRequest& req, FakeLdapSession& s) {
    // An entry arrives before the refusal, so the test shows that a cut-off listing is reported as
    // an error and not passed on as a short list.
    s.entry(req.id, "OU=A,DC=corp,DC=lan", {{"ou", {"A"}}});
    s.answer(req, 4, "", "limit");
  });
  std::string got;
  on_directory(server, [&](DirectoryConnection& c) -> asio::awaitable<void> {
    auto rows = co_await list_ous(c);
    got = rows ? "rows" : rows.error();
  });
  EXPECT_EQ(got, "LDAP operation result: rc=4 (sizeLimitExceeded), dn: \"\", text: \"limit\"");
}

TEST(CreateOu, AddsTheEscapedDnWithDescriptionOnlyWhenGiven) {
  struct Case {
    std::string name, description, parent, dn;
    ldap::AttrValues attrs;
  };
  // The DN takes the escaped name while the ou attribute takes the raw one: "A,B" becomes
  // "OU=A\,B" but stays "A,B" as a value. Only an empty description is left out. A single blank
  // counts as given, both as name and as description, and is neither trimmed nor refused.
  const std::vector<Case> cases = {
      {"A,B", "", "OU=X,DC=corp,DC=lan", "OU=A\\,B,OU=X,DC=corp,DC=lan",
       {{"objectClass", {"top", "organizationalUnit"}}, {"ou", {"A,B"}}}},
      {"Marketing", "Team <one>", kBase, "OU=Marketing," + kBase,
       {{"objectClass", {"top", "organizationalUnit"}}, {"ou", {"Marketing"}}, {"description", {"Team <one>"}}}},
      {" ", " ", kBase, "OU=\\ ," + kBase,
       {{"objectClass", {"top", "organizationalUnit"}}, {"ou", {" "}}, {"description", {" "}}}},
  };
  for (const auto& c : cases) {
    // A fresh server per case, so the recorded requests belong to this case alone.
    FakeLdapServer server(dc_of(kBase));
    std::string got;
    on_directory(server, [&](DirectoryConnection& conn) -> asio::awaitable<void> {
      // text_of gives "ok" for success and the error text otherwise, so one string comparison
      // covers both outcomes.
      got = text_of(co_await create_ou(conn, c.name, c.description, c.parent));
    });
    EXPECT_EQ(got, "ok");
    auto reqs = after_naming_contexts(server.requests());
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].op, op::kAddRequest);
    EXPECT_EQ(reqs[0].dn, c.dn);
    EXPECT_EQ(reqs[0].attributes, c.attrs) << c.name;
  }
}

TEST(RenameOu, NewRdnInPlaceRemovingTheOldValue) {
  FakeLdapServer server(dc_of(kBase));
  std::string got;
  on_directory(server, [&](DirectoryConnection& conn) -> asio::awaitable<void> {
    // The old DN has a lower-case type and a blank after its comma; it must reach the server
    // unchanged. In the new name the comma is escaped, but "#" is not, as it does not come first.
    got = text_of(co_await rename_ou(conn, "ou=Old, OU=X,DC=corp,DC=lan", "New, #1"));
  });
  EXPECT_EQ(got, "ok");
  auto reqs = after_naming_contexts(server.requests());
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].op, op::kModifyDnRequest);
  EXPECT_EQ(reqs[0].dn, "ou=Old, OU=X,DC=corp,DC=lan");
  EXPECT_EQ(reqs[0].new_rdn, "OU=New\\, #1");
  // Without this flag the old ou value would stay on the entry beside the new one.
  EXPECT_TRUE(reqs[0].delete_old_rdn);
  // No new superior means that the entry stays under its present parent.
  EXPECT_EQ(reqs[0].new_superior, std::nullopt);
}

// A directory that finds the accounts of `found` (typed name → DN) by exact sAMAccountName,
// and whose every entry named "OU=..." is an organizational unit. Its root DSE lists the naming
// contexts of a forest root DC of kBase.
test::FakeScript accounts(std::vector<std::pair<std::string, std::vector<std::string>>> found) {
  // The table is captured by copy, because the script is returned and runs after the parameter is
  // gone.
  return dc_of(kBase, [found](const FakeRequest& req, FakeLdapSession& s) {
    // Answers the class read that delete_ou makes before it deletes. The comparison is
    // case-sensitive, so a DN starting with "ou=" gets no entry here.
    if (req.op == op::kSearchRequest && req.scope == 0 && req.dn.starts_with("OU="))
      s.entry(req.id, req.dn, {{"objectClass", {"top", "organizationalUnit"}}});
    // The filter is compared as a whole in its encoded form, after escaping the name. A name not
    // in the table gets a successful search without entries. The cn value "ignored" would show up
    // in a moved entry's RDN if the RDN were taken from cn and not from the DN.
    if (req.op == op::kSearchRequest)
      for (const auto& [name, dns] : found)
        if (req.filter == ber_filter("(sAMAccountName=" + escape_filter_value(name) + ")"))
          for (const auto& dn : dns) s.entry(req.id, dn, {{"cn", {"ignored"}}});
    // Requests of other kinds, such as a delete or a modify DN, simply succeed.
    s.answer(req);
  });
}

TEST(DeleteOu, OneDeleteOfTheDnAsGivenAfterReadingItsClasses) {
  FakeLdapServer server(accounts({}));
  std::string got;
  on_directory(server, [&](DirectoryConnection& conn) -> asio::awaitable<void> {
    got = text_of(co_await delete_ou(conn, "OU=Gone,DC=corp,DC=lan"));
  });
  EXPECT_EQ(got, "ok");
  auto reqs = after_naming_contexts(server.requests());
  // The order matters: the classes must be known before the delete goes out, so the base read
  // comes first and the delete second.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].op, op::kSearchRequest);
  EXPECT_EQ(reqs[0].dn, "OU=Gone,DC=corp,DC=lan");
  EXPECT_EQ(reqs[0].scope, 0);
  EXPECT_EQ(reqs[0].attrs, std::vector<std::string>{"objectClass"});
  EXPECT_EQ(reqs[1].op, op::kDelRequest);
  EXPECT_EQ(reqs[1].dn, "OU=Gone,DC=corp,DC=lan");
}

// Whatever the DN names, only an organizationalUnit (its class in any case) is deleted; any
// other entry, or one whose classes the read does not show, is left alone with nothing more
// sent; a DN that does not exist is named as such after the delete's prefix, and any other
// refusal of the read keeps the read's own text.
TEST(DeleteOu, OnlyAnOrganizationalUnitIsDeleted) {
  using Classes = std::vector<std::string>;
  // classes has three states: no value makes the server refuse the read with read_rc, an empty
  // list returns an entry without objectClass, and a filled list is returned as the entry's
  // classes.
  struct Case {
    const char* what;
    std::string dn;
    std::optional<Classes> classes;  // what the read shows; none: refused with `read_rc`
    std::string outcome;
    int read_rc = 32;
  };
  const std::string prefix = "Failed to delete OU (must be empty): ";
  const std::string user = "CN=Jane,CN=Users," + kBase;
  const std::string container = "CN=Stuff," + kBase;
  const std::string bare = "OU=Bare," + kBase;
  // The outcome hangs on the classes alone and not on the RDN: "OU=Bare" starts like a unit but
  // shows no class, so it is left alone. Of the two refusals, 32 is put into words as "does not
  // exist", while 50 keeps the LDAP text behind the prefix.
  const std::vector<Case> cases = {
      {"an OU", "OU=Gone," + kBase, Classes{"top", "organizationalUnit"}, "ok"},
      {"the class in other case", "ou=Gone," + kBase, Classes{"TOP", "organizationalunit"}, "ok"},
      {"a user", user, Classes{"top", "person", "organizationalPerson", "user"}, prefix + "'" + user + "' is not an organizational unit"},
      {"a container", container, Classes{"top", "container"}, prefix + "'" + container + "' is not an organizational unit"},
      {"no class shown", bare, Classes{}, prefix + "'" + bare + "' is not an organizational unit"},
      {"no such entry", "OU=Nowhere," + kBase, std::nullopt, prefix + "'OU=Nowhere," + kBase + "' does not exist"},
      {"a read refused otherwise", "OU=Hidden," + kBase, std::nullopt,
       prefix + "LDAP operation result: rc=50 (insufficientAccessRights), dn: \"" + kBase + "\", text: \"acl_read: internals\"",
       50},
  };
  for (const auto& c : cases) {
    // Capturing the case by reference is fine, as the server lives only within this turn of the
    // loop.
    FakeLdapServer server(dc_of(kBase, [&c](const FakeRequest& req, FakeLdapSession& s) {
      if (req.op == op::kSearchRequest && !c.classes) return s.answer(req, c.read_rc, kBase, "acl_read: internals");
      if (req.op == op::kSearchRequest) {
        ldap::AttrValues attrs;
        // With no classes the attribute is left out altogether, as when a read does not show it,
        // and is not sent with an empty value list.
        if (!c.classes->empty()) attrs.push_back({"objectClass", *c.classes});
        s.entry(req.id, req.dn, attrs);
      }
      s.answer(req);
    }));
    std::string got;
    on_directory(server, [&](DirectoryConnection& conn) -> asio::awaitable<void> {
      got = text_of(co_await delete_ou(conn, c.dn));
    });
    EXPECT_EQ(got, c.outcome) << c.what;
    auto reqs = after_naming_contexts(server.requests());
    ASSERT_FALSE(reqs.empty()) << c.what;
    EXPECT_EQ(reqs[0].op, op::kSearchRequest) << c.what;
    EXPECT_EQ(reqs[0].dn, c.dn) << c.what;
    EXPECT_EQ(of_kind(reqs, op::kDelRequest).size(), c.outcome == "ok" ? 1u : 0u) << c.what;
    // Together with the check above: a success is the read plus one delete, a failure is the read
    // alone.
    EXPECT_EQ(reqs.size(), c.outcome == "ok" ? 2u : 1u) << c.what;
  }
}

TEST(MoveObject, FindsByAccountNameAndKeepsTheRdnUpToTheFirstUnescapedComma) {
  struct Case {
    std::string account;
    std::vector<std::string> dns;  // what the search finds
    std::string target, rdn;
  };
  // The last account matches two entries: the first one found is moved and "CN=Later" is ignored.
  // The second case keeps the escape in the RDN, so the entry arrives under the same name, and
  // moves it right below the domain root.
  const std::vector<Case> cases = {
      {"frontdesk", {"CN=Front Desk,OU=Staff,DC=corp,DC=lan"}, "OU=Desk,DC=corp,DC=lan", "CN=Front Desk"},
      {"jdoe", {"CN=Doe\\, Jane,CN=Users,DC=corp,DC=lan"}, kBase, "CN=Doe\\, Jane"},
      {"PC01$", {"CN=PC01,CN=Computers,DC=corp,DC=lan", "CN=Later,DC=corp,DC=lan"}, "OU=PCs,DC=corp,DC=lan", "CN=PC01"},
  };
  for (const auto& c : cases) {
    FakeLdapServer server(accounts({{c.account, c.dns}}));
    std::string got;
    on_directory(server, [&](DirectoryConnection& conn) -> asio::awaitable<void> {
      got = text_of(co_await move_object(conn, c.account, c.target));
    });
    EXPECT_EQ(got, "ok") << c.account;
    auto reqs = after_naming_contexts(server.requests());
    // One search to turn the account name into a DN, then one modify DN on what it found.
    ASSERT_EQ(reqs.size(), 2u) << c.account;
    EXPECT_EQ(reqs[0].dn, kBase);
    EXPECT_EQ(reqs[0].scope, 2);
    EXPECT_EQ(reqs[0].attrs, (std::vector<std::string>{"cn"}));
    EXPECT_EQ(reqs[1].op, op::kModifyDnRequest);
    EXPECT_EQ(reqs[1].dn, c.dns.front());
    EXPECT_EQ(reqs[1].new_rdn, c.rdn);
    EXPECT_TRUE(reqs[1].delete_old_rdn);
    // The target goes out as the new superior, which is what makes this modify DN a move;
    // rename_ou leaves that field unset.
    EXPECT_EQ(reqs[1].new_superior, c.target);
  }
}

TEST(MoveObject, AnUnknownNameIsSearchedLiterallyAndMovesNothing) {
  FakeLdapServer server(accounts({{"jdoe", {"CN=Jane,CN=Users,DC=corp,DC=lan"}}}));
  std::string got;
  on_directory(server, [&](DirectoryConnection& conn) -> asio::awaitable<void> {
    // These characters have a meaning in an LDAP filter: an unescaped "jd*" would be a prefix
    // match and could find jdoe.
    got = text_of(co_await move_object(conn, "jd*(e)\\", kBase));
  });
  EXPECT_EQ(got, "Object 'jd*(e)\\' not found");
  auto reqs = after_naming_contexts(server.requests());
  ASSERT_EQ(reqs.size(), 1u);
  // The fake server compares filters literally, so "not found" alone would not prove the escaping;
  // this does. The star, the parentheses and the backslash become \2a, \28, \29 and \5c, while the
  // message above shows the name as typed.
  EXPECT_EQ(reqs[0].filter, ber_filter("(sAMAccountName=jd\\2a\\28e\\29\\5c)"));
}

// Every change: a refusal by the directory gets the operation's prefix, a failed search or a
// client failure keeps the client's own text.
TEST(OuChanges, RefusalsGetTheirPrefixClientFailuresDoNot) {
  using Op = std::function<asio::awaitable<Status>(DirectoryConnection&)>;
  struct Case {
    const char* prefix;
    // The request kind the server refuses. Delete and move send a read or a search first, which
    // must succeed for the refusal to hit the change itself.
    uint8_t refused_op;
    Op run;
  };
  const std::vector<Case> cases = {
      {"Failed to create OU: ", op::kAddRequest,
       [](DirectoryConnection& c) { return create_ou(c, "N", "", kBase); }},
      {"Failed to rename OU: ", op::kModifyDnRequest,
       [](DirectoryConnection& c) { return rename_ou(c, "OU=O," + kBase, "N"); }},
      {"Failed to delete OU (must be empty): ", op::kDelRequest,
       [](DirectoryConnection& c) { return delete_ou(c, "OU=O," + kBase); }},
      {"Failed to move object: ", op::kModifyDnRequest,
       [](DirectoryConnection& c) { return move_object(c, "jdoe", kBase); }},
  };
  const auto found = accounts({{"jdoe", {"CN=Jane,CN=Users,DC=corp,DC=lan"}}});
  for (const auto& c : cases) {
    // Requests other than the refused kind fall through to the accounts script, which shows "OU=O"
    // as a unit and finds jdoe.
    FakeLdapServer refusing(dc_of(kBase, [&](const FakeRequest& req, FakeLdapSession& s) {
      if (req.op == c.refused_op)
        s.answer(req, 66, "OU=O", "not leaf");
      else
        found(req, s);
    }));
    std::string got;
    on_directory(refusing, [&](DirectoryConnection& conn) -> asio::awaitable<void> { got = text_of(co_await c.run(conn)); });
    EXPECT_EQ(got, std::string(c.prefix) + "LDAP operation result: rc=66 (notAllowedOnNonLeaf), dn: \"OU=O\", text: \"not leaf\"");

    // Hangs up on the first request, so no LDAP result arrives and the text must come from the
    // client.
    FakeLdapServer closing([](const FakeRequest&, FakeLdapSession& s) { s.close(); });
    on_directory(closing, [&](DirectoryConnection& conn) -> asio::awaitable<void> { got = text_of(co_await c.run(conn)); });
    EXPECT_NE(got, "ok");
    EXPECT_FALSE(got.empty());
    // The exact wording of a client failure is left open; what counts is that it is not dressed up
    // as a refusal of the change.
    EXPECT_EQ(got.find("Failed to"), std::string::npos) << got;
  }
  // The move's search refused: the result's text, no prefix, nothing moved.
  FakeLdapServer refusing(
      dc_of(kBase, [](const FakeRequest& req, FakeLdapSession& s) { s.answer(req, 32, "", "no base"); }));
  std::string got;
  on_directory(refusing, [&](DirectoryConnection& conn) -> asio::awaitable<void> {
    got = text_of(co_await move_object(conn, "jdoe", kBase));
  });
  EXPECT_EQ(got, "LDAP operation result: rc=32 (noSuchObject), dn: \"\", text: \"no base\"");
  // The refused search is the last request: no modify DN follows it.
  EXPECT_EQ(after_naming_contexts(refusing.requests()).size(), 1u);
}

// A DN from the form outside the domain partition: refused with the change's prefix after the
// read of the naming contexts, before anything else is sent. The same when the naming contexts
// cannot be read, with the read's own text.
TEST(OuChanges, ADnOutsideTheDomainPartitionIsRefusedBeforeAnythingIsSent) {
  using Op = std::function<asio::awaitable<Status>(DirectoryConnection&, std::string)>;
  struct Change {
    const char* prefix;
    // The DN plays a different part per change: the parent for a create, the entry itself for a
    // rename or a delete, the new parent for a move.
    Op run;  // with the DN the form would post
  };
  const std::vector<Change> changes = {
      {"Failed to create OU: ", [](DirectoryConnection& c, std::string dn) { return create_ou(c, "N", "", dn); }},
      {"Failed to rename OU: ", [](DirectoryConnection& c, std::string dn) { return rename_ou(c, dn, "N"); }},
      {"Failed to delete OU (must be empty): ", [](DirectoryConnection& c, std::string dn) { return delete_ou(c, dn); }},
      {"Failed to move object: ", [](DirectoryConnection& c, std::string dn) { return move_object(c, "jdoe", dn); }},
  };
  // The first four end with kBase, so comparing the end of the DN would let them through; they lie
  // in partitions of their own. "Conf\69guration" is Configuration with its first "i" written as a
  // hex escape, so parts must be compared unescaped. A GUID form and an empty DN show no place in
  // the domain and are refused too.
  const std::vector<std::string> outside = {"CN=Configuration," + kBase, "CN=Sites,CN=Configuration," + kBase,
                                            "CN=x,CN=Conf\\69guration," + kBase, "DC=DomainDnsZones," + kBase,
                                            "OU=x,DC=other,DC=lan", "<GUID=0f6c1a2e11114abc8def444455556666>", ""};
  const auto found = accounts({{"jdoe", {"CN=Jane,CN=Users,DC=corp,DC=lan"}}});
  for (const auto& change : changes) {
    for (const auto& dn : outside) {
      // jdoe exists on this server, so a refused move is due to the target and not to a missing
      // account.
      FakeLdapServer server(found);
      std::string got;
      on_directory(server, [&](DirectoryConnection& conn) -> asio::awaitable<void> {
        got = text_of(co_await change.run(conn, dn));
      });
      EXPECT_EQ(got, std::string(change.prefix) + "'" + dn + "' is not in the domain partition");
      // Not even the account search of a move or the class read of a delete goes out.
      EXPECT_TRUE(after_naming_contexts(server.requests()).empty()) << change.prefix << dn;
    }
    // No naming contexts to tell by: fail closed, nothing sent.
    FakeLdapServer bare(test::root_dse_script({{"defaultNamingContext", {kBase}}}));
    std::string got;
    on_directory(bare, [&](DirectoryConnection& conn) -> asio::awaitable<void> {
      // This DN does lie in the domain, so the refusal can come only from the missing list of
      // naming contexts; the default naming context is not used in its place.
      got = text_of(co_await change.run(conn, "OU=Sales," + kBase));
    });
    EXPECT_EQ(got, "Could not determine naming contexts from server") << change.prefix;
    // The unfiltered count: the read of the naming contexts is the single request.
    EXPECT_EQ(bare.requests().size(), 1u) << change.prefix;
  }
}

}  // namespace
}  // namespace dorvane::directory
