#pragma once
// Whether an account may read one attribute of an entry, as the DC would decide it from the
// entry's DACL (a self-relative security descriptor, MS-DTYP 2.4.6) and the account's token (the
// SIDs of its tokenGroups): the ACEs in their order, the first that names a SID of the token and
// the read-property right decides, deny or allow; none decides against.
#include <string>
#include <string_view>
#include <vector>

namespace dorvane::directory {

enum class ReadAccess { Granted, Denied, Unknown };

// `descriptor`: the nTSecurityDescriptor value (as read with the SD flags control asking for the
// DACL alone); `token`: the binary SIDs of the account's token; `attribute_guid`: the 16 bytes of
// the attribute's schemaIDGUID as stored. Unknown for a descriptor that cannot be read through
// (truncated, an ACE kind the check does not know that could decide) and for an empty token.
ReadAccess property_read_access(std::string_view descriptor, const std::vector<std::string>& token,
                                std::string_view attribute_guid);

}  // namespace dorvane::directory
