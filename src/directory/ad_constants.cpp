#include "directory/ad_constants.hpp"

#include <fmt/format.h>

#include "directory/dn.hpp"

namespace dorvane::directory {

std::string user_named_filter(std::string_view sam_account_name) {
  return fmt::format("(&(objectClass=user)(sAMAccountName={}))", ldap_filter_escape(sam_account_name));
}

std::string group_named_filter(std::string_view sam_account_name) {
  return fmt::format("(&{}(sAMAccountName={}))", kGroupsFilter, ldap_filter_escape(sam_account_name));
}

std::string computer_named_filter(std::string_view cn) {
  return fmt::format("(&{}(cn={}))", kComputersFilter, ldap_filter_escape(cn));
}

std::string dns_zone_named_filter(std::string_view zone) {
  return fmt::format("(&{}(dc={}))", kDnsZonesFilter, ldap_filter_escape(zone));
}

std::string account_control_bits_filter(int64_t bits) {
  return fmt::format("(userAccountControl:{}:={})", kMatchingRuleBitAnd, bits);
}

std::string nested_member_of_filter(std::string_view group_dn) {
  return fmt::format("(memberOf:{}:={})", kMatchingRuleInChain, ldap_filter_escape(group_dn));
}

}  // namespace dorvane::directory
