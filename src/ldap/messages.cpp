#include "ldap/messages.hpp"

#include <fmt/format.h>

#include <unordered_set>

#include "ldap/ber.hpp"
#include "ldap/limits.hpp"
#include "util/text.hpp"

namespace dorvane::ldap {

namespace {

constexpr std::int32_t kMaxInt = 2147483647;

Error protocol_error(std::string_view what) { return fail(fmt::format("LDAP protocol error: {}", what)); }

// Opens the LDAPMessage envelope; the caller writes the protocolOp and calls finish().
ber::Writer envelope(std::int32_t id) {
  ber::Writer w;
  w.begin(ber::kSequence);
  w.integer(id);
  return w;
}

std::string finish(ber::Writer& w) {
  w.end();
  return w.take();
}

// Writes a SET OF values, each distinct value once, in first-seen order. A hash set keeps
// this linear in the number of values.
void value_set(ber::Writer& w, const std::vector<std::string>& values) {
  w.begin(ber::kSet);
  std::unordered_set<std::string_view> seen;
  seen.reserve(values.size());
  for (const auto& v : values) {
    if (seen.insert(v).second) w.octets(v);
  }
  w.end();
}

void partial_attribute(ber::Writer& w, std::string_view type, const std::vector<std::string>& values) {
  w.begin(ber::kSequence);
  w.octets(type);
  value_set(w, values);
  w.end();
}

// controls [0] Controls, after the protocolOp; nothing without controls.
void request_controls(ber::Writer& w, const std::vector<Control>& controls) {
  if (controls.empty()) return;
  w.begin(ber::context(0, true));
  for (const auto& c : controls) {
    w.begin(ber::kSequence);
    w.octets(c.oid);
    if (c.critical) w.boolean(true);
    if (!c.value.empty()) w.octets(c.value);
    w.end();
  }
  w.end();
}

}  // namespace

std::string encode_bind_request(std::int32_t id, std::string_view dn, std::string_view password) {
  ber::Writer w = envelope(id);
  w.begin(op::kBindRequest);
  w.integer(3);
  w.octets(dn);
  w.octets(password, ber::context(0, false));  // simple authentication
  w.end();
  return finish(w);
}

std::string encode_search_request(std::int32_t id, std::string_view base, Scope scope, std::string_view filter,
                                  const std::vector<std::string>& attrs, const std::vector<Control>& controls) {
  ber::Writer w = envelope(id);
  w.begin(op::kSearchRequest);
  w.octets(base);
  w.enumerated(static_cast<int>(scope));
  w.enumerated(0);  // derefAliases: neverDerefAliases
  w.integer(0);     // sizeLimit: none
  w.integer(0);     // timeLimit: none
  w.boolean(false);  // typesOnly
  w.raw(filter);
  w.begin(ber::kSequence);
  for (const auto& a : attrs) w.octets(a);
  w.end();
  w.end();
  request_controls(w, controls);
  return finish(w);
}

Result<std::string> encode_add_request(std::int32_t id, std::string_view dn, const AttrValues& attrs) {
  for (const auto& [name, values] : attrs) {
    if (values.empty()) return fail("empty value set for Add");
  }
  ber::Writer w = envelope(id);
  w.begin(op::kAddRequest);
  w.octets(dn);
  w.begin(ber::kSequence);
  for (const auto& [name, values] : attrs) partial_attribute(w, name, values);
  w.end();
  w.end();
  return finish(w);
}

std::string encode_modify_request(std::int32_t id, std::string_view dn, const std::vector<Mod>& mods) {
  ber::Writer w = envelope(id);
  w.begin(op::kModifyRequest);
  w.octets(dn);
  w.begin(ber::kSequence);
  for (const auto& m : mods) {
    w.begin(ber::kSequence);
    w.enumerated(static_cast<int>(m.op));
    partial_attribute(w, m.attr, m.values);
    w.end();
  }
  w.end();
  w.end();
  return finish(w);
}

std::string encode_del_request(std::int32_t id, std::string_view dn) {
  ber::Writer w = envelope(id);
  w.octets(dn, op::kDelRequest);
  return finish(w);
}

std::string encode_modify_dn_request(std::int32_t id, std::string_view dn, std::string_view new_rdn,
                                     bool delete_old_rdn, const std::optional<std::string>& new_superior) {
  ber::Writer w = envelope(id);
  w.begin(op::kModifyDnRequest);
  w.octets(dn);
  w.octets(new_rdn);
  w.boolean(delete_old_rdn);
  if (new_superior) w.octets(*new_superior, ber::context(0, false));
  w.end();
  return finish(w);
}

Result<std::optional<std::size_t>> message_size(std::string_view buf) {
  if (!buf.empty() && static_cast<std::uint8_t>(buf[0]) != ber::kSequence)
    return protocol_error("a message does not begin with a SEQUENCE");
  return ber::element_size(buf, kMaxMessageSize);
}

std::optional<std::int32_t> peek_message_id(std::string_view buf) {
  auto outer = ber::read_header(buf);
  if (!outer || !outer->has_value() || (*outer)->tag != ber::kSequence) return std::nullopt;
  std::string_view rest = buf.substr((*outer)->header_size);
  auto inner = ber::read_header(rest);
  if (!inner || !inner->has_value() || (*inner)->tag != ber::kInteger) return std::nullopt;
  const ber::Header& h = **inner;
  if (h.length > rest.size() - h.header_size) return std::nullopt;
  auto id = ber::decode_integer(rest.substr(h.header_size, static_cast<std::size_t>(h.length)));
  if (!id || *id < 0 || *id > kMaxInt) return std::nullopt;
  return static_cast<std::int32_t>(*id);
}

namespace {

// The driver puts the bound's own text in place of this one.
Error too_large() { return fail("LDAP answer too large for its bound"); }

// Takes the heap bytes of one string from the budget before it is copied.
Status take_string(DecodeBudget& budget, std::string_view s) {
  if (!budget.take(memory_cost::string_heap(s.size()))) return too_large();
  return {};
}

// The number of elements in r, counted from their headers without reading their content; the
// count stops at `limit`, and at an element that cannot be read (the reading that follows
// reports it).
std::size_t count_elements(ber::Reader r, std::size_t limit) {
  std::size_t n = 0;
  while (n < limit && r.skip()) ++n;
  return n;
}

// What the strings in r (the values of an attribute, the URLs of a reference) cost once
// copied into a vector reserved for them, and how many there are, counted from their headers
// alone. The count stops once the cost passes `limit`, and at an element that cannot be read.
struct StringsCost {
  std::size_t count = 0;
  std::size_t bytes = 0;
};

StringsCost strings_cost(ber::Reader r, std::size_t limit) {
  StringsCost c;
  std::size_t heap = 0;
  while (auto size = r.skip()) {
    ++c.count;
    heap += memory_cost::string_heap(*size);
    c.bytes = memory_cost::array<std::string>(c.count) + heap;
    if (c.bytes > limit) break;
  }
  return c;
}

// Reads the OCTET STRINGs that fill r into out, all of their cost taken before the first copy.
Status read_strings(ber::Reader& r, std::vector<std::string>& out, DecodeBudget& budget) {
  const StringsCost cost = strings_cost(r, budget.left());
  if (!budget.take(cost.bytes)) return too_large();
  out.reserve(cost.count);
  while (!r.empty()) {
    auto s = r.octets();
    if (!s) return std::move(s).take_error();
    out.emplace_back(*s);
  }
  return {};
}

// LDAPResult ::= SEQUENCE { resultCode, matchedDN, diagnosticMessage, referral [3] OPTIONAL }
// read from the protocolOp's own content. Elements that follow it are left in r.
Status read_ldap_result(ber::Reader& r, LdapResult& out, DecodeBudget& budget) {
  auto rc = r.enumerated();
  if (!rc) return std::move(rc).take_error();
  if (*rc < 0 || *rc > kMaxInt) return protocol_error("result code out of range");
  out.rc = static_cast<int>(*rc);
  auto matched = r.octets();
  if (!matched) return std::move(matched).take_error();
  if (auto st = take_string(budget, *matched); !st) return st;
  out.matched_dn = std::string(*matched);
  auto text = r.octets();
  if (!text) return std::move(text).take_error();
  if (auto st = take_string(budget, *text); !st) return st;
  out.text = std::string(*text);
  if (r.peek_tag() == ber::context(3, true)) {
    auto refs = r.enter(ber::context(3, true));
    if (!refs) return std::move(refs).take_error();
    return read_strings(*refs, out.referrals, budget);
  }
  return {};
}

// An entry's arrays are sized from the headers before they are filled, so that each is
// allocated once, at its exact size, and only once its cost has been taken: the attribute list
// before the first attribute, each attribute's values before the first value.
Status read_entry(ber::Reader& r, Entry& out, DecodeBudget& budget) {
  using Attribute = AttrValues::value_type;
  auto dn = r.octets();
  if (!dn) return std::move(dn).take_error();
  if (auto st = take_string(budget, *dn); !st) return st;
  out.dn = std::string(*dn);
  auto list = r.enter(ber::kSequence);
  if (!list) return std::move(list).take_error();
  const std::size_t slots = count_elements(*list, budget.left() / sizeof(Attribute) + 1);
  if (!budget.take(memory_cost::array<Attribute>(slots))) return too_large();
  out.attrs.reserve(slots);
  while (!list->empty()) {
    auto attr = list->enter(ber::kSequence);
    if (!attr) return std::move(attr).take_error();
    auto type = attr->octets();
    if (!type) return std::move(type).take_error();
    auto vals = attr->enter(ber::kSet);
    if (!vals) return std::move(vals).take_error();
    if (!attr->empty()) return protocol_error("extra data in an attribute");
    const StringsCost cost = strings_cost(*vals, budget.left());
    if (!budget.take(memory_cost::string_heap(type->size()) + cost.bytes)) return too_large();
    std::vector<std::string> values;
    values.reserve(cost.count);
    bool all_text = true;
    while (!vals->empty()) {
      auto v = vals->octets();
      if (!v) return std::move(v).take_error();
      if (all_text && !is_valid_utf8(*v)) all_text = false;
      values.emplace_back(*v);
    }
    // An attribute is text only when every one of its values is UTF-8; otherwise all of its
    // values are kept as bytes, so that no attribute is split between the two maps. The text
    // list was reserved for every attribute; the byte list, rarely needed, grows as a vector
    // does, each new array counted.
    if (!all_text && out.bin_attrs.size() == out.bin_attrs.capacity()) {
      const std::size_t grown = out.bin_attrs.empty() ? 1 : 2 * out.bin_attrs.capacity();
      if (!budget.take(memory_cost::array<Attribute>(grown))) return too_large();
      out.bin_attrs.reserve(grown);
    }
    auto& target = all_text ? out.attrs : out.bin_attrs;
    target.emplace_back(std::string(*type), std::move(values));
  }
  return {};
}

// An optional name ([0] of an intermediate, [10] of an extended response).
Status read_name(ber::Reader& body, std::uint8_t tag, std::optional<std::string>& out, DecodeBudget& budget) {
  auto name = body.octets(tag);
  if (!name) return std::move(name).take_error();
  if (auto st = take_string(budget, *name); !st) return st;
  out = std::string(*name);
  return {};
}

}  // namespace

Result<Response> decode_response(std::string_view buf) {
  DecodeBudget unbounded;
  return decode_response(buf, unbounded);
}

Result<Response> decode_response(std::string_view buf, DecodeBudget& budget) {
  ber::Reader top(buf);
  auto msg = top.enter(ber::kSequence);
  if (!msg) return std::move(msg).take_error();
  if (!top.empty()) return protocol_error("data after the message");

  Response resp;
  auto id = msg->integer();
  if (!id) return std::move(id).take_error();
  if (*id < 0 || *id > kMaxInt) return protocol_error("message id out of range");
  resp.id = static_cast<std::int32_t>(*id);

  auto tag = msg->peek_tag();
  if (!tag) return protocol_error("message without an operation");
  auto body = msg->enter(*tag);
  if (!body) return std::move(body).take_error();

  Status st;
  switch (*tag) {
    case op::kBindResponse:
      resp.kind = Response::Kind::Bind;
      st = read_ldap_result(*body, resp.result, budget);
      if (st && body->peek_tag() == ber::context(7, false)) {  // serverSaslCreds
        auto creds = body->next();
        if (!creds) return std::move(creds).take_error();
      }
      break;
    case op::kSearchResultEntry:
      resp.kind = Response::Kind::SearchEntry;
      st = read_entry(*body, resp.entry, budget);
      break;
    case op::kSearchResultReference:
      resp.kind = Response::Kind::SearchReference;
      st = read_strings(*body, resp.references, budget);
      break;
    case op::kSearchResultDone:
    case op::kModifyResponse:
    case op::kAddResponse:
    case op::kDelResponse:
    case op::kModifyDnResponse:
    case op::kCompareResponse:
      resp.kind = *tag == op::kSearchResultDone  ? Response::Kind::SearchDone
                  : *tag == op::kModifyResponse  ? Response::Kind::Modify
                  : *tag == op::kAddResponse     ? Response::Kind::Add
                  : *tag == op::kDelResponse     ? Response::Kind::Del
                  : *tag == op::kModifyDnResponse ? Response::Kind::ModifyDn
                                                 : Response::Kind::Compare;
      st = read_ldap_result(*body, resp.result, budget);
      break;
    case op::kExtendedResponse:
      resp.kind = Response::Kind::Extended;
      st = read_ldap_result(*body, resp.result, budget);
      if (st && body->peek_tag() == ber::context(10, false)) st = read_name(*body, ber::context(10, false), resp.name, budget);
      if (st && body->peek_tag() == ber::context(11, false)) {
        auto value = body->next();
        if (!value) return std::move(value).take_error();
      }
      break;
    case op::kIntermediateResponse:
      resp.kind = Response::Kind::Intermediate;
      if (body->peek_tag() == ber::context(0, false)) st = read_name(*body, ber::context(0, false), resp.name, budget);
      if (st && body->peek_tag() == ber::context(1, false)) {
        auto value = body->next();
        if (!value) return std::move(value).take_error();
      }
      break;
    default:
      return protocol_error(fmt::format("unexpected operation tag 0x{:02x}", *tag));
  }
  if (!st) return std::move(st).take_error();
  if (!body->empty()) return protocol_error("extra data in an operation");

  // Controls [0] may follow; this client asks for none and needs none of their content, but
  // they must still be well-formed.
  if (msg->peek_tag() == ber::context(0, true)) {
    auto controls = msg->enter(ber::context(0, true));
    if (!controls) return std::move(controls).take_error();
    while (!controls->empty()) {
      auto c = controls->enter(ber::kSequence);
      if (!c) return std::move(c).take_error();
    }
  }
  if (!msg->empty()) return protocol_error("extra data in the message");
  return resp;
}

}  // namespace dorvane::ldap
