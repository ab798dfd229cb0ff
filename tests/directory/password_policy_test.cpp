// The password and lockout policy of the domain object: the unit conversions, the values a
// save writes (kept stored values, the no-limit values, the other bits of pwdProperties, counts
// too large for an interval), and the read and the write against a scripted LDAP server.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "directory/password_policy.hpp"
#include "ldap/messages.hpp"
#include "support/scripted_directory.hpp"

namespace dorvane::directory {
namespace {

using namespace test::scripted_directory;

// Tests the password and lockout policy from its unit conversions up to whole reads and saves. The
// pure tests turn stored tick intervals into day and minute counts and back, and build
// modifications from a PasswordPolicy, the counts as posted, and a StoredPolicy, the values as the
// directory holds them. The server tests then check which requests a read or a save sends. One
// rule runs through the saves: an interval is converted anew only if its posted count differs from
// what the stored value shows as. kMin, the lowest int64, is the stored form of "no limit".
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
// Divided by the ticks of a unit, this gives the largest count whose interval still fits; the
// boundary tests below build on it.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
const std::string kBase = "DC=example,DC=test";

TEST(PolicyUnits, StoredIntervalsInDaysAndMinutes) {
  struct Case {
    // One stored value is read in both units, so a row also shows what rounding does to the
    // coarser one.
    int64_t ticks, days, minutes;
  };
  // Intervals are stored negative, so the sign is flipped, and parts of a unit are cut off: 42.5
  // days gives 42 days, but 42 * 1440 + 720 = 61200 minutes. kMin stands for no limit and gives 0;
  // its negation would not fit an int64 anyway. kMin + 1 is the lowest value that can be negated.
  const std::vector<Case> cases = {
      {0, 0, 0},
      {kMin, 0, 0},
      {-1, 0, 0},
      {-30 * kTicksPerDay, 30, 30 * 24 * 60},
      {-(42 * kTicksPerDay + kTicksPerDay / 2), 42, 42 * 24 * 60 + 12 * 60},
      {-30 * kTicksPerMinute - 1, 0, 30},
      {5 * kTicksPerDay, -5, -5 * 24 * 60},  // a positive stored value gives a negative count
      {kMin + 1, kMax / kTicksPerDay, kMax / kTicksPerMinute},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ticks_to_days(c.ticks), c.days) << c.ticks;
    EXPECT_EQ(ticks_to_minutes(c.ticks), c.minutes) << c.ticks;
  }
}

TEST(PolicyUnits, CountsToIntervalsRefuseWhatDoesNotFit) {
  // The division rounds down, so max_days still fits and max_days + 1 would overflow; the checks
  // below sit on both sides of that edge.
  const int64_t max_days = kMax / kTicksPerDay;
  const int64_t max_minutes = kMax / kTicksPerMinute;
  EXPECT_EQ(days_to_ticks(0), 0);
  EXPECT_EQ(days_to_ticks(42), -42 * kTicksPerDay);
  EXPECT_EQ(days_to_ticks(max_days), -max_days * kTicksPerDay);
  // A count that does not fit gives no value, in place of a wrapped number that would be stored as
  // some other interval.
  EXPECT_EQ(days_to_ticks(max_days + 1), std::nullopt);
  EXPECT_EQ(days_to_ticks(kMax), std::nullopt);
  EXPECT_EQ(minutes_to_ticks(30), -30 * kTicksPerMinute);
  EXPECT_EQ(minutes_to_ticks(max_minutes), -max_minutes * kTicksPerMinute);
  EXPECT_EQ(minutes_to_ticks(max_minutes + 1), std::nullopt);
}

// The nine values of a save as attribute → value.
std::map<std::string, std::string> written(const PasswordPolicy& p, const StoredPolicy& s) {
  auto mods = policy_modifications(p, s);
  EXPECT_TRUE(mods.ok()) << mods.error();
  std::map<std::string, std::string> out;
  // After a failure the map is empty; a caller's lookup then gives an empty string and its own
  // check fails as well.
  if (!mods) return out;
  std::vector<std::string> names;
  for (const auto& m : *mods) {
    EXPECT_EQ(m.op, ldap::Mod::Op::Replace);
    EXPECT_EQ(m.values.size(), 1u);
    names.push_back(m.attr);
    out[m.attr] = m.values.empty() ? "" : m.values[0];
  }
  // Compares the list and not the map, because the map would hide a repeated attribute and lose
  // the order.
  EXPECT_EQ(names, policy_attributes());
  return out;
}

TEST(PolicyModifications, KeptStoredValuesAndConvertedCounts) {
  const int64_t day = kTicksPerDay;
  const int64_t minute = kTicksPerMinute;
  struct Case {
    const char* what;
    // The raw interval in the directory, while count is the number of days or minutes the form
    // posts back.
    int64_t stored;
    int64_t count;
    const char* attr;
    std::string value;
  };
  // Example: a stored 42.5 days shows as 42. Posting 42 keeps the exact stored value, while
  // posting 41 writes 41 whole days. A 0 depends on the attribute when the stored value showed
  // something else: it writes kMin for the maximum age, the lockout and the window, but a plain 0
  // for the minimum age. Where the stored value already showed as 0, it is kept, be it kMin or 0.
  const std::vector<Case> cases = {
      {"never shown as 0, saved as 0", kMin, 0, "maxPwdAge", std::to_string(kMin)},
      {"0 shown as 0, saved as 0", 0, 0, "maxPwdAge", "0"},
      {"42 days kept", -42 * day, 42, "maxPwdAge", std::to_string(-42 * day)},
      {"42 days to 43", -42 * day, 43, "maxPwdAge", std::to_string(-43 * day)},
      {"42.5 days saved as 42 kept", -(42 * day + day / 2), 42, "maxPwdAge", std::to_string(-(42 * day + day / 2))},
      {"42.5 days saved as 41", -(42 * day + day / 2), 41, "maxPwdAge", std::to_string(-41 * day)},
      {"maximum age 0 from 42 is never", -42 * day, 0, "maxPwdAge", std::to_string(kMin)},
      {"minimum age 0 from 1 is 0", -day, 0, "minPwdAge", "0"},
      {"minimum age 1 from 0", 0, 1, "minPwdAge", std::to_string(-day)},
      {"lockout 30 kept", -30 * minute, 30, "lockoutDuration", std::to_string(-30 * minute)},
      {"lockout 0 from 30 is until unlocked", -30 * minute, 0, "lockoutDuration", std::to_string(kMin)},
      {"window 0 from 30 is never", -30 * minute, 0, "lockOutObservationWindow", std::to_string(kMin)},
      {"window 15 from 0", 0, 15, "lockOutObservationWindow", std::to_string(-15 * minute)},
  };
  for (const auto& c : cases) {
    PasswordPolicy p;
    StoredPolicy s;
    const std::string attr = c.attr;
    // The stored value and the posted count of one field are set together; the other fields keep
    // their defaults.
    if (attr == "maxPwdAge") s.max_pwd_age = c.stored, p.max_age_days = c.count;
    if (attr == "minPwdAge") s.min_pwd_age = c.stored, p.min_age_days = c.count;
    if (attr == "lockoutDuration") s.lockout_duration = c.stored, p.lockout_minutes = c.count;
    if (attr == "lockOutObservationWindow") s.observation_window = c.stored, p.observation_minutes = c.count;
    EXPECT_EQ(written(p, s)[attr], c.value) << c.what;
  }
}

TEST(PolicyModifications, ComplexityKeepsTheOtherBitsAndCountsAreWrittenAsPosted) {
  // The order of the values is minimum length, complexity, history, maximum age, minimum age,
  // threshold, lockout minutes, window minutes and quota.
  const PasswordPolicy ticked{8, true, 24, 0, 0, 5, 0, 0, 3};
  PasswordPolicy cleared = ticked;
  cleared.complexity = false;
  StoredPolicy stored;
  // 17 is 16 + 1. Bit 1 is complexity, so clearing it leaves 16, and setting it on a stored 16
  // gives 17 again. The 16 belongs to another setting and must survive a save both ways.
  stored.pwd_properties = 17;
  EXPECT_EQ(written(cleared, stored)["pwdProperties"], "16");
  EXPECT_EQ(written(ticked, stored)["pwdProperties"], "17");
  stored.pwd_properties = 16;
  EXPECT_EQ(written(ticked, stored)["pwdProperties"], "17");
  auto all = written(ticked, stored);
  EXPECT_EQ(all["minPwdLength"], "8");
  EXPECT_EQ(all["pwdHistoryLength"], "24");
  EXPECT_EQ(all["lockoutThreshold"], "5");
  EXPECT_EQ(all["ms-DS-MachineAccountQuota"], "3");
}

TEST(PolicyModifications, ACountTooLargeForAnIntervalIsRefusedWithItsField) {
  const int64_t max_days = kMax / kTicksPerDay;
  const int64_t max_minutes = kMax / kTicksPerMinute;
  struct Case {
    PasswordPolicy policy;
    std::string error;
  };
  // One field per row is too large and the rest are 0, so the message must name exactly that
  // field. Both the first value past the edge and kMax are covered.
  const std::vector<Case> cases = {
      {{0, false, 0, max_days + 1, 0, 0, 0, 0, 0}, "max_age_days is too large"},
      {{0, false, 0, 0, kMax, 0, 0, 0, 0}, "min_age_days is too large"},
      {{0, false, 0, 0, 0, 0, max_minutes + 1, 0, 0}, "lockout_minutes is too large"},
      {{0, false, 0, 0, 0, 0, 0, kMax, 0}, "observation_minutes is too large"},
  };
  for (const auto& c : cases) {
    auto mods = policy_modifications(c.policy, StoredPolicy{});
    ASSERT_FALSE(mods.ok()) << c.error;
    EXPECT_EQ(mods.error(), c.error);
  }
  // The largest counts that fit are accepted, even when several are posted at once.
  EXPECT_TRUE(policy_modifications({0, false, 0, max_days, 0, 0, max_minutes, max_minutes, 0}, StoredPolicy{}).ok());
}

// --- Against the scripted server -------------------------------------------------------------

TEST(ReadPasswordPolicy, OneBaseSearchOfTheNineAttributesInOrder) {
  FakeLdapServer server([](const FakeRequest& req, FakeLdapSession& s) {
    // Two of the nine attributes are sent; the missing ones must not make the read fail.
    s.entry(req.id, kBase, {{"minPwdLength", {"9"}}, {"ms-DS-MachineAccountQuota", {"10"}}});
    s.answer(req);
  });
  std::optional<PasswordPolicy> read;
  dorvane::test::on_directory(server, kBase, [&](DirectoryConnection& c) -> asio::awaitable<void> {
    auto policy = co_await read_password_policy(c);
    if (policy) read = *policy;
  });
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->min_length, 9);
  EXPECT_EQ(read->machine_account_quota, 10);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].dn, kBase);
  EXPECT_EQ(reqs[0].scope, 0);
  EXPECT_EQ(reqs[0].filter, ber_filter("(objectClass=*)"));
  // Reads and saves share this list, so its order is checked here as well as in written().
  EXPECT_EQ(reqs[0].attrs, policy_attributes());
}

TEST(ReadPasswordPolicy, NoEntryAndAFailedSearch) {
  // 0 is a search that succeeds but returns no entry, 32 is one the server refuses. Both must end
  // in an error, since default values would look like a real policy.
  for (int rc : {0, 32}) {
    FakeLdapServer server([rc](const FakeRequest& req, FakeLdapSession& s) { s.answer(req, rc, "DC=test", "gone"); });
    std::string got;
    dorvane::test::on_directory(server, kBase, [&](DirectoryConnection& c) -> asio::awaitable<void> {
      auto policy = co_await read_password_policy(c);
      got = policy ? "ok" : policy.error();
    });
    EXPECT_EQ(got, rc == 0 ? "Could not read the domain object"
                           : "LDAP operation result: rc=32 (noSuchObject), dn: \"DC=test\", text: \"gone\"");
  }
}

TEST(ReadStoredPolicy, TheEightStoredValuesOfOneBaseRead) {
  FakeLdapServer server([](const FakeRequest& req, FakeLdapSession& s) {
    // Mixes the odd inputs in one entry: an attribute name in another case, the no-limit value,
    // text that is no number, and attributes left out.
    s.entry(req.id, kBase,
            {{"minPwdLength", {"9"}}, {"PWDPROPERTIES", {"17"}}, {"maxPwdAge", {"-9223372036854775808"}},
             {"lockoutDuration", {"soon"}}, {"lockOutObservationWindow", {"-18000000000"}}});
    s.answer(req);
  });
  std::optional<StoredPolicy> read;
  dorvane::test::on_directory(server, kBase, [&](DirectoryConnection& c) -> asio::awaitable<void> {
    auto values = co_await read_stored_policy(c.handle, kBase);
    if (values) read = *values;
  });
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->min_pwd_length, 9);
  EXPECT_EQ(read->pwd_properties, 17);
  EXPECT_EQ(read->pwd_history_length, 0);  // missing
  EXPECT_EQ(read->max_pwd_age, kMin);     // kept as stored, not converted
  EXPECT_EQ(read->min_pwd_age, 0);
  EXPECT_EQ(read->lockout_threshold, 0);
  EXPECT_EQ(read->lockout_duration, 0);  // not a number
  // Minus 18000000000 ticks is 30 minutes; like the maximum age it stays raw, since a save needs
  // the exact value to compare with.
  EXPECT_EQ(read->observation_window, -18000000000);
  // Both kMin and 0 count as no limit, while the smallest real interval, -1, does not, although it
  // shows as 0 days.
  EXPECT_TRUE(is_no_limit_interval(read->max_pwd_age));
  EXPECT_TRUE(is_no_limit_interval(0));
  EXPECT_FALSE(is_no_limit_interval(-1));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].dn, kBase);
  EXPECT_EQ(reqs[0].scope, 0);
  EXPECT_EQ(reqs[0].filter, ber_filter("(objectClass=*)"));
  EXPECT_EQ(reqs[0].attrs, password_attributes());
  // Ties the two lists together: the policy attributes are the eight stored ones with the quota
  // last.
  std::vector<std::string> nine = password_attributes();
  nine.push_back("ms-DS-MachineAccountQuota");
  EXPECT_EQ(policy_attributes(), nine);

  FakeLdapServer empty;  // answers the search with no entry
  std::string got;
  dorvane::test::on_directory(empty, kBase, [&](DirectoryConnection& c) -> asio::awaitable<void> {
    auto values = co_await read_stored_policy(c.handle, kBase);
    got = values ? "ok" : values.error();
  });
  // This read names the DN in its error, unlike read_password_policy with its fixed text.
  EXPECT_EQ(got, kBase + " not found");
}

TEST(MachineQuotaRead, TheNumberRuleOfTheAttribute) {
  // The whole text must be one number: a sign is accepted, blanks around it are not. The
  // twenty-digit value exceeds int64 and gives no value, where clamping would invent a quota.
  const std::vector<std::pair<std::optional<std::string>, std::optional<int64_t>>> cases = {
      {"10", 10}, {"+3", 3}, {"-1", -1}, {"0", 0}, {std::nullopt, std::nullopt}, {"", std::nullopt},
      {" 10", std::nullopt}, {"10 ", std::nullopt}, {"ten", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const auto& [value, quota] : cases) {
    FakeLdapServer server([v = value](const FakeRequest& req, FakeLdapSession& s) {
      ldap::AttrValues attrs;
      if (v) attrs.push_back({"ms-DS-MachineAccountQuota", {*v}});
      s.entry(req.id, kBase, attrs);
      s.answer(req);
    });
    // The outer optional is there because the Result is made inside the coroutine and moved out of
    // it.
    std::optional<Result<std::optional<int64_t>>> got;
    dorvane::test::on_directory(server, kBase, [&](DirectoryConnection& c) -> asio::awaitable<void> {
      auto read = co_await read_machine_account_quota(c.handle, kBase);
      got.emplace(std::move(read));
    });
    // A missing or unreadable quota is still a successful read with no value in it, not an error.
    ASSERT_TRUE(got && got->ok()) << value.value_or("(none)");
    // The first star opens the outer optional and the second the Result, which leaves the optional
    // number to compare.
    EXPECT_EQ(**got, quota) << value.value_or("(none)");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].dn, kBase);
    EXPECT_EQ(reqs[0].scope, 0);
    EXPECT_EQ(reqs[0].attrs, (std::vector<std::string>{"ms-DS-MachineAccountQuota"}));
  }
}

TEST(WritePasswordPolicy, ReadsTheFiveStoredValuesThenOneModifyOfTheDomainObject) {
  FakeLdapServer server([](const FakeRequest& req, FakeLdapSession& s) {
    if (req.op == op::kSearchRequest)
      s.entry(req.id, kBase, {{"pwdProperties", {"17"}}, {"maxPwdAge", {"-36288000000000"}}, {"minPwdAge", {"0"}},
                              {"lockoutDuration", {"-18000000000"}}, {"lockOutObservationWindow", {"-18000000000"}}});
    s.answer(req);
  });
  std::string got;
  dorvane::test::on_directory(server, kBase, [&](DirectoryConnection& c) -> asio::awaitable<void> {
    // The stored values show as 42 days maximum (36288000000000 ticks), 0 days minimum, and 30
    // minutes for lockout and window. The same counts are posted here, so no interval may be sent;
    // complexity is the one stored setting that changes.
    PasswordPolicy p{7, false, 24, 42, 0, 999, 30, 30, 10};
    got = text_of(co_await write_password_policy(c, p));
  });
  EXPECT_EQ(got, "ok");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].op, op::kSearchRequest);
  EXPECT_EQ(reqs[0].dn, kBase);
  EXPECT_EQ(reqs[0].scope, 0);
  EXPECT_EQ(reqs[0].attrs, stored_policy_attributes());
  EXPECT_EQ(reqs[1].op, op::kModifyRequest);
  EXPECT_EQ(reqs[1].dn, kBase);
  // The counts and the quota come from the form: replaced. pwdProperties, worked out from the
  // value read, is swapped for it (the value read deleted); the intervals whose count did not
  // change are not sent, so whatever is there stays.
  std::vector<std::string> mods;
  // Writes a modification as a sign, the attribute and its first value: "=" replaces, "-" deletes,
  // "+" adds.
  for (const auto& m : reqs[1].mods)
    mods.push_back(std::string(m.op == ldap::Mod::Op::Replace ? "=" : m.op == ldap::Mod::Op::Delete ? "-" : "+") + m.attr +
                   " " + (m.values.empty() ? "" : m.values[0]));
  // LDAP applies a modify as a whole or not at all, and deleting a value that is no longer there
  // fails. So deleting 17 before adding 16 guards the other bits against a change made since the
  // read.
  EXPECT_EQ(mods, (std::vector<std::string>{"=minPwdLength 7", "-pwdProperties 17", "+pwdProperties 16",
                                            "=pwdHistoryLength 24", "=lockoutThreshold 999",
                                            "=ms-DS-MachineAccountQuota 10"}));
}

TEST(WritePasswordPolicy, AStoredValueChangedMeanwhileIsReadAgainAndKept) {
  // Another writer sets bit 0x10 of pwdProperties between the first read and the write.
  int reads = 0;
  FakeLdapServer server([&](const FakeRequest& req, FakeLdapSession& s) {
    if (req.op == op::kSearchRequest) {
      // The first read returns 1 and later ones 17, so the first modify tries to delete a value
      // the server no longer holds.
      ++reads;
      s.entry(req.id, kBase, {{"pwdProperties", {reads > 1 ? "17" : "1"}}, {"maxPwdAge", {"0"}}, {"minPwdAge", {"0"}},
                              {"lockoutDuration", {"0"}}, {"lockOutObservationWindow", {"0"}}});
      return s.answer(req);
    }
    // From the first read on, the value stored is 17.
    const bool holds = req.mods.size() > 1 && req.mods[1].op == ldap::Mod::Op::Delete &&
                       req.mods[1].values == std::vector<std::string>{"17"};
    // Succeeds only when the delete names 17. The first try, which deletes 1, gets
    // noSuchAttribute, and that must lead to a new read and not to an error.
    s.answer(req, holds ? 0 : ldap::result_code::kNoSuchAttribute);
  });
  std::string got;
  dorvane::test::on_directory(server, kBase, [&](DirectoryConnection& c) -> asio::awaitable<void> {
    PasswordPolicy p{7, false, 24, 0, 0, 0, 0, 0, 10};
    got = text_of(co_await write_password_policy(c, p));
  });
  EXPECT_EQ(got, "ok");
  auto modifies = of_kind(server.requests(), op::kModifyRequest);
  // One failed try and one good one: the retry stops as soon as the write is accepted.
  ASSERT_EQ(modifies.size(), 2u);
  // Index 0 is the minimum length; the delete and the add of pwdProperties follow it at 1 and 2.
  EXPECT_EQ(modifies[1].mods[1].values, std::vector<std::string>{"17"});
  EXPECT_EQ(modifies[1].mods[2].values, std::vector<std::string>{"16"});  // complexity off, 0x10 kept
}

TEST(WritePasswordPolicy, ARefusalGetsThePrefixAFailedReadWritesNothing) {
  FakeLdapServer refusing([](const FakeRequest& req, FakeLdapSession& s) {
    // The entry comes without attributes, which is enough for a save: missing stored values read
    // as 0.
    if (req.op == op::kSearchRequest) s.entry(req.id, kBase, {});
    // Refuses the modify alone, so the read before it succeeds and the prefix can be tied to the
    // write.
    s.answer(req, req.op == op::kModifyRequest ? 19 : 0, "", "no");
  });
  const PasswordPolicy policy;
  std::string refused, unread;
  dorvane::test::on_directory(refusing, kBase, [&](DirectoryConnection& c) -> asio::awaitable<void> {
    refused = text_of(co_await write_password_policy(c, policy));
  });
  EXPECT_EQ(refused,
            "Failed to update the password policy: LDAP operation result: rc=19 (constraintViolation), dn: \"\", text: \"no\"");

  FakeLdapServer empty;  // answers the search with no entry
  dorvane::test::on_directory(empty, kBase, [&](DirectoryConnection& c) -> asio::awaitable<void> {
    unread = text_of(co_await write_password_policy(c, policy));
  });
  // The failed read gives its own text without the update prefix, because no update was tried.
  EXPECT_EQ(unread, "Could not read the domain object");
  // Without the stored values the other bits and the kept intervals are unknown, so nothing may be
  // written.
  for (const auto& r : empty.requests()) EXPECT_NE(r.op, op::kModifyRequest);
}

}  // namespace
}  // namespace dorvane::directory
