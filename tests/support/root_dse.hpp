#pragma once
// The root DSE of a scripted directory as the changes that take a DN from a form read it: the
// naming contexts of a forest root domain's DC, a script that answers the root DSE with them
// in front of another script, and the requests a change sent after that read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ldap/messages.hpp"
#include "support/fake_ldap_server.hpp"

namespace dorvane::test {

// What the root DSE of a forest root domain's DC lists as its namingContexts.
inline std::vector<std::string> forest_root_contexts(const std::string& base_dn) {
  return {base_dn, "CN=Configuration," + base_dn, "CN=Schema,CN=Configuration," + base_dn,
          "DC=DomainDnsZones," + base_dn, "DC=ForestDnsZones," + base_dn};
}

// Answers a search of the root DSE with `base_dn` as defaultNamingContext and the
// forest_root_contexts; hands every other request to `rest` (or answers it with success).
inline FakeScript with_root_dse(const std::string& base_dn, FakeScript rest = {}) {
  return [base_dn, rest](const FakeRequest& req, FakeLdapSession& s) {
    if (req.op == ldap::op::kSearchRequest && req.dn.empty()) {
      s.entry(req.id, "", {{"defaultNamingContext", {base_dn}}, {"namingContexts", forest_root_contexts(base_dn)}});
      return s.answer(req);
    }
    if (rest) return rest(req, s);
    s.answer(req);
  };
}

// Whether the request is the read of the naming contexts.
inline bool is_naming_contexts_read(const FakeRequest& req) {
  return req.op == ldap::op::kSearchRequest && req.dn.empty() && req.attrs == std::vector<std::string>{"namingContexts"};
}

// The requests after the one read of the naming contexts that a change begins with (which
// must be the first).
inline std::vector<FakeRequest> after_naming_contexts(std::vector<FakeRequest> reqs) {
  EXPECT_FALSE(reqs.empty());
  if (reqs.empty()) return reqs;
  EXPECT_TRUE(is_naming_contexts_read(reqs.front())) << "the first request reads " << reqs.front().dn;
  reqs.erase(reqs.begin());
  return reqs;
}

}  // namespace dorvane::test
