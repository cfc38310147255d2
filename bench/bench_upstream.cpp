// bench-upstream: a fast, scripted local engine for the benchmarks. Plain sockets, one
// thread per connection, listening on an ephemeral 127.0.0.1 port (printed on stdout).
//
//   GET  .../models             {"object":"list","data":[{"id":"bench-model",...}]}
//   POST .../chat/completions   an event stream (chunked, text/event-stream):
//     bulk (default)            --stream-bytes N of 128-byte events, written as chunks of
//                               --chunk-bytes C, as fast as the reader takes them
//     ticks                     --events K --interval-ms I: K events, one every I ms, each
//                               carrying "t":<CLOCK_MONOTONIC ns when sent>, then [DONE]
//   --gate N                    hold every chat reply until N chats are waiting (or none
//                               came for --gate-quiet-ms, or --gate-timeout-ms passed),
//                               so that N streams run at once
//
// Stops by itself at the end of stdin or after --lifetime-s seconds (default 600).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace {

// Serves HTTP/1.1 on an ephemeral loopback port with one detached thread per connection. serve
// reads each request's head and body, answers a models listing with fixed JSON, streams chat
// completions and returns 404 for anything else, keeping the connection for further requests
// unless the client asked to close or a send failed. A chat first passes waitAtGate, which can
// hold it until enough chats have arrived, and then goes to streamTicks when --events is set or to
// streamBulk otherwise. streamBulk reuses bulkChunk, one chunk main builds before accepting, so
// the bulk path only copies ready bytes; two detached threads end the process at the end of stdin
// or after lifetimeS seconds.
struct Settings {
  // Total event bytes per bulk stream, 256 MiB by default; it need not be a multiple of
  // chunkBytes.
  long long streamBytes = 256LL * 1024 * 1024;
  // Event bytes per bulk chunk; main requires a positive multiple of 128, so each chunk holds
  // whole events.
  std::size_t chunkBytes = 64 * 1024;
  int events = 0;  // > 0: ticks mode
  // Spacing between tick events; the first event goes out at once.
  int intervalMs = 2;
  // 0 disables the gate; N > 0 makes chats wait until N of them are waiting.
  int gate = 0;
  int gateTimeoutMs = 30'000;
  int gateQuietMs = 2'000;
  int lifetimeS = 600;
};

Settings settings;
std::string bulkChunk;  // one full chunk: size line, events, CRLF

// Guards gateWaiting, gateOpen and the static times in waitAtGate.
std::mutex gateMutex;
std::condition_variable gateOpened;
int gateWaiting = 0;
// Once set it is never cleared, so the gate opens only once per process and later chats pass
// straight through.
bool gateOpen = false;

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "bench-upstream: %s\nusage: bench-upstream [--stream-bytes N] [--chunk-bytes C] [--events K "
               "--interval-ms I] [--gate N] [--gate-timeout-ms T] [--gate-quiet-ms Q] [--lifetime-s S]\n",
               why);
  std::exit(2);
}

// Accepts only a whole non-negative decimal string; anything else, including trailing text such as
// 10ms, ends in usage.
long long number(const char* text) {
  char* end = nullptr;
  const long long n = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || n < 0) usage("bad number");
  return n;
}

// Same clock the client reads, so the "t" stamps can be subtracted from its arrival times.
long long nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

bool sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}
bool sendAll(int fd, std::string_view s) { return sendAll(fd, s.data(), s.size()); }

// Chunk-size lines are lowercase hex without padding: 65536 becomes 10000.
std::string hex(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

// 128 bytes exactly: "data: {...padding...}\n\n"
std::string event128(long long i) {
  // The x padding makes every event the same length, so chunkBytes / 128 events fill one chunk
  // exactly: a 65536-byte chunk holds 512 events.
  char buf[160];
  int n = std::snprintf(buf, sizeof buf, "data: {\"i\":%lld,\"choices\":[{\"delta\":{\"content\":\"", i);
  std::string e(buf, static_cast<std::size_t>(n));
  const std::string tail = "\"}}]}\n\n";
  while (e.size() + tail.size() < 128) e += 'x';
  return e + tail;
}

std::string chunk(std::string_view payload) { return hex(payload.size()) + "\r\n" + std::string(payload) + "\r\n"; }

// A chunked response head with no Connection header; a stream ends with a zero chunk, not with a
// close.
constexpr std::string_view kStreamHeaders =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
    "Transfer-Encoding: chunked\r\n\r\n";

// Opens when N chats wait, or when no chat has come for --gate-quiet-ms (the rest were
// refused before they reached us), or --gate-timeout-ms after the first one came.
void waitAtGate() {
  // Each chat counts itself in and then checks again every 20 ms under the lock; the first waiter
  // to see a condition met opens the gate for all of them. first is set only when no chat is
  // waiting, and last moves with each arrival, so the quiet period restarts with every new chat.
  // With N=3 and a quiet time of 2000 ms, if two chats arrive and the third never does, the gate
  // opens for both 2 s after the second arrived.
  if (settings.gate <= 0) return;
  using Clock = std::chrono::steady_clock;
  static Clock::time_point first, last;
  std::unique_lock lock(gateMutex);
  const auto now = Clock::now();
  if (gateWaiting == 0) first = now;
  last = now;
  ++gateWaiting;
  while (!gateOpen) {
    const auto t = Clock::now();
    if (gateWaiting >= settings.gate || t - last >= std::chrono::milliseconds(settings.gateQuietMs) ||
        t - first >= std::chrono::milliseconds(settings.gateTimeoutMs)) {
      gateOpen = true;
      gateOpened.notify_all();
      break;
    }
    gateOpened.wait_for(lock, std::chrono::milliseconds(20));
  }
}

// Sends whole prebuilt chunks while at least chunkBytes remain, then one shorter chunk with the
// remainder and the zero chunk. 200000 bytes in 65536-byte chunks send three full chunks (196608
// bytes) and a final chunk of 3392 bytes.
bool streamBulk(int fd) {
  std::string head(kStreamHeaders);
  long long left = settings.streamBytes;
  // The headers go out with the first chunk.
  const std::size_t payload = settings.chunkBytes;
  bool first = true;
  while (left >= static_cast<long long>(payload)) {
    if (first) {
      if (!sendAll(fd, head + bulkChunk)) return false;
      first = false;
    } else if (!sendAll(fd, bulkChunk)) {
      return false;
    }
    left -= static_cast<long long>(payload);
  }
  std::string rest;
  // If no full chunk was sent, the headers still precede the rest.
  if (first) rest = head;
  if (left > 0) {
    std::string_view partial(bulkChunk);
    // The partial chunk takes the first left bytes of event data after bulkChunk's size line, so
    // it may end in the middle of an event.
    partial = partial.substr(partial.find("\r\n") + 2, static_cast<std::size_t>(left));
    rest += chunk(partial);
  }
  rest += "0\r\n\r\n";
  return sendAll(fd, rest);
}

// Sleeps to absolute deadlines one interval apart, so time spent sending does not push later
// events back; each event is stamped with nowNs when it is formatted.
bool streamTicks(int fd) {
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  // The headers wait in pending and leave together with the first event.
  std::string pending(kStreamHeaders);
  for (int i = 0; i < settings.events; ++i) {
    if (i > 0) {
      next.tv_nsec += static_cast<long>(settings.intervalMs) * 1'000'000L;
      // Carries whole seconds out of tv_nsec, keeping it below one second as clock_nanosleep
      // requires.
      while (next.tv_nsec >= 1'000'000'000L) {
        next.tv_nsec -= 1'000'000'000L;
        ++next.tv_sec;
      }
      // Retries when a signal interrupts the sleep; with TIMER_ABSTIME the deadline stays the
      // same.
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
      }
    }
    char buf[200];
    const int n = std::snprintf(buf, sizeof buf,
                                "data: {\"t\":%lld,\"i\":%d,\"choices\":[{\"delta\":{\"content\":\"token \"}}]}\n\n",
                                nowNs(), i);
    pending += chunk(std::string_view(buf, static_cast<std::size_t>(n)));
    if (!sendAll(fd, pending)) return false;
    pending.clear();
  }
  // After the last event, a [DONE] event and the zero chunk end the stream.
  return sendAll(fd, chunk("data: [DONE]\n\n") + "0\r\n\r\n");
}

// ASCII case-insensitive prefix test, used for header names.
bool iequalsPrefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Handles the requests on one connection in turn; bytes past the current request stay in in for
// the next one.
void serve(int fd) {
  std::string in;
  char buf[16 * 1024];
  for (;;) {
    std::size_t headEnd;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      in.append(buf, static_cast<std::size_t>(n));
      // Gives up on a head that reaches 1 MiB without a blank line.
      if (in.size() > 1 << 20) {
        ::close(fd);
        return;
      }
    }
    // head keeps the CRLF of the last header line, so every line ends in CRLF for the scan below.
    const std::string head = in.substr(0, headEnd + 2);
    in.erase(0, headEnd + 4);

    std::size_t contentLength = 0;
    // HTTP/1.0 requests are closed after one reply.
    bool close = head.find("HTTP/1.0\r\n") != std::string::npos;
    // Skips the request line, then checks each header line.
    for (std::size_t pos = head.find("\r\n") + 2; pos < head.size();) {
      const std::size_t eol = head.find("\r\n", pos);
      std::string_view line(head.data() + pos, eol - pos);
      if (iequalsPrefix(line, "content-length:")) contentLength = std::strtoull(line.data() + 15, nullptr, 10);
      if (iequalsPrefix(line, "connection:") && line.find("close") != std::string_view::npos) close = true;
      pos = eol + 2;
    }
    // The body is read and discarded; no reply depends on it.
    while (in.size() < contentLength) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      in.append(buf, static_cast<std::size_t>(n));
    }
    in.erase(0, contentLength);

    const std::size_t sp1 = head.find(' ');
    const std::size_t sp2 = head.find(' ', sp1 + 1);
    const std::string method = head.substr(0, sp1);
    std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    // The query string is dropped before the path suffix is matched.
    if (const auto q = path.find('?'); q != std::string::npos) path.resize(q);

    bool ok;
    if (method == "GET" && endsWith(path, "/models")) {
      const std::string body = "{\"object\":\"list\",\"data\":[{\"id\":\"bench-model\",\"object\":\"model\"}]}";
      ok = sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body);
    } else if (method == "POST" && endsWith(path, "/chat/completions")) {
      waitAtGate();
      ok = settings.events > 0 ? streamTicks(fd) : streamBulk(fd);
    } else {
      ok = sendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n\r\nnot found");
    }
    // Ends the connection after a failed send or when the client asked to close.
    if (!ok || close) break;
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> long long {
      if (i + 1 >= argc) usage("missing value");
      return number(argv[++i]);
    };
    if (arg == "--stream-bytes") settings.streamBytes = value();
    else if (arg == "--chunk-bytes") settings.chunkBytes = static_cast<std::size_t>(value());
    else if (arg == "--events") settings.events = static_cast<int>(value());
    else if (arg == "--interval-ms") settings.intervalMs = static_cast<int>(value());
    else if (arg == "--gate") settings.gate = static_cast<int>(value());
    else if (arg == "--gate-timeout-ms") settings.gateTimeoutMs = static_cast<int>(value());
    else if (arg == "--gate-quiet-ms") settings.gateQuietMs = static_cast<int>(value());
    else if (arg == "--lifetime-s") settings.lifetimeS = static_cast<int>(value());
    else usage(("unknown argument " + arg).c_str());
  }
  // Keeps each chunk made of whole 128-byte events.
  if (settings.chunkBytes < 128 || settings.chunkBytes % 128 != 0) usage("--chunk-bytes: a multiple of 128");
  signal(SIGPIPE, SIG_IGN);

  std::string events;
  // Builds chunkBytes of events numbered from 0; since both are multiples of 128, the loop stops
  // at exactly chunkBytes.
  for (std::size_t i = 0; events.size() < settings.chunkBytes; ++i) events += event128(static_cast<long long>(i));
  bulkChunk = chunk(events);

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 4096) != 0) {
    std::perror("bench-upstream: listen");
    return 1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("%u\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  // Ends by itself: at the end of stdin, or when its lifetime is over.
  std::thread([] {
    char b[256];
    while (::read(STDIN_FILENO, b, sizeof b) > 0) {
    }
    std::_Exit(0);
  }).detach();
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(settings.lifetimeS));
    std::_Exit(0);
  }).detach();

  // Detached threads with 256 KiB stacks, so many concurrent streams use little memory.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // When out of file descriptors, waits 10 ms and tries again instead of exiting, so closing
      // connections can free some.
      if (errno == EMFILE || errno == ENFILE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      std::perror("bench-upstream: accept");
      return 1;
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    pthread_t thread;
    // The fd is passed on the heap; the thread frees it, or, when the thread cannot be created,
    // this loop frees it and closes the socket.
    auto* arg = new int(fd);
    if (pthread_create(
            &thread, &attr,
            [](void* p) -> void* {
              const int f = *static_cast<int*>(p);
              delete static_cast<int*>(p);
              serve(f);
              return nullptr;
            },
            arg) != 0) {
      delete arg;
      ::close(fd);
    }
  }
}
