// bench-relay: the floor for the streaming benchmarks. A minimal blocking relay on plain
// sockets doing what the chat proxy's copy does and nothing else: forward the request
// to the upstream, then read the upstream socket straight into one 32 KiB buffer, take
// the event-stream bytes out of the upstream's chunked framing, and write them to the
// client as one chunk per read with one writev. No scan, no JSON, no timers.
//   bench-relay --upstream-port U [--buffer-bytes 32768] [--lifetime-s S]
// Prints its port; one thread per connection; stops at the end of stdin or after its
// lifetime (default 600 s).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "http_reply.h"

namespace {

// Accepts client connections on an ephemeral loopback port and gives each one its own detached
// thread, which reads one request, forwards it unchanged to the upstream port and streams the
// upstream's body back. Each upstream read is fed to one bench::Reply, whose onBody callback
// appends the pointers it receives to an iovec list; the pieces from that read then go to the
// client as one chunk in one writev before the next read. The client head is built from the
// upstream status once Reply reports one. Two detached threads end the process at the end of stdin
// or after lifetimeS seconds.
int upstreamPort = 0;
// Size of the single per-connection buffer used to read both the request and the upstream reply;
// main refuses values under 1024.
std::size_t bufferBytes = 32 * 1024;
int lifetimeS = 600;

// Writes the whole range, retrying on EINTR; any other error returns false.
bool sendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// writev until every byte is out.
bool writeAll(int fd, std::vector<iovec>& iov) {
  // first indexes the first iovec not yet fully written. After a partial writev, the entries
  // wholly covered by w are skipped and the next one is advanced by the remainder: lengths
  // {6,100,2} with w=50 skip the 6-byte entry and leave the second at offset 44 with 56 bytes. The
  // caller's iovecs are modified.
  std::size_t first = 0;
  while (first < iov.size()) {
    const ssize_t w = ::writev(fd, iov.data() + first, static_cast<int>(iov.size() - first));
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    std::size_t left = static_cast<std::size_t>(w);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (first < iov.size()) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return true;
}

void relay(int client) {
  // The request: head plus Content-Length body, forwarded as it came.
  std::string request;
  // One buffer per connection, reused for the request and for every upstream read.
  std::vector<char> buffer(bufferBytes);
  std::size_t headEnd;
  while ((headEnd = request.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(client, buffer.data(), buffer.size(), 0);
    if (n <= 0) return;
    request.append(buffer.data(), static_cast<std::size_t>(n));
  }
  std::size_t length = 0;
  // Scans the head case-insensitively for Content-Length; a request without it is taken as having
  // no body.
  for (std::size_t pos = 0; pos < headEnd;) {
    const std::size_t eol = request.find("\r\n", pos);
    std::string line = request.substr(pos, eol - pos);
    for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (line.rfind("content-length:", 0) == 0) length = std::strtoull(line.c_str() + 15, nullptr, 10);
    pos = eol + 2;
  }
  // Reads until the head, the blank line and the whole body are all held, so the request is
  // forwarded in one send.
  while (request.size() < headEnd + 4 + length) {
    const ssize_t n = ::recv(client, buffer.data(), buffer.size(), 0);
    if (n <= 0) return;
    request.append(buffer.data(), static_cast<std::size_t>(n));
  }

  const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(up, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(upstreamPort));
  // On any connect or send failure the upstream socket is closed and relay returns; the thread
  // then closes the client without a response.
  if (::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      !sendAll(up, request.data(), request.size())) {
    ::close(up);
    return;
  }

  bench::Reply reply;
  std::vector<iovec> iov;
  bool headSent = false;
  char sizeLine[32];
  static const char kCrlf[] = "\r\n";
  // Each body piece that Reply delivers is queued as one iovec after the size-line slot at index
  // 0.
  reply.onBody = [&](const char* p, std::size_t n) { iov.push_back({const_cast<char*>(p), n}); };
  for (;;) {
    const ssize_t n = ::recv(up, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    // Starts this read's list with one empty slot, which is filled with the chunk-size line only
    // if the read produced body bytes.
    iov.assign(1, iovec{});  // slot for the size line
    if (!reply.feed(buffer.data(), static_cast<std::size_t>(n))) break;
    // The client head is sent once, as soon as the upstream status is known; the reason phrase is
    // OK whatever the status.
    if (!headSent && reply.status() != 0) {
      const std::string head = "HTTP/1.1 " + std::to_string(reply.status()) +
                               " OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
                               "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
      if (!sendAll(client, head.data(), head.size())) break;
      headSent = true;
    }
    std::size_t payload = 0;
    for (std::size_t i = 1; i < iov.size(); ++i) payload += iov[i].iov_len;
    // A read that carried only headers or framing sends nothing, since a zero-size chunk would end
    // the client's stream.
    if (payload > 0) {
      const int len = std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", payload);
      iov[0] = {sizeLine, static_cast<std::size_t>(len)};
      iov.push_back({const_cast<char*>(kCrlf), 2});
      if (!writeAll(client, iov)) break;
    }
    // When the upstream body is complete, the terminating zero chunk is sent and the loop ends.
    if (reply.done()) {
      sendAll(client, "0\r\n\r\n", 5);
      break;
    }
  }
  ::close(up);
}

}  // namespace

int main(int argc, char** argv) {
  // Options come in flag-and-value pairs; strtol turns text that is not a number into 0, which the
  // check below rejects for the port.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    const long v = std::strtol(argv[i + 1], nullptr, 10);
    if (arg == "--upstream-port") upstreamPort = static_cast<int>(v);
    else if (arg == "--buffer-bytes") bufferBytes = static_cast<std::size_t>(v);
    else if (arg == "--lifetime-s") lifetimeS = static_cast<int>(v);
    else {
      std::fprintf(stderr, "usage: bench-relay --upstream-port U [--buffer-bytes B] [--lifetime-s S]\n");
      return 2;
    }
  }
  if (upstreamPort <= 0 || bufferBytes < 1024) {
    std::fprintf(stderr, "usage: bench-relay --upstream-port U [--buffer-bytes B] [--lifetime-s S]\n");
    return 2;
  }
  // SIGPIPE is ignored because writev, unlike send with MSG_NOSIGNAL, would otherwise kill the
  // process when a client disconnects mid-stream.
  signal(SIGPIPE, SIG_IGN);

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // addr has port 0, so the kernel picks the port, which is printed below for the caller.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1024) != 0) {
    std::perror("bench-relay: listen");
    return 1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("%u\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  // Exits at once at the end of stdin, so a parent can stop the relay by closing the pipe; _Exit
  // does not wait for the connection threads.
  std::thread([] {
    char b[256];
    while (::read(STDIN_FILENO, b, sizeof b) > 0) {
    }
    std::_Exit(0);
  }).detach();
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(lifetimeS));
    std::_Exit(0);
  }).detach();

  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("bench-relay: accept");
      return 1;
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Each connection gets a detached thread; after relay returns, shutdown sends FIN before
    // close, so the client sees the end of the stream.
    std::thread([fd] {
      relay(fd);
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }).detach();
  }
}
