#include "directory/gpo_links.hpp"

#include <fmt/format.h>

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

// The links of the container as they stand: its first gPLink value, parsed. A failed read
// (the DN names no entry, say) gives the search's own text.
asio::awaitable<Result<std::vector<GpLinkEntry>>> read_container_links(DirectoryConnection& conn, std::string ou_dn) {
  std::vector<std::string> attrs{"gPLink"};
  auto entries = co_await search_entries(conn.handle, std::move(ou_dn), Scope::Base, "(objectClass=*)", std::move(attrs));
  if (!entries) co_return std::move(entries).take_error();
  std::string value = entries->empty() ? std::string() : first_attr(entries->front(), "gPLink");
  co_return parse_gplink(value);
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
  auto links = co_await read_container_links(conn, ou_dn);
  if (!links) co_return std::move(links).take_error();
  // Already linked (in whatever letter case, enabled or not): the link keeps its options.
  if (link_to(*links, to_lower_unicode(dn)) != nullptr) co_return Status{};
  links->push_back(GpLinkEntry{std::move(dn), 0});
  std::vector<Mod> mods;
  mods.push_back(replace_one("gPLink", build_gplink(*links)));
  auto r = co_await conn.handle.modify(std::move(ou_dn), std::move(mods));
  co_return write_outcome(r, kLinkPrefix);
}

asio::awaitable<Status> unlink_gpo(DirectoryConnection& conn, std::string guid, std::string ou_dn) {
  if (auto checked = gpo_id_check(guid); !checked) co_return checked;
  if (auto in = co_await domain_partition_check(conn, ou_dn, kUnlinkPrefix); !in) co_return in;
  std::string dn = gpo_dn(guid, conn.base_dn);
  auto links = co_await read_container_links(conn, ou_dn);
  if (!links) co_return std::move(links).take_error();
  auto kept = unlink_gpo_entries(std::move(*links), dn);
  // The write goes out even when no link named the GPO; with nothing left the attribute is
  // deleted as a whole (which the directory refuses when the container has no gPLink at all).
  std::vector<Mod> mods;
  if (kept.empty())
    mods.push_back(Mod{Mod::Op::Delete, "gPLink", {}});
  else
    mods.push_back(replace_one("gPLink", build_gplink(kept)));
  auto r = co_await conn.handle.modify(std::move(ou_dn), std::move(mods));
  co_return write_outcome(r, kUnlinkPrefix);
}

}  // namespace dorvane::directory
