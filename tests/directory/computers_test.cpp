// The computer accounts of a domain: the row reader.
#include "directory/computers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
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

}  // namespace
}  // namespace dorvane::directory
