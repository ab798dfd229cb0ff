// Listing and deleting the zones of a domain against a scripted directory: which
// containers are read, the order of the list, the checks before a deletion and what a
// deletion that fails part-way leaves behind.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "directory/dns_zones.hpp"
#include "ldap/messages.hpp"
#include "support/scripted_directory.hpp"
#include "util/text.hpp"

namespace dorvane::directory {
namespace {

using namespace test::scripted_directory;

// These spell the domain x.test, which is why the tests below treat x.test as the domain's own
// zone. The three containers are named in the order they are searched.
const std::string kBase = "DC=x,DC=test";
const std::string kFirst = "CN=MicrosoftDNS,DC=DomainDnsZones," + kBase;
const std::string kSecond = "CN=MicrosoftDNS,CN=System," + kBase;
const std::string kThird = "DC=DomainDnsZones," + kBase;

// A directory of zone containers (missing ones answer noSuchObject), the zones in each (DN →
// dc) and the children below each zone DN; deletes of the DNs in `refuse` are refused.
struct Directory {
  // A container mapped to an empty list answers success with no entries, while an absent key
  // answers code 32. The tests need both forms. The pair's DN and name are independent, so an
  // entry can carry a DN that disagrees with its dc value.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> containers;
  // A zone DN without a key here answers a child search with code 32. A zone without children
  // needs a key with an empty list.
  std::map<std::string, std::vector<std::string>> children;
  std::set<std::string> refuse;
  // Names looked up in another letter case that the directory matches, as a DC does.
  std::vector<std::string> case_variants;

  test::FakeScript script() const {
    // The lambda holds its own copy of the maps, so a test may change its Directory afterwards
    // without touching a script already handed out. Deletes don't alter the copy either: a deleted
    // DN would still be listed by a later search.
    return [d = *this](const FakeRequest& req, FakeLdapSession& s) {
      if (req.op == op::kDelRequest) {
        if (d.refuse.count(req.dn)) return s.answer(req, 50, "", "no");
        return s.answer(req);
      }
      // Operations other than delete and search succeed with an empty answer.
      if (req.op != op::kSearchRequest) return s.answer(req);
      // A search of another scope on a known container does not match here and falls through, in
      // the end to code 32.
      if (auto c = d.containers.find(req.dn); c != d.containers.end() && req.scope == 1) {
        for (const auto& [dn, name] : c->second) {
          // Filters are compared in encoded form, so just these two spellings find the entry. The
          // dc value must match in letter case unless case_variants lists the spelling asked for.
          bool found = req.filter == ber_filter("(objectClass=dnsZone)") ||
                       req.filter == ber_filter("(&(objectClass=dnsZone)(dc=" + name + "))");
          for (const auto& v : d.case_variants)
            found = found || (equals_ignore_case(v, name) && req.filter == ber_filter("(&(objectClass=dnsZone)(dc=" + v + "))"));
          if (found) s.entry(req.id, dn, {{"dc", {name}}});
        }
        return s.answer(req);
      }
      if (auto z = d.children.find(req.dn); z != d.children.end() && req.scope == 1) {
        // Takes the name between "DC=" and the first comma. For "DC=www,DC=branch.test,..." the
        // comma is at 6, so 6 - 3 = 3 characters from index 3 give "www". Child DNs must therefore
        // start with a three-character "DC=".
        for (const auto& child : z->second) s.entry(req.id, child, {{"dc", {child.substr(3, child.find(',') - 3)}}});
        return s.answer(req);
      }
      s.answer(req, 32, "", "no such object");
    };
  }
};

// Runs list_zones against a fresh server and returns the names in the order given. When sent is
// passed, its old contents are replaced by the requests of this run.
std::vector<std::string> names_listed(const Directory& d, std::vector<FakeRequest>* sent = nullptr) {
  FakeLdapServer server(d.script());
  std::vector<std::string> names;
  test::on_directory(server, kBase, [&](DirectoryConnection& c) -> asio::awaitable<void> {
    for (const auto& row : co_await list_zones(c)) names.push_back(row.name);
  });
  if (sent) *sent = server.requests();
  return names;
}

// The search ends on what a container returns, not on what is left after filtering. The first
// container holds two internal zones, so the list is empty, yet b.test in the second is not looked
// for.
TEST(ListZones, TheFirstContainerWithEntriesEndsTheSearch) {
  Directory internal_only;
  internal_only.containers[kFirst] = {{"DC=RootDNSServers," + kFirst, "RootDNSServers"}, {"DC=_msdcs.x.test," + kFirst, "_msdcs.x.test"}};
  internal_only.containers[kSecond] = {{"DC=b.test," + kSecond, "b.test"}};
  std::vector<FakeRequest> sent;
  EXPECT_TRUE(names_listed(internal_only, &sent).empty());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].dn, kFirst);
  EXPECT_EQ(sent[0].filter, ber_filter("(objectClass=dnsZone)"));
  EXPECT_EQ(sent[0].attrs, std::vector<std::string>{"dc"});

  // A missing or empty container is passed over.
  Directory later;
  later.containers[kSecond] = {};
  later.containers[kThird] = {{"DC=b,"+ kThird, "b.test"}, {"DC=Zeta," + kThird, "Zeta.test"}, {"DC=a," + kThird, "alpha.test"},
                              {"DC=B," + kThird, "B.test"}};
  // The order is by byte value, so capitals come before small letters: B (0x42), Z (0x5A), a
  // (0x61), b (0x62). Names that differ just in case stay separate rows.
  EXPECT_EQ(names_listed(later, &sent), (std::vector<std::string>{"B.test", "Zeta.test", "alpha.test", "b.test"}));
  // One request each for the missing first container, the empty second and the third that has
  // entries.
  EXPECT_EQ(sent.size(), 3u);

  EXPECT_TRUE(names_listed(Directory{}).empty());  // no container at all: no zones, no error
}

// The guard compares with the name derived from the base DN and quotes the zone as the caller
// typed it. "_msdcs." counts as a prefix with its dot, so plain "_msdcs" passes. So do a zone
// below the domain's own and "x.test." with a final dot, which is a different text.
TEST(ZoneDeleteGuard, TheDomainsOwnZoneAndTheInternalOnesInAnyCase) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x.test", "'x.test' is the domain's own zone and cannot be deleted from Dorvane"},
      {"X.TEST", "'X.TEST' is the domain's own zone and cannot be deleted from Dorvane"},
      {"_msdcs.x.test", "'_msdcs.x.test' is an internal zone and cannot be deleted"},
      {"_MSDCS.other.test", "'_MSDCS.other.test' is an internal zone and cannot be deleted"},
      {"RootDNSServers", "'RootDNSServers' is an internal zone and cannot be deleted"},
      {"branch.x.test", "ok"},
      {"_msdcs", "ok"},
      {"x.test.", "ok"},
  };
  for (const auto& [zone, text] : cases) EXPECT_EQ(test::text_of(zone_delete_guard(zone, kBase)), text) << zone;
}

// The name is cut from the text without unescaping or trimming. Later equals signs stay in it, an
// escaped comma still ends the part and leaves its backslash, and a part without an equals sign
// gives an empty name.
TEST(ZoneNameOfDn, TheTextAfterTheFirstEqualsOfTheFirstPart) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"DC=branch.test,CN=MicrosoftDNS", "branch.test"}, {"DC= spaced ,CN=M", " spaced "}, {"dc=a=b,CN=M", "a=b"},
      {"DC=a\\,b,CN=M", "a\\"},                          {"noequals,CN=M", ""},            {"DC=whole", "whole"},
      {"", ""}};
  for (const auto& [dn, name] : cases) EXPECT_EQ(zone_name_of_dn(dn), name) << dn;
}

struct DeleteRun {
  std::string outcome;  // the count, or the text
  std::vector<FakeRequest> sent;
  // Lists the deletes that were sent, in order, including one the directory refused.
  std::vector<std::string> deleted() const {
    std::vector<std::string> dns;
    for (const auto& r : sent)
      if (r.op == op::kDelRequest) dns.push_back(r.dn);
    return dns;
  }
};

DeleteRun run_delete(const Directory& d, const std::string& zone) {
  FakeLdapServer server(d.script());
  DeleteRun run;
  test::on_directory(server, kBase, [&](DirectoryConnection& c) -> asio::awaitable<void> {
    auto r = co_await delete_zone(c, zone);
    // On success the value is the number of children deleted, without the zone itself.
    run.outcome = r ? std::to_string(*r) : r.error();
  });
  run.sent = server.requests();
  return run;
}

TEST(DeleteZone, ChildrenFirstThenTheZoneMatchingTheNameWithoutRegardToAsciiCase) {
  Directory d;
  const std::string zone_dn = "DC=branch.test," + kSecond;
  d.containers[kSecond] = {{zone_dn, "branch.test"}};
  d.children[zone_dn] = {"DC=@," + zone_dn, "DC=www," + zone_dn};
  // Lets the scripted search for "Branch.TEST" return the entry stored as "branch.test". Without
  // it the filter would match nothing and the zone would not be found.
  d.case_variants = {"Branch.TEST"};
  auto run = run_delete(d, "Branch.TEST");
  EXPECT_EQ(run.outcome, "2");
  // An LDAP delete removes leaf entries, so the zone's DN has to come after its children's.
  EXPECT_EQ(run.deleted(), (std::vector<std::string>{"DC=@," + zone_dn, "DC=www," + zone_dn, zone_dn}));
  for (const auto& r : run.sent) {
    if (r.op == op::kSearchRequest && r.dn == zone_dn) {
      EXPECT_EQ(r.scope, 1);
      EXPECT_EQ(r.filter, ber_filter("(objectClass=*)"));
      EXPECT_EQ(r.attrs, std::vector<std::string>{"dc"});
    }
  }

  // The key stays with an empty list, so the child search succeeds with no entries. The zone is
  // still deleted and the count is 0.
  d.children[zone_dn] = {};
  run = run_delete(d, "branch.test");
  EXPECT_EQ(run.outcome, "0");
  EXPECT_EQ(run.deleted(), std::vector<std::string>{zone_dn});
}

// Children are deleted in the order the directory lists them. Refusing "b" leaves "@" and "a"
// deleted, with "c", "d" and the zone not attempted.
TEST(DeleteZone, TheThirdOfFiveChildrenRefusedStopsTheLoop) {
  Directory d;
  const std::string zone_dn = "DC=five.test," + kFirst;
  d.containers[kFirst] = {{zone_dn, "five.test"}};
  for (const char* n : {"@", "a", "b", "c", "d"}) d.children[zone_dn].push_back(std::string("DC=") + n + "," + zone_dn);
  d.refuse.insert("DC=b," + zone_dn);
  auto run = run_delete(d, "five.test");
  EXPECT_EQ(run.outcome, "Failed to delete DC=b," + zone_dn +
                             ": LDAP operation result: rc=50 (insufficientAccessRights), dn: \"\", text: \"no\"");
  EXPECT_EQ(run.deleted(), (std::vector<std::string>{"DC=@," + zone_dn, "DC=a," + zone_dn, "DC=b," + zone_dn}));

  // Now the children go through and the zone is refused: 5 + 1 = 6 deletes sent. The new run
  // starts from the full set of children, and its error text names no DN.
  d.refuse = {zone_dn};
  run = run_delete(d, "five.test");
  EXPECT_EQ(run.outcome, "Failed to delete zone: LDAP operation result: rc=50 (insufficientAccessRights), dn: \"\", text: \"no\"");
  EXPECT_EQ(run.deleted().size(), 6u);
}

TEST(DeleteZone, RefusedBeforeAnythingIsDeleted) {
  Directory d;
  // The directory answers a search for "other.test" with an entry of another name.
  d.containers[kFirst] = {{"DC=othér.test," + kFirst, "other.test"}, {"DC=X.TEST," + kFirst, "shadow.test"}};
  // Gives the mismatched zone a child, so a deletion that went ahead would reach it too.
  d.children["DC=othér.test," + kFirst] = {"DC=@,DC=othér.test," + kFirst};
  struct Case {
    std::string zone, text;
    bool searched;
  };
  // The cases stop at different stages. RootDNSServers has no dot and fails the name check before
  // the guard could call it internal. X.Test and _msdcs.x.test are stopped by the guard, still
  // without a search. For shadow.test the entry's DN says X.TEST, and the guard on that returned
  // name answers ahead of the mismatch text seen for other.test.
  const std::vector<Case> cases = {
      {"other.test", "Asked to delete 'other.test' but the directory returned 'othér.test'; nothing was deleted", true},
      {"shadow.test", "'X.TEST' is the domain's own zone and cannot be deleted from Dorvane", true},
      {"X.Test", "'X.Test' is the domain's own zone and cannot be deleted from Dorvane", false},
      {"_msdcs.x.test", "'_msdcs.x.test' is an internal zone and cannot be deleted", false},
      {"RootDNSServers", "Zone name must be fully qualified, for example example.com", false},
      {"missing.test", "Zone 'missing.test' not found", true},
  };
  for (const auto& c : cases) {
    auto run = run_delete(d, c.zone);
    EXPECT_EQ(run.outcome, c.text) << c.zone;
    EXPECT_TRUE(run.deleted().empty()) << c.zone;
    bool searched = false;
    // A search with an empty DN reads the root DSE and does not count as looking for the zone.
    for (const auto& r : run.sent) searched = searched || (r.op == op::kSearchRequest && !r.dn.empty());
    EXPECT_EQ(searched, c.searched) << c.zone;
  }
}

}  // namespace
}  // namespace dorvane::directory
