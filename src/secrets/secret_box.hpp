#pragma once
// At-rest encryption of the bind passwords in `servers`: AES-256-GCM under one 32-byte key.
//
// A sealed value is the text "enc:v1:" followed by the base64 of nonce (12 bytes),
// ciphertext and tag (16 bytes). A fresh random nonce is used for every seal, so sealing
// the same password twice gives different texts. A stored value without the prefix was
// written before encryption existed: it reads as the plain password until the server is
// saved again.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace dorvane::secrets {

inline constexpr std::string_view kSealedPrefix = "enc:v1:";
inline constexpr std::size_t kKeySize = 32;

// What a server's pages say when its bind password was sealed under another key.
inline constexpr std::string_view kWrongKeyMessage =
    "The bind password of this server cannot be decrypted with the current secret key "
    "(DORVANE_SECRET_KEY, or the file dorvane.key beside dorvane.db). Restore the key it was "
    "saved with, or enter the bind password again on the dashboard.";
inline constexpr std::string_view kDamagedMessage =
    "The stored bind password of this server is damaged (not a readable enc:v1 value). "
    "Enter the bind password again on the dashboard.";

class SecretBox {
 public:
  // Fails unless the key is exactly 32 bytes.
  static Result<SecretBox> from_key(std::string_view key);

  SecretBox(const SecretBox&) = default;
  SecretBox& operator=(const SecretBox&) = default;
  ~SecretBox();

  // The sealed text of a password (never fails but for a broken crypto library).
  Result<std::string> seal(std::string_view plain) const;
  // The plain password of a stored value: sealed values are decrypted and authenticated,
  // values without the prefix are given back unchanged.
  Result<std::string> open(std::string_view stored) const;

  // A 32-byte key for another use, derived from this one (HKDF-SHA256 with the purpose as its
  // info): it changes with the secret key, and tells nothing of it.
  std::string derive_key(std::string_view purpose) const;

  static bool is_sealed(std::string_view stored) { return stored.substr(0, kSealedPrefix.size()) == kSealedPrefix; }

 private:
  SecretBox() = default;
  std::array<unsigned char, kKeySize> key_{};
};

}  // namespace dorvane::secrets
