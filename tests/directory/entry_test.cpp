// The entry reader: names in any ASCII case, text and byte values, the number rule, GUIDs, and
// the row readers of the list pages reading entries whose names came back in another case.
#include "directory/entry.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "directory/account_control.hpp"
#include "directory/computers.hpp"
#include "directory/dns_records.hpp"
#include "directory/dns_zones.hpp"
#include "directory/gpos.hpp"
#include "directory/groups.hpp"
#include "directory/users.hpp"

namespace dorvane::directory {
namespace {

// A false match would read the wrong attribute and a missed match would lose a present one, so the
// table holds pairs of both kinds, with two empty names counting as equal.
TEST(SameAttributeName, AsciiLettersWithoutCaseEverythingElseExactly) {
  struct Case {
    std::string a, b;
    bool same;
  };
  // The last three pairs each differ only in bit 0x20, as upper and lower case letters do: "@" is
  // 0x40 and "`" is 0x60, and 0x89 and 0xA9 are the second bytes of the accented pair. A
  // comparison that simply masked that bit would wrongly call them the same.
  const Case cases[] = {
      {"dnsRecord", "dnsRecord", true},
      {"dnsRecord", "DNSRECORD", true},
      {"userAccountControl", "useraccountcontrol", true},
      {"ms-DS-MachineAccountQuota", "MS-DS-MACHINEACCOUNTQUOTA", true},
      {"", "", true},
      {"dnsRecord", "dnsRecords", false},
      {"dnsRecor", "dnsRecord", false},
      {"cn", "sn", false},
      {"a-b", "a_b", false},
      {"@", "`", false},  // the neighbours of the letters are not letters
      {"[", "{", false},
      {"\xC3\x89", "\xC3\xA9", false},  // É and é: not ASCII, compared as bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_attribute_name(c.a, c.b), c.same) << c.a << " / " << c.b;
    // The swapped call requires symmetry. A comparison that stopped at the end of its first
    // argument would accept "dnsRecor" against "dnsRecord" in one order only.
    EXPECT_EQ(same_attribute_name(c.b, c.a), c.same) << c.b << " / " << c.a;
  }
}

// The directory chooses the case of the names it returns: every reader, and every row read from
// such an entry, finds the attribute whatever its case.
TEST(EntryReaders, FindNamesThatCameBackInAnotherCase) {
  const std::string record = build_dns_record(dns_type::kA, 0, 3600, std::string("\x0a\x00\x00\x05", 4));
  struct Case {
    const char* what;
    Entry entry;
    // The entry is passed by non-const reference because one of the readers moves a value out of
    // it. Each reader renders its result as text, so a single string comparison covers numbers,
    // lists and whole rows.
    std::function<std::string(Entry&)> read;
    std::string expected;
  };
  // Each entry is the DN, then the text attributes, then the byte attributes. The stored name
  // differs in case from the one the reader asks for, so an exact comparison would yield a default
  // instead of the expected text.
  const std::vector<Case> cases = {
      {"first text value", {"CN=x", {{"DISPLAYNAME", {"Bob Smith", "second"}}}, {}},
       [](Entry& e) { return first_attr(e, "displayName"); }, "Bob Smith"},
      {"a number", {"CN=x", {{"useraccountcontrol", {"514"}}}, {}},
       [](Entry& e) { return std::to_string(attr_i64(e, "userAccountControl")); }, "514"},
      {"an optional number", {"CN=x", {{"LockoutTime", {"0"}}}, {}},
       [](Entry& e) { return std::to_string(attr_number(e, "lockoutTime").value_or(-1)); }, "0"},
      {"a 32-bit number", {"CN=x", {{"VERSIONNUMBER", {"65537"}}}, {}},
       [](Entry& e) { return std::to_string(attr_i32(e, "versionNumber")); }, "65537"},
      {"all text values", {"CN=x", {{"Member", {"CN=a", "CN=b"}}}, {}},
       [](Entry& e) { return fmt::format("{}", fmt::join(attr_values(e, "member"), ";")); }, "CN=a;CN=b"},
      {"byte values", {"CN=x", {}, {{"OBJECTGUID", {std::string(16, '\x11')}}}},
       [](Entry& e) { return guid_to_string(attr_bytes(e, "objectGUID").front()); }, "11111111-1111-1111-1111-111111111111"},
      {"octets among the bytes", {"CN=x", {}, {{"dnsrecord", {record}}}},
       [](Entry& e) { return std::to_string(attr_octets(e, "dnsRecord").size()); }, "1"},
      {"octets among the texts", {"CN=x", {{"DNSRECORD", {"text", "more"}}}, {}},
       [](Entry& e) { return std::to_string(attr_octets(e, "dnsRecord").size()); }, "2"},
      {"a value moved out", {"CN=x", {{"samaccountname", {"bob"}}}, {}},
       [](Entry& e) {
         std::string taken = take_first_attr(e, "sAMAccountName");
         // Taking a value empties the string but leaves its slot in the list, so index 0 is still
         // valid here and the result is "bob|" with nothing after the bar.
         return taken + "|" + e.attrs[0].second[0];
       },
       "bob|"},
      {"the account control", {"CN=x", {{"USERACCOUNTCONTROL", {"66050"}}}, {}},
       [](Entry& e) {
         // 66050 is 65536 + 512 + 2, and the 2 is the bit that marks an account as disabled, hence
         // false. The fallback -1 would make a control value that was not found visible in the
         // text.
         return fmt::format("{} {}", account_control(e).value_or(-1), account_enabled(e, UnreadableControl::ShowsEnabled));
       },
       "66050 false"},
      {"a user row", {"CN=Bob,CN=Users,DC=x",
                      {{"SAMACCOUNTNAME", {"bob"}}, {"givenname", {"Bob"}}, {"SN", {"Smith"}}, {"displayname", {"Bob Smith"}},
                       {"MAIL", {"bob@x"}}, {"useraccountcontrol", {"512"}}, {"LOCKOUTTIME", {"5"}}, {"badpwdcount", {"3"}}},
                      {}},
       [](Entry& e) {
         std::vector<Entry> entries{e};
         const auto rows = read_users(std::move(entries));
         // The count is checked before rows[0] is touched. A dropped row then shows up as "0 rows"
         // in the failed comparison instead of an access past the end.
         if (rows.size() != 1) return fmt::format("{} rows", rows.size());
         const UserRow& r = rows[0];
         // The last three fields are derived: 512 lacks the disabled bit 2, so enabled is true; a
         // lockout time of 5 gives locked as true; the bad password count is the number 3.
         return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}", r.dn, r.username, r.first_name, r.last_name, r.display_name,
                            r.email, r.enabled, r.locked, r.bad_pwd_count);
       },
       "CN=Bob,CN=Users,DC=x|bob|Bob|Smith|Bob Smith|bob@x|true|true|3"},
      {"a group row", {"CN=Staff,DC=x",
                       {{"samAccountName", {"Staff"}}, {"DESCRIPTION", {"All staff"}}, {"grouptype", {"-2147483646"}},
                        {"MEMBER", {"CN=a", "CN=b", "CN=c"}}},
                       {}},
       [](Entry& e) {
         const auto rows = read_groups({e});
         if (rows.size() != 1) return fmt::format("{} rows", rows.size());
         const GroupRow& r = rows[0];
         // The member count is the number of values under the member attribute, three here. The
         // group type is negative because its top bit is set in a signed 32-bit number:
         // -2147483646 is 0x80000002, which is labelled Global Security.
         return fmt::format("{}|{}|{}|{}|{}", r.name, r.description, r.group_type, r.group_type_label, r.member_count);
       },
       "Staff|All staff|-2147483646|Global Security|3"},
      {"a computer row", {"CN=PC1,DC=x",
                          {{"CN", {"PC1"}}, {"samaccountname", {"PC1$"}}, {"dnshostname", {"pc1.x"}},
                           {"OPERATINGSYSTEM", {"Linux"}}, {"operatingsystemversion", {"6"}}, {"UserAccountControl", {"4098"}}},
                          {}},
       [](Entry& e) {
         const auto rows = read_computers({e});
         if (rows.size() != 1) return fmt::format("{} rows", rows.size());
         const ComputerRow& r = rows[0];
         // 4098 is 4096 + 2, so the disabled bit is set and the last field is false, the opposite
         // of the user row's 512.
         return fmt::format("{}|{}|{}|{}|{}|{}", r.name, r.sam_account, r.dns_hostname, r.os, r.os_version, r.enabled);
       },
       "PC1|PC1$|pc1.x|Linux|6|false"},
      {"a GPO row", {"CN={AB},CN=Policies,DC=x",
                     {{"CN", {"{AB}"}}, {"DISPLAYNAME", {"Lockdown"}}, {"FLAGS", {"3"}}, {"versionnumber", {"7"}},
                      {"gpcfilesyspath", {"\\\\x\\SysVol"}}},
                     {}},
       [](Entry& e) {
         const auto rows = read_gpos({e});
         if (rows.size() != 1) return fmt::format("{} rows", rows.size());
         const GpoRow& r = rows[0];
         return fmt::format("{}|{}|{}|{}|{}|{}", r.guid, r.display_name, r.flags, r.version, r.file_sys_path, r.status_label);
       },
       "{AB}|Lockdown|3|7|\\\\x\\SysVol|All Settings Disabled"},
      {"a DNS node row", {"DC=www,DC=x.test,CN=MicrosoftDNS", {{"DC", {"www"}}}, {{"DNSRECORD", {record}}}},
       [](Entry& e) {
         const auto rows = read_dns_nodes({e});
         // The second check relies on the first having passed, since it indexes rows[0]. Only the
         // number of rows is reported, so "1 rows" in a failure means the node was read but its
         // record count was wrong.
         if (rows.size() != 1 || rows[0].records.size() != 1) return fmt::format("{} rows", rows.size());
         const DnsRecordRow& r = rows[0].records[0];
         return fmt::format("{}|{}|{}|{}", rows[0].name, r.record_type, r.value, r.ttl);
       },
       "www|A|10.0.0.5|3600"},
  };
  for (const auto& c : cases) {
    // The table is const and a reader may change its entry, so each case runs on a copy of its
    // own.
    Entry entry = c.entry;
    EXPECT_EQ(c.read(entry), c.expected) << c.what;
  }
}

// An empty result has several causes that a caller cannot tell apart: no such attribute, an
// attribute without values, a first value that is itself empty, or a name held only among the byte
// values.
TEST(FirstAttr, FindsTextValuesByNameInAnyCase) {
  Entry e;
  e.dn = "CN=x";
  e.attrs = {{"sAMAccountName", {"bob", "second"}}, {"empty", {}}, {"description", {""}}};
  e.bin_attrs = {{"objectGUID", {"\x01\x02"}}};
  EXPECT_EQ(first_attr(e, "sAMAccountName"), "bob");
  EXPECT_EQ(first_attr(e, "samaccountname"), "bob");
  // An attribute can be present with an empty value list, so the reader must check for a first
  // value before taking it.
  EXPECT_EQ(first_attr(e, "empty"), "");
  EXPECT_EQ(first_attr(e, "description"), "");
  EXPECT_EQ(first_attr(e, "objectGUID"), "");
  EXPECT_EQ(first_attr(e, "missing"), "");
  EXPECT_EQ(first_attr(Entry{}, "sAMAccountName"), "");
}

TEST(ParseI64, AcceptsAnOptionalSignAndDigitsWithinRange) {
  struct Case {
    std::string text;
    // No value is kept distinct from zero: "0" and "-0" parse to 0, while "" and "-" parse to
    // nothing.
    std::optional<int64_t> value;
  };
  // The whole text has to be the number, so a space on either side or a trailing letter rejects
  // it. The range is not symmetric: 9223372036854775808 is one too many, yet the same digits after
  // a minus sign are exactly INT64_MIN.
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"-0", 0},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"+9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"-+1", std::nullopt},
      {"--1", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"12a", std::nullopt},
      {"0x10", std::nullopt},
      {"\xD9\xA1", std::nullopt},  // ARABIC-INDIC DIGIT ONE is not an ASCII digit
  };
  // The quotes in the message make the empty text and leading or trailing spaces visible when a
  // case fails.
  for (const auto& c : cases) EXPECT_EQ(parse_i64(c.text), c.value) << "'" << c.text << "'";
}

TEST(AttrI64, IsZeroWhenMissingOrNotANumber) {
  Entry e;
  e.attrs = {{"a", {"+42"}}, {"b", {"12a"}}, {"c", {"-9223372036854775808"}}, {"d", {"9223372036854775808"}}, {"e", {}}};
  EXPECT_EQ(attr_i64(e, "a"), 42);
  EXPECT_EQ(attr_i64(e, "b"), 0);
  EXPECT_EQ(attr_i64(e, "c"), INT64_MIN);
  // One past the maximum gives 0; it is neither clamped to INT64_MAX nor wrapped to a negative
  // number.
  EXPECT_EQ(attr_i64(e, "d"), 0);
  EXPECT_EQ(attr_i64(e, "e"), 0);
  EXPECT_EQ(attr_i64(e, "A"), 42);
  EXPECT_EQ(attr_i64(e, "missing"), 0);
}

// The values just outside the range fit in 64 bits, so a reader that parsed them and merely
// narrowed the result would turn 2147483648 into INT32_MIN. They have to give 0, like text and a
// missing name.
TEST(AttrI32, TheNumberRuleWithinTheSigned32BitRange) {
  const Entry e{"CN=x",
                {{"max", {"2147483647"}}, {"min", {"-2147483648"}}, {"over", {"2147483648"}}, {"under", {"-2147483649"}},
                 {"text", {"7x"}}},
                {}};
  const std::vector<std::pair<std::string, int32_t>> cases = {
      {"max", INT32_MAX}, {"min", INT32_MIN}, {"over", 0}, {"under", 0}, {"text", 0}, {"missing", 0}};
  for (const auto& [name, v] : cases) EXPECT_EQ(attr_i32(e, name), v) << name;
}

TEST(EntryReaders, TextBytesOctetsAndNumbers) {
  // The DN is followed by text attributes, among them a GUID stored as text, and by one byte
  // attribute. That value is given its length of 2 because it starts with a zero byte.
  const Entry e{"CN=x",
                {{"CurrentTime", {"2025", "2026"}}, {"n1", {"+42"}}, {"n2", {" 42"}}, {"n3", {"9223372036854775808"}},
                 {"n4", {"-9223372036854775808"}}, {"n5", {}}, {"objectGUID", {"0123456789abcdef"}}},
                {{"REPSFROM", {std::string("\x00\xff", 2)}}}};
  EXPECT_EQ(first_attr(e, "currenttime"), "2025");
  EXPECT_EQ(attr_values(e, "CURRENTTIME"), (std::vector<std::string>{"2025", "2026"}));
  EXPECT_EQ(first_attr(e, "missing"), "");
  EXPECT_EQ(first_attr(e, "n5"), "");
  EXPECT_TRUE(attr_values(e, "repsFrom").empty());  // byte values are not text values
  EXPECT_EQ(attr_bytes(e, "repsfrom").size(), 1u);
  // The separation holds in this direction too: the byte reader does not fall back to text values.
  // Only attr_octets looks in both places.
  EXPECT_TRUE(attr_bytes(e, "currentTime").empty());
  const std::vector<std::pair<std::string, int64_t>> numbers = {
      {"n1", 42}, {"n2", 0}, {"n3", 0}, {"n4", INT64_MIN}, {"n5", 0}, {"missing", 0}};
  for (const auto& [name, v] : numbers) EXPECT_EQ(attr_i64(e, name), v) << name;
  // A GUID whose bytes happen to be text is still found.
  EXPECT_EQ(attr_octets(e, "objectguid"), (std::vector<std::string>{"0123456789abcdef"}));
  EXPECT_EQ(attr_octets(e, "repsFrom").size(), 1u);
  EXPECT_TRUE(attr_octets(e, "missing").empty());
}

// The first three groups are stored with their lowest byte first, so bytes 0 to 3 print as
// 03020100, 4 and 5 as 0504, 6 and 7 as 0706; the last eight bytes print in stored order. Any
// other length, one byte short or one over, gives an empty string.
TEST(GuidToString, LittleEndianLayoutOfSixteenBytesOnly) {
  std::string seq;
  for (int i = 0; i < 16; ++i) seq.push_back(static_cast<char>(i));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {seq, "03020100-0504-0706-0809-0a0b0c0d0e0f"},
      {std::string(16, '\xff'), "ffffffff-ffff-ffff-ffff-ffffffffffff"},
      {seq.substr(0, 15), ""},
      {seq + "x", ""},
      {"", ""},
  };
  // The message shows the length instead of the bytes, which may not be printable.
  for (const auto& [bytes, text] : cases) EXPECT_EQ(guid_to_string(bytes), text) << bytes.size();
}

}  // namespace
}  // namespace dorvane::directory
