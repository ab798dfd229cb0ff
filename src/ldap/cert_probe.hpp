#pragma once
// The LDAPS certificate probe: a TCP connection to port 636 of a host and a TLS handshake that
// verifies nothing, made only to read the server certificate's expiry. No LDAP request is
// sent. The probe is blocking code (the system resolver, then a socket waited on with poll):
// run it on the blocking pool (run_blocking), never on an io_context thread.
#include <chrono>
#include <cstdint>
#include <string>

#include "ldap/limits.hpp"
#include "util/result.hpp"

namespace dorvane::ldap {

// The port probed, whatever port or scheme the server's URL names.
inline constexpr uint16_t kLdapsPort = 636;

struct CertExpiry {
  std::string expires;  // the not-after time as OpenSSL prints it ("Jun  1 12:00:00 2026 GMT")
  int32_t days_left = 0;  // whole days from now to then, remaining seconds dropped; negative when past
};

// Resolves "{host}:636", connects to the first address, shakes hands without verification
// (server name indication only when the host is a name, not an IP literal), and reads the peer
// certificate. The connect and the handshake have one deadline together, `timeout` (the probe
// time-out of the LDAP limits, ldap/limits.hpp): a server that trickles its bytes holds the probe no
// longer than one that never answers. Name resolution has the system resolver's own. Failures:
// "could not resolve {host}: {reason}", "no address for {host}", "port 636 unreachable:
// {reason}", "TLS handshake failed: {reason}", "server presented no certificate", or OpenSSL's
// own text for a failure while setting up. OpenSSL writes to the
// socket itself: the process must ignore SIGPIPE (as main does), so that a peer that has gone
// is a failed write, not the end of the process.
Result<CertExpiry> ldaps_probe(const std::string& host, std::chrono::milliseconds timeout = kProbeTimeout);

}  // namespace dorvane::ldap
