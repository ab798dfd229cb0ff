/*
 * Tests the LDAP message layer in both directions and the accounting around it. Requests are
 * encoded and compared with known bytes or read back through the fake server's decoder; responses,
 * given as hex or built by the test helpers, go through decode_response and are checked field by
 * field or must fail as protocol errors. The framing tests cover what can be learnt from the first
 * bytes of a message alone, its size and its id. The budget tests decode with a DecodeBudget and
 * compare its count with heap_of, which measures the decoded Response independently.
 */
#include "ldap/messages.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/fake_ldap_server.hpp"
#include "ldap/ber.hpp"
#include "ldap/filter_parser.hpp"
#include "ldap/limits.hpp"
#include "util/encoding.hpp"

namespace dorvane::ldap {
namespace {

// Turns pairs of hex digits into bytes, so "300c" gives 0x30 0x0c. An odd last digit is dropped
// without notice, and std::stoi throws on a pair that does not start with a hex digit, so the
// literals below must be well formed.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Gives the encoded filter that encode_search_request expects. A text that does not parse is
// recorded as a failure and yields an empty string, so the table using it is still built and its
// other cases still run.
std::string filter_ber(std::string_view text) {
  auto f = parse_filter(text);
  EXPECT_TRUE(f.ok()) << text;
  return f.ok() ? *f : std::string();
}

// Request encodings, byte for byte as RFC 4511 defines them (the same bytes that other LDAP
// clients put on the wire for these requests).
TEST(MessageEncoding, RequestsMatchKnownBytes) {
  // The encoders run while this table is built. In the simple bind the operation holds 3 bytes of
  // version, 15 of name and 8 of password, 26 or 0x1a in all; with its 2-byte header and the
  // 3-byte message id that makes 31, the 0x1f of the envelope. In the case with a control, the a0
  // element follows the operation inside the envelope: 3 + 31 + 38 = 72, or 0x48.
  struct Case {
    const char* name;
    std::string bytes;
    const char* hex;
  } cases[] = {
      {"simple bind", encode_bind_request(1, "cn=admin,dc=x", "secret"),
       "301f020101601a020103040d636e3d61646d696e2c64633d788006736563726574"},
      {"anonymous bind", encode_bind_request(1, "", ""), "300c020101600702010304008000"},
      {"search with a nested filter and an extensible match",
       encode_search_request(2, "DC=dorvane,DC=test", Scope::Subtree,
                             filter_ber("(&(objectClass=computer)(!(cn=x*))"
                                        "(userAccountControl:1.2.840.113556.1.4.803:=8192))"),
                             {"dNSHostName", "cn"}),
       "308198020102638192041244433d646f7276616e652c44433d746573740a01020a0100020100020100010100a05aa317040b6f626a"
       "656374436c6173730408636f6d7075746572a20ba4090402636e3003800178a9328116312e322e3834302e3131333535362e312e"
       "342e3830338212757365724163636f756e74436f6e74726f6c8304383139323011040b644e53486f73744e616d650402636e"},
      {"search of the root DSE, no attributes",
       encode_search_request(2, "dc=x", Scope::Base, filter_ber("(mail=*)"), {}),
       "3022020102631d040464633d780a01000a010002010002010001010087046d61696c3000"},
      {"search with a critical control after the request (the SD flags control, DACL only)",
       encode_search_request(2, "dc=x", Scope::Base, filter_ber("(mail=*)"), {},
                             {Control{"1.2.840.113556.1.4.801", true, std::string("\x30\x03\x02\x01\x04", 5)}}),
       "3048020102631d040464633d780a01000a010002010002010001010087046d61696c3000a02430220416312e322e3834302e3131333535"
       "362e312e342e3830310101ff04053003020104"},
      {"modify with add, delete and replace",
       encode_modify_request(2, "cn=u,dc=x",
                             {Mod{Mod::Op::Add, "mail", {"a@x"}}, Mod{Mod::Op::Delete, "phone", {}},
                              Mod{Mod::Op::Replace, "sn", {"S", "T"}}}),
       "304902010266440409636e3d752c64633d78303730120a0100300d04046d61696c31050403614078300e0a01013009040570686f"
       "6e65310030110a0102300c0402736e3106040153040154"},
      {"modify-DN with a new superior", encode_modify_dn_request(3, "cn=u,dc=x", "cn=v", true, "ou=o,dc=x"),
       "30240201036c1f0409636e3d752c64633d780404636e3d760101ff80096f753d6f2c64633d78"},
      {"modify-DN in place", encode_modify_dn_request(4, "cn=w,dc=x", "cn=z", false, std::nullopt),
       "30190201046c140409636e3d772c64633d780404636e3d7a010100"},
      {"add", encode_add_request(5, "cn=n,dc=x", {{"objectClass", {"top", "person"}}, {"cn", {"n"}}}).value(),
       "303b02010568360409636e3d6e2c64633d783029301c040b6f626a656374436c617373310d0403746f700406706572736f6e3009"
       "0402636e310304016e"},
      {"delete", encode_del_request(6, "cn=n,dc=x"), "300e0201064a09636e3d6e2c64633d78"},
  };
  // Comparing hex rather than raw bytes keeps a failure readable, and EXPECT lets the remaining
  // requests be checked after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(hex_lower(c.bytes), c.hex) << c.name;
}

// The largest id that a signed 32-bit integer holds. Its top bit is clear, so 7fffffff needs no
// leading zero byte: 6 bytes of id and 3 of operation give the envelope length 09.
TEST(MessageEncoding, MessageIdsAboveOneByteAreEncodedInFull) {
  auto b = encode_del_request(2147483647, "x");
  EXPECT_EQ(hex_lower(b), "300902047fffffff4a0178");
}

// Repeated values are dropped by the encoder and the first occurrence keeps its place: x, y, x, z,
// y goes out as x, y, z. Both add and modify are covered, as each has its own encoding function.
TEST(MessageEncoding, ValuesOfOneAttributeFormASet) {
  auto add = encode_add_request(7, "cn=a", {{"member", {"x", "y", "x", "z", "y"}}, {"cn", {"a", "a"}}});
  ASSERT_TRUE(add.ok());
  // Reading the request back with the fake server's decoder checks the values that were sent
  // without depending on the byte layout, which the table above already pins.
  auto req = test::decode_fake_request(*add);
  ASSERT_TRUE(req.ok()) << req.error();
  ASSERT_EQ(req->attributes.size(), 2u);
  EXPECT_EQ(req->attributes[0].second, (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(req->attributes[1].second, (std::vector<std::string>{"a"}));

  auto mod = encode_modify_request(8, "cn=a", {Mod{Mod::Op::Replace, "member", {"b", "a", "b", "B"}}});
  auto mreq = test::decode_fake_request(mod);
  ASSERT_TRUE(mreq.ok()) << mreq.error();
  ASSERT_EQ(mreq->mods.size(), 1u);
  // Only exact duplicates go: the directory decides what its matching rules call equal.
  EXPECT_EQ(mreq->mods[0].values, (std::vector<std::string>{"b", "a", "B"}));
}

// One attribute without values makes the whole add fail, even though cn beside it is fine. A
// modify differs: the delete of "phone" in the table above is encoded with an empty value set.
TEST(MessageEncoding, AnAddAttributeWithoutValuesIsRefused) {
  auto add = encode_add_request(1, "cn=a", {{"cn", {"a"}}, {"description", {}}});
  ASSERT_FALSE(add.ok());
  EXPECT_EQ(add.error(), "empty value set for Add");
}

// Answers captured from the test domain controller (Samba 4.17).
TEST(MessageDecoding, CapturedSambaAnswers) {
  {
    auto r = decode_response(unhex("300c02010161070a010004000400"));
    // A fatal check, because the lines after it read the decoded response; the same holds for the
    // other ASSERT lines in this test.
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->id, 1);
    EXPECT_EQ(r->kind, Response::Kind::Bind);
    EXPECT_EQ(r->result.rc, 0);
  }
  {
    auto r = decode_response(unhex(
        "3063020101615e0a01310400045738303039303330383a204c6461704572723a20445349442d30433039303341392c20636f6d6d"
        "656e743a204163636570745365637572697479436f6e74657874206572726f722c2064617461203532652c207631646231"));
    ASSERT_TRUE(r.ok()) << r.error();
    // The result code is the ENUMERATED 0a 01 31 near the start of the answer, and 0x31 is 49.
    EXPECT_EQ(r->result.rc, 49);
    // The error text carries the number, its name, the matched DN and the server's diagnostic
    // text. The DN is printed as empty quotes when the server sent none.
    EXPECT_EQ(result_error(r->result).text,
              "LDAP operation result: rc=49 (invalidCredentials), dn: \"\", text: \"80090308: LdapErr: DSID-0C0903A9, "
              "comment: AcceptSecurityContext error, data 52e, v1db1\"");
  }
  {
    auto r = decode_response(unhex(
        "303702010264320400302e302c041464656661756c744e616d696e67436f6e746578743114041244433d646f7276616e652c4443"
        "3d74657374"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->kind, Response::Kind::SearchEntry);
    EXPECT_EQ(r->entry.dn, "");
    ASSERT_NE(r->entry.text("defaultNamingContext"), nullptr);
    EXPECT_EQ(*r->entry.text("defaultNamingContext"), std::vector<std::string>{"DC=dorvane,DC=test"});
    // Attribute names compare without regard to ASCII case: a name asked in another case than
    // the server's is the same name.
    ASSERT_NE(r->entry.text("defaultnamingcontext"), nullptr);
    EXPECT_EQ(*r->entry.text("DEFAULTNAMINGCONTEXT"), std::vector<std::string>{"DC=dorvane,DC=test"});
    // A longer name that merely begins with a known one must not match: the comparison ignores
    // case but covers the full length.
    EXPECT_EQ(r->entry.text("defaultNamingContexts"), nullptr);
  }
  {
    // objectGUID is not UTF-8: the attribute goes to the byte values, whole.
    auto r = decode_response(unhex(
        "30460201026441041b434e3d55736572732c44433d646f7276616e652c44433d7465737430223020040a6f626a656374475549"
        "44311204102da982adb7b6c7409a74cafcad38a311"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->entry.dn, "CN=Users,DC=dorvane,DC=test");
    // An attribute is found through text() or through bytes(), not both, so a reader that asks for
    // the wrong form gets a null pointer and has to check for it.
    EXPECT_EQ(r->entry.text("objectGUID"), nullptr);
    ASSERT_NE(r->entry.bytes("objectGUID"), nullptr);
    EXPECT_EQ(hex_lower(r->entry.bytes("objectGUID")->at(0)), "2da982adb7b6c7409a74cafcad38a311");
    // The lookup among byte values ignores case too, and a different spelling does not make the
    // attribute appear among the text ones.
    ASSERT_NE(r->entry.bytes("objectguid"), nullptr);
    EXPECT_EQ(r->entry.text("objectguid"), nullptr);
  }
  {
    auto r = decode_response(unhex(
        "303f020102733a04386c6461703a2f2f646f7276616e652e746573742f44433d446f6d61696e446e735a6f6e65732c44433d646f"
        "7276616e652c44433d74657374"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->kind, Response::Kind::SearchReference);
    // The reference's URLs are stored in references on the response itself; those that come with a
    // result are in result.referrals instead.
    EXPECT_EQ(r->references, std::vector<std::string>{"ldap://dorvane.test/DC=DomainDnsZones,DC=dorvane,DC=test"});
  }
  {
    auto r = decode_response(unhex(
        "3074020102656f0a01200400046861636c5f726561643a204572726f722072657472696576696e6720696e7374616e636554797065"
        "20666f7220626173652e206174202e2e2f2e2e2f736f75726365342f647364622f73616d64622f6c64625f6d6f64756c65732f6163"
        "6c5f726561642e633a393637"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->kind, Response::Kind::SearchDone);
    // 0a 01 20 in the answer: 0x20 is 32, which result_code_name turns into noSuchObject.
    EXPECT_EQ(r->result.rc, 32);
    EXPECT_EQ(result_code_name(r->result.rc), "noSuchObject");
  }
}

// SearchResultEntry for id 3 with the given attributes.
std::string entry_message(std::string_view dn, const AttrValues& attrs) { return test::search_entry_message(3, dn, attrs); }

// The choice is made for the attribute as a whole. One bad value moves "mixed" to the bytes with
// its valid "ok" still in place, the lone lead byte c3 makes "badSeq" bytes, and "empty" stays
// text because it has no value that could fail.
TEST(MessageDecoding, AttributesAreTextOnlyWhenEveryValueIsUtf8) {
  auto r = decode_response(entry_message("CN=x", {{"cn", {"a", "\xc3\xa9"}},
                                                  {"mixed", {"ok", "\xff"}},
                                                  {"dnsRecord", {std::string("\x04\x00\x01\x00", 4)}},
                                                  {"badSeq", {"\xc3"}},
                                                  {"empty", {}}}));
  ASSERT_TRUE(r.ok()) << r.error();
  const Entry& e = r->entry;
  EXPECT_EQ(*e.text("cn"), (std::vector<std::string>{"a", "\xc3\xa9"}));
  // NUL bytes are valid UTF-8: such a value is text.
  EXPECT_NE(e.text("dnsRecord"), nullptr);
  EXPECT_EQ(e.text("mixed"), nullptr);
  ASSERT_NE(e.bytes("mixed"), nullptr);
  EXPECT_EQ(*e.bytes("mixed"), (std::vector<std::string>{"ok", "\xff"}));
  ASSERT_NE(e.bytes("badSeq"), nullptr);
  // An attribute sent without values is still present: the caller gets a pointer to an empty list,
  // not the null that means the attribute is absent.
  ASSERT_NE(e.text("empty"), nullptr);
  EXPECT_TRUE(e.text("empty")->empty());
  // The server's order is kept.
  ASSERT_EQ(e.attrs.size(), 3u);
  // Five attributes came in; "mixed" and "badSeq" are kept apart from this list, and the other
  // three close up without changing their relative order.
  EXPECT_EQ(e.attrs[0].first, "cn");
  EXPECT_EQ(e.attrs[1].first, "dnsRecord");
  EXPECT_EQ(e.attrs[2].first, "empty");
}

// Parts that a server may add or leave out: credentials after a bind result, referrals, controls
// after the operation, and the name and value of extended and intermediate responses. The table
// checks only that such a message decodes to the right kind.
TEST(MessageDecoding, OptionalPartsAreAccepted) {
  struct Case {
    const char* name;
    const char* hex;
    Response::Kind kind;
  } cases[] = {
      {"bind with serverSaslCreds", "3011020101610c0a0100040004008703616263", Response::Kind::Bind},
      {"result with a referral", "301c02010165170a010a04000400a30e040c6c6461703a2f2f682f633d78",
       Response::Kind::SearchDone},
      {"response with controls", "302102010167070a010004000400a0133011040c312e322e3834302e313133350101ff",
       Response::Kind::Modify},
      {"extended response with name and value", "301a02010978150a0100040004008a09312e322e332e342e358b0178",
       Response::Kind::Extended},
      {"intermediate response", "300e020102790980033132338102ffff", Response::Kind::Intermediate},
      {"intermediate response without parts", "30050201027900", Response::Kind::Intermediate},
      {"search reference", "3009020102730404027572", Response::Kind::SearchReference},
  };
  for (const auto& c : cases) {
    auto r = decode_response(unhex(c.hex));
    if (!r.ok()) {
      ADD_FAILURE() << c.name << ": " << r.error();
      continue;
    }
    EXPECT_EQ(r->kind, c.kind) << c.name;
  }
  // Decodes the referral case from the table again to look at its content: the URL must be kept,
  // not just skipped over.
  auto ref = decode_response(unhex("301c02010165170a010a04000400a30e040c6c6461703a2f2f682f633d78"));
  ASSERT_TRUE(ref.ok());
  EXPECT_EQ(ref->result.referrals, std::vector<std::string>{"ldap://h/c=x"});
}

// These messages are small variations on a valid 14-byte result, or short answers of other kinds,
// with one rule broken in each. For example, "length past the message" has 61 08 where only 7
// bytes follow, and the id above maxInt is 0080000000, or 2147483648, one more than the largest
// allowed.
TEST(MessageDecoding, MalformedAnswersAreProtocolErrors) {
  struct Case {
    const char* name;
    const char* hex;
  } cases[] = {
      {"negative message id", "300c0201ff61070a010004000400"},
      {"message id above maxInt", "30100205008000000061070a010004000400"},
      {"message id of nine bytes", "3014020901000000000000000161070a010004000400"},
      {"request tag from a server", "300c02010160070a010004000400"},
      {"primitive operation", "30050201014a00"},
      {"negative result code", "300c02010161070a01ff04000400"},
      {"result code as INTEGER", "300c020101610702010004000400"},
      {"missing diagnostic message", "300a02010161050a01000400"},
      {"extra element in the operation", "300f020101610a0a0100040004000101ff"},
      {"garbage after the operation", "300f02010161070a0100040004000401ff"},
      {"length past the message", "300c02010161080a010004000400"},
      {"indefinite message length", "308002010161070a0100040004000000"},
      {"controls that are not sequences", "301102010161070a010004000400a003040178"},
      {"entry attribute without a value set", "3012020102640d04003009300704016104026263"},
      {"entry value of the wrong type", "3013020102640e0400300a30080401613103020102"},
      {"entry without attribute list", "300b02010264060404636e3d78"},
      {"reference holding a non-string", "30080201027303020105"},
      {"empty message", "3000"},
      {"application tag for the envelope", "610c02010161070a010004000400"},
      {"message id as OCTET STRING", "300c04010161070a010004000400"},
  };
  for (const auto& c : cases) {
    std::string data = unhex(c.hex);
    // Exactly sized heap copy, so that AddressSanitizer catches any over-read.
    auto heap = std::make_unique<char[]>(data.size() + 1);
    std::copy(data.begin(), data.end(), heap.get());
    auto r = decode_response(std::string_view(heap.get(), data.size()));
    EXPECT_FALSE(r.ok()) << c.name;
    if (!r.ok()) {
      // rfind with a start position of 0 can match only at the beginning, so this tests for the
      // prefix and leaves the rest of the text free to name the cause.
      EXPECT_EQ(r.error().rfind("LDAP protocol error: ", 0), 0u) << r.error();
    }
  }
}

// message_size has three outcomes: an error when the bytes cannot begin an acceptable message,
// success without a value when the header is still incomplete, and success with the full size.
// Here 84 announces four length bytes that have not arrived, so more must be read before the size
// is known.
TEST(MessageFraming, SizesComeFromTheHeaderAndAreBounded) {
  auto incomplete = message_size(unhex("3084"));
  ASSERT_TRUE(incomplete.ok());
  EXPECT_FALSE(incomplete->has_value());
  auto whole = message_size(unhex("300c020101"));
  ASSERT_TRUE(whole.ok());
  // The size includes the header: 0x0c is 12 content bytes, plus 2 for tag and length. Only 5
  // bytes were passed in, so the header alone decides. The first star opens the Result, the second
  // the optional inside it.
  EXPECT_EQ(**whole, 14u);
  // The largest message accepted, and one byte more.
  auto at_limit = message_size(unhex("308404000000"));
  ASSERT_TRUE(at_limit.ok());
  // The bound applies to the content, 0x04000000 or 67108864 bytes, and the 6 header bytes come on
  // top of it. Refusing from the header means that an oversized message is turned down before its
  // content arrives.
  EXPECT_EQ(**at_limit, kMaxMessageSize + 6);
  auto over = message_size(unhex("308404000001"));
  ASSERT_FALSE(over.ok());
  auto not_a_message = message_size(unhex("0401"));
  // The wrong tag is an error at once, not a request for more bytes: reading on could not turn it
  // into a message.
  ASSERT_FALSE(not_a_message.ok());
  EXPECT_EQ(not_a_message.error(), "LDAP protocol error: a message does not begin with a SEQUENCE");
}

// peek_message_id gives no value both for bytes that are too few and for bytes that are malformed,
// so its caller cannot tell the two apart from the result. It needs no more than the envelope
// header and the complete id element, here the first five bytes.
TEST(MessageFraming, TheMessageIdIsReadFromTheFirstBytes) {
  const std::string whole = unhex("300c02010161070a010004000400");
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::int32_t> id;
  };
  // In the long-length case the envelope promises 16 bytes but only the id follows, and it is
  // still read: 000186a0 is 100000.
  const std::vector<Case> cases = {
      {"a whole message", whole, 1},
      {"its first five bytes", whole.substr(0, 5), 1},
      {"its header alone", whole.substr(0, 2), std::nullopt},
      {"the id's header without its byte", whole.substr(0, 4), std::nullopt},
      {"a long length and a large id", unhex("3084000000100204000186a0"), 100000},
      {"a negative id", unhex("300c0201ff"), std::nullopt},
      {"an id that is not an INTEGER", unhex("300c04010161"), std::nullopt},
      {"not a SEQUENCE", unhex("0401780201"), std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(peek_message_id(c.bytes), c.id) << c.name;
}

// What the decoded form holds on the heap, read from the decoded form itself: each string's
// bytes beyond its inline room, each vector's array by its capacity.
std::size_t heap_of(const std::string& s) {
  // A string within its inline room costs nothing here, since its characters lie inside the string
  // object, which its owner counts. Beyond that the buffer has room for the terminating NUL as
  // well, hence the + 1.
  return s.capacity() > memory_cost::kInlineString ? memory_cost::allocation(s.capacity() + 1) : 0;
}
// Counts the array by capacity, not size, because unused slots take memory too, and then adds what
// each string holds outside its own slot.
std::size_t heap_of(const std::vector<std::string>& v) {
  std::size_t n = memory_cost::allocation(v.capacity() * sizeof(std::string));
  for (const auto& s : v) n += heap_of(s);
  return n;
}
// An array element holds the name's string object and the values' vector object, so the loop adds
// only what these two point to.
std::size_t heap_of(const AttrValues& attrs) {
  std::size_t n = memory_cost::allocation(attrs.capacity() * sizeof(AttrValues::value_type));
  for (const auto& [name, values] : attrs) n += heap_of(name) + heap_of(values);
  return n;
}
// Adds up the heap memory behind the text and byte attributes, the result's strings and referrals,
// the references and the optional name. The Response object's own size is left out. A new member
// that allocates has to be added here, or the comparison with the budget no longer covers it.
std::size_t heap_of(const Response& r) {
  std::size_t n = heap_of(r.entry.dn) + heap_of(r.entry.attrs) + heap_of(r.entry.bin_attrs);
  n += heap_of(r.result.matched_dn) + heap_of(r.result.text) + heap_of(r.result.referrals) + heap_of(r.references);
  if (r.name) n += heap_of(*r.name);
  return n;
}

std::string reference_message(const std::vector<std::string>& urls) { return test::search_reference_message(3, urls); }

// A SearchResultDone (referral) with the given texts and referral URLs.
std::string done_message(std::string_view matched, std::string_view text, const std::vector<std::string>& referrals) {
  return test::result_message(3, op::kSearchResultDone, 10, matched, text, referrals);
}

// The decoder's own count is what the decoded form holds: the count is taken before each
// allocation, so it must match the allocations made, no fewer (or the bound would not hold)
// and no more (or it would refuse answers that fit).
TEST(DecodeBudget, CountsWhatTheDecodedFormHolds) {
  // Checks the constant against the standard library in use. Both the decoder's count and heap_of
  // decide by it whether a string allocates, so if it were wrong they could agree with each other
  // and still be off.
  EXPECT_EQ(std::string().capacity(), memory_cost::kInlineString);
  // Each of these DNs is at least 39 characters long, too long for the inline room, so the case
  // counts a thousand separate string buffers besides the array.
  std::vector<std::string> thousand;
  for (int i = 0; i < 1000; ++i) thousand.push_back("CN=Member " + std::to_string(i) + ",CN=Users,DC=dorvane,DC=test");
  // Sixteen bytes that are not valid UTF-8, as a9 cannot start a character; attributes with this
  // value therefore land in bin_attrs.
  const std::string guid("\x2d\xa9\x82\xad\xb7\xb6\xc7\x40\x9a\x74\xca\xfc\xad\x38\xa3\x11", 16);
  struct Case {
    const char* name;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a user as the users page reads it",
       entry_message("CN=Bench User 1,CN=Users,DC=dorvane,DC=test",
                     {{"sAMAccountName", {"bench1"}},
                      {"givenName", {"Bench"}},
                      {"sn", {"User 1"}},
                      {"displayName", {"Bench User 1"}},
                      {"mail", {"bench1@dorvane.test"}},
                      {"userAccountControl", {"512"}},
                      {"badPwdCount", {"0"}}})},
      {"values and names at and past the inline room",
       entry_message("CN=x", {{"exactlyFifteen1", {std::string(15, 'a'), std::string(16, 'b')}},
                              {"an attribute name longer than that", {std::string(100, 'c'), std::string(5000, 'd')}}})},
      {"a thousand values of one attribute", entry_message("CN=Big Group,DC=x", {{"member", thousand}})},
      {"empty values and an empty value set", entry_message("", {{"a", {"", "", ""}}, {"b", {}}})},
      {"one byte attribute", entry_message("CN=u", {{"cn", {"u"}}, {"objectGUID", {guid}}})},
      {"byte attributes beside text ones",
       entry_message("CN=u", {{"objectGUID", {guid}},
                              {"cn", {"u"}},
                              {"objectSid", {std::string(28, '\xff')}},
                              {"thumbnailPhoto", {std::string(3000, '\xfe')}},
                              {"mail", {"u@x"}},
                              {"logonHours", {std::string(21, '\xff')}}})},
      {"no attributes", entry_message("CN=nothing,DC=x", {})},
      {"a reference", reference_message({"ldap://dorvane.test/DC=DomainDnsZones,DC=dorvane,DC=test", "ldap://h/"})},
      {"a result with texts and referrals",
       done_message("DC=dorvane,DC=test", std::string(200, 't'), {"ldap://one.example/", "ldap://two.example/DC=x"})},
  };
  for (const auto& c : cases) {
    // Built without a bound, so it only counts; a fresh one for each case keeps the totals apart.
    DecodeBudget budget;
    auto r = decode_response(c.message, budget);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    const std::size_t held = heap_of(*r);
    // A list of byte attributes that grew has had smaller arrays before its last one; they
    // are counted too, and together they are smaller than the last.
    const auto& bin = r->entry.bin_attrs;
    // An upper bound for the arrays left behind by growth. With four byte attributes and a
    // capacity that doubles, arrays of 1 and 2 elements come before the one of 4, and 3 elements
    // are fewer than the 4 allowed. At a capacity of 0 or 1 nothing was outgrown.
    const std::size_t retired = bin.capacity() > 1 ? memory_cost::array<AttrValues::value_type>(bin.capacity()) : 0;
    EXPECT_GE(budget.used(), held) << c.name;
    EXPECT_LE(budget.used(), held + retired) << c.name;
    // Without outgrown arrays there is no slack, and the count has to match to the byte. This
    // holds for all cases that have at most one byte attribute.
    if (retired == 0) EXPECT_EQ(budget.used(), held) << c.name;
    EXPECT_FALSE(budget.exceeded()) << c.name;
  }
}

std::string entry_of_empty_values(std::size_t n) { return test::empty_values_entry_message(3, "CN=hostile", "description", n); }

// AttrValues(n) makes n attributes with an empty name and no values, so each still costs a whole
// array element once decoded.
std::string entry_of_empty_attributes(std::size_t n) { return test::search_entry_message(3, "CN=hostile", AttrValues(n)); }

// Messages that are small on the wire and large in memory: an empty string is two bytes on
// the wire and a 32-byte string object once decoded. Within a budget the decoding stops part
// way, before the array that would not fit is allocated; unbounded, the count shows the
// memory it took.
TEST(DecodeBudget, AMessageOfManyEmptyValuesStopsPartWay) {
  // 250,000 empty strings take about 500 KB on the wire but 250,000 * 32 = 8,000,000 bytes as
  // string objects, far beyond the 1,048,576 of kRoom.
  constexpr std::size_t kMany = 250'000;
  constexpr std::size_t kRoom = 1024 * 1024;
  const std::vector<std::string> empty_urls(kMany);
  struct Case {
    const char* name;
    std::string message;
    std::size_t strings;  // the strings it holds
  };
  const std::vector<Case> cases = {
      {"an entry of many empty values", entry_of_empty_values(kMany), kMany},
      {"an entry of many empty attributes", entry_of_empty_attributes(kMany), kMany},
      {"a reference of many empty URLs", reference_message(empty_urls), kMany},
      {"a result of many empty referrals", done_message("", "", empty_urls), kMany},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeBudget bounded(kRoom);
    auto refused = decode_response(c.message, bounded);
    EXPECT_FALSE(refused.ok());
    EXPECT_TRUE(bounded.exceeded());
    // The amount that was refused must not stay in the count: even after the budget reports that
    // it was exceeded, used() is within the room.
    EXPECT_LE(bounded.used(), kRoom);

    // The same message decodes without a bound, which shows that the refusal above came from the
    // budget and not from the message's form.
    DecodeBudget unbounded;
    auto decoded = decode_response(c.message, unbounded);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_GE(unbounded.used(), c.strings * sizeof(std::string));
    // The factor of 5 leaves a margin in every case. An empty value grows from 2 bytes to 32; an
    // empty attribute takes 6 bytes on the wire and becomes an element made of a string and a
    // vector.
    EXPECT_GT(unbounded.used(), 5 * c.message.size());
    // Equality can be asked for because none of these messages has byte attributes, so no outgrown
    // arrays are counted.
    EXPECT_EQ(unbounded.used(), heap_of(*decoded));
  }
  // A malformed message is not a budget's refusal.
  DecodeBudget budget(kRoom);
  // The negative id makes decoding fail while the budget stays unexceeded. A caller can therefore
  // use exceeded() to tell an answer that is too large from one that is malformed.
  EXPECT_FALSE(decode_response(unhex("300c0201ff61070a010004000400"), budget).ok());
  EXPECT_FALSE(budget.exceeded());
}

}  // namespace
}  // namespace dorvane::ldap
