#pragma once
// Unix-domain stream connections for ldapi URLs.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "ldap/transport.hpp"
#include "util/result.hpp"

namespace dorvane::ldap {

// Connects to the socket at `path` (already percent-decoded). A path that begins with a NUL
// byte names a socket in Linux's abstract namespace: the bytes after the NUL are the name.
// Errors: "I/O error: " and the OS error, also for a path that does not fit a socket address
// or that holds a NUL byte after its first byte (it would name another socket).
asio::awaitable<Result<std::unique_ptr<Transport>>> unix_connect(std::string path);

}  // namespace dorvane::ldap
