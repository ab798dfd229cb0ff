/*
 * Walks the DACL of a binary security descriptor and decides whether a token's SIDs may read one
 * attribute. The header's control bits and offset locate the ACL, whose ACEs are then taken in
 * stored order until one with a read right, a matching object type and a SID of the token settles
 * the answer. Numbers come through le and SIDs through sid_at, which both return none when the
 * bytes run out; the caller turns that into Unknown.
 */
#include "directory/security_descriptor.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace dorvane::directory {

namespace {

// MS-DTYP 2.4.6 and 2.4.4.
constexpr std::size_t kDescriptorHeader = 20;
constexpr std::size_t kDaclOffsetAt = 16;
constexpr uint16_t kDaclPresent = 0x0004;
constexpr std::size_t kAclHeader = 8;
constexpr std::size_t kAceHeader = 4;
constexpr uint8_t kInheritOnly = 0x08;

constexpr uint8_t kAccessAllowed = 0x00;
constexpr uint8_t kAccessDenied = 0x01;
constexpr uint8_t kSystemAudit = 0x02;
constexpr uint8_t kAccessAllowedObject = 0x05;
constexpr uint8_t kAccessDeniedObject = 0x06;
constexpr uint8_t kSystemAuditObject = 0x07;

constexpr uint32_t kObjectTypePresent = 0x1;
constexpr uint32_t kInheritedObjectTypePresent = 0x2;

// The rights that include reading a property: ADS_RIGHT_DS_READ_PROP, GENERIC_ALL, GENERIC_READ.
constexpr uint32_t kReadProperty = 0x00000010;
constexpr uint32_t kReadRights = kReadProperty | 0x10000000 | 0x80000000;

// Little-endian number of up to 4 bytes: 04 80 gives 0x8004. The offset is compared with the size
// first, since the subtraction would otherwise wrap.
std::optional<uint32_t> le(std::string_view b, std::size_t at, std::size_t width) {
  if (at > b.size() || b.size() - at < width) return std::nullopt;
  uint32_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return v;
}

// The SID at the start of `b` (its revision, count and authority, then 4 bytes a sub-authority).
std::optional<std::string_view> sid_at(std::string_view b) {
  // Eight bytes are the fixed part; byte 1 counts the sub-authorities, so a count of 5 makes a SID
  // of 28 bytes.
  if (b.size() < 8) return std::nullopt;
  const std::size_t size = 8 + 4 * static_cast<std::size_t>(static_cast<unsigned char>(b[1]));
  if (b.size() < size) return std::nullopt;
  return b.substr(0, size);
}

}  // namespace

ReadAccess property_read_access(std::string_view descriptor, const std::vector<std::string>& token,
                                std::string_view attribute_guid) {
  if (token.empty() || descriptor.size() < kDescriptorHeader) return ReadAccess::Unknown;
  const auto control = le(descriptor, 2, 2);
  const auto dacl_at = le(descriptor, kDaclOffsetAt, 4);
  if (!control || !dacl_at) return ReadAccess::Unknown;
  // No DACL at all grants every right.
  if ((*control & kDaclPresent) == 0 || *dacl_at == 0) return ReadAccess::Granted;
  const auto acl_size = le(descriptor, *dacl_at + 2, 2);
  const auto ace_count = le(descriptor, *dacl_at + 4, 2);
  if (!acl_size || !ace_count || *dacl_at + *acl_size > descriptor.size() || *acl_size < kAclHeader)
    return ReadAccess::Unknown;
  const std::string_view acl = descriptor.substr(*dacl_at, *acl_size);
  std::size_t at = kAclHeader;
  for (uint32_t i = 0; i < *ace_count; ++i) {
    const auto type = le(acl, at, 1);
    const auto flags = le(acl, at + 1, 1);
    const auto size = le(acl, at + 2, 2);
    // The minimum of 8 covers header and mask, which lets the mask below be dereferenced
    // unchecked.
    if (!type || !flags || !size || *size < kAceHeader + 4 || acl.size() - at < *size) return ReadAccess::Unknown;
    const std::string_view ace = acl.substr(at, *size);
    // Advanced before the first continue, so a skipped ACE still leads to the next one.
    at += *size;
    if (*type == kSystemAudit || *type == kSystemAuditObject) continue;
    const uint32_t mask = *le(ace, kAceHeader, 4);
    // Tested before the type, so an unknown kind of ACE gives Unknown only if it could affect
    // reading here.
    if ((mask & kReadRights) == 0 || (*flags & kInheritOnly) != 0) continue;
    std::size_t sid_from = kAceHeader + 4;
    const bool object = *type == kAccessAllowedObject || *type == kAccessDeniedObject;
    if (!object && *type != kAccessAllowed && *type != kAccessDenied) return ReadAccess::Unknown;
    if (object) {
      const auto object_flags = le(ace, sid_from, 4);
      if (!object_flags) return ReadAccess::Unknown;
      sid_from += 4;
      if (*object_flags & kObjectTypePresent) {
        if (ace.size() < sid_from + 16) return ReadAccess::Unknown;
        // An ACE on another property (or property set) leaves this one alone.
        const bool names_it = ace.substr(sid_from, 16) == attribute_guid;
        sid_from += 16;
        if (!names_it) continue;
      }
      // Sid offset: 8 for a plain ACE, 12 for an object ACE without GUIDs, 44 with both.
      if (*object_flags & kInheritedObjectTypePresent) sid_from += 16;
    }
    // substr throws when the start lies past the end.
    if (sid_from > ace.size()) return ReadAccess::Unknown;
    const auto sid = sid_at(ace.substr(sid_from));
    if (!sid) return ReadAccess::Unknown;
    if (std::find(token.begin(), token.end(), *sid) == token.end()) continue;
    const bool deny = *type == kAccessDenied || *type == kAccessDeniedObject;
    return deny ? ReadAccess::Denied : ReadAccess::Granted;
  }
  // Also reached for a DACL with no ACEs, which grants nothing, unlike an absent one.
  return ReadAccess::Denied;
}

}  // namespace dorvane::directory
