#pragma once
// A scripted directory of nested groups for the walks through `member` values: the groups
// found by account name, every entry read by its DN, ranges of a group's `member` values, and
// reads that fail (a result code, or the connection cut). It answers the root DSE as the DC of
// its base DN and counts the reads of each DN, so that a test can see that a group met twice was
// read once. A test file says `using namespace dorvane::test::scripted_groups;` inside its own
// namespace.
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "directory/dn.hpp"
#include "ldap/messages.hpp"
#include "ldap/types.hpp"
#include "support/fake_ldap_server.hpp"
#include "support/scripted_directory.hpp"

namespace dorvane::test::scripted_groups {

using namespace dorvane::test::scripted_directory;

struct GroupDirectory {
  std::string base;
  std::map<std::string, std::string> names;         // sAMAccountName → DN of the groups searched by name
  std::map<std::string, ldap::AttrValues> entries;  // DN → attributes of its base read
  // "DN|member;range=lo-*" → the attributes of that read (a ranged answer)
  std::map<std::string, ldap::AttrValues> ranges;
  std::map<std::string, int> codes;  // DN (or name of a group search) → result code of its read
  std::set<std::string> cut;         // DN (or name) whose read cuts the connection

  std::string user(const std::string& cn, int64_t uac) {
    const std::string dn = "CN=" + cn + ",CN=Users," + base;
    entries[dn] = {{"objectClass", {"top", "person", "organizationalPerson", "user"}},
                   {"objectCategory", {"CN=Person,CN=Schema,CN=Configuration," + base}},
                   {"sAMAccountName", {cn}},
                   {"userAccountControl", {std::to_string(uac)}}};
    return dn;
  }
  std::string group(const std::string& cn, std::vector<std::string> members, bool by_name = false) {
    const std::string dn = "CN=" + cn + ",CN=Users," + base;
    entries[dn] = {{"objectClass", {"top", "group"}},
                   {"objectCategory", {"CN=Group,CN=Schema,CN=Configuration," + base}},
                   {"sAMAccountName", {cn}},
                   {"member", std::move(members)}};
    if (by_name) names[cn] = dn;
    return dn;
  }
  // Adds a member to a group made by group().
  void add_member(const std::string& group_dn, const std::string& member) {
    for (auto& [name, values] : entries[group_dn])
      if (name == "member") values.push_back(member);
  }

  // How many base reads each DN got (shared by the copies of the script).
  std::shared_ptr<std::map<std::string, int>> reads = std::make_shared<std::map<std::string, int>>();
  std::shared_ptr<std::mutex> reads_mutex = std::make_shared<std::mutex>();
  int reads_of(const std::string& dn) const {
    std::lock_guard lk(*reads_mutex);
    auto it = reads->find(dn);
    return it == reads->end() ? 0 : it->second;
  }

  FakeScript script() const {
    return dc_of(base, [d = *this](const FakeRequest& req, FakeLdapSession& s) {
      if (req.op != op::kSearchRequest) return s.answer(req);
      auto refuse = [&](const std::string& what) {
        if (d.cut.count(what) != 0) {
          s.close();
          return true;
        }
        if (auto c = d.codes.find(what); c != d.codes.end()) {
          s.answer(req, c->second, "", "refused");
          return true;
        }
        return false;
      };
      if (req.scope == 2) {
        for (const auto& [name, dn] : d.names) {
          if (req.filter != ber_filter("(&(objectClass=group)(sAMAccountName=" + directory::escape_filter_value(name) + "))"))
            continue;
          if (refuse(name)) return;
          ldap::AttrValues only_members;
          for (const auto& [attr, values] : d.entries.at(dn))
            if (attr == "member" || attr.rfind("member;range=", 0) == 0) only_members.push_back({attr, values});
          s.entry(req.id, dn, only_members);
        }
        return s.answer(req);
      }
      {
        std::lock_guard lk(*d.reads_mutex);
        ++(*d.reads)[req.dn];
      }
      if (refuse(req.dn)) return;
      if (!req.attrs.empty() && req.attrs[0].rfind("member;range=", 0) == 0) {
        if (auto r = d.ranges.find(req.dn + "|" + req.attrs[0]); r != d.ranges.end()) s.entry(req.id, req.dn, r->second);
        return s.answer(req);
      }
      auto e = d.entries.find(req.dn);
      if (e == d.entries.end()) return s.answer(req, 32, "", "no such object");
      s.entry(req.id, req.dn, e->second);
      s.answer(req);
    });
  }
};

}  // namespace dorvane::test::scripted_groups
