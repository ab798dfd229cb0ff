/*
 * Builds LDAP search filters from a fixed condition and a caller's value. Text values go through
 * escape_filter_value, so a parenthesis or asterisk in a name is matched literally instead of
 * changing the filter; the flag bits are a number and need no escaping.
 */
#include "directory/ad_constants.hpp"

#include <fmt/format.h>

#include "directory/dn.hpp"

namespace dorvane::directory {

std::string user_named_filter(std::string_view sam_account_name) {
  return fmt::format("(&(objectClass=user)(sAMAccountName={}))", escape_filter_value(sam_account_name));
}

std::string group_named_filter(std::string_view sam_account_name) {
  // The class filter brings its own parentheses, so HR gives
  // "(&(objectClass=group)(sAMAccountName=HR))".
  return fmt::format("(&{}(sAMAccountName={}))", kGroupsFilter, escape_filter_value(sam_account_name));
}

std::string computer_named_filter(std::string_view cn) {
  return fmt::format("(&{}(cn={}))", kComputersFilter, escape_filter_value(cn));
}

std::string dns_zone_named_filter(std::string_view zone) {
  return fmt::format("(&{}(dc={}))", kDnsZonesFilter, escape_filter_value(zone));
}

std::string account_control_bits_filter(int64_t bits) {
  return fmt::format("(userAccountControl:{}:={})", kMatchingRuleBitAnd, bits);
}

std::string nested_member_of_filter(std::string_view group_dn) {
  return fmt::format("(memberOf:{}:={})", kMatchingRuleInChain, escape_filter_value(group_dn));
}

}  // namespace dorvane::directory
