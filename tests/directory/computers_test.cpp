// The computer accounts of a domain: the row reader.
#include "directory/computers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace dorvane::directory {
namespace {

TEST(ReadComputers, EnabledUnlessTheDisabledBitIsSetInANumber) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, true}, {"", true},      {"abc", true},    {"0x1002", true},  {"4096", true},
      {"4098", false},      {"+4098", false}, {"-2", false},    {"532480", true},  {"99999999999999999999", true}};
  for (const auto& [uac, enabled] : cases) {
    ldap::Entry e{"CN=PC,DC=x", {{"cn", {"PC"}}}, {}};
    if (uac) e.attrs.push_back({"userAccountControl", {*uac}});
    auto rows = read_computers({e});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].enabled, enabled) << uac.value_or("(missing)");
  }
}

TEST(ReadComputers, FieldsInTheirOrderAndNamelessEntriesLeftOut) {
  std::vector<ldap::Entry> entries = {
      {"CN=WS1,CN=Computers,DC=x",
       {{"cn", {"WS1"}}, {"sAMAccountName", {"WS1$"}}, {"dNSHostName", {"ws1.x"}}, {"operatingSystem", {"Windows 11 Pro"}},
        {"operatingSystemVersion", {"10.0 (22631)"}}, {"userAccountControl", {"4096"}}},
       {}},
      {"CN=NoCn,DC=x", {{"sAMAccountName", {"NOCN$"}}}, {}},
      {"CN=Empty,DC=x", {{"cn", {""}}}, {}},
      {"CN=Bare,DC=x", {{"cn", {"Bare"}}}, {}},
  };
  auto rows = read_computers(entries);
  ASSERT_EQ(rows.size(), 2u);
  using Fields = std::tuple<std::string, std::string, std::string, std::string, std::string, std::string, bool>;
  auto fields = [](const ComputerRow& r) {
    return Fields{r.dn, r.name, r.sam_account, r.dns_hostname, r.os, r.os_version, r.enabled};
  };
  EXPECT_EQ(fields(rows[0]),
            (Fields{"CN=WS1,CN=Computers,DC=x", "WS1", "WS1$", "ws1.x", "Windows 11 Pro", "10.0 (22631)", true}));
  EXPECT_EQ(fields(rows[1]), (Fields{"CN=Bare,DC=x", "Bare", "", "", "", "", true}));
}

}  // namespace
}  // namespace dorvane::directory
