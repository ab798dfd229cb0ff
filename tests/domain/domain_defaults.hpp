#pragma once
// The domain-wide values that the domain-state tests change, Samba's defaults for them, and the
// way the tests set them: one ldapmodify as the DC's Administrator over ldaps, outside the app,
// so that what a test starts from and what it leaves behind never depend on the code under test.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/ldapmodify.hpp"
#include "support/testdc.hpp"

namespace dorvane::test {

using AttributeValues = std::vector<std::pair<std::string, std::string>>;

// The policy attributes of the domain object as a fresh Samba domain has them.
inline const AttributeValues kDefaultDomainPolicy = {
    {"minPwdLength", "7"},
    {"pwdProperties", "1"},
    {"pwdHistoryLength", "24"},
    {"maxPwdAge", "-36288000000000"},
    {"minPwdAge", "-864000000000"},
    {"lockoutThreshold", "0"},
    {"lockoutDuration", "-18000000000"},
    {"lockOutObservationWindow", "-18000000000"},
    {"ms-DS-MachineAccountQuota", "10"},
};

// Replaces each attribute of the entry at `dn` with its one value (an empty value removes the
// attribute); a refused change is a test failure.
inline void replace_entry_values(const dorvane::test::TestDc& dc, const std::string& dn, const AttributeValues& values) {
  std::string ldif = "dn: " + dn + "\nchangetype: modify\n";
  for (const auto& [attr, value] : values) {
    ldif += "replace: " + attr + "\n";
    if (!value.empty()) ldif += attr + ": " + value + "\n";
    ldif += "-\n";
  }
  auto [status, out] = ldapmodify(dc, ldif);
  EXPECT_EQ(status, 0) << out;
}

inline void restore_default_policy(const dorvane::test::TestDc& dc) {
  replace_entry_values(dc, dc.base_dn, kDefaultDomainPolicy);
}

}  // namespace dorvane::test
