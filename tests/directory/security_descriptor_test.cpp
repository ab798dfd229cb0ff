// The read-property check on a DACL: the first ACE that names a SID of the token and the right
// decides; object ACEs count for the attribute they name or for every attribute; inherit-only
// and audit ACEs never decide; what cannot be read through is Unknown, never a refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "directory/ad_constants.hpp"
#include "directory/security_descriptor.hpp"
#include "support/security_descriptor_bytes.hpp"

namespace dorvane::directory {
namespace {

using test::dacl_descriptor;
using test::sid_bytes;
using test::TestAce;

TEST(PropertyReadAccess, TheFirstAceThatNamesTheTokenAndTheRightDecides) {
  // The SIDs me, group and other share every part but the last number, so 1105 against 1104 shows
  // that a match needs the whole SID. The last is S-1-1-0, Everyone, which has a different
  // authority.
  const std::string me = sid_bytes({21, 1, 2, 3, 1104}), group = sid_bytes({21, 1, 2, 3, 513}),
                    other = sid_bytes({21, 1, 2, 3, 1105}), everyone = sid_bytes({0}, 1);
  const std::vector<std::string> token{me, group, everyone};
  const std::string record(kDnsRecordSchemaGuid);
  // Sixteen bytes, the size of a binary GUID, so this differs from the record's attribute in value
  // and not in form.
  const std::string other_attribute(16, '\x42');
  // Generic all does not contain the 0x10 bit, so a plain mask test for read property would miss
  // it.
  constexpr uint32_t rp = 0x10, wp = 0x20, generic_all = 0x10000000;
  struct Case {
    const char* what;
    std::vector<TestAce> aces;
    ReadAccess expected;
  };
  // Each ACE is type, flags, access mask, SID and an optional object type. Types 0 and 5 allow, 6
  // denies, 2 audits and 9 is an allow with a condition. A type 9 ACE with mask 0x10 gives Unknown
  // even though a plain allow follows; with 0x20 it lacks the right, so it is passed over and that
  // allow grants.
  const std::vector<Case> cases = {
      {"no ACE at all", {}, ReadAccess::Denied},
      {"read property for a group of the token", {{0, 0, rp, group}}, ReadAccess::Granted},
      {"generic all for everyone", {{0, 0, generic_all, everyone}}, ReadAccess::Granted},
      {"read property of the attribute", {{5, 0, rp, me, record}}, ReadAccess::Granted},
      {"read property of every attribute (no object type)", {{5, 0, rp, me}}, ReadAccess::Granted},
      {"read property of another attribute only", {{5, 0, rp, me, other_attribute}}, ReadAccess::Denied},
      {"write property only", {{0, 0, wp, me}}, ReadAccess::Denied},
      {"an allow for a SID outside the token", {{0, 0, rp, other}}, ReadAccess::Denied},
      {"a deny of the attribute before an allow", {{6, 0, rp, me, record}, {0, 0, rp, group}}, ReadAccess::Denied},
      {"an allow before a deny", {{0, 0, rp, group}, {6, 0, rp, me, record}}, ReadAccess::Granted},
      {"a deny of another attribute, then an allow", {{6, 0, rp, me, other_attribute}, {0, 0, rp, me}},
       ReadAccess::Granted},
      {"an inherit-only allow", {{0, 0x08, rp, me}}, ReadAccess::Denied},
      {"an inherited allow", {{0, 0x10, rp, me}}, ReadAccess::Granted},
      {"an audit ACE, then an allow", {{2, 0, rp, me}, {0, 0, rp, me}}, ReadAccess::Granted},
      {"a callback ACE with the right", {{9, 0, rp, me}, {0, 0, rp, me}}, ReadAccess::Unknown},
      {"a callback ACE without the right", {{9, 0, wp, me}, {0, 0, rp, me}}, ReadAccess::Granted},
  };
  for (const auto& c : cases) EXPECT_EQ(property_read_access(dacl_descriptor(c.aces), token, record), c.expected) << c.what;

  // An absent DACL grants everything, while the present but empty one in the first case denies.
  EXPECT_EQ(property_read_access(dacl_descriptor({}, false), token, record), ReadAccess::Granted) << "no DACL";
  EXPECT_EQ(property_read_access(dacl_descriptor({{0, 0, rp, me}}), {}, record), ReadAccess::Unknown) << "no token";
  const std::string whole = dacl_descriptor({{0, 0, rp, me}});
  // 19 is one byte short of the 20-byte descriptor header, and 27 one short of that plus the
  // 8-byte ACL header. Uncut, the descriptor holds an allow for the token.
  for (std::size_t cut : {std::size_t{0}, std::size_t{19}, std::size_t{27}, whole.size() - 1})
    EXPECT_EQ(property_read_access(whole.substr(0, cut), token, record), ReadAccess::Unknown) << cut;
}

}  // namespace
}  // namespace dorvane::directory
