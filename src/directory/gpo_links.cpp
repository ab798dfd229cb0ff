#include "directory/gpo_links.hpp"

#include <fmt/format.h>

#include <functional>
#include <optional>

#include "directory/conditional_write.hpp"
#include "directory/dn.hpp"
#include "directory/domain_partition.hpp"
#include "directory/gplink.hpp"
#include "directory/gpos.hpp"
#include "directory/lookups.hpp"
#include "directory/write.hpp"
#include "util/name_order.hpp"
#include "util/text.hpp"

namespace dorvane::directory {

std::string gpo_link_status(uint8_t flags) {
  // The options bits of a link: 1 disabled, 2 enforced.
  switch (flags) {
    case 1: return "Disabled";
    case 2: return "Enforced";
    case 3: return "Disabled + Enforced";
    default: return "Enabled";
  }
}

namespace {

// What a container is shown by: its first `ou`, else its first `name`; may be empty.
std::string container_name(const Entry& e) {
  std::string name = first_attr(e, "ou");
  if (name.empty()) name = first_attr(e, "name");
  return name;
}

}  // namespace

std::vector<DnNameRow> read_ou_names(const std::vector<Entry>& entries) {
  std::vector<DnNameRow> rows;
  for (const auto& e : entries) {
    std::string name = container_name(e);
    if (name.empty()) continue;
    rows.push_back(DnNameRow{e.dn, std::move(name)});
  }
  return rows;
}

namespace {

constexpr std::string_view kLinkPrefix = "Failed to link GPO: ";
constexpr std::string_view kUnlinkPrefix = "Failed to unlink GPO: ";

// The first link of the value naming the GPO (its DN lower-cased is `target`), or null.
const GpLinkEntry* link_to(const std::vector<GpLinkEntry>& links, const std::string& target) {
  for (const auto& link : links)
    if (to_lower_unicode(link.dn) == target) return &link;
  return nullptr;
}

asio::awaitable<Result<std::vector<GpoLinkRow>>> read_link_rows(DirectoryConnection& conn, std::string target) {
  std::vector<std::string> attrs{"name", "ou", "gPLink"};
  auto entries = co_await search_entries(conn.handle, conn.base_dn, Scope::Subtree, "(gPLink=*)", std::move(attrs));
  if (!entries) co_return std::move(entries).take_error();
  std::vector<GpoLinkRow> rows;
  for (auto& e : *entries) {
    const auto links = parse_gplink(first_attr(e, "gPLink"));
    const GpLinkEntry* link = link_to(links, target);
    if (link == nullptr) continue;
    GpoLinkRow row;
    row.ou_name = container_name(e);
    row.link_flags = link->flags;
    row.link_status = gpo_link_status(link->flags);
    row.ou_dn = std::move(e.dn);
    rows.push_back(std::move(row));
  }
  co_return rows;
}

asio::awaitable<std::vector<DnNameRow>> read_link_targets(DirectoryConnection& conn) {
  std::vector<std::string> attrs{"ou", "name"};
  auto entries =
      co_await search_entries(conn.handle, conn.base_dn, Scope::Subtree, kOrganizationalUnitsFilter, std::move(attrs));
  std::vector<DnNameRow> targets;
  if (!entries) co_return targets;
  auto ous = read_ou_names(*entries);
  sort_by_name(ous, [](const DnNameRow& r) -> const std::string& { return r.name; });
  targets.reserve(ous.size() + 1);
  targets.push_back(DnNameRow{conn.base_dn, "Domain Root (" + dn_to_domain(conn.base_dn) + ")"});
  for (auto& ou : ous) targets.push_back(std::move(ou));
  co_return targets;
}

// The container's gPLink as read: its first value, none when it has none (or no entry came
// back).
std::optional<std::string> gplink_of(const std::optional<Entry>& container) {
  if (!container) return std::nullopt;
  const auto& values = attr_values(*container, "gPLink");
  if (values.empty()) return std::nullopt;
  return values.front();
}

// What a link or an unlink makes of a container's links: nothing to write, or the new value
// (none: the attribute goes).
struct LinksChange {
  bool write = false;
  std::optional<std::string> value;
};
using LinksEdit = std::function<LinksChange(std::vector<GpLinkEntry>)>;

// Reads the container's links, lets `edit` decide, and writes the result while gPLink is still
// the value read (write_while_unchanged: gPLink holds one value, so the value read is deleted
// and the new one added; the attribute is never deleted as a whole, which would take with it
// whatever value another writer has put there since, or one this account cannot read). A failed
// read (the DN names no entry, say) gives the search's own text. Nothing read and nothing to
// write (an unlink where the account reads no gPLink) sends nothing: "{prefix}'{ou_dn}' has no
// GPO links this account can read". A write that lost every time fails with "{prefix}the links
// of '{ou_dn}' changed meanwhile; try again" - or, when the last read still showed no value
// while the add found one there, "{prefix}the links of '{ou_dn}' cannot be read by this
// account" (it may write gPLink but not read it; trying again cannot help).
asio::awaitable<Status> rewrite_links(DirectoryConnection& conn, std::string ou_dn, std::string_view prefix,
                                      LinksEdit edit) {
  bool unseen_before = false;
  PlanChange plan = [&](const std::optional<Entry>& container) -> ChangePlan {
    std::optional<std::string> read = gplink_of(container);
    LinksChange change = edit(parse_gplink(read.value_or(std::string())));
    if (!change.write) return std::optional<std::vector<Mod>>{};
    if (!read && !change.value)
      return fail(fmt::format("{}'{}' has no GPO links this account can read", prefix, ou_dn));
    unseen_before = !read;
    std::vector<Mod> mods;
    if (read) mods.push_back(one_value(Mod::Op::Delete, "gPLink", *read));
    if (change.value) mods.push_back(one_value(Mod::Op::Add, "gPLink", std::move(*change.value)));
    return std::optional<std::vector<Mod>>{std::move(mods)};
  };
  auto lost = [&](int rc) {
    if (unseen_before && rc == ldap::result_code::kAttributeOrValueExists)
      return fmt::format("{}the links of '{}' cannot be read by this account", prefix, ou_dn);
    return fmt::format("{}the links of '{}' changed meanwhile; try again", prefix, ou_dn);
  };
  EntryRead read{ou_dn, {"gPLink"}};
  std::string written_prefix(prefix);
  std::function<std::string(int)> lost_text = std::move(lost);
  co_return co_await write_while_unchanged(conn.handle, std::move(read), std::move(written_prefix), std::move(plan),
                                           std::move(lost_text));
}

}  // namespace

asio::awaitable<GpoLinks> gpo_links(DirectoryConnection& conn, std::string guid) {
  std::string target = to_lower_unicode(gpo_dn(guid, conn.base_dn));

  std::string name = guid;
  auto gpos = co_await list_gpos(conn);
  if (gpos) {
    if (auto gpo = find_gpo(std::move(*gpos), guid)) name = std::move(gpo->display_name);
  }
  auto links = co_await read_link_rows(conn, std::move(target));
  auto targets = co_await read_link_targets(conn);
  co_return GpoLinks{std::move(name), std::move(links), std::move(targets)};
}

asio::awaitable<Status> link_gpo(DirectoryConnection& conn, std::string guid, std::string ou_dn) {
  if (auto checked = gpo_id_check(guid); !checked) co_return checked;
  if (auto in = co_await domain_partition_check(conn, ou_dn, kLinkPrefix); !in) co_return in;
  // A link to a GPO that is not there would be written all the same; the directory does not
  // check the DNs inside a gPLink value.
  auto exists = co_await gpo_exists(conn, guid);
  if (!exists) co_return std::move(exists).take_error();
  if (!*exists) co_return fail(fmt::format("{}GPO '{}' not found", kLinkPrefix, guid));
  std::string dn = gpo_dn(guid, conn.base_dn);
  LinksEdit edit = [dn](std::vector<GpLinkEntry> links) {
    // Already linked (in whatever letter case, enabled or not): the link keeps its options.
    if (link_to(links, to_lower_unicode(dn)) != nullptr) return LinksChange{};
    links.push_back(GpLinkEntry{dn, 0});
    return LinksChange{true, build_gplink(links)};
  };
  co_return co_await rewrite_links(conn, std::move(ou_dn), kLinkPrefix, std::move(edit));
}

asio::awaitable<Status> unlink_gpo(DirectoryConnection& conn, std::string guid, std::string ou_dn) {
  if (auto checked = gpo_id_check(guid); !checked) co_return checked;
  if (auto in = co_await domain_partition_check(conn, ou_dn, kUnlinkPrefix); !in) co_return in;
  std::string dn = gpo_dn(guid, conn.base_dn);
  // The write goes out even when no link named the GPO; with nothing left the value read goes
  // (and where no value was read, nothing is sent).
  LinksEdit edit = [dn](std::vector<GpLinkEntry> links) {
    auto kept = unlink_gpo_entries(std::move(links), dn);
    if (kept.empty()) return LinksChange{true, std::nullopt};
    return LinksChange{true, build_gplink(kept)};
  };
  co_return co_await rewrite_links(conn, std::move(ou_dn), kUnlinkPrefix, std::move(edit));
}

}  // namespace dorvane::directory
