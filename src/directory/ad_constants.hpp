#pragma once
// The numbers and names Active Directory gives a meaning to, each written once: the
// userAccountControl and groupType flags, well-known identifiers, the functional levels, the
// FILETIME units of its time stamps and intervals, the matching rules of its extensible
// filters, and the search filters that more than one read uses.
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace dorvane::directory {

// --- userAccountControl flags (MS-ADTS 2.2.16) -------------------------------------------------
inline constexpr int64_t kAccountDisable = 0x2;
inline constexpr int64_t kPasswdNotreqd = 0x20;
inline constexpr int64_t kNormalAccount = 0x200;
inline constexpr int64_t kServerTrustAccount = 0x2000;  // a writable domain controller's account
inline constexpr int64_t kDontExpirePassword = 0x10000;
inline constexpr int64_t kTrustedForDelegation = 0x80000;
// msDS-User-Account-Control-Computed, the flags the DC works out when asked (never stored), and
// its bit UF_LOCKOUT: locked out now, the lockout duration not yet run out.
inline constexpr char kAccountControlComputed[] = "msDS-User-Account-Control-Computed";
inline constexpr int64_t kLockout = 0x10;
inline constexpr int64_t kPartialSecretsAccount = 0x04000000;  // a read-only domain controller's account

// Whether an account with these flags is a domain controller's own: a writable one carries
// SERVER_TRUST_ACCOUNT, a read-only one PARTIAL_SECRETS_ACCOUNT (beside
// WORKSTATION_TRUST_ACCOUNT) instead. Either must never be taken for a workstation.
constexpr bool is_domain_controller_account(int64_t user_account_control) {
  return (user_account_control & (kServerTrustAccount | kPartialSecretsAccount)) != 0;
}

// pwdProperties DOMAIN_PASSWORD_COMPLEX: passwords must meet the complexity rules.
inline constexpr int64_t kPasswordComplex = 0x1;

// primaryGroupID of domain controller accounts (the Domain Controllers group).
inline constexpr int64_t kDcPrimaryGroupId = 516;

// The sAMAccountNames of the four built-in privileged groups, in the order their findings are
// reported.
inline constexpr std::array<std::string_view, 4> kPrivilegedGroups = {"Domain Admins", "Enterprise Admins",
                                                                      "Schema Admins", "Administrators"};

// --- groupType flags ---------------------------------------------------------------------------
// A group's scope is one of three bits; a security group has the high bit of the 32-bit value
// set as well (GROUP_TYPE_SECURITY_ENABLED, 0x80000000), which the directory shows as a negative
// number: a global security group is -2147483646.
inline constexpr int64_t kGroupTypeGlobal = 0x2;       // GROUP_TYPE_ACCOUNT_GROUP
inline constexpr int64_t kGroupTypeDomainLocal = 0x4;  // GROUP_TYPE_RESOURCE_GROUP
inline constexpr int64_t kGroupTypeUniversal = 0x8;    // GROUP_TYPE_UNIVERSAL_GROUP
inline constexpr int64_t kGroupTypeSecurity = std::numeric_limits<int32_t>::min();

// --- Functional levels --------------------------------------------------------------------------
// The domainFunctionality, forestFunctionality and domainControllerFunctionality values 0 to 7,
// each by the Windows Server release it is named after.
inline constexpr std::array<std::string_view, 8> kFunctionalLevelNames = {
    "2000", "2003 interim", "2003", "2008", "2008 R2", "2012", "2012 R2", "2016"};
inline constexpr int64_t kFunctionalLevel2008R2 = 4;

// --- Time -------------------------------------------------------------------------------------
// Time stamps (lastLogonTimestamp, pwdLastSet...) count 100-nanosecond ticks since 1601-01-01
// UTC; intervals (maxPwdAge, lockoutDuration...) are negative counts of ticks.
inline constexpr int64_t kSecondsPerDay = 86400;
inline constexpr int64_t kTicksPerSecond = 10000000;
inline constexpr int64_t kTicksPerMinute = 60 * kTicksPerSecond;
inline constexpr int64_t kTicksPerDay = kSecondsPerDay * kTicksPerSecond;
inline constexpr int64_t kFiletimeUnixOffset = 11644473600;  // seconds from 1601 to 1970
// The stored interval that means "never" (a password that never expires, a lockout that lasts
// until an administrator unlocks the account); 0 means no limit as well.
inline constexpr int64_t kNoLimitInterval = std::numeric_limits<int64_t>::min();

// --- Filters ----------------------------------------------------------------------------------
// LDAP_MATCHING_RULE_BIT_AND: the value has all the given bits set.
inline constexpr char kMatchingRuleBitAnd[] = "1.2.840.113556.1.4.803";
// LDAP_MATCHING_RULE_IN_CHAIN: follows a link attribute (memberOf) through nesting to any depth.
inline constexpr char kMatchingRuleInChain[] = "1.2.840.113556.1.4.1941";

// User accounts, computers excluded (a computer is a user too).
inline constexpr char kUserAccountsFilter[] = "(&(objectClass=user)(!(objectClass=computer)))";
// The user accounts with a lockout time set: the only ones a lockout can be in force for.
inline constexpr char kUsersWithLockoutTimeFilter[] =
    "(&(objectClass=user)(!(objectClass=computer))(lockoutTime>=1))";
inline constexpr char kComputersFilter[] = "(objectClass=computer)";
inline constexpr char kGroupsFilter[] = "(objectClass=group)";
inline constexpr char kOrganizationalUnitsFilter[] = "(objectClass=organizationalUnit)";
inline constexpr char kGpoContainersFilter[] = "(objectClass=groupPolicyContainer)";
inline constexpr char kDnsZonesFilter[] = "(objectClass=dnsZone)";
// The NTDS Settings objects of the domain controllers, one below each server of a site.
inline constexpr char kDomainControllerSettingsFilter[] = "(objectClass=nTDSDSA)";
inline constexpr char kDnsNodesFilter[] = "(objectClass=dnsNode)";
// The DNS nodes that hold live records (a node whose records were all deleted is tombstoned).
inline constexpr char kLiveDnsNodesFilter[] = "(&(objectClass=dnsNode)(!(dNSTombstoned=TRUE)))";
// The schemaIDGUID of dnsRecord, as the directory stores it (little-endian fields):
// e0fa1e69-9b45-11d0-afdd-00c04fd930c9.
inline constexpr std::string_view kDnsRecordSchemaGuid{
    "\x69\x1e\xfa\xe0\x45\x9b\xd0\x11\xaf\xdd\x00\xc0\x4f\xd9\x30\xc9", 16};
// The LDAP_SERVER_SD_FLAGS control (MS-ADTS 3.1.1.3.4.1.11) and its value asking for the DACL
// alone (DACL_SECURITY_INFORMATION, 4), which an account may read without the right to the SACL.
inline constexpr char kSdFlagsControl[] = "1.2.840.113556.1.4.801";
inline constexpr std::string_view kSdFlagsDaclOnly{"\x30\x03\x02\x01\x04", 5};

// The filters that find one object by the name administrators use; the name is escaped here.
std::string user_named_filter(std::string_view sam_account_name);      // user, by sAMAccountName
std::string group_named_filter(std::string_view sam_account_name);     // group, by sAMAccountName
std::string computer_named_filter(std::string_view cn);                // computer, by cn
std::string dns_zone_named_filter(std::string_view zone);              // dnsZone, by dc

// "(userAccountControl:1.2.840.113556.1.4.803:={bits})": accounts with all of `bits` set.
std::string account_control_bits_filter(int64_t bits);

// "(memberOf:1.2.840.113556.1.4.1941:={dn})": entries inside the group at `group_dn`, directly
// or through nested groups (the DN escaped here).
std::string nested_member_of_filter(std::string_view group_dn);

}  // namespace dorvane::directory
