#pragma once
// Loopback places where nothing listens, for tests that need a connection refused or a port to
// listen on. Each says what was true a moment ago: another process may take the place before
// the test uses it.
#include <cstdint>
#include <string>

namespace dorvane::test {

// A TCP port on 127.0.0.1 that nothing listens on right now (one the kernel picks as free).
uint16_t free_port();

// A loopback address (127.0.200.x) at whose `port` a connection is refused right now, checked
// by connecting, each try within a second. None of the test servers listens in that range.
// Fails the test and gives "" when every address tried answers.
std::string free_loopback_address(uint16_t port);

}  // namespace dorvane::test
