#include "directory/gplink.hpp"

#include <gtest/gtest.h>

namespace dorvane::directory {
namespace {

using Links = std::vector<GpLinkEntry>;

TEST(GpLink, ParseCases) {
  const std::string a = "cn={31B2F340-016D-11D2-945F-00C04FB984F9},cn=policies,cn=system,DC=dorvane,DC=test";
  const std::vector<std::pair<std::string, Links>> cases = {
      {"", {}},
      {"   ", {}},
      {"[LDAP://" + a + ";0]", {{a, 0}}},
      {"[LDAP://cn=x,dc=a;0][LDAP://cn=y,dc=a;2]", {{"cn=x,dc=a", 0}, {"cn=y,dc=a", 2}}},
      {"[LDAP://cn=x;abc][LDAP://cn=y;256][LDAP://cn=z;-1][LDAP://cn=w;][LDAP://cn=v; 1]",
       {{"cn=x", 0}, {"cn=y", 0}, {"cn=z", 0}, {"cn=w", 0}, {"cn=v", 0}}},
      {"[LDAP://cn=x;+3][LDAP://cn=y;255][LDAP://cn=z;007][LDAP://cn=q;1;2][LDAP://cn=r;1 ]",
       {{"cn=x", 3}, {"cn=y", 255}, {"cn=z", 7}, {"cn=q", 0}, {"cn=r", 0}}},
      // An unclosed second entry ends the reading.
      {"[LDAP://cn=x;1][LDAP://cn=y;2", {{"cn=x", 1}}},
      // An entry without ";" is skipped and the reading goes on.
      {"[LDAP://cn=x][LDAP://cn=y;2]", {{"cn=y", 2}}},
      // Prefixes: lower case, repeated, both forms, absent, mixed case (kept).
      {"[ldap://cn=x;0][LDAP://LDAP://cn=y;0][LDAP://ldap://ldap://cn=z;0][cn=w;0][Ldap://cn=v;0]",
       {{"cn=x", 0}, {"cn=y", 0}, {"cn=z", 0}, {"cn=w", 0}, {"Ldap://cn=v", 0}}},
      // "ldap://" before "LDAP://" leaves the second prefix in place.
      {"[ldap://LDAP://cn=x;0]", {{"LDAP://cn=x", 0}}},
      // Text outside brackets, empty DNs, nothing trimmed.
      {"junk[LDAP://;4]more[LDAP:// cn=x ;0]tail]", {{"", 4}, {" cn=x ", 0}}},
      {"][LDAP://cn=x;1]", {{"cn=x", 1}}},
      {"[[LDAP://cn=x;1]", {{"[LDAP://cn=x", 1}}},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(parse_gplink(value), expected) << value;
}

TEST(GpLink, BuildAndRoundTrip) {
  EXPECT_EQ(build_gplink({}), "");
  Links links = {{"cn={A},cn=policies,cn=system,DC=x", 0}, {"cn={B},DC=x", 1}, {"cn={C},DC=x", 255}};
  const std::string value = build_gplink(links);
  EXPECT_EQ(value, "[LDAP://cn={A},cn=policies,cn=system,DC=x;0][LDAP://cn={B},DC=x;1][LDAP://cn={C},DC=x;255]");
  EXPECT_EQ(parse_gplink(value), links);
}

TEST(GpLink, UnlinkDropsEveryEntryOfThatGpoIgnoringCase) {
  Links links = {{"CN={A},CN=Policies,DC=x", 0}, {"cn={B},DC=x", 1}, {"cn={a},cn=policies,dc=X", 2},
                 {"CN={Ä},DC=x", 0}, {"cn={C},DC=x", 0}};
  EXPECT_EQ(unlink_gpo_entries(links, "cn={a},cn=policies,dc=x"),
            (Links{{"cn={B},DC=x", 1}, {"CN={Ä},DC=x", 0}, {"cn={C},DC=x", 0}}));
  // Full Unicode lower-casing, not ASCII only.
  EXPECT_EQ(unlink_gpo_entries(links, "cn={ä},dc=X").size(), 4u);
  EXPECT_EQ(unlink_gpo_entries(links, "cn={nothing}"), links);
  EXPECT_TRUE(unlink_gpo_entries({}, "x").empty());
}

}  // namespace
}  // namespace dorvane::directory
