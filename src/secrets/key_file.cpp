/*
 * Obtains the 32-byte key from a base64 value given by the caller or from a key file, which is
 * created with a random key when it does not exist. Both sources go through the same decoding and
 * length check, and a newly created file is read back like an existing one. Text buffers and
 * rejected keys are wiped once they are no longer needed.
 */
#include "secrets/key_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "secrets/crypto.hpp"
#include "secrets/secret_box.hpp"
#include "util/encoding.hpp"

namespace dorvane::secrets {

namespace {

std::string errno_text(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

// Lets a key text end in the newline that create_key_file and command-line tools write.
std::string trim_ascii(std::string s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && blank(s[i])) ++i;
  return s.substr(i);
}

Result<std::string> decode_key(const std::string& text, const std::string& source) {
  auto key = base64_decode(trim_ascii(text));
  if (!key || key->size() != kKeySize) {
    // Text that decodes to the wrong length may still be a secret, so it is wiped before the error
    // is returned.
    if (key) wipe(*key);
    return fail(source + " must hold the base64 text of exactly 32 bytes (for example the output of "
                         "`openssl rand -base64 32`)");
  }
  return std::move(*key);
}

Result<std::string> read_key_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("cannot open the key file " + path + ": " + errno_text(errno));
  std::string text;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may change errno.
      int e = errno;
      ::close(fd);
      return fail("cannot read the key file " + path + ": " + errno_text(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // A key file is 45 bytes; anything much larger is not one.
    if (text.size() > 4096) break;
  }
  ::close(fd);
  auto key = decode_key(text, "the key file " + path);
  wipe(text);
  return key;
}

// Gives true when the file was created, false when another process created it first.
Result<bool> create_key_file(const std::string& path) {
  // O_EXCL makes the check and the creation one step: when two processes race, one creates the
  // file and the other gets EEXIST, returned as false and not as an error.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return fail("cannot create the key file " + path + ": " + errno_text(errno));
  }
  auto key = random_bytes(kKeySize);
  // The file already exists here, still empty. Left behind, it would be found at the next start
  // and rejected as a key.
  if (!key) {
    ::close(fd);
    ::unlink(path.c_str());
    return std::move(key).take_error();
  }
  // 32 bytes give 44 base64 characters, 45 with the newline.
  std::string text = base64_encode(*key) + "\n";
  wipe(*key);
  // The umask may only take bits away; set the mode again in case the file system did not
  // honour the one given to open.
  bool ok = ::fchmod(fd, 0600) == 0;
  std::size_t off = 0;
  // write may take only part of the text, so off marks where the next call continues.
  while (ok && off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  // The key counts as created only once fsync has succeeded, as data encrypted under a lost key
  // could not be recovered.
  ok = ok && ::fsync(fd) == 0;
  int e = errno;
  ::close(fd);
  wipe(text);
  if (!ok) {
    ::unlink(path.c_str());
    return fail("cannot write the key file " + path + ": " + errno_text(e));
  }
  return true;
}

}  // namespace

Result<std::string> load_or_create_key(const std::optional<std::string>& env_value, const std::string& key_path) {
  // A value that is present but malformed is an error; it does not fall back to the file.
  if (env_value) return decode_key(*env_value, kKeyEnv);
  if (::access(key_path.c_str(), F_OK) != 0) {
    // Only a missing file leads to creation. Any other failure, such as a directory that may not
    // be searched, is reported.
    if (errno != ENOENT) return fail("cannot look for the key file " + key_path + ": " + errno_text(errno));
    auto created = create_key_file(key_path);
    if (!created) return std::move(created).take_error();
  }
  return read_key_file(key_path);
}

}  // namespace dorvane::secrets
