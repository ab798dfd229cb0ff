#include "directory/group_walk.hpp"

#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "directory/account_control.hpp"
#include "directory/dn.hpp"
#include "directory/entry.hpp"
#include "directory/entry_reads.hpp"
#include "directory/lookups.hpp"
#include "util/text.hpp"

namespace dorvane::directory {

namespace {

constexpr std::string_view kRangedMember = "member;range=";

bool has_value_ci(const Entry& entry, std::string_view attr, std::string_view value) {
  for (const auto& v : attr_values(entry, attr))
    if (ascii_lower(v) == value) return true;
  return false;
}

// An account as the in-chain searches of the privileged groups asked for it: objectCategory
// person (users and contacts, not computers). Without a readable objectCategory, a person
// that is not a computer.
bool is_account(const Entry& entry) {
  const std::string category = first_attr(entry, "objectCategory");
  if (!category.empty()) return ascii_lower(first_rdn_value(category)) == "person";
  return has_value_ci(entry, "objectClass", "person") && !has_value_ci(entry, "objectClass", "computer");
}

// "lo-hi" or "lo-*" after "member;range="; none when malformed.
struct Range {
  uint64_t lo = 0;
  std::optional<uint64_t> hi;  // none: "*", the last range
};
std::optional<Range> parse_range(std::string_view text) {
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto lo = parse_i64(text.substr(0, dash));
  if (!lo || *lo < 0) return std::nullopt;
  const std::string_view hi = text.substr(dash + 1);
  if (hi == "*") return Range{static_cast<uint64_t>(*lo), std::nullopt};
  const auto h = parse_i64(hi);
  if (!h || *h < *lo) return std::nullopt;
  return Range{static_cast<uint64_t>(*lo), static_cast<uint64_t>(*h)};
}

std::string read_failure(std::string_view dn, std::string_view why) { return fmt::format("Could not check {}: {}", dn, why); }

}  // namespace

MemberValues member_values(const Entry& entry) {
  MemberValues out;
  for (const auto& [name, values] : entry.attrs) {
    if (same_attribute_name(name, "member")) {
      out.values.insert(out.values.end(), values.begin(), values.end());
      continue;
    }
    if (name.size() <= kRangedMember.size() || ascii_lower(name.substr(0, kRangedMember.size())) != kRangedMember) continue;
    out.values.insert(out.values.end(), values.begin(), values.end());
    const auto range = parse_range(std::string_view(name).substr(kRangedMember.size()));
    // A range that cannot be read is taken as the last: what came is kept, nothing more is asked.
    if (range && range->hi) out.next = *range->hi + 1;
  }
  return out;
}

GroupWalker::GroupWalker(Handle& handle, std::string base_dn, std::size_t max_groups)
    : handle_(handle), base_key_(ascii_lower(base_dn)), max_groups_(max_groups) {}

bool GroupWalker::below_base(std::string_view key) const {
  if (key == base_key_) return true;
  return key.size() > base_key_.size() && key.substr(key.size() - base_key_.size()) == base_key_ &&
         key[key.size() - base_key_.size() - 1] == ',';
}

asio::awaitable<Status> GroupWalker::read_member_ranges(Node& node, uint64_t next) {
  for (std::size_t round = 0; round < kMaxMemberRanges; ++round) {
    std::vector<std::string> attrs{fmt::format("member;range={}-*", next)};
    auto entry = co_await read_entry(handle_, node.dn, std::move(attrs));
    if (!entry) co_return fail(read_failure(node.dn, entry.error()));
    MemberValues more = member_values(*entry);
    node.members.insert(node.members.end(), std::make_move_iterator(more.values.begin()),
                        std::make_move_iterator(more.values.end()));
    if (!more.next) co_return Status();
    if (*more.next <= next) co_return fail(read_failure(node.dn, "the DC's ranges of member values do not advance"));
    next = *more.next;
  }
  co_return fail(read_failure(node.dn, fmt::format("more than {} ranges of member values", kMaxMemberRanges)));
}

asio::awaitable<Status> GroupWalker::read_nodes(std::vector<std::string> dns) {
  std::vector<std::string> attrs{"objectClass", "objectCategory", "sAMAccountName", "userAccountControl", "member"};
  std::vector<Result<Entry>> entries = co_await read_entries(handle_, dns, attrs);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i]) co_return fail(read_failure(dns[i], entries[i].error()));
    Entry& entry = *entries[i];
    Node node;
    node.dn = dns[i];
    // An entry given back with nothing this account may read cannot be told apart from a
    // disabled account: it fails the walk as a failed read does, never passes as examined.
    if (attr_values(entry, "objectClass").empty())
      co_return fail(read_failure(dns[i], "its entry cannot be read by this account"));
    if (has_value_ci(entry, "objectClass", "group")) {
      node.kind = Kind::Group;
    } else if (is_account(entry)) {
      node.kind = Kind::Account;
      node.name = first_attr(entry, "sAMAccountName");
      if (node.name.empty()) node.name = first_rdn_value(entry.dn);
      // A user always has its flags (a contact has none): a user without them is one whose flags
      // this account may not read.
      if (has_value_ci(entry, "objectClass", "user") && !account_control(entry))
        co_return fail(read_failure(dns[i], "its userAccountControl cannot be read by this account"));
      node.disabled = !account_enabled(entry, UnreadableControl::ShowsEnabled);
    }
    std::optional<uint64_t> next;
    if (node.kind == Kind::Group) {
      MemberValues members = member_values(entry);
      node.members = std::move(members.values);
      next = members.next;
    }
    // The DN as the directory returned it, when it did (it is the one a change names).
    if (!entry.dn.empty()) node.dn = entry.dn;
    Node& kept = nodes_.insert_or_assign(ascii_lower(dns[i]), std::move(node)).first->second;
    if (next) {
      Status rest = co_await read_member_ranges(kept, *next);
      if (!rest) co_return rest;
    }
  }
  co_return Status();
}

asio::awaitable<Result<GroupInside>> GroupWalker::walk(const Entry& group, std::string label) {
  const std::string root_key = ascii_lower(group.dn);
  if (nodes_.find(root_key) == nodes_.end()) {
    Node root;
    root.dn = group.dn;
    root.kind = Kind::Group;
    MemberValues members = member_values(group);
    root.members = std::move(members.values);
    Node& kept = nodes_.insert_or_assign(root_key, std::move(root)).first->second;
    if (members.next) {
      Status rest = co_await read_member_ranges(kept, *members.next);
      if (!rest) co_return std::move(rest).take_error();
    }
  }

  GroupInside inside;
  std::unordered_map<std::string, std::size_t> group_index{{root_key, 0}};
  std::unordered_map<std::string, std::size_t> account_index;
  inside.groups.push_back(nodes_.at(root_key).dn);
  std::vector<std::string> level{root_key};
  // One level of nesting at a time: the entries the level's groups name that are not known yet
  // are read together, then the level's groups are taken in order.
  while (!level.empty()) {
    std::vector<std::string> unknown;
    std::unordered_set<std::string> asked;
    for (const auto& g : level) {
      for (const auto& m : nodes_.at(g).members) {
        std::string key = ascii_lower(m);
        if (!below_base(key) || nodes_.count(key) != 0 || !asked.insert(key).second) continue;
        unknown.push_back(m);
      }
    }
    Status read = co_await read_nodes(std::move(unknown));
    if (!read) co_return std::move(read).take_error();

    std::vector<std::string> next;
    for (const auto& g : level) {
      const std::size_t holder = group_index.at(g);
      for (const auto& m : nodes_.at(g).members) {
        std::string key = ascii_lower(m);
        auto found = nodes_.find(key);
        if (found == nodes_.end()) continue;  // outside the base DN
        const Node& node = found->second;
        if (node.kind == Kind::Account) {
          auto [it, fresh] = account_index.try_emplace(key, inside.accounts.size());
          if (fresh) inside.accounts.push_back(WalkedAccount{node.dn, node.name, node.disabled, {}});
          inside.accounts[it->second].holders.push_back(holder);
        } else if (node.kind == Kind::Group && group_index.try_emplace(key, inside.groups.size()).second) {
          if (inside.groups.size() > max_groups_)
            co_return fail(fmt::format("Could not check {}: more than {} groups are nested inside it", label, max_groups_));
          inside.groups.push_back(node.dn);
          next.push_back(std::move(key));
        }
      }
    }
    level = std::move(next);
  }
  co_return inside;
}

}  // namespace dorvane::directory
