/*
 * Encrypts and decrypts short texts with AES-256-GCM through OpenSSL's EVP calls, and derives
 * further keys from the same key. A box comes from from_key, which checks the length, so the other
 * methods can count on a full key. seal builds nonce, ciphertext and tag in one buffer and encodes
 * that as prefixed base64. open undoes the encoding, cuts the same layout apart by its fixed
 * sizes, and hands out text after the tag has been verified.
 */
#include "secrets/secret_box.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

#include "secrets/crypto.hpp"
#include "util/encoding.hpp"

namespace dorvane::secrets {

namespace {

constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

Result<SecretBox> SecretBox::from_key(std::string_view key) {
  if (key.size() != kKeySize)
    return fail("the secret key must be 32 bytes, found " + std::to_string(key.size()));
  SecretBox box;
  for (std::size_t i = 0; i < kKeySize; ++i) box.key_[i] = static_cast<unsigned char>(key[i]);
  return box;
}

std::string SecretBox::derive_key(std::string_view purpose) const {
  return hkdf_sha256(std::string_view(reinterpret_cast<const char*>(key_.data()), key_.size()), purpose, kKeySize);
}

// Each copy of a box wipes its own key. OPENSSL_cleanse is used because a plain memset on an
// object about to die may be optimised away.
SecretBox::~SecretBox() { OPENSSL_cleanse(key_.data(), key_.size()); }

Result<std::string> SecretBox::seal(std::string_view plain) const {
  // The bound of 1 MiB (1048576 bytes still pass) keeps the length well inside the int that
  // EVP_EncryptUpdate takes.
  if (plain.size() > (1u << 20)) return fail("the password is too long to encrypt");
  auto nonce = random_bytes(kNonceSize);
  if (!nonce) return std::move(nonce).take_error();
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail("could not encrypt the password: out of memory");
  std::string out = *nonce;
  // An 8-byte password makes 36 bytes: nonce at 0 to 11, ciphertext at 12 to 19, tag at 20 to 35.
  out.resize(kNonceSize + plain.size() + kTagSize);
  int len = 0, fin = 0;
  // The cipher is chosen first without a key, so that the nonce length is set before the nonce is
  // read. The tag exists only after the final step.
  bool ok = EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), bytes(out)) == 1 &&
            EVP_EncryptUpdate(ctx.get(), bytes(out) + kNonceSize, &len, bytes(plain), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), bytes(out) + kNonceSize + len, &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, bytes(out) + kNonceSize + plain.size()) == 1;
  if (!ok || static_cast<std::size_t>(len + fin) != plain.size()) {
    wipe(out);
    return fail("could not encrypt the password");
  }
  std::string sealed = std::string(kSealedPrefix) + base64_encode(out);
  wipe(out);
  return sealed;
}

Result<std::string> SecretBox::open(std::string_view stored) const {
  if (!is_sealed(stored)) return std::string(stored);
  auto raw = base64_decode(stored.substr(kSealedPrefix.size()));
  // This check keeps the subtractions below from wrapping. Exactly 28 bytes is valid: it is a
  // sealed empty password.
  if (!raw || raw->size() < static_cast<std::size_t>(kNonceSize + kTagSize)) return fail(std::string(kDamagedMessage));
  std::string_view all(*raw);
  std::string_view nonce = all.substr(0, kNonceSize);
  std::string_view cipher = all.substr(kNonceSize, all.size() - kNonceSize - kTagSize);
  // A copy, because EVP_CIPHER_CTX_ctrl takes a non-const pointer.
  std::string tag(all.substr(all.size() - kTagSize));

  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail("could not decrypt the bind password: out of memory");
  std::string plain(cipher.size(), '\0');
  int len = 0, fin = 0;
  bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), bytes(nonce)) == 1 &&
            EVP_DecryptUpdate(ctx.get(), bytes(plain), &len, bytes(cipher), static_cast<int>(cipher.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1;
  // The tag check happens here: a wrong key or a changed byte fails it.
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + len, &fin) == 1;
  if (!ok || static_cast<std::size_t>(len + fin) != cipher.size()) {
    // DecryptUpdate has already written text that was not authenticated, so it is wiped before
    // failing.
    wipe(plain);
    return fail(std::string(kWrongKeyMessage));
  }
  return plain;
}

}  // namespace dorvane::secrets
