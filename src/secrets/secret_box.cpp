#include "secrets/secret_box.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

#include "secrets/crypto.hpp"
#include "util/encoding.hpp"

namespace dorvane::secrets {

namespace {

constexpr int NONCE_SIZE = 12;
constexpr int TAG_SIZE = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

Result<SecretBox> SecretBox::from_key(std::string_view key) {
  if (key.size() != KEY_SIZE)
    return fail("the secret key must be 32 bytes, found " + std::to_string(key.size()));
  SecretBox box;
  for (std::size_t i = 0; i < KEY_SIZE; ++i) box.key_[i] = static_cast<unsigned char>(key[i]);
  return box;
}

SecretBox::~SecretBox() { OPENSSL_cleanse(key_.data(), key_.size()); }

Result<std::string> SecretBox::seal(std::string_view plain) const {
  if (plain.size() > (1u << 20)) return fail("the password is too long to encrypt");
  auto nonce = random_bytes(NONCE_SIZE);
  if (!nonce) return std::move(nonce).take_error();
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail("could not encrypt the password: out of memory");
  std::string out = *nonce;
  out.resize(NONCE_SIZE + plain.size() + TAG_SIZE);
  int len = 0, fin = 0;
  bool ok = EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE_SIZE, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), bytes(out)) == 1 &&
            EVP_EncryptUpdate(ctx.get(), bytes(out) + NONCE_SIZE, &len, bytes(plain), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), bytes(out) + NONCE_SIZE + len, &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_SIZE, bytes(out) + NONCE_SIZE + plain.size()) == 1;
  if (!ok || static_cast<std::size_t>(len + fin) != plain.size()) {
    wipe(out);
    return fail("could not encrypt the password");
  }
  std::string sealed = std::string(SEALED_PREFIX) + base64_encode(out);
  wipe(out);
  return sealed;
}

Result<std::string> SecretBox::open(std::string_view stored) const {
  if (!is_sealed(stored)) return std::string(stored);
  auto raw = base64_decode(stored.substr(SEALED_PREFIX.size()));
  if (!raw || raw->size() < static_cast<std::size_t>(NONCE_SIZE + TAG_SIZE)) return fail(std::string(DAMAGED_MESSAGE));
  std::string_view all(*raw);
  std::string_view nonce = all.substr(0, NONCE_SIZE);
  std::string_view cipher = all.substr(NONCE_SIZE, all.size() - NONCE_SIZE - TAG_SIZE);
  std::string tag(all.substr(all.size() - TAG_SIZE));

  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail("could not decrypt the bind password: out of memory");
  std::string plain(cipher.size(), '\0');
  int len = 0, fin = 0;
  bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE_SIZE, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), bytes(nonce)) == 1 &&
            EVP_DecryptUpdate(ctx.get(), bytes(plain), &len, bytes(cipher), static_cast<int>(cipher.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_SIZE, tag.data()) == 1;
  // The tag check happens here: a wrong key or a changed byte fails it.
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + len, &fin) == 1;
  if (!ok || static_cast<std::size_t>(len + fin) != cipher.size()) {
    wipe(plain);
    return fail(std::string(WRONG_KEY_MESSAGE));
  }
  return plain;
}

}  // namespace dorvane::secrets
