/*
 * Pins the exact bytes the BER writer produces and what the reader and element_size() accept or
 * refuse. Expected encodings are written as hex, so writer output is compared through hex_lower()
 * and reader input is made by unhex(). The integer and nesting tests also read the written bytes
 * back, which ties both halves to one encoding. Refusals are checked as error results, mostly by
 * their common text prefix.
 */
#include "ldap/ber.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "util/encoding.hpp"

namespace dorvane::ldap::ber {
namespace {

// Takes two digits at a time, so "7f" gives the one byte 127. A last unpaired digit is dropped,
// and a pair that does not start with a hex digit makes std::stoi throw.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

struct IntCase {
  std::int64_t value;
  const char* hex;
};

TEST(BerWriter, IntegersUseTheShortestTwosComplement) {
  // The values sit on both sides of each change of width. 128 needs a leading 00 because 80 alone
  // reads back as -128, and -129 is the first negative value that needs two bytes.
  const IntCase cases[] = {
      {0, "020100"},
      {1, "020101"},
      {127, "02017f"},
      {128, "02020080"},
      {255, "020200ff"},
      {256, "02020100"},
      {-1, "0201ff"},
      {-128, "020180"},
      {-129, "0202ff7f"},
      {2147483647, "02047fffffff"},
      {std::numeric_limits<std::int64_t>::min(), "02088000000000000000"},
      {std::numeric_limits<std::int64_t>::max(), "02087fffffffffffffff"},
  };
  for (const auto& c : cases) {
    Writer w;
    w.integer(c.value);
    EXPECT_EQ(hex_lower(w.bytes()), c.hex) << c.value;
    // And the reader gives the value back.
    Reader r(w.bytes());
    auto back = r.integer();
    ASSERT_TRUE(back.ok()) << c.value;
    EXPECT_EQ(*back, c.value);
  }
}

TEST(BerWriter, LengthsSwitchToTheLongFormAt128) {
  // From 128 on, the first length byte is 0x80 plus the number of length bytes that follow: 65536
  // takes three, hence 83 01 00 00.
  struct Case {
    std::size_t size;
    const char* header_hex;
  } cases[] = {
      {0, "0400"}, {127, "047f"}, {128, "048180"}, {255, "0481ff"}, {256, "04820100"}, {65536, "0483010000"},
  };
  for (const auto& c : cases) {
    Writer w;
    w.octets(std::string(c.size, 'x'));
    std::string header = unhex(c.header_hex);
    ASSERT_EQ(w.bytes().size(), header.size() + c.size);
    EXPECT_EQ(hex_lower(w.bytes().substr(0, header.size())), c.header_hex) << c.size;
  }
}

TEST(BerWriter, ConstructedLengthsAreFilledInWhenClosed) {
  Writer w;
  w.begin(kSequence);
  w.integer(5);
  w.begin(kSet);
  w.octets(std::string(200, 'a'));
  w.end();
  w.boolean(true);
  w.boolean(false, context(1, false));
  w.end();
  // The inner string takes 3 + 200 = 203 bytes (cb), the SET 3 + 203 = 206, and the SEQUENCE holds
  // 3 + 206 + 3 + 3 = 215 (d7).
  const std::string& b = w.bytes();
  // SEQUENCE { INTEGER 5, SET { 200 bytes } , TRUE, [1] FALSE }
  EXPECT_EQ(hex_lower(b.substr(0, 3)), "3081d7");
  EXPECT_EQ(hex_lower(b.substr(3, 3)), "020105");
  EXPECT_EQ(hex_lower(b.substr(6, 6)), "3181cb0481c8");
  EXPECT_EQ(hex_lower(b.substr(b.size() - 6)), "0101ff810100");

  Reader r(b);
  // enter() takes the whole element out of `r`, which is why `r` is empty while `seq` still has
  // everything to read.
  auto seq = r.enter(kSequence);
  ASSERT_TRUE(seq.ok());
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(*seq->integer(), 5);
  auto set = seq->enter(kSet);
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set->octets()->size(), 200u);
  EXPECT_TRUE(*seq->boolean());
  EXPECT_FALSE(*seq->boolean(context(1, false)));
  EXPECT_TRUE(seq->empty());
}

TEST(BerReader, AcceptsNonMinimalLongFormLengths) {
  // Active Directory writes four-byte lengths even for short contents.
  std::string data = unhex("0484000000036162630101ff");
  Reader r(data);
  auto v = r.octets();
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(*v, "abc");
  EXPECT_TRUE(*r.boolean());  // any non-zero byte is TRUE
}

struct BadCase {
  const char* name;
  const char* hex;
  bool as_integer;
};

TEST(BerReader, RefusesMalformedElementsWithoutReadingPastTheBuffer) {
  const BadCase cases[] = {
      {"indefinite length", "30800201010000", false},
      {"length past the end", "040561", false},
      {"long length past the end", "0482010061", false},
      {"length field longer than 8 bytes", "04890000000000000000010061", false},
      {"truncated length field", "0482", false},
      {"truncated header", "04", false},
      {"multi-byte tag", "1f2101ff", false},
      {"huge length", "0488ffffffffffffffff", false},
      {"integer too long", "0209010000000000000000", true},
      {"empty integer", "0200", true},
      {"integer with the wrong tag", "0a0101", true},
      {"nothing at all", "", true},
  };
  for (const auto& c : cases) {
    // A buffer of exactly the element's size, so that AddressSanitizer sees any read beyond.
    std::string data = unhex(c.hex);
    auto heap = std::make_unique<char[]>(data.size() + 1);
    std::copy(data.begin(), data.end(), heap.get());
    Reader r(std::string_view(heap.get(), data.size()));
    // An INTEGER with no content or nine bytes of it is framed correctly, so integer() has to
    // refuse it; next() is used where the header itself is bad.
    if (c.as_integer) {
      auto v = r.integer();
      ASSERT_FALSE(v.ok()) << c.name;
      EXPECT_EQ(v.error().rfind("LDAP protocol error: ", 0), 0u) << v.error();
    } else {
      auto v = r.next();
      ASSERT_FALSE(v.ok()) << c.name;
      EXPECT_EQ(v.error().rfind("LDAP protocol error: ", 0), 0u) << v.error();
    }
  }
}

TEST(BerReader, WrongClassOrFormIsAnError) {
  // An application tag where a universal SEQUENCE is expected, and a primitive element
  // entered as if constructed.
  std::string data = unhex("6100");
  Reader r(data);
  EXPECT_FALSE(r.enter(kSequence).ok());
  // The tag matches here, but 0x04 lacks the constructed bit, so there is nothing to enter.
  std::string primitive = unhex("0400");
  Reader r2(primitive);
  EXPECT_FALSE(r2.enter(0x04).ok());
  std::string long_bool = unhex("010200ff");
  Reader r3(long_bool);
  EXPECT_FALSE(r3.boolean().ok());
}

TEST(BerElementSize, ReportsTheWholeSizeOnceTheHeaderIsComplete) {
  // An empty size means more header bytes are needed. Otherwise header and contents are added: 30
  // 84 00000100 gives 6 + 256 = 262, though no content has arrived.
  struct Case {
    const char* hex;
    std::optional<std::size_t> size;
  } cases[] = {
      {"", std::nullopt},
      {"30", std::nullopt},
      {"3084", std::nullopt},
      {"3084000001", std::nullopt},
      {"3005", 7},
      {"308400000100", 262},
      {"30820100", 260},
  };
  for (const auto& c : cases) {
    auto r = element_size(unhex(c.hex), 1024);
    ASSERT_TRUE(r.ok()) << c.hex << ": " << r.error();
    EXPECT_EQ(*r, c.size) << c.hex;
  }
  // A bogus length is refused from the header alone.
  auto big = element_size(unhex("308404000001"), 64u * 1024 * 1024);
  // 0x04000001 is 64 MiB plus one byte, just past the limit passed in.
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), "LDAP protocol error: message too large");
  EXPECT_FALSE(element_size(unhex("3080"), 1024).ok());
}

}  // namespace
}  // namespace dorvane::ldap::ber
