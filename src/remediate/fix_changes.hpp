#pragma once
// The changes of one fix as the directory stands now: the fix's finder runs again, and only the
// current targets whose key was selected become changes; each change is then one modify
// request. A key that matches no current target (fixed meanwhile, no longer qualifying, or
// renamed) changes nothing.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "directory/account_scans.hpp"
#include "directory/ldap.hpp"
#include "directory/conditional_write.hpp"
#include "remediate/fix.hpp"
#include "util/result.hpp"

namespace dorvane::remediate {

namespace asio = boost::asio;

// The kind of a posted kind text (compared exactly); none for any other text.
std::optional<FixKind> parse_fix_kind(std::string_view text);

using KeySet = std::set<std::string, std::less<>>;

// The changes of each kind from its finder's result, in the finder's order, keeping the
// targets whose key is in `keys`.
std::vector<Fix> quota_changes(std::optional<int64_t> quota, const std::string& base_dn, const KeySet& keys);
std::vector<Fix> stale_changes(const directory::StaleScan& scan, const KeySet& keys);  // never a domain controller
std::vector<Fix> notreqd_changes(const directory::PasswordFlagScan& scan, const KeySet& keys);
std::vector<Fix> unprivilege_changes(const directory::PrivilegedScan& scan, const KeySet& keys);

// Runs the kind's finder over the connection and gives its selected changes; the finder's
// error text when it fails.
asio::awaitable<Result<std::vector<Fix>>> find_changes(directory::Handle& handle, std::string base_dn, FixKind kind,
                                                       const KeySet& keys);

// One modify request: success on result code 0, else the client's text of the result (code,
// its name, matched DN, diagnostic message) or of the transport failure, with no prefix.
asio::awaitable<Status> modify_entry(directory::Handle& handle, std::string dn, std::vector<directory::Mod> mods);

// Makes the change with one modify request. userAccountControl is changed from its value as it
// reads now, while it still holds that value (directory::change_account_control): only the bit
// of the fix changes, whatever another administrator changed beside it since the scan; an
// account already as the fix would leave it is not written and succeeds. The quota is set to 0
// the same way (the value read is deleted, "0" added; nothing sent when it reads 0). A
// membership is removed by deleting the member's value. No prefix on any failure text.
asio::awaitable<Status> apply_change(directory::Handle& handle, const Fix& fix);

// apply_change, saying whether a modify was sent or the change was found already in place
// (another administrator's apply of the same fix made it first): an account or quota already as
// the fix leaves it, or a member value already gone (the delete answered noSuchAttribute).
asio::awaitable<Result<directory::Written>> apply_fix(directory::Handle& handle, const Fix& fix);

}  // namespace dorvane::remediate
