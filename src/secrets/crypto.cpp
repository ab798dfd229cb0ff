/*
 * Turns OpenSSL calls into functions over strings that hold raw bytes or text. Failure is told in
 * two ways: the random generators return an error in their Result, while the digest, MAC and key
 * derivation return an empty string, which a caller can tell from a real value by its length. No
 * state is kept here between calls.
 */
#include "secrets/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <limits>

#include "util/encoding.hpp"

namespace dorvane::secrets {

Result<std::string> random_bytes(std::size_t n) {
  std::string out(n, '\0');
  // RAND_bytes takes its length as an int, so a larger n would not survive the cast below.
  if (n > static_cast<std::size_t>(std::numeric_limits<int>::max())) return fail("too many random bytes asked for");
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    // A code of zero means OpenSSL queued no error, and buf then keeps its initial text.
    unsigned long code = ERR_get_error();
    char buf[256] = "no error text";
    if (code) ERR_error_string_n(code, buf, sizeof buf);
    return fail(std::string("the random number generator failed: ") + buf);
  }
  return out;
}

Result<std::string> random_uuid() {
  auto raw = random_bytes(16);
  if (!raw) return std::move(raw).take_error();
  std::string& b = *raw;
  // The mask clears the high four bits before the version is set: 0xB7 becomes 0x07, then 0x47.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);  // version 4
  // Only the top two bits are replaced: 0xF5 becomes 0x35, then 0xB5.
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before these bytes group the 32 digits as 8-4-4-4-12, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    auto c = static_cast<unsigned char>(b[i]);
    out.push_back(kHexDigits[c >> 4]);
    out.push_back(kHexDigits[c & 15]);
  }
  wipe(b);
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest with SHA-256 only fails when memory runs out; an empty digest then never
  // equals a stored one, so a look-up by it finds nothing.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::string hmac_sha256(std::string_view key, std::string_view bytes) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Fails only when memory runs out: an empty MAC then matches no sealed value.
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(bytes.data()),
           bytes.size(), mac, &len) == nullptr)
    return {};
  return std::string(reinterpret_cast<const char*>(mac), len);
}

std::string hkdf_sha256(std::string_view key_material, std::string_view purpose, std::size_t n) {
  std::string out(n, '\0');
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  std::size_t len = n;
  // The chain stops at the first step that fails, a null context included. HKDF-SHA256 can give at
  // most 255 * 32 = 8160 bytes, so a larger n also ends in failure.
  bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx, reinterpret_cast<const unsigned char*>(key_material.data()),
                                       static_cast<int>(key_material.size())) == 1 &&
            EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(purpose.data()),
                                        static_cast<int>(purpose.size())) == 1 &&
            EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), &len) == 1 && len == n;
  EVP_PKEY_CTX_free(ctx);
  // A partly filled or all-zero buffer must not pass for a key.
  if (!ok) out.clear();
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(std::string& s) {
  // OPENSSL_cleanse is used because a compiler may drop a plain memset of memory that is not read
  // again. It has to run before clear(), which sets the size to zero.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace dorvane::secrets
