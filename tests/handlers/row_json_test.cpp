// The page JSON of the directory's rows and of the store's records: each row's keys in the order
// of its fields, with the values as the readers give them.
#include "handlers/row_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "directory/computers.hpp"
#include "directory/dn_name_row.hpp"
#include "directory/dns_record_format.hpp"
#include "directory/dns_records.hpp"
#include "directory/dns_zones.hpp"
#include "directory/gplink.hpp"
#include "directory/gpo_links.hpp"
#include "directory/gpos.hpp"
#include "directory/groups.hpp"
#include "directory/ous.hpp"
#include "directory/password_policy.hpp"
#include "directory/users.hpp"

namespace dorvane::pages {
namespace {

using namespace dorvane::directory;

// Only the two policy entries use this DN. The policy JSON has no dn key, so the value shows up in
// no expected text.
const std::string kBase = "DC=example,DC=test";

TEST(ReadGroups, RowKeysInTheirOrder) {
  // A groupType of 4 is the domain local scope without the security bit, hence "Domain Local
  // Distribution". The entry has no description and no members, which must give an empty text and
  // 0 rather than leave the keys out.
  auto rows = read_groups({{"CN=A,DC=x", {{"sAMAccountName", {"A"}}, {"groupType", {"4"}}}, {}}});
  ASSERT_EQ(rows.size(), 1u);
  // The comparison is on the dumped text, so a key that moves fails the test just as a wrong value
  // does. A new field in a row type therefore needs its place in these strings too.
  EXPECT_EQ(to_json(rows[0]).dump(),
            R"({"dn":"CN=A,DC=x","name":"A","description":"","group_type":4,"group_type_label":"Domain Local Distribution","member_count":0})");
}

TEST(ReadComputers, RowKeysInTheirOrder) {
  // The first entry carries each attribute the row reads; 4096 is a workstation account with the
  // disabled bit (2) clear, so it is enabled. The second has only a cn: its texts become empty,
  // and a missing userAccountControl also counts as enabled.
  std::vector<ldap::Entry> entries = {
      {"CN=WS1,CN=Computers,DC=x",
       {{"cn", {"WS1"}}, {"sAMAccountName", {"WS1$"}}, {"dNSHostName", {"ws1.x"}}, {"operatingSystem", {"Windows 11 Pro"}},
        {"operatingSystemVersion", {"10.0 (22631)"}}, {"userAccountControl", {"4096"}}},
       {}},
      {"CN=Bare,DC=x", {{"cn", {"Bare"}}}, {}},
  };
  auto rows = read_computers(entries);
  ASSERT_EQ(rows.size(), 2u);
  // The second piece uses the raw string delimiter j because the version ends in a parenthesis
  // followed by a quote, which would close a plain raw string early.
  EXPECT_EQ(to_json(rows[0]).dump(),
            R"({"dn":"CN=WS1,CN=Computers,DC=x","name":"WS1","sam_account":"WS1$","dns_hostname":"ws1.x",)"
            R"j("os":"Windows 11 Pro","os_version":"10.0 (22631)","enabled":true})j");
  EXPECT_EQ(to_json(rows[1]).dump(),
            R"({"dn":"CN=Bare,DC=x","name":"Bare","sam_account":"","dns_hostname":"","os":"","os_version":"","enabled":true})");
}

TEST(ReadUsers, RowKeysInTheirOrderTheTextsMovedOutOfAnRvalue) {
  // 512 is a normal account with the disabled bit clear, so enabled is true. A lockoutTime of 5 is
  // not zero, which is enough for locked to be true.
  std::vector<ldap::Entry> entries = {
      {"CN=Bea Kup,CN=Users,DC=x",
       {{"sAMAccountName", {"bkup"}}, {"givenName", {"Bea"}}, {"sn", {"Kup"}}, {"displayName", {"Bea Kup"}},
        {"mail", {"b@x"}}, {"userAccountControl", {"512"}}, {"lockoutTime", {"5"}}, {"badPwdCount", {"3"}}},
       {}}};
  auto rows = read_users(std::move(entries));
  ASSERT_EQ(rows.size(), 1u);
  const std::string expected =
      R"({"dn":"CN=Bea Kup,CN=Users,DC=x","username":"bkup","first_name":"Bea","last_name":"Kup",)"
      R"("display_name":"Bea Kup","email":"b@x","enabled":true,"locked":true,"bad_pwd_count":3})";
  // The order matters here: the lvalue call must leave the row intact, which the username check
  // confirms, and the rvalue call may empty the row's texts, so it has to come last.
  EXPECT_EQ(to_json(rows[0]).dump(), expected);
  EXPECT_EQ(rows[0].username, "bkup");  // copied from
  EXPECT_EQ(to_json(std::move(rows[0])).dump(), expected);
}

TEST(ReadPolicyEntry, PageUnitsFromTheAttributesMissingOnesZero) {
  // Ages and durations are negative counts of 100 ns steps: 36288000000000 / 864000000000 gives 42
  // days, and 18000000000 / 600000000 gives 30 minutes. pwdProperties 17 is 16 + 1, and bit 1 is
  // complexity. The observation window holds the smallest 64-bit value, which has no positive
  // counterpart, and must come out as 0.
  const ldap::Entry entry{kBase,
                          {{"minPwdLength", {"7"}},
                           {"pwdProperties", {"17"}},
                           {"pwdHistoryLength", {"24"}},
                           {"maxPwdAge", {"-36288000000000"}},
                           {"minPwdAge", {"-864000000000"}},
                           {"lockoutThreshold", {"5"}},
                           {"lockoutDuration", {"-18000000000"}},
                           {"lockOutObservationWindow", {"-9223372036854775808"}}},
                          {}};
  EXPECT_EQ(to_json(read_policy_entry(entry)).dump(),
            R"({"min_length":7,"complexity":true,"history":24,"max_age_days":42,"min_age_days":1,)"
            R"("lockout_threshold":5,"lockout_minutes":30,"observation_minutes":0,"machine_account_quota":0})");
  // Here pwdProperties is 16, so bit 1 is clear and complexity is false. A length that is not a
  // number reads as 0, the same as a missing attribute.
  EXPECT_EQ(to_json(read_policy_entry(ldap::Entry{kBase, {{"pwdProperties", {"16"}}, {"minPwdLength", {"x"}}}, {}})).dump(),
            R"({"min_length":0,"complexity":false,"history":0,"max_age_days":0,"min_age_days":0,)"
            R"("lockout_threshold":0,"lockout_minutes":0,"observation_minutes":0,"machine_account_quota":0})");
}


TEST(RowJson, KeysInFieldOrderForEachRowType) {
  // The record is built by record_parser and read back by dns_record_row, so the address and the
  // TTL of 3600 expected below have passed through both directions.
  const std::string a_value = *record_parser("A", "10.0.0.1", 3600);
  auto record = dns_record_row("www", a_value);
  ASSERT_TRUE(record.has_value());
  // The version "+7" must read as 7, flags 3 must give "All Settings Disabled", and guid_url is
  // the guid without its braces. The path is \\d\sysvol\p once C++ has read the literal; JSON
  // doubles each backslash again, so the raw expected text shows four and two.
  auto gpos = read_gpos({{"CN={AB-12},CN=Policies",
                          {{"cn", {"{AB-12}"}},
                           {"displayName", {"Default Domain Policy"}},
                           {"flags", {"3"}},
                           {"versionNumber", {"+7"}},
                           {"gPCFileSysPath", {"\\\\d\\sysvol\\p"}}},
                          {}}});
  ASSERT_EQ(gpos.size(), 1u);
  // The OU sits directly below the base DN given as second argument, which is depth 0.
  auto ous = read_ou_rows({{"OU=A,DC=corp,DC=lan", {{"ou", {"A"}}, {"description", {"<d>"}}}, {}}}, "DC=corp,DC=lan");
  ASSERT_EQ(ous.size(), 1u);
  auto zones = read_zones({{"DC=b.test,CN=M", {{"dc", {"b.test"}}}, {}}});
  ASSERT_EQ(zones.size(), 1u);
  // The status is derived from the flags, so a case cannot pair flags with a status of its own: 0
  // gives "Enabled", and 3 has both bits set and gives "Disabled + Enforced".
  auto link = [](std::string dn, std::string name, uint8_t flags) {
    return GpoLinkRow{std::move(dn), std::move(name), flags, gpo_link_status(flags)};
  };

  // The raw_hex of the DNS record is taken from the record itself, so these cases check where the
  // key stands and not how the bytes are encoded. A node without records must give an empty array,
  // not null.
  const std::vector<std::pair<Json, std::string>> cases = {
      {to_json(ous[0]), R"({"dn":"OU=A,DC=corp,DC=lan","name":"A","description":"<d>","depth":0})"},
      {to_json(domain_root_choice("DC=corp,DC=lan")), R"j({"dn":"DC=corp,DC=lan","name":"Domain Root (DC=corp,DC=lan)"})j"},
      {to_json(zones[0]), R"({"dn":"DC=b.test,CN=M","name":"b.test"})"},
      {to_json(GpLinkEntry{"cn={C},DC=x", 255}), R"({"dn":"cn={C},DC=x","flags":255})"},
      {to_json(gpos[0]),
       R"({"dn":"CN={AB-12},CN=Policies","guid":"{AB-12}","guid_url":"AB-12",)"
       R"("display_name":"Default Domain Policy","flags":3,"version":7,)"
       R"("file_sys_path":"\\\\d\\sysvol\\p","status_label":"All Settings Disabled"})"},
      {to_json(link("DC=example,DC=test", "example", 0)),
       R"({"ou_dn":"DC=example,DC=test","ou_name":"example","link_flags":0,"link_status":"Enabled"})"},
      {to_json(link("OU=Odd,DC=example,DC=test", "Odd", 3)),
       R"({"ou_dn":"OU=Odd,DC=example,DC=test","ou_name":"Odd","link_flags":3,"link_status":"Disabled + Enforced"})"},
      {to_json(*record),
       R"({"node_name":"www","record_type":"A","value":"10.0.0.1","ttl":3600,"raw_hex":")" + record->raw_hex + R"("})"},
      {to_json(DnsNodeRow{"dead", {}}), R"({"name":"dead","records":[]})"},
      {to_json(DnsNodeRow{"www", {*record}}),
       R"({"name":"www","records":[{"node_name":"www","record_type":"A","value":"10.0.0.1","ttl":3600,"raw_hex":")" +
           record->raw_hex + R"("}]})"},
  };
  for (const auto& [json, expected] : cases) EXPECT_EQ(json.dump(), expected);
}

TEST(StoreRecords, KeysInTheirOrderAndNeverTheBindPassword) {
  // The fifth value is the bind password. The expected text is the whole object, so any key added
  // for the password would fail here.
  Server server{1, "a", "u", "d", "secret", true};
  EXPECT_EQ(to_json(server).dump(), R"({"id":1,"name":"a","ldap_url":"u","bind_dn":"d","skip_tls":true})");

  AuditEntry with_server{7, 1700000000, "admin", "user.create", "CN=x", 1, "a", "success", "made"};
  EXPECT_EQ(to_json(with_server).dump(),
            R"({"id":7,"ts":1700000000,"actor":"admin","action":"user.create","target":"CN=x","server_id":1,)"
            R"("server_name":"a","result":"success","detail":"made"})");
  // An absent server id, server name or detail is written as null with its key kept, while the
  // empty target stays an empty text.
  AuditEntry without{8, 1700000001, "admin", "login", "", std::nullopt, std::nullopt, "failure", std::nullopt};
  EXPECT_EQ(to_json(without).dump(),
            R"({"id":8,"ts":1700000001,"actor":"admin","action":"login","target":"","server_id":null,)"
            R"("server_name":null,"result":"failure","detail":null})");
}

}  // namespace
}  // namespace dorvane::pages
