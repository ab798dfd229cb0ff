#include "directory/dns_records.hpp"

#include <fmt/format.h>

#include <chrono>

#include "directory/conditional_write.hpp"
#include "directory/dn.hpp"
#include "directory/dns_record_format.hpp"
#include "directory/lookups.hpp"
#include "directory/security_descriptor.hpp"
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

// The result code of an add whose entry another writer made first.
constexpr int kEntryAlreadyExists = 68;
// The result code of a write the bound account has no right to.
constexpr int kInsufficientAccessRights = 50;

// The new value beside the live node's others, written only while the name is still live. The
// flag read is turned over in the same modify (absent, and so live, becomes FALSE; FALSE becomes
// absent), so the modify fails when another writer tombstoned the name since the read (it is
// then worked out again as a revive), and a last-record delete worked out from a read made
// before this add fails in turn, instead of burying this record under its tombstone.
// An account that may write dnsRecord alone gets the plain add (`turn_flag` false).
std::vector<Mod> add_value_mods(const Entry& node, std::string value, bool turn_flag) {
  std::vector<Mod> mods;
  mods.push_back(one_value(Mod::Op::Add, "dnsRecord", std::move(value)));
  if (!turn_flag) return mods;
  if (const auto& flag = attr_values(node, "dNSTombstoned"); !flag.empty())
    mods.push_back(Mod{Mod::Op::Delete, "dNSTombstoned", flag});
  else
    mods.push_back(one_value(Mod::Op::Add, "dNSTombstoned", "FALSE"));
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

// A live node of which this account reads no record.
bool records_unread(const Entry& node) { return !node_tombstoned(node) && attr_octets(node, "dnsRecord").empty(); }

// Whether the bound account may read the node's records, as the DC decides it: the node's DACL
// (read with the SD flags control, which an account without the right to the SACL needs) for
// the SIDs of the account's token (the root DSE's tokenGroups). Unknown when either read fails.
asio::awaitable<ReadAccess> records_read_access(Handle& handle, const std::string& dn) {
  std::vector<std::string> attrs{"nTSecurityDescriptor"};
  std::vector<ldap::Control> controls{{kSdFlagsControl, true, std::string(kSdFlagsDaclOnly)}};
  auto sd = co_await handle.search_with_controls(dn, Scope::Base, kDnsNodesFilter, std::move(attrs), std::move(controls));
  if (!sd || sd->result.rc != 0 || sd->entries.empty()) co_return ReadAccess::Unknown;
  const auto& descriptor = attr_octets(sd->entries.front(), "nTSecurityDescriptor");
  if (descriptor.size() != 1) co_return ReadAccess::Unknown;
  std::vector<std::string> token_attrs{"tokenGroups"};
  auto token = co_await search_entries(handle, "", Scope::Base, "(objectClass=*)", std::move(token_attrs));
  if (!token || token->empty()) co_return ReadAccess::Unknown;
  co_return property_read_access(descriptor.front(), attr_octets(token->front(), "tokenGroups"), kDnsRecordSchemaGuid);
}

// A live node of which this account reads no record may hold records all the same (read
// permission on dnsRecord denied, write allowed), and a record added blind could break the
// CNAME rule: refused where the DC's rules say the account cannot read them. A node that is
// truly empty (left so by another tool) takes the add; so does one where it cannot be told.
Status readable_check(const Entry& node, std::string_view node_name, ReadAccess access) {
  if (!records_unread(node) || access != ReadAccess::Denied) return Status{};
  return fail(fmt::format("the records of '{}' cannot be read by this account", node_name));
}

// The checks of an add to a live node, in their order.
Status live_node_check(const Entry& node, std::string_view node_name, std::string_view value, ReadAccess access) {
  if (auto readable = readable_check(node, node_name, access); !readable) return readable;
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
// neither listed nor served, and an add to it revives it. (A name left live without a record
// is not listed either, yet reads as one whose records the account may not be able to read.)
// The value and the flag state read are deleted by value (an absent flag: TRUE is added, which
// fails where a value has appeared), so that a node changed since the read, a record added by
// this system among the changes, fails the modify instead of being entombed over the change.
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

// Whether a live node holds the value among those read.
bool holds_live_value(const Entry& node, std::string_view value) {
  if (node_tombstoned(node)) return false;
  for (const auto& v : attr_octets(node, "dnsRecord"))
    if (v == value) return true;
  return false;
}

// A record that is not the last one goes while the others read stay: the values read are all
// deleted and the others added back in the one modify, so that a record another writer deleted
// meanwhile fails it (noSuchAttribute) and the delete is worked out again, this time perhaps as
// the last record's.
std::vector<Mod> delete_beside_mods(const Entry& node, const std::string& value) {
  const auto& read = attr_octets(node, "dnsRecord");
  std::vector<std::string> others;
  for (const auto& v : read)
    if (v != value) others.push_back(v);
  std::vector<Mod> mods;
  mods.push_back(Mod{Mod::Op::Delete, "dnsRecord", read});
  mods.push_back(Mod{Mod::Op::Add, "dnsRecord", std::move(others)});
  return mods;
}

// What an add makes of the node as read: the modifications and whether they hold only while
// the node is as read (a loss to another writer is then worked out again).
struct NodeAdd {
  std::vector<Mod> mods;
  bool conditional = true;
  bool turns_flag = false;
};

Result<NodeAdd> add_mods(const Entry& node, std::string_view node_name, const std::string& value, ReadAccess access,
                         bool turn_flag) {
  if (node_tombstoned(node)) return NodeAdd{revive_node_mods(node, value)};
  if (auto ok = live_node_check(node, node_name, value, access); !ok) return std::move(ok).take_error();
  // A value the name holds already: the directory refuses it with its own answer.
  if (holds_live_value(node, value)) {
    std::vector<Mod> mods;
    mods.push_back(one_value(Mod::Op::Add, "dnsRecord", value));
    return NodeAdd{std::move(mods), false};
  }
  return NodeAdd{add_value_mods(node, value, turn_flag), true, turn_flag};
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
  // The node's records are read with it, for the CNAME rule. A write that lost to another
  // writer (the node made, deleted, tombstoned, revived or given a record since the read) is
  // worked out again from a new read.
  std::vector<std::string> attrs{"dc", "dNSTombstoned", "dnsRecord"};
  std::optional<ReadAccess> access;  // asked of the DC once, for a live node read without records
  bool turn_flag = true;             // false once the DC refused this account the flag
  for (int round = 0;; ++round) {
    const bool last_round = round >= kRewriteRetries;
    auto existing = co_await search_entries(conn.handle, dn, Scope::Base, kDnsNodesFilter, attrs);
    if (!existing || existing->empty()) {
      AttrValues node;
      node.push_back({"objectClass", {"top", "dnsNode"}});
      node.push_back({"dc", {record.node_name}});
      node.push_back({"dnsRecord", {*value}});
      auto r = co_await conn.handle.add(dn, std::move(node));
      // Another writer made the node first: the record goes to that node.
      if (result_code(r) != kEntryAlreadyExists || last_round) co_return write_outcome(r, "Failed to create DNS node: ");
      continue;
    }
    if (records_unread(existing->front()) && !access) access = co_await records_read_access(conn.handle, dn);
    auto mods = add_mods(existing->front(), record.node_name, *value, access.value_or(ReadAccess::Unknown), turn_flag);
    if (!mods) co_return std::move(mods).take_error();
    const bool turned = mods->turns_flag;
    auto r = co_await conn.handle.modify(dn, std::move(mods->mods));
    const int rc = result_code(r);
    // An account delegated dnsRecord alone: the value is added as it is, unguarded (a
    // last-record delete that buries it is still undone by that delete's read-back).
    if (turned && rc == kInsufficientAccessRights) {
      turn_flag = false;
      continue;
    }
    const bool lost = mods->conditional && (changed_meanwhile(rc) || rc == ldap::result_code::kNoSuchObject);
    if (!lost) co_return write_outcome(r, "Failed to add record: ");
    if (last_round) co_return fail(changed_meanwhile_text("Failed to add record: ", dn));
  }
}

asio::awaitable<Status> delete_record(DirectoryConnection& conn, std::string zone, std::string node_name,
                                      std::string raw_hex) {
  auto zone_dn = co_await find_zone_dn(conn.handle, conn.base_dn, std::move(zone));
  if (!zone_dn) co_return std::move(zone_dn).take_error();
  auto value = hex_decode(raw_hex);
  if (!value) co_return std::move(value).take_error();
  const std::string dn = node_dn(node_name, *zone_dn);

  // The value is deleted together with the values read beside it, so that of two deletes at
  // once the later one finds itself deleting the last record; the last record of a live name
  // leaves a tombstone behind, in the same modify.
  std::vector<std::string> attrs{"dNSTombstoned", "dnsRecord"};
  for (int round = 0;; ++round) {
    auto existing = co_await search_entries(conn.handle, dn, Scope::Base, kDnsNodesFilter, attrs);
    std::vector<Mod> mods;
    const bool held = existing && !existing->empty() && holds_live_value(existing->front(), *value);
    const bool last = held && is_last_record(existing->front(), *value);
    if (last)
      mods = entomb_node_mods(existing->front(), *value);
    else if (held)
      mods = delete_beside_mods(existing->front(), *value);
    else
      mods.push_back(one_value(Mod::Op::Delete, "dnsRecord", *value));  // the directory answers for it
    auto r = co_await conn.handle.modify(dn, std::move(mods));
    Status done = write_outcome(r, "Failed to delete record: ");
    if (done && last) co_await revive_if_written_meanwhile(conn, dn, attrs);
    if (done || !held || !changed_meanwhile(result_code(r))) co_return done;
    if (round == kRewriteRetries) co_return fail(changed_meanwhile_text("Failed to delete record: ", dn));
  }
}

}  // namespace dorvane::directory
