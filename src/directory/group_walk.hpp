#pragma once
// Who is inside a group, at any depth, found by reading the group's `member` values and the
// entries they name: each group met is read once, however many paths lead to it, and a group
// met again (a cycle) is not followed again. A walk costs one base read per entry inside the
// group (a few under way at once), where a search by the directory's in-chain matching rule
// makes the DC resolve the nesting of every account in the domain.
//
// A group whose `member` values the DC hands out in ranges ("member;range=0-1499", as AD does
// past its MaxValRange) is read range after range until the last.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "directory/ldap.hpp"
#include "util/result.hpp"

namespace dorvane::directory {

// How many groups one walk may meet inside the group it starts from before it gives up with a
// clear failure rather than read on without end.
inline constexpr std::size_t kMaxNestedGroups = 10'000;
// How many ranges of one group's `member` values are asked for at most.
inline constexpr std::size_t kMaxMemberRanges = 10'000;

// The `member` values an entry carries, whole or as one range; `next` is the first index of
// the range still to ask for (none when the values are complete).
struct MemberValues {
  std::vector<std::string> values;
  std::optional<uint64_t> next;
};
MemberValues member_values(const Entry& entry);

// An account (objectCategory person) met inside the group.
struct WalkedAccount {
  std::string dn;    // as the directory returned it
  std::string name;  // sAMAccountName, else the first RDN value of the DN
  bool disabled = false;
  // The groups of the walk whose `member` lists the account (indexes into GroupInside::groups),
  // in the order the walk met them.
  std::vector<std::size_t> holders;
};

// What is inside one group.
struct GroupInside {
  std::vector<std::string> groups;      // the group itself first, then each nested group once, in the order met
  std::vector<WalkedAccount> accounts;  // each account once, in the order met
};

// Walks groups below one base DN over one connection. Entries read by one walk are kept for the
// next, so that groups nested in several of the walked groups are read once in all. Member
// values outside the base DN (another domain of the forest) are not followed, as a search below
// the base DN would not find them either.
class GroupWalker {
 public:
  GroupWalker(Handle& handle, std::string base_dn, std::size_t max_groups = kMaxNestedGroups);

  // The accounts inside `group` (its entry as found, with its `member` values) at any depth.
  // Any read that fails fails the walk: "Could not check {}: {}" with the DN read and the
  // failure's text (an entry given back with nothing readable, "its entry cannot be read by
  // this account", and a user whose flags cannot be read, "its userAccountControl cannot be
  // read by this account", count as failed reads); so does meeting more than the bound of groups ("Could not check {}: more
  // than {} groups are nested inside it" with `label`).
  asio::awaitable<Result<GroupInside>> walk(const Entry& group, std::string label);

 private:
  enum class Kind { Account, Group, Other };
  struct Node {
    std::string dn;
    Kind kind = Kind::Other;
    std::string name;
    bool disabled = false;
    std::vector<std::string> members;  // a group's `member` values, complete
  };

  // Reads the entries not yet known and keeps them.
  asio::awaitable<Status> read_nodes(std::vector<std::string> dns);
  // The rest of a group's `member` values when they came in ranges.
  asio::awaitable<Status> read_member_ranges(Node& node, uint64_t next);
  bool below_base(std::string_view key) const;

  Handle& handle_;
  std::string base_key_;  // the base DN, ASCII lower-cased
  std::size_t max_groups_;
  std::unordered_map<std::string, Node> nodes_;  // by DN, ASCII lower-cased
};

}  // namespace dorvane::directory
