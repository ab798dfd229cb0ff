#pragma once
// Where the secret key of the bind passwords comes from: the environment variable
// DORVANE_SECRET_KEY (base64 of 32 bytes) when it is set, else the key file beside the
// database, which the first start creates from OpenSSL randomness, readable by its owner
// only. Losing the key makes the stored bind passwords unreadable, so it is backed up with
// the database.
#include <optional>
#include <string>

#include "util/result.hpp"

namespace dorvane::secrets {

inline constexpr const char* kKeyEnv = "DORVANE_SECRET_KEY";
inline constexpr const char* kKeyFile = "dorvane.key";

// The 32 key bytes. `env_value` is the variable's value (none when unset); `key_path` the
// key file. Fails with a text that says which source is wrong and how.
Result<std::string> load_or_create_key(const std::optional<std::string>& env_value, const std::string& key_path);

}  // namespace dorvane::secrets
