#pragma once
// Blocking POSIX socket helpers for the test fixtures; everything stays on 127.0.0.1.
#include <cstdint>
#include <string_view>

namespace qaro::test {

// A listening TCP socket on 127.0.0.1 with an ephemeral port; throws on failure.
int listenLoopback(std::uint16_t& port);

// A connected socket to 127.0.0.1:port, or -1.
int connectLoopback(std::uint16_t port);

// A port on 127.0.0.1 that nothing listens on right now (bound once, then released).
std::uint16_t closedLoopbackPort();

// Send/receive time limits and immediate sends of small writes.
void tuneAcceptedSocket(int fd);

// Writes everything; false when the peer has gone.
bool sendAll(int fd, std::string_view bytes);

// A write to a closed peer raises SIGPIPE; blocking it per thread turns it into EPIPE
// without changing the process-wide disposition the code under test may rely on.
void blockSigpipeInThisThread();

}  // namespace qaro::test
