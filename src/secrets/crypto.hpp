#pragma once
// The few cryptographic primitives the system needs, with OpenSSL kept inside this room:
// operating-system randomness (raw bytes and random UUIDs), SHA-256 and a comparison whose time
// does not depend on where two texts differ.
#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace dorvane::secrets {

// `n` bytes from OpenSSL's generator, which the operating system seeds.
Result<std::string> random_bytes(std::size_t n);

// A random version-4 UUID (RFC 4122 variant) in its 36-character hyphenated form, lower-case
// hexadecimal digits: 122 random bits from random_bytes.
Result<std::string> random_uuid();

// The SHA-256 digest of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// The 32-byte HMAC-SHA256 of the bytes under the key.
std::string hmac_sha256(std::string_view key, std::string_view bytes);

// `n` bytes of key derived from the key material by HKDF-SHA256 (RFC 5869) with no salt and
// the purpose as its info, so that one secret key gives independent keys to several uses.
std::string hkdf_sha256(std::string_view key_material, std::string_view purpose, std::size_t n);

// True when both texts are equal; the time taken depends on their lengths only.
bool constant_time_equal(std::string_view a, std::string_view b);

// Overwrites the bytes so that a secret does not linger in freed memory.
void wipe(std::string& s);

}  // namespace dorvane::secrets
