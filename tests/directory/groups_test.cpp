// The groups of a domain: the label of a groupType value and the row reader.
#include "directory/groups.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace dorvane::directory {
namespace {

TEST(GroupTypeLabel, TheSixFormValuesAndEverythingElse) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {-2147483646, "Global Security"},     {-2147483644, "Domain Local Security"},
      {-2147483640, "Universal Security"},  {2, "Global Distribution"},
      {4, "Domain Local Distribution"},     {8, "Universal Distribution"},
      {0, "Other"},                         {-2147483643, "Other"},  // built-in local group (bit 0x1 added)
      {3, "Other"},                         {16, "Other"},
      {2147483650LL, "Other"},              {-2147483648LL, "Other"}};
  for (const auto& [value, label] : cases) EXPECT_EQ(group_type_label(value), label) << value;
}

TEST(ReadGroups, RowsFromEntries) {
  struct Case {
    const char* what;
    ldap::Entry entry;
    bool listed;
    int64_t group_type;
    std::string label;
    size_t members;
    std::string description;
  };
  const std::vector<Case> cases = {
      {"global security with members",
       {"CN=A,DC=x", {{"sAMAccountName", {"A"}}, {"groupType", {"-2147483646"}}, {"member", {"CN=u1", "CN=u2", "CN=u3"}}, {"description", {"first", "second"}}}, {}},
       true, -2147483646, "Global Security", 3, "first"},
      {"plus sign", {"CN=B,DC=x", {{"sAMAccountName", {"B"}}, {"groupType", {"+8"}}}, {}}, true, 8, "Universal Distribution", 0, ""},
      {"missing groupType", {"CN=C,DC=x", {{"sAMAccountName", {"C"}}}, {}}, true, 0, "Other", 0, ""},
      {"empty groupType", {"CN=D,DC=x", {{"sAMAccountName", {"D"}}, {"groupType", {""}}}, {}}, true, 0, "Other", 0, ""},
      {"letters", {"CN=E,DC=x", {{"sAMAccountName", {"E"}}, {"groupType", {"0x8"}}}, {}}, true, 0, "Other", 0, ""},
      {"too big", {"CN=F,DC=x", {{"sAMAccountName", {"F"}}, {"groupType", {"99999999999999999999"}}}, {}}, true, 0, "Other", 0, ""},
      {"member in another case", {"CN=G,DC=x", {{"sAMAccountName", {"G"}}, {"Member", {"CN=u1"}}}, {}}, true, 0, "Other", 1, ""},
      {"member values as bytes", {"CN=H,DC=x", {{"sAMAccountName", {"H"}}}, {{"member", {"\xff", "\xfe"}}}}, true, 0, "Other", 2, ""},
      {"no name", {"CN=I,DC=x", {{"groupType", {"2"}}}, {}}, false, 0, "", 0, ""},
      {"empty name", {"CN=J,DC=x", {{"sAMAccountName", {""}}}, {}}, false, 0, "", 0, ""},
  };
  for (const auto& c : cases) {
    auto rows = read_groups({c.entry});
    ASSERT_EQ(rows.size(), c.listed ? 1u : 0u) << c.what;
    if (!c.listed) continue;
    EXPECT_EQ(rows[0].dn, c.entry.dn) << c.what;
    EXPECT_EQ(rows[0].group_type, c.group_type) << c.what;
    EXPECT_EQ(rows[0].group_type_label, c.label) << c.what;
    EXPECT_EQ(rows[0].member_count, c.members) << c.what;
    EXPECT_EQ(rows[0].description, c.description) << c.what;
  }
}

}  // namespace
}  // namespace dorvane::directory
