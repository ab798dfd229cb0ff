#pragma once
// LDAPv3 messages (RFC 4511): the requests this client sends, encoded as whole LDAPMessage
// elements, and the responses it can receive, decoded strictly from one whole element.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ldap/types.hpp"
#include "util/result.hpp"

namespace dorvane::ldap {

// The largest LDAPMessage accepted from a server. A length above it is a protocol error, so a
// bogus length can never make the client buffer without limit.
inline constexpr std::size_t kMaxMessageSize = 64 * 1024 * 1024;

// protocolOp tags (application class).
namespace op {
inline constexpr std::uint8_t kBindRequest = 0x60;
inline constexpr std::uint8_t kBindResponse = 0x61;
inline constexpr std::uint8_t kUnbindRequest = 0x42;
inline constexpr std::uint8_t kSearchRequest = 0x63;
inline constexpr std::uint8_t kSearchResultEntry = 0x64;
inline constexpr std::uint8_t kSearchResultDone = 0x65;
inline constexpr std::uint8_t kSearchResultReference = 0x73;
inline constexpr std::uint8_t kModifyRequest = 0x66;
inline constexpr std::uint8_t kModifyResponse = 0x67;
inline constexpr std::uint8_t kAddRequest = 0x68;
inline constexpr std::uint8_t kAddResponse = 0x69;
inline constexpr std::uint8_t kDelRequest = 0x4A;
inline constexpr std::uint8_t kDelResponse = 0x6B;
inline constexpr std::uint8_t kModifyDnRequest = 0x6C;
inline constexpr std::uint8_t kModifyDnResponse = 0x6D;
inline constexpr std::uint8_t kCompareResponse = 0x6F;
inline constexpr std::uint8_t kAbandonRequest = 0x50;
inline constexpr std::uint8_t kExtendedRequest = 0x77;
inline constexpr std::uint8_t kExtendedResponse = 0x78;
inline constexpr std::uint8_t kIntermediateResponse = 0x79;
}  // namespace op

// --- Requests -------------------------------------------------------------------------------

std::string encode_bind_request(std::int32_t id, std::string_view dn, std::string_view password);

// `filter` is the BER of the filter (see parse_filter). Aliases are never dereferenced, no size
// or time limit is asked for, and attribute values are wanted. The controls, when any, follow
// the request in the envelope.
std::string encode_search_request(std::int32_t id, std::string_view base, Scope scope, std::string_view filter,
                                  const std::vector<std::string>& attrs, const std::vector<Control>& controls = {});

// An attribute without values fails with "empty value set for Add". Duplicate values of one
// attribute are sent once, in first-seen order.
Result<std::string> encode_add_request(std::int32_t id, std::string_view dn, const AttrValues& attrs);

// Delete and replace may carry no values. Duplicate values of one change are sent once.
std::string encode_modify_request(std::int32_t id, std::string_view dn, const std::vector<Mod>& mods);

std::string encode_del_request(std::int32_t id, std::string_view dn);

std::string encode_modify_dn_request(std::int32_t id, std::string_view dn, std::string_view new_rdn,
                                     bool delete_old_rdn, const std::optional<std::string>& new_superior);

// --- Responses ------------------------------------------------------------------------------

struct Response {
  enum class Kind {
    Bind,
    SearchEntry,
    SearchReference,
    SearchDone,
    Modify,
    Add,
    Del,
    ModifyDn,
    Compare,
    Extended,
    Intermediate,
  };

  std::int32_t id = 0;
  Kind kind = Kind::Bind;
  LdapResult result;                    // every kind that carries an LDAPResult
  Entry entry;                          // SearchEntry
  std::vector<std::string> references;  // SearchReference
  std::optional<std::string> name;      // responseName of Extended and Intermediate
};

// The size of the LDAPMessage at the start of buf once its header has arrived; none while more
// bytes are needed. Fails when the bytes cannot begin an LDAPMessage or claim more than
// kMaxMessageSize bytes.
Result<std::optional<std::size_t>> message_size(std::string_view buf);

// What decoding one message may allocate, counted as memory_cost (ldap/limits.hpp) counts it.
// The decoder sizes each array before it allocates it (the attributes of an entry, the values
// of an attribute, the URLs of a reference or referral) and takes the whole of its cost, its
// strings' heap bytes included, in one step; a step that does not fit stops the decoding
// before anything is allocated for it.
class DecodeBudget {
 public:
  explicit DecodeBudget(std::size_t room = std::numeric_limits<std::size_t>::max()) : room_(room) {}

  // Takes `bytes` from the room; false, and nothing taken, when they do not fit.
  bool take(std::size_t bytes) {
    if (bytes > room_ - used_) {
      exceeded_ = true;
      return false;
    }
    used_ += bytes;
    return true;
  }
  std::size_t left() const { return room_ - used_; }
  // What the decoded message holds on the heap beyond the Response object itself.
  std::size_t used() const { return used_; }
  // Decoding failed because the message would not fit (rather than being malformed).
  bool exceeded() const { return exceeded_; }

 private:
  std::size_t room_;
  std::size_t used_ = 0;
  bool exceeded_ = false;
};

// The message id of the LDAPMessage at the start of buf, from its first bytes, before the rest
// has arrived; none while they are missing, and none when they cannot begin a message (the
// decoder then says why).
std::optional<std::int32_t> peek_message_id(std::string_view buf);

// Decodes exactly one LDAPMessage (buf holds that element and nothing else), within `budget`;
// past it the decoding fails with budget.exceeded() set.
Result<Response> decode_response(std::string_view buf, DecodeBudget& budget);
// The same without a bound of its own.
Result<Response> decode_response(std::string_view buf);

}  // namespace dorvane::ldap
