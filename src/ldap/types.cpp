/*
 * Looks attributes up in search entries and turns LDAP results into error values. Both lookups of
 * an entry share one scan and differ only in the list they hand it. The error for a refused
 * operation is built in steps: the code's name goes into the result's own text, which result_error
 * then prefixes and pairs with the numeric code.
 */
#include "ldap/types.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace dorvane::ldap {

namespace {

// Gives the first match in list order; null means no such name. The pointer leads into attrs, so
// it holds only while that list is alive and unchanged.
const std::vector<std::string>* find_values(const AttrValues& attrs, std::string_view name) {
  for (const auto& [n, values] : attrs) {
    if (same_attribute_name(n, name)) return &values;
  }
  return nullptr;
}

}  // namespace

bool same_attribute_name(std::string_view a, std::string_view b) { return ascii_iequals(a, b); }

const std::vector<std::string>* Entry::text(std::string_view name) const { return find_values(attrs, name); }

const std::vector<std::string>* Entry::bytes(std::string_view name) const { return find_values(bin_attrs, name); }

std::string_view result_code_name(int rc) {
  switch (rc) {
    case 0: return "success";
    case 1: return "operationsError";
    case 2: return "protocolError";
    case 3: return "timeLimitExceeded";
    case 4: return "sizeLimitExceeded";
    case 5: return "compareFalse";
    case 6: return "compareTrue";
    case 7: return "authMethodNotSupported";
    case 8: return "strongerAuthRequired";
    case 10: return "referral";
    case 11: return "adminLimitExceeded";
    case 12: return "unavailableCriticalExtension";
    case 13: return "confidentialityRequired";
    case 14: return "saslBindInProgress";
    case 16: return "noSuchAttribute";
    case 17: return "undefinedAttributeType";
    case 18: return "inappropriateMatching";
    case 19: return "constraintViolation";
    case 20: return "attributeOrValueExists";
    case 21: return "invalidAttributeSyntax";
    case 32: return "noSuchObject";
    case 33: return "aliasProblem";
    case 34: return "invalidDNSyntax";
    case 36: return "aliasDereferencingProblem";
    case 48: return "inappropriateAuthentication";
    case 49: return "invalidCredentials";
    case 50: return "insufficientAccessRights";
    case 51: return "busy";
    case 52: return "unavailable";
    case 53: return "unwillingToPerform";
    case 54: return "loopDetect";
    case 64: return "namingViolation";
    case 65: return "objectClassViolation";
    case 66: return "notAllowedOnNonLeaf";
    case 67: return "notAllowedOnRDN";
    case 68: return "entryAlreadyExists";
    case 69: return "objectClassModsProhibited";
    case 71: return "affectsMultipleDSAs";
    case 80: return "other";
    case 88: return "abandoned";
    case 122: return "assertionFailed";
    // Codes without a name here, 9 and 15 among them, become "unknown"; result_own_text prints the
    // number too, so it is not lost.
    default: return "unknown";
  }
}

std::string result_own_text(const LdapResult& r) {
  return fmt::format("rc={} ({}), dn: \"{}\", text: \"{}\"", r.rc, result_code_name(r.rc), r.matched_dn, r.text);
}

// Carrying rc in the error lets callers compare it with the result_code constants instead of
// searching the text.
Error result_error(const LdapResult& r) { return Error{"LDAP operation result: " + result_own_text(r), r.rc}; }

Error client_error(std::string text) { return Error{std::move(text)}; }

}  // namespace dorvane::ldap
