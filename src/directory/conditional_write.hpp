#pragma once
// A write whose new value is worked out from the value read: it holds only while the entry
// still holds the value read (the one modify deletes exactly that value and adds the new one),
// and one that lost to another writer is worked out again from a fresh read. Never a replace:
// a replace would undo whatever another administrator or tool wrote since the read.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "directory/ldap.hpp"
#include "util/result.hpp"

namespace dorvane::directory {

// What a change makes of the entry as it reads now (none when the read found no entry): the
// modifications to send, none when the change is already in place (success, nothing sent), or
// a failure that refuses the change before any write.
using ChangePlan = Result<std::optional<std::vector<Mod>>>;
using PlanChange = std::function<ChangePlan(const std::optional<Entry>&)>;

// The read a change is worked out from: the entry at `dn` (a base search).
struct EntryRead {
  std::string dn;
  std::vector<std::string> attrs;
  std::string filter = "(objectClass=*)";
};

// The modifications that turn `read` into `next` in one attribute: a delete of exactly the value
// read (none when nothing was read) and an add of the new one (none to leave no value). The
// changes of a modify apply together or not at all, so a value changed since the read fails
// the whole modify: noSuchAttribute for the delete, attributeOrValueExists for an add beside a
// value that has appeared. Nothing when the two are the same.
std::vector<Mod> swap_value(std::string attr, const std::optional<std::string>& read, std::optional<std::string> next);

// The result code of a write's answer; 0 for a failure inside the client.
int result_code(const Result<LdapResult>& r);

// Whether a conditional write's answer says that the value was changed meanwhile.
bool changed_meanwhile(int rc);

// Whether a field of an edit form was left as it showed the stored value: it posts the text shown,
// or that text with every CR and LF removed (all that a one-line input keeps of a line break).
bool left_as_shown(std::string_view posted, std::string_view shown);

// One field of an edit whose form carried the value it showed: nothing when the field was left
// as shown, else the value shown swapped for the one posted (swap_value; an empty text is no
// value, so an empty value shown gives an add that fails when a value appeared meanwhile).
std::vector<Mod> swap_edited(std::string attr, const std::string& shown, const std::string& posted);

// Sends an edit's modifications in one modify of `dn`: none is success with nothing sent. A
// value shown that another writer changed meanwhile fails the whole modify, nothing written,
// with changed_meanwhile_text(prefix, dn); any other refusal gets the prefix (write_outcome).
asio::awaitable<Status> write_edit(Handle& handle, std::string dn, std::vector<Mod> mods, std::string_view prefix);

// How often a change that lost to another writer is worked out and written again.
inline constexpr int kRewriteRetries = 3;

// "{prefix}'{dn}' changed meanwhile; try again".
std::string changed_meanwhile_text(std::string_view prefix, std::string_view dn);

// Reads the entry, lets `plan` work out the change and sends it. A write that finds the value
// changed is worked out again from a new read, at most kRewriteRetries times, then fails with
// `lost` of the last result code (changed_meanwhile_text of the prefix and the DN when no
// `lost` is given). A failed read gives its own text; the plan's failure is given as it is;
// any other refusal of the write gets the prefix (write_outcome).
asio::awaitable<Status> write_while_unchanged(Handle& handle, EntryRead read, std::string prefix, PlanChange plan,
                                              std::function<std::string(int rc)> lost = {});

// What a conditional write that succeeded did: sent its modify, or found the change already in
// place (another writer made it) and sent nothing.
enum class Written { Sent, AlreadyInPlace };

// write_while_unchanged, saying which of the two it did.
asio::awaitable<Result<Written>> write_unless_in_place(Handle& handle, EntryRead read, std::string prefix,
                                                       PlanChange plan, std::function<std::string(int rc)> lost = {});

}  // namespace dorvane::directory
