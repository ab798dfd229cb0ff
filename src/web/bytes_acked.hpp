#pragma once
// How much of what a TCP socket sent its peer has acknowledged, counted from the connection's
// start. It only grows, so two looks tell whether the client took anything in between, however
// the server refilled the send queue meanwhile (the queue's length cannot tell that: a client
// reading slowly beside a server that keeps it full shows the same length at every look).
namespace dorvane::web {

// Bytes acknowledged by the peer of the TCP socket `fd`; negative when the kernel cannot say
// (not a TCP socket, or closed). One getsockopt, safe from any thread.
long long bytes_acked(int fd);

}  // namespace dorvane::web
