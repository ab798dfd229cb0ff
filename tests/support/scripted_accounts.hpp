#pragma once
// Scripted directories of groups, members and computers, for the tests of the directory's
// operations on them and for the tests of the pages built on those operations: each finds its
// accounts by name the way the operations search for them and answers writes with a chosen
// code; those of groups and computers answer the root DSE as the DC of example_dc::kBase, for
// the pages. A test file says `using namespace dorvane::test::scripted_accounts;` (the names of
// example_dc with it) inside its own namespace; the page tests have it through
// dorvane::test::directory_pages.
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "directory/dn.hpp"
#include "ldap/messages.hpp"
#include "ldap/types.hpp"
#include "support/fake_ldap_server.hpp"
#include "support/scripted_directory.hpp"

namespace dorvane::test::scripted_accounts {

using namespace dorvane::test::example_dc;  // and through it scripted_directory

// Answers a request itself when it returns true (to refuse a write, say).
using Override = std::function<bool(const FakeRequest&, FakeLdapSession&)>;

// A directory that finds the groups named in `groups` (name → DN) by account name, and accepts
// everything else, unless `override_` answers first.
inline FakeScript groups_directory(std::map<std::string, std::string> groups, Override override_ = {}) {
  return dc_of(kBase, [groups, override_](const FakeRequest& req, FakeLdapSession& s) {
    if (override_ && override_(req, s)) return;
    if (req.op == op::kSearchRequest && req.scope == 2) {
      for (const auto& [name, dn] : groups)
        if (req.filter == ber_filter("(&(objectClass=group)(sAMAccountName=" + directory::escape_filter_value(name) + "))"))
          s.entry(req.id, dn, {});
    }
    s.answer(req);
  });
}

// The DN of the group "Staff" of a MembersDirectory.
inline const std::string kGroupDn = "CN=Staff,CN=Users," + kBase;

// What a scripted directory of a group's members holds: the group "Staff" (unless `no_group`),
// the accounts that find_user_dn finds by name, and entries by DN for base searches (an entry
// of no attributes but a result code in `codes` answers with that code). It has no root DSE:
// its tests give the connection kBase.
struct MembersDirectory {
  bool no_group = false;
  std::optional<ldap::AttrValues> group_entry = ldap::AttrValues{};
  std::map<std::string, std::string> accounts;    // sAMAccountName → DN
  std::map<std::string, ldap::AttrValues> entries;  // DN → attributes
  std::map<std::string, int> codes;                 // DN → result code of its base read
  int modify_rc = 0;

  FakeScript script() const {
    return [d = *this](const FakeRequest& req, FakeLdapSession& s) {
      if (req.op == op::kModifyRequest) return s.answer(req, d.modify_rc, "", d.modify_rc ? "refused" : "");
      if (req.op != op::kSearchRequest) return s.answer(req);
      if (req.scope == 2) {
        if (!d.no_group && req.filter == ber_filter("(&(objectClass=group)(sAMAccountName=Staff))"))
          s.entry(req.id, kGroupDn, {});
        for (const auto& [name, dn] : d.accounts)
          if (req.filter == ber_filter("(&(objectClass=user)(sAMAccountName=" + directory::escape_filter_value(name) + "))"))
            s.entry(req.id, dn, {});
        return s.answer(req);
      }
      if (req.dn == kGroupDn) {
        if (d.group_entry) s.entry(req.id, kGroupDn, *d.group_entry);
        return s.answer(req);
      }
      if (auto c = d.codes.find(req.dn); c != d.codes.end()) return s.answer(req, c->second, "", "no such entry");
      if (auto e = d.entries.find(req.dn); e != d.entries.end()) s.entry(req.id, req.dn, e->second);
      s.answer(req);
    };
  }
};

// A directory with one computer, found by its cn, whose userAccountControl read gives `uac`
// (no value when none); writes answer `write_rc`.
struct ComputerDirectory {
  std::string name = "PC1";
  std::string dn = "CN=PC1,CN=Computers," + kBase;
  std::optional<std::string> uac = "4096";
  int write_rc = 0;
  // A second computer of the same cn in another container, found by the same lookup.
  std::optional<std::string> namesake_dn;

  FakeScript script() const {
    return dc_of(kBase, [d = *this](const FakeRequest& req, FakeLdapSession& s) {
      if (req.op == op::kModifyRequest || req.op == op::kDelRequest)
        return s.answer(req, d.write_rc, "", d.write_rc ? "refused" : "");
      if (req.op != op::kSearchRequest) return s.answer(req);
      if (req.scope == 2 &&
          req.filter == ber_filter("(&(objectClass=computer)(cn=" + directory::escape_filter_value(d.name) + "))")) {
        s.entry(req.id, d.dn, {});
        if (d.namesake_dn) s.entry(req.id, *d.namesake_dn, {});
      } else if (req.scope == 0 && req.dn == d.dn) {
        ldap::AttrValues attrs;
        if (d.uac) attrs.push_back({"userAccountControl", {*d.uac}});
        s.entry(req.id, d.dn, attrs);
      }
      s.answer(req);
    });
  }
};

}  // namespace dorvane::test::scripted_accounts
