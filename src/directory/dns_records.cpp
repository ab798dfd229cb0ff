#include "directory/dns_records.hpp"

#include <fmt/format.h>

#include <chrono>

#include "directory/conditional_write.hpp"
#include "directory/dn.hpp"
#include "directory/dns_record_format.hpp"
#include "directory/lookups.hpp"
#include "directory/write.hpp"
#include "util/name_order.hpp"
#include "util/text.hpp"

namespace dorvane::directory {

namespace {

bool is_apex(std::string_view name) { return name == "@"; }

// The comparison on names already lower-cased (the apex stays "@" either way).
bool key_less(std::string_view a, std::string_view b) {
  if (is_apex(a)) return !is_apex(b);
  if (is_apex(b)) return false;
  return a < b;
}

std::string node_dn(std::string_view node_name, std::string_view zone_dn) {
  std::string dn = "DC=" + escape_rdn_value(node_name) + ",";
  dn += zone_dn;
  return dn;
}

// A node the DC keeps after its last record went away: dNSTombstoned TRUE, its one dnsRecord
// value a tombstone (type 0) holding the time of the deletion. Its name is not served.
bool node_tombstoned(const Entry& node) {
  for (const auto& v : attr_values(node, "dNSTombstoned"))
    if (ascii_lower(v) == "true") return true;
  return false;
}

// The longest DNS name (RFC 1035 2.3.4: 255 bytes on the wire, 253 written out) and label.
constexpr std::size_t kMaxDnsName = 253;
constexpr std::size_t kMaxDnsLabel = 63;

// A node name the DC can serve. One ending in a dot ("x." or only dots) would be stored as
// written, yet the DC never serves it (x.{zone} stays unknown to its DNS); so for one that is no
// DNS name: an empty label (a leading dot, two dots in a row, an empty name), a label over 63
// bytes, or the name with the zone over 253 bytes. "@" is the apex.
Status node_name_check(std::string_view node_name, std::string_view zone) {
  if (is_apex(node_name)) return Status{};
  if (!node_name.empty() && node_name.back() == '.') return fail("Node name must not end with a dot");
  Status not_dns = fail("Node name is not a valid DNS name");
  if (node_name.size() + 1 + zone.size() > kMaxDnsName) return not_dns;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = node_name.find('.', start);
    const std::size_t end = dot == std::string_view::npos ? node_name.size() : dot;
    if (end == start || end - start > kMaxDnsLabel) return not_dns;
    if (dot == std::string_view::npos) return Status{};
    start = dot + 1;
  }
}

// The type of a stored value; 0 for a value too short to be a record and for a tombstone.
uint16_t stored_type(std::string_view value) {
  auto header = DnsRecordHeader::decode(value);
  return header ? header->type : 0;
}

// RFC 1034 3.6.2: a CNAME shares its name with no other data, and the DC's DNS answers a name
// holding a CNAME beside anything else (a second CNAME included) wrongly: SERVFAIL, NXDOMAIN
// or a mix of both records. Only the live records of the node count: none of a tombstoned
// node, and no tombstone value.
Status cname_check(const Entry& node, std::string_view value) {
  if (node_tombstoned(node)) return Status{};
  const bool adding_cname = stored_type(value) == dns_type::kCname;
  for (const auto& held : attr_octets(node, "dnsRecord")) {
    const uint16_t type = stored_type(held);
    if (type == 0) continue;
    if (adding_cname || type == dns_type::kCname) return fail("A CNAME cannot share its name with other records");
  }
  return Status{};
}

// The new value beside the node's live ones.
std::vector<Mod> add_value_mods(std::string value) {
  std::vector<Mod> mods;
  mods.push_back(one_value(Mod::Op::Add, "dnsRecord", std::move(value)));
  return mods;
}

// What the DC itself makes of a tombstoned name it revives: the new value in place of the
// tombstone, and the flag cleared, in one modify (a value added beside the tombstone with the
// flag left set would be stored but never listed or served). The tombstone and the flag are
// deleted by the values read, so that a name another writer revived meanwhile fails the modify
// (noSuchAttribute) instead of losing the record that writer put there.
std::vector<Mod> revive_node_mods(const Entry& node, std::string value) {
  std::vector<Mod> mods;
  if (const auto& read = attr_octets(node, "dnsRecord"); !read.empty())
    mods.push_back(Mod{Mod::Op::Delete, "dnsRecord", read});
  mods.push_back(one_value(Mod::Op::Add, "dnsRecord", std::move(value)));
  if (const auto& flag = attr_values(node, "dNSTombstoned"); !flag.empty())
    mods.push_back(Mod{Mod::Op::Delete, "dNSTombstoned", flag});
  mods.push_back(one_value(Mod::Op::Add, "dNSTombstoned", "FALSE"));
  return mods;
}

// A live node of which this account reads no record: it may hold records all the same (read
// permission on dnsRecord denied, write allowed), and a record added blind could break the
// CNAME rule.
Status readable_check(const Entry& node, std::string_view node_name) {
  if (node_tombstoned(node) || !attr_octets(node, "dnsRecord").empty()) return Status{};
  return fail(fmt::format("the records of '{}' cannot be read by this account", node_name));
}

// The checks of an add to a live node, in their order.
Status live_node_check(const Entry& node, std::string_view node_name, std::string_view value) {
  if (auto readable = readable_check(node, node_name); !readable) return readable;
  return cname_check(node, value);
}

// Whether `value` is the one record a live node holds.
bool is_last_record(const Entry& node, std::string_view value) {
  if (node_tombstoned(node)) return false;
  const auto& values = attr_octets(node, "dnsRecord");
  return values.size() == 1 && values.front() == value;
}

// What the DC itself makes of a name whose last record goes: a tombstone (a type-0 value
// holding the FILETIME of the deletion) in its place and dNSTombstoned TRUE. The name is then
// neither listed nor served, and an add to it revives it. A name left live without a record
// would read exactly as one whose records this account cannot read, which refuses every add.
// The value and the flag read are deleted by value, so that a node changed since the read
// fails the modify instead of being entombed over the change.
std::vector<Mod> entomb_node_mods(const Entry& node, std::string last) {
  const auto since_1601 = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count() +
                          kFiletimeUnixOffset;
  const auto filetime = static_cast<uint64_t>(since_1601) * static_cast<uint64_t>(kTicksPerSecond);
  std::string when(8, '\0');
  for (int i = 0; i < 8; ++i) when[i] = static_cast<char>((filetime >> (8 * i)) & 0xFF);
  std::vector<Mod> mods;
  mods.push_back(one_value(Mod::Op::Delete, "dnsRecord", std::move(last)));
  mods.push_back(one_value(Mod::Op::Add, "dnsRecord", build_dns_record(0, 0, 0, std::move(when))));
  if (const auto& flag = attr_values(node, "dNSTombstoned"); !flag.empty())
    mods.push_back(Mod{Mod::Op::Delete, "dNSTombstoned", flag});
  mods.push_back(one_value(Mod::Op::Add, "dNSTombstoned", "TRUE"));
  return mods;
}

// A record another writer added between the read and the tombstone's write would lie hidden
// under it: the name is brought back for that record (its tombstone and flag deleted by value).
// Where that write fails, the next add to the name revives it all the same.
asio::awaitable<void> revive_if_written_meanwhile(DirectoryConnection& conn, const std::string& dn,
                                                  const std::vector<std::string>& attrs) {
  auto now = co_await search_entries(conn.handle, dn, Scope::Base, kDnsNodesFilter, attrs);
  if (!now || now->empty() || !node_tombstoned(now->front())) co_return;
  std::vector<std::string> tombstones;
  bool live = false;
  for (const auto& v : attr_octets(now->front(), "dnsRecord")) {
    if (stored_type(v) == 0)
      tombstones.push_back(v);
    else
      live = true;
  }
  if (!live) co_return;
  std::vector<Mod> mods;
  if (!tombstones.empty()) mods.push_back(Mod{Mod::Op::Delete, "dnsRecord", std::move(tombstones)});
  mods.push_back(Mod{Mod::Op::Delete, "dNSTombstoned", attr_values(now->front(), "dNSTombstoned")});
  mods.push_back(one_value(Mod::Op::Add, "dNSTombstoned", "FALSE"));
  co_await conn.handle.modify(dn, std::move(mods));
}

}  // namespace

std::vector<DnsNodeRow> read_dns_nodes(const std::vector<Entry>& entries) {
  std::vector<DnsNodeRow> rows;
  for (const auto& e : entries) {
    std::string name = first_attr(e, "dc");
    if (name.empty()) continue;
    const auto& values = attr_octets(e, "dnsRecord");
    if (values.empty()) continue;
    DnsNodeRow row{std::move(name), {}};
    row.records.reserve(values.size());
    for (const auto& v : values) {
      if (auto r = dns_record_row(row.name, v)) row.records.push_back(std::move(*r));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// "@" lower-cases to itself and no other name lower-cases to "@", so the lower-cased names
// order the apex as the names do.
bool dns_node_less(std::string_view a, std::string_view b) { return key_less(to_lower_unicode(a), to_lower_unicode(b)); }

void sort_dns_nodes(std::vector<DnsNodeRow>& nodes) {
  sort_by_key(nodes, [](const DnsNodeRow& n) { return to_lower_unicode(n.name); }, key_less);
}

asio::awaitable<Result<std::vector<DnsNodeRow>>> list_records(DirectoryConnection& conn, std::string zone) {
  auto zone_dn = co_await find_zone_dn(conn.handle, conn.base_dn, std::move(zone));
  if (!zone_dn) co_return std::move(zone_dn).take_error();
  std::vector<std::string> attrs{"dc", "dnsRecord"};
  auto entries = co_await search_entries(conn.handle, std::move(*zone_dn), Scope::OneLevel,
                                         kLiveDnsNodesFilter, std::move(attrs));
  if (!entries) co_return std::move(entries).take_error();
  auto nodes = read_dns_nodes(*entries);
  sort_dns_nodes(nodes);
  co_return nodes;
}

asio::awaitable<Status> add_record(DirectoryConnection& conn, std::string zone, NewRecord record) {
  auto zone_dn = co_await find_zone_dn(conn.handle, conn.base_dn, zone);
  if (!zone_dn) co_return std::move(zone_dn).take_error();
  auto value = record_parser(record.record_type, record.value, record.ttl);
  if (!value) co_return std::move(value).take_error();
  if (auto named = node_name_check(record.node_name, zone); !named) co_return named;
  const std::string dn = node_dn(record.node_name, *zone_dn);

  // Any failure of the existence check (no such object being the usual one) means a new node.
  // The node's records are read with it, for the CNAME rule.
  std::vector<std::string> attrs{"dc", "dNSTombstoned", "dnsRecord"};
  auto existing = co_await search_entries(conn.handle, dn, Scope::Base, kDnsNodesFilter, attrs);
  if (existing && !existing->empty()) {
    const Entry& node = existing->front();
    if (!node_tombstoned(node)) {
      // The value goes beside the others: nothing read is rewritten, so a plain add.
      if (auto ok = live_node_check(node, record.node_name, *value); !ok) co_return ok;
      std::vector<Mod> mods = add_value_mods(std::move(*value));
      auto r = co_await conn.handle.modify(dn, std::move(mods));
      co_return write_outcome(r, "Failed to add record: ");
    }
    // Reviving rewrites what was read: conditional, and worked out again when another writer
    // revived the name first (it is then a live node, and the record goes beside theirs).
    PlanChange plan = [&](const std::optional<Entry>& now) -> ChangePlan {
      if (!now) return fail(fmt::format("Failed to add record: '{}' no longer exists", dn));
      if (node_tombstoned(*now)) return std::optional<std::vector<Mod>>{revive_node_mods(*now, *value)};
      if (auto ok = live_node_check(*now, record.node_name, *value); !ok) return std::move(ok).take_error();
      return std::optional<std::vector<Mod>>{add_value_mods(*value)};
    };
    EntryRead read{dn, std::move(attrs), kDnsNodesFilter};
    std::string prefix = "Failed to add record: ";
    co_return co_await write_while_unchanged(conn.handle, std::move(read), std::move(prefix), std::move(plan));
  }
  AttrValues node;
  node.push_back({"objectClass", {"top", "dnsNode"}});
  node.push_back({"dc", {record.node_name}});
  node.push_back({"dnsRecord", {std::move(*value)}});
  auto r = co_await conn.handle.add(dn, std::move(node));
  co_return write_outcome(r, "Failed to create DNS node: ");
}

asio::awaitable<Status> delete_record(DirectoryConnection& conn, std::string zone, std::string node_name,
                                      std::string raw_hex) {
  auto zone_dn = co_await find_zone_dn(conn.handle, conn.base_dn, std::move(zone));
  if (!zone_dn) co_return std::move(zone_dn).take_error();
  auto value = hex_decode(raw_hex);
  if (!value) co_return std::move(value).take_error();
  std::string dn = node_dn(node_name, *zone_dn);

  // The last record of a live name leaves a tombstone behind, in the same modify.
  std::vector<std::string> attrs{"dNSTombstoned", "dnsRecord"};
  auto existing = co_await search_entries(conn.handle, dn, Scope::Base, kDnsNodesFilter, attrs);
  if (existing && !existing->empty() && is_last_record(existing->front(), *value)) {
    auto r = co_await conn.handle.modify(dn, entomb_node_mods(existing->front(), *value));
    Status done = write_outcome(r, "Failed to delete record: ");
    if (done) {
      co_await revive_if_written_meanwhile(conn, dn, attrs);
      co_return done;
    }
    // Changed meanwhile (the value gone, or the flag set): the value alone, as below.
    if (!changed_meanwhile(result_code(r))) co_return done;
  }
  std::vector<Mod> mods;
  mods.push_back(one_value(Mod::Op::Delete, "dnsRecord", std::move(*value)));
  auto r = co_await conn.handle.modify(std::move(dn), std::move(mods));
  co_return write_outcome(r, "Failed to delete record: ");
}

}  // namespace dorvane::directory
