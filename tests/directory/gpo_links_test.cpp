// The links of a GPO against a scripted LDAP server: the three searches that find a GPO's links
// and targets, and the read and rewrite of a container's gPLink when a GPO is linked or
// unlinked (only by its GUID, and only inside the domain partition).
#include "directory/gpo_links.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ldap/messages.hpp"
#include "support/scripted_directory.hpp"
#include "util/text.hpp"

namespace dorvane::directory {
namespace {

using namespace test::example_dc;

const std::string kGuid = "31B2F340-016D-11D2-945F-00C04FB984F9";
const std::string kGpoDn = "CN={" + kGuid + "},CN=Policies,CN=System," + kBase;
const std::string kOu = "OU=Sales," + kBase;

// --- The searches for a GPO's links ------------------------------------------------------------------

// A directory with one GPO named "Desktop" and the given containers: DN → (attributes). The
// link search or the OU search fails with rc 4 when asked.
struct LinksDirectory {
  std::vector<std::pair<std::string, ldap::AttrValues>> containers;
  std::vector<std::pair<std::string, ldap::AttrValues>> ous;
  bool fail_links = false;
  bool fail_ous = false;

  test::FakeScript script() const {
    return [*this](const FakeRequest& req, FakeLdapSession& s) {
      if (req.op != op::kSearchRequest) return s.answer(req);
      if (req.scope == 1) {
        s.entry(req.id, kGpoDn, {{"cn", {"{" + kGuid + "}"}}, {"displayName", {"Desktop"}}});
      } else if (req.filter == ber_filter("(gPLink=*)")) {
        if (fail_links) return s.answer(req, 4, "", "too many");
        for (const auto& [dn, attrs] : containers) s.entry(req.id, dn, attrs);
      } else if (req.filter == ber_filter("(objectClass=organizationalUnit)")) {
        if (fail_ous) return s.answer(req, 4, "", "too many");
        for (const auto& [dn, attrs] : ous) s.entry(req.id, dn, attrs);
      }
      s.answer(req);
    };
  }
};

GpoLinks links_of(const LinksDirectory& dir, const std::string& guid, std::vector<FakeRequest>* reqs = nullptr) {
  FakeLdapServer server(dir.script());
  GpoLinks out{"", std::vector<GpoLinkRow>{}, {}};
  on_directory(server, [&](DirectoryConnection& conn) -> asio::awaitable<void> {
    out = co_await gpo_links(conn, guid);
  });
  if (reqs) *reqs = server.requests();
  return out;
}

TEST(GpoLinks, ThreeSearchesInTurn) {
  std::vector<FakeRequest> reqs;
  auto got = links_of(LinksDirectory{}, kGuid, &reqs);
  EXPECT_EQ(got.gpo_name, "Desktop");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].dn, "CN=Policies,CN=System," + kBase);
  EXPECT_EQ(reqs[0].scope, 1);
  EXPECT_EQ(reqs[1].dn, kBase);
  EXPECT_EQ(reqs[1].scope, 2);
  EXPECT_EQ(reqs[1].filter, ber_filter("(gPLink=*)"));
  EXPECT_EQ(reqs[1].attrs, (std::vector<std::string>{"name", "ou", "gPLink"}));
  EXPECT_EQ(reqs[2].dn, kBase);
  EXPECT_EQ(reqs[2].scope, 2);
  EXPECT_EQ(reqs[2].filter, ber_filter("(objectClass=organizationalUnit)"));
  EXPECT_EQ(reqs[2].attrs, (std::vector<std::string>{"ou", "name"}));
}

TEST(GpoLinks, RowsForTheValuesThatNameTheGpoInAnyCase) {
  const std::string lower = "cn={31b2f340-016d-11d2-945f-00c04fb984f9},cn=policies,cn=system,dc=example,dc=test";
  const std::string other = "CN={OTHER},CN=Policies,CN=System," + kBase;
  LinksDirectory dir;
  dir.containers = {
      {kBase, {{"name", {"example"}}, {"gPLink", {"[LDAP://" + kGpoDn + ";0]"}}}},
      {"OU=Low," + kBase, {{"ou", {"Low"}}, {"name", {"ignored"}}, {"gPLink", {"[LDAP://" + other + ";0][ldap://" + lower + ";2]"}}}},
      {"OU=Twice," + kBase, {{"ou", {"Twice"}}, {"gPLink", {"[LDAP://" + kGpoDn + ";1][LDAP://" + kGpoDn + ";2]"}}}},
      {"OU=Spaced," + kBase, {{"ou", {"Spaced"}}, {"gPLink", {"[LDAP://CN={" + kGuid + "}, CN=Policies,CN=System," + kBase + ";0]"}}}},
      {"OU=Elsewhere," + kBase, {{"ou", {"Elsewhere"}}, {"gPLink", {"[LDAP://CN={" + kGuid + "},CN=Policies,CN=System,DC=other;0]"}}}},
      {"OU=Others," + kBase, {{"ou", {"Others"}}, {"gPLink", {"[LDAP://" + other + ";0]"}}}},
      {"OU=Odd," + kBase, {{"ou", {"Odd"}}, {"gPLink", {"junk[LDAP://" + kGpoDn + ";+3]"}}}},
      {"OU=Wide," + kBase, {{"ou", {"Wide"}}, {"gPLink", {"[LDAP://" + kGpoDn + ";300]"}}}},
  };
  auto got = links_of(dir, "31b2f340-016d-11d2-945f-00c04fb984f9");
  EXPECT_EQ(got.gpo_name, "Desktop");  // found with the guid in lower case
  ASSERT_TRUE(got.links.ok()) << got.links.error();
  std::vector<std::string> rows;
  for (const auto& r : *got.links)
    rows.push_back(r.ou_dn + " | " + r.ou_name + " | " + std::to_string(r.link_flags) + " | " + r.link_status);
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "DC=example,DC=test | example | 0 | Enabled",
                      "OU=Low,DC=example,DC=test | Low | 2 | Enforced",
                      "OU=Twice,DC=example,DC=test | Twice | 1 | Disabled",
                      "OU=Odd,DC=example,DC=test | Odd | 3 | Disabled + Enforced",
                      "OU=Wide,DC=example,DC=test | Wide | 0 | Enabled",
                  }));
}

TEST(GpoLinks, AFailedLinkSearchIsReportedTheNameAndTargetsStay) {
  LinksDirectory dir;
  dir.containers = {{kOu, {{"ou", {"Sales"}}, {"gPLink", {"[LDAP://" + kGpoDn + ";0]"}}}}};
  dir.ous = {{kOu, {{"ou", {"Sales"}}}}};
  dir.fail_links = true;
  auto got = links_of(dir, kGuid);
  ASSERT_FALSE(got.links.ok());
  EXPECT_EQ(got.links.error(), "LDAP operation result: rc=4 (sizeLimitExceeded), dn: \"\", text: \"too many\"");
  EXPECT_EQ(got.gpo_name, "Desktop");
  EXPECT_EQ(got.ous.size(), 2u);
}

TEST(GpoLinks, TargetsAreTheDomainRootThenTheOusByName) {
  LinksDirectory dir;
  dir.ous = {{"OU=beta," + kBase, {{"ou", {"beta"}}}},
             {"OU=Alpha," + kBase, {{"ou", {"Alpha"}}}},
             {"OU=nameless," + kBase, {}},
             {"OU=alpha,OU=beta," + kBase, {{"name", {"alpha"}}}}};
  auto got = links_of(dir, "no-such-gpo");
  EXPECT_EQ(got.gpo_name, "no-such-gpo");  // no GPO matches: the guid as given
  EXPECT_EQ(got.ous, (std::vector<DnNameRow>{{kBase, "Domain Root (example.test)"},
                                             {"OU=Alpha," + kBase, "Alpha"},
                                             {"OU=alpha,OU=beta," + kBase, "alpha"},
                                             {"OU=beta," + kBase, "beta"}}));
  ASSERT_TRUE(got.links.ok());
  EXPECT_TRUE(got.links->empty());

  dir.fail_ous = true;
  EXPECT_TRUE(links_of(dir, kGuid).ous.empty());  // not even the domain root
}

TEST(GpoLinkStatus, ByTheOptionsBits) {
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "Enabled"}, {1, "Disabled"}, {2, "Enforced"}, {3, "Disabled + Enforced"}, {4, "Enabled"}, {6, "Enabled"}, {255, "Enabled"}};
  for (const auto& [flags, label] : cases) EXPECT_EQ(gpo_link_status(static_cast<uint8_t>(flags)), label) << flags;
}

// --- Link and unlink ----------------------------------------------------------------------------

// How the read of the GPO itself is answered: with its entry, without an entry, or with a
// result code.
constexpr int kGpoThere = 0;
constexpr int kGpoNoEntry = -1;

// A container at kOu whose gPLink is `value` (none: no gPLink); modifies are answered by
// `writes` in turn, the last answer from then on. The GPO kGpoDn is read as `gpo` says. The
// root DSE lists the naming contexts of a forest root DC of kBase.
test::FakeScript container_with(std::optional<std::string> value, std::vector<int> writes, int gpo = kGpoThere) {
  auto modifies = std::make_shared<std::atomic<std::size_t>>(0);
  return dc_of(kBase, [value, writes, gpo, modifies](const FakeRequest& req, FakeLdapSession& s) {
    if (req.op == op::kSearchRequest) {
      if (req.dn == kGpoDn) {
        if (gpo > 0) return s.answer(req, gpo, gpo == 32 ? "CN=Policies,CN=System," + kBase : "", "gpo read");
        if (gpo == kGpoThere) s.entry(req.id, kGpoDn, {});
        return s.answer(req);
      }
      if (req.dn != kOu) return s.answer(req, 32, kBase, "no such entry");
      ldap::AttrValues attrs;
      if (value) attrs.push_back({"gPLink", {*value}});
      s.entry(req.id, kOu, attrs);
      return s.answer(req);
    }
    const std::size_t n = modifies->fetch_add(1);
    const int rc = writes.empty() ? 0 : writes[std::min(n, writes.size() - 1)];
    s.answer(req, rc, "", rc ? "refused" : "");
  });
}
test::FakeScript container_with(std::optional<std::string> value, int write_rc = 0, int gpo = kGpoThere) {
  return container_with(std::move(value), std::vector<int>{write_rc}, gpo);
}

// The modifications expected of a write: each op with its values.
using Wanted = std::vector<std::pair<ldap::Mod::Op, std::vector<std::string>>>;
Wanted del(std::string v) { return {{ldap::Mod::Op::Delete, {std::move(v)}}}; }
Wanted add(std::string v) { return {{ldap::Mod::Op::Add, {std::move(v)}}}; }
Wanted operator+(Wanted a, const Wanted& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Wanted sent(const FakeRequest& modify) {
  Wanted out;
  for (const auto& m : modify.mods) {
    EXPECT_EQ(m.attr, "gPLink");
    out.push_back({m.op, m.values});
  }
  return out;
}

struct LinkCase {
  const char* what;
  std::optional<std::string> before;  // none: the container has no gPLink
  std::string guid;
  bool link;  // link, or unlink
  bool writes;
  // The one modify: it deletes exactly the value read and adds the new one, only adds where
  // there was none, or only deletes the value read where nothing is left.
  Wanted mods;
};

TEST(LinkAndUnlink, TheContainersValueIsReadThenRewritten) {
  const std::string a = "[LDAP://CN={A},CN=Policies,CN=System," + kBase + ";0]";
  const std::string b = "[LDAP://CN={B},CN=Policies,CN=System," + kBase + ";2]";
  const std::string mine = "[LDAP://" + kGpoDn + ";0]";
  const std::string lower_mine = "[ldap://cn={31b2f340-016d-11d2-945f-00c04fb984f9},cn=policies,cn=system,dc=example,dc=test;2]";
  const std::string odd = "x" + a + "[nosemicolon][ldap://CN={B},CN=Policies,CN=System," + kBase + ";+2]";
  const std::string plus_a = "[LDAP://CN={A},CN=Policies,CN=System," + kBase + ";+0]";
  const std::vector<LinkCase> cases = {
      {"link where there is none", std::nullopt, kGuid, true, true, add(mine)},
      {"link with a lower-case guid writes it upper-case", std::nullopt, "31b2f340-016d-11d2-945f-00c04fb984f9", true, true,
       add(mine)},
      {"link after two others, rewritten", odd, kGuid, true, true, del(odd) + add(a + b + mine)},
      {"link where the value is empty", "", kGuid, true, true, del("") + add(mine)},
      {"already linked in lower case and enforced", a + lower_mine, kGuid, true, false, {}},
      {"unlink one of two", a + mine, kGuid, false, true, del(a + mine) + add(a)},
      {"unlink both links to it", mine + a + lower_mine, kGuid, false, true, del(mine + a + lower_mine) + add(a)},
      {"unlink the only link removes the value", mine, kGuid, false, true, del(mine)},
      {"unlink what is not linked still rewrites", plus_a, kGuid, false, true, del(plus_a) + add(a)},
      {"unlink where the value is empty", "", kGuid, false, true, del("")},
  };
  for (const auto& c : cases) {
    FakeLdapServer server(container_with(c.before));
    std::string got;
    on_directory(server, [&](DirectoryConnection& conn) -> asio::awaitable<void> {
      if (c.link)
        got = text_of(co_await link_gpo(conn, c.guid, kOu));
      else
        got = text_of(co_await unlink_gpo(conn, c.guid, kOu));
    });
    EXPECT_EQ(got, "ok") << c.what;
    auto reqs = after_naming_contexts(server.requests());
    if (c.link) {
      // A link reads the GPO first: one base read below the policies container.
      ASSERT_GE(reqs.size(), 1u) << c.what;
      EXPECT_EQ(reqs[0].op, op::kSearchRequest);
      EXPECT_EQ(reqs[0].dn, kGpoDn) << c.what;
      EXPECT_EQ(reqs[0].scope, 0);
      EXPECT_EQ(reqs[0].filter, ber_filter("(objectClass=groupPolicyContainer)"));
      EXPECT_EQ(reqs[0].attrs, std::vector<std::string>{"1.1"});
      reqs.erase(reqs.begin());
    }
    ASSERT_GE(reqs.size(), 1u) << c.what;
    EXPECT_EQ(reqs[0].op, op::kSearchRequest);
    EXPECT_EQ(reqs[0].dn, kOu);
    EXPECT_EQ(reqs[0].scope, 0);
    EXPECT_EQ(reqs[0].filter, ber_filter("(objectClass=*)"));
    EXPECT_EQ(reqs[0].attrs, std::vector<std::string>{"gPLink"});
    auto mods = of_kind(reqs, op::kModifyRequest);
    if (!c.writes) {
      EXPECT_TRUE(mods.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(mods.size(), 1u) << c.what;
    EXPECT_EQ(mods[0].dn, kOu);
    EXPECT_EQ(sent(mods[0]), c.mods) << c.what;
  }
}

// A write that finds the value changed since the read (the delete of the value read finds it
// gone, or the add finds a value there) is read, built and written again, three times more at
// most; no other refusal is retried. An add that still finds a value there when the last read
// showed none meets a value this account cannot read.
TEST(LinkAndUnlink, AValueChangedMeanwhileIsReadAndWrittenAgain) {
  const std::string mine = "[LDAP://" + kGpoDn + ";0]";
  const std::string a = "[LDAP://CN={A},CN=Policies,CN=System," + kBase + ";0]";
  const std::string lost = "the links of '" + kOu + "' changed meanwhile; try again";
  const std::string unreadable = "the links of '" + kOu + "' cannot be read by this account";
  auto refused = [](int rc, const char* name) {
    return fmt::format("LDAP operation result: rc={} ({}), dn: \"\", text: \"refused\"", rc, name);
  };
  struct Case {
    const char* what;
    bool link;
    std::optional<std::string> before;
    std::vector<int> writes;  // the answers to the modifies in turn
    std::string outcome;
    std::size_t modifies;
  };
  const std::vector<Case> cases = {
      {"a value appeared before the add", true, std::nullopt, {20, 0}, "ok", 2},
      {"the value changed three times", true, a, {16, 16, 16, 0}, "ok", 4},
      {"the value changed four times", true, a, {16}, "Failed to link GPO: " + lost, 4},
      {"unlink, the value changed four times", false, a + mine, {16}, "Failed to unlink GPO: " + lost, 4},
      {"a value appeared, then changed", true, std::nullopt, {20, 16, 0}, "ok", 3},
      {"a value the read never shows", true, std::nullopt, {20}, "Failed to link GPO: " + unreadable, 4},
      {"a value read, the add refused four times", true, a, {20}, "Failed to link GPO: " + lost, 4},
      {"a constraint violation is no change", true, a, {19}, "Failed to link GPO: " + refused(19, "constraintViolation"), 1},
      {"nor is a refusal", true, a, {50}, "Failed to link GPO: " + refused(50, "insufficientAccessRights"), 1},
  };
  for (const auto& c : cases) {
    FakeLdapServer server(container_with(c.before, c.writes));
    std::string got;
    on_directory(server, [&](DirectoryConnection& conn) -> asio::awaitable<void> {
      if (c.link)
        got = text_of(co_await link_gpo(conn, kGuid, kOu));
      else
        got = text_of(co_await unlink_gpo(conn, kGuid, kOu));
    });
    EXPECT_EQ(got, c.outcome) << c.what;
    auto reqs = after_naming_contexts(server.requests());
    if (c.link) reqs.erase(reqs.begin());  // the GPO's read, once
    // Each write follows a read of its own; nothing is sent after the last write.
    ASSERT_EQ(reqs.size(), 2 * c.modifies) << c.what;
    for (std::size_t i = 0; i < reqs.size(); ++i) {
      EXPECT_EQ(reqs[i].op, i % 2 == 0 ? op::kSearchRequest : op::kModifyRequest) << c.what << " " << i;
      EXPECT_EQ(reqs[i].dn, kOu) << c.what;
    }
  }
}

TEST(LinkAndUnlink, FailuresOfTheReadAndTheWrite) {
  const std::string gone = "LDAP operation result: rc=32 (noSuchObject), dn: \"" + kBase + "\", text: \"no such entry\"";
  const std::string denied = "LDAP operation result: rc=50 (insufficientAccessRights), dn: \"\", text: \"refused\"";
  struct Case {
    const char* what;
    bool link;
    std::string ou;
    std::string guid;
    int write_rc;
    std::string outcome;
    std::size_t requests;
    int gpo = kGpoThere;
    std::optional<std::string> before = std::nullopt;  // the container's gPLink
  };
  const std::string other = "[LDAP://CN={A},CN=Policies,CN=System," + kBase + ";0]";
  const std::string constrained = "LDAP operation result: rc=19 (constraintViolation), dn: \"\", text: \"refused\"";
  const std::string gpo_missing = "Failed to link GPO: GPO '" + kGuid + "' not found";
  const std::vector<Case> cases = {
      {"link to a DN that names no entry", true, "OU=Gone," + kBase, kGuid, 0, gone, 3},
      {"unlink from a DN that names no entry", false, "OU=Gone," + kBase, kGuid, 0, gone, 2},
      {"link refused", true, kOu, kGuid, 50, "Failed to link GPO: " + denied, 4},
      // The GPO is read after the naming contexts; when it is not there nothing else is sent.
      {"link to a GPO that is not there", true, kOu, kGuid, 0, gpo_missing, 2, 32},
      {"link to a GPO whose read finds no entry", true, kOu, kGuid, 0, gpo_missing, 2, kGpoNoEntry},
      {"the id as the path has it", true, kOu, ascii_lower(kGuid), 0,
       "Failed to link GPO: GPO '" + ascii_lower(kGuid) + "' not found", 2, 32},
      {"another failure of the GPO read keeps its text", true, kOu, kGuid, 0,
       "LDAP operation result: rc=50 (insufficientAccessRights), dn: \"\", text: \"gpo read\"", 2, 50},
      {"unlink does not read the GPO", false, kOu, kGuid, 50, "Failed to unlink GPO: " + denied, 3, 32, other},
      {"unlink refused", false, kOu, kGuid, 19, "Failed to unlink GPO: " + constrained, 3, kGpoThere, other},
      // Nothing read, nothing to remove: nothing is sent after the read (deleting the attribute
      // as a whole would take a value this account cannot see, or one written since the read).
      {"unlink from a container without gPLink", false, kOu, kGuid, 0,
       "Failed to unlink GPO: '" + kOu + "' has no GPO links this account can read", 2},
      {"a guid that would forge a second link", true, kOu, "X},CN=x;0][LDAP://CN={Y", 0, "Invalid GPO id 'X},CN=x;0][LDAP://CN={Y'", 0},
      {"a guid with a semicolon", true, kOu, kGuid + ";1", 0, "Invalid GPO id '" + kGuid + ";1'", 0},
      {"unlink with a guid that is no GUID", false, kOu, "X;0", 0, "Invalid GPO id 'X;0'", 0},
      {"unlink with a braced guid", false, kOu, "{" + kGuid + "}", 0, "Invalid GPO id '{" + kGuid + "}'", 0},
      // The naming contexts are read (one request), and nothing else is sent.
      {"link to the configuration", true, "CN=Configuration," + kBase, kGuid, 0,
       "Failed to link GPO: 'CN=Configuration," + kBase + "' is not in the domain partition", 1},
      {"unlink from below the schema", false, "CN=x,CN=Schema,CN=Configuration," + kBase, kGuid, 0,
       "Failed to unlink GPO: 'CN=x,CN=Schema,CN=Configuration," + kBase + "' is not in the domain partition", 1},
      {"link to another domain", true, "OU=x,DC=other,DC=test", kGuid, 0,
       "Failed to link GPO: 'OU=x,DC=other,DC=test' is not in the domain partition", 1},
  };
  for (const auto& c : cases) {
    FakeLdapServer server(container_with(c.before, c.write_rc, c.gpo));
    std::string got;
    on_directory(server, [&](DirectoryConnection& conn) -> asio::awaitable<void> {
      if (c.link)
        got = text_of(co_await link_gpo(conn, c.guid, c.ou));
      else
        got = text_of(co_await unlink_gpo(conn, c.guid, c.ou));
    });
    EXPECT_EQ(got, c.outcome) << c.what;
    EXPECT_EQ(server.requests().size(), c.requests) << c.what;
  }
}

// --- Another writer between the read and the write -------------------------------------------

// A container at kOu whose gPLink the fake keeps as the directory does: one value at most; an
// add beside a value is refused (attributeOrValueExists), the delete of a value it does not
// hold, or of the attribute when there is none, is refused (noSuchAttribute), and the changes
// of one modify apply together or not at all. `between` changes the value once, right after
// the first read of the container is answered and before its write can arrive: another
// writer's change landing exactly between the two.
struct RacedContainer {
  std::mutex mutex;
  std::optional<std::string> value;
  std::function<void(std::optional<std::string>&)> between;
  bool read_before = false;
};

test::FakeScript raced(std::shared_ptr<RacedContainer> c) {
  return dc_of(kBase, [c](const FakeRequest& req, FakeLdapSession& s) {
    std::lock_guard lock(c->mutex);
    if (req.op == op::kSearchRequest) {
      if (req.dn == kGpoDn) {
        s.entry(req.id, kGpoDn, {});
        return s.answer(req);
      }
      ldap::AttrValues attrs;
      if (c->value) attrs.push_back({"gPLink", {*c->value}});
      s.entry(req.id, kOu, attrs);
      s.answer(req);
      if (!std::exchange(c->read_before, true) && c->between) c->between(c->value);
      return;
    }
    std::optional<std::string> next = c->value;
    for (const auto& m : req.mods) {
      if (m.op == ldap::Mod::Op::Add) {
        if (next) return s.answer(req, 20, "", "SINGLE-VALUE attribute gPLink specified more than once");
        next = m.values.at(0);
      } else if (m.op == ldap::Mod::Op::Delete) {
        if (!next || (!m.values.empty() && m.values.at(0) != *next))
          return s.answer(req, 16, "", "no matching attribute value");
        next.reset();
      }
    }
    c->value = std::move(next);
    s.answer(req);
  });
}

// Whatever lands between the read and the write, a change removes no value it did not read:
// every link the other writer made is still there afterwards.
TEST(LinkAndUnlink, AChangeMadeBetweenTheReadAndTheWriteIsKept) {
  const std::string mine = "[LDAP://" + kGpoDn + ";0]";
  const std::string b = "[LDAP://CN={B},CN=Policies,CN=System," + kBase + ";0]";
  struct Case {
    const char* what;
    bool link;
    std::optional<std::string> before;
    std::optional<std::string> landed;  // the value the other writer leaves between
    std::string outcome;
    std::optional<std::string> after;
  };
  const std::vector<Case> cases = {
      {"unlink from a bare container while another GPO is linked", false, std::nullopt, b,
       "Failed to unlink GPO: '" + kOu + "' has no GPO links this account can read", b},
      {"link to a bare container while another GPO is linked", true, std::nullopt, b, "ok", b + mine},
      {"unlink while another GPO is linked beside", false, mine, mine + b, "ok", b},
      {"unlink while the other link is taken away", false, mine + b, mine, "ok", std::nullopt},
      {"link while the last link is taken away", true, b, std::nullopt, "ok", mine},
  };
  for (const auto& c : cases) {
    auto container = std::make_shared<RacedContainer>();
    container->value = c.before;
    container->between = [landed = c.landed](std::optional<std::string>& v) { v = landed; };
    FakeLdapServer server(raced(container));
    std::string got;
    on_directory(server, [&](DirectoryConnection& conn) -> asio::awaitable<void> {
      if (c.link)
        got = text_of(co_await link_gpo(conn, kGuid, kOu));
      else
        got = text_of(co_await unlink_gpo(conn, kGuid, kOu));
    });
    EXPECT_EQ(got, c.outcome) << c.what;
    std::lock_guard lock(container->mutex);
    EXPECT_EQ(container->value, c.after) << c.what;
  }
}

}  // namespace
}  // namespace dorvane::directory
