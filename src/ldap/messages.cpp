#include "ldap/messages.hpp"

#include <fmt/format.h>

#include <unordered_set>

#include "ldap/ber.hpp"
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
                                  const std::vector<std::string>& attrs) {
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

namespace {

// LDAPResult ::= SEQUENCE { resultCode, matchedDN, diagnosticMessage, referral [3] OPTIONAL }
// read from the protocolOp's own content. Elements that follow it are left in r.
Status read_ldap_result(ber::Reader& r, LdapResult& out) {
  auto rc = r.enumerated();
  if (!rc) return std::move(rc).take_error();
  if (*rc < 0 || *rc > kMaxInt) return protocol_error("result code out of range");
  out.rc = static_cast<int>(*rc);
  auto matched = r.octets();
  if (!matched) return std::move(matched).take_error();
  out.matched_dn = std::string(*matched);
  auto text = r.octets();
  if (!text) return std::move(text).take_error();
  out.text = std::string(*text);
  if (r.peek_tag() == ber::context(3, true)) {
    auto refs = r.enter(ber::context(3, true));
    if (!refs) return std::move(refs).take_error();
    while (!refs->empty()) {
      auto uri = refs->octets();
      if (!uri) return std::move(uri).take_error();
      out.referrals.emplace_back(*uri);
    }
  }
  return {};
}

Status read_entry(ber::Reader& r, Entry& out) {
  auto dn = r.octets();
  if (!dn) return std::move(dn).take_error();
  out.dn = std::string(*dn);
  auto list = r.enter(ber::kSequence);
  if (!list) return std::move(list).take_error();
  while (!list->empty()) {
    auto attr = list->enter(ber::kSequence);
    if (!attr) return std::move(attr).take_error();
    auto type = attr->octets();
    if (!type) return std::move(type).take_error();
    auto vals = attr->enter(ber::kSet);
    if (!vals) return std::move(vals).take_error();
    if (!attr->empty()) return protocol_error("extra data in an attribute");
    std::vector<std::string> values;
    bool all_text = true;
    while (!vals->empty()) {
      auto v = vals->octets();
      if (!v) return std::move(v).take_error();
      if (all_text && !is_valid_utf8(*v)) all_text = false;
      values.emplace_back(*v);
    }
    // An attribute is text only when every one of its values is UTF-8; otherwise all of its
    // values are kept as bytes, so that no attribute is split between the two maps.
    auto& target = all_text ? out.attrs : out.bin_attrs;
    target.emplace_back(std::string(*type), std::move(values));
  }
  return {};
}

}  // namespace

Result<Response> decode_response(std::string_view buf) {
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
      st = read_ldap_result(*body, resp.result);
      if (st && body->peek_tag() == ber::context(7, false)) {  // serverSaslCreds
        auto creds = body->next();
        if (!creds) return std::move(creds).take_error();
      }
      break;
    case op::kSearchResultEntry:
      resp.kind = Response::Kind::SearchEntry;
      st = read_entry(*body, resp.entry);
      break;
    case op::kSearchResultReference:
      resp.kind = Response::Kind::SearchReference;
      while (st && !body->empty()) {
        auto uri = body->octets();
        if (!uri) return std::move(uri).take_error();
        resp.references.emplace_back(*uri);
      }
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
      st = read_ldap_result(*body, resp.result);
      break;
    case op::kExtendedResponse:
      resp.kind = Response::Kind::Extended;
      st = read_ldap_result(*body, resp.result);
      if (st && body->peek_tag() == ber::context(10, false)) {
        auto name = body->octets(ber::context(10, false));
        if (!name) return std::move(name).take_error();
        resp.name = std::string(*name);
      }
      if (st && body->peek_tag() == ber::context(11, false)) {
        auto value = body->next();
        if (!value) return std::move(value).take_error();
      }
      break;
    case op::kIntermediateResponse:
      resp.kind = Response::Kind::Intermediate;
      if (body->peek_tag() == ber::context(0, false)) {
        auto name = body->octets(ber::context(0, false));
        if (!name) return std::move(name).take_error();
        resp.name = std::string(*name);
      }
      if (body->peek_tag() == ber::context(1, false)) {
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
