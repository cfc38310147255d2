// bench-client: a small HTTP/1.1 client on plain sockets for the benchmarks. It sends one
// request (POST when --body is given, else GET) to 127.0.0.1:PORT with "Connection: close",
// decodes the reply (chunked, Content-Length or until close) and measures.
//
//   bench-client stream  --port P --path X [--header "K: V"]... [--body B] [--repeat R]
//       one line per run: status, body bytes, seconds, time to first body byte
//   bench-client latency --port P --path X ...
//       reads events carrying "t":<CLOCK_MONOTONIC ns at the sender>; prints the delay
//       between sending and arrival per event (percentiles, microseconds)
//   bench-client ttfb    --port P --path X ... --repeat R
//       R requests one after the other; time from connect to the first body byte
//   bench-client many    --port P --path X ... --n N [--sample-pid PID] [--timeout-s S]
//       N requests at once on one thread (epoll); all must complete; samples the
//       resident memory of PID while they run
//   bench-client freeport
//       prints a port that was free on 127.0.0.1 a moment ago
//
// Every run has a deadline (--timeout-s, default 120) and ends by itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http_reply.h"

namespace {

using bench::nowSeconds;
using bench::Reply;

// Parses the command line into one global Settings, then runs one of five modes. The blocking
// modes (stream, latency, ttfb) all go through runOnce: requestText builds the request, connectTo
// connects, sendAll sends, and the bytes are fed to a Reply until it reports done or the peer
// closes. The many mode opens every connection non-blocking up front and drives them all from one
// epoll loop, with one Reply per connection. Settings must be filled before any mode runs, because
// requestText and connectTo read it directly, and each request mode returns 1 when any request did
// not complete with status 200.
struct Settings {
  std::string mode;
  int port = 0;
  std::string path = "/";
  std::vector<std::string> headers;
  std::string body;
  // Set only by --body, so any body, even an empty one given as --body '', turns the request into
  // a POST with a Content-Length line.
  bool post = false;
  int repeat = 1;
  // Number of concurrent connections in many mode; modeMany sizes its connection table and its
  // completion target from it.
  int n = 1;
  // 0 turns RSS sampling off in many mode; any positive pid is read from /proc/PID/status.
  int samplePid = 0;
  // Bounds the send and receive timeouts of blocking sockets and the event loop of many mode; main
  // also arms an alarm 10 seconds past it.
  int timeoutS = 120;
  std::string dump;  // latency: every delay in microseconds, one a line
};

// The single configuration, written only by main before a mode starts and read by the helpers
// below.
Settings settings;

// Prints the reason and the usage line to stderr and exits with status 2, so callers rely on it
// never returning.
[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "bench-client: %s\nusage: bench-client stream|latency|ttfb|many|freeport --port P --path X "
               "[--header 'K: V']... [--body B] [--repeat R] [--n N] [--sample-pid PID] [--timeout-s S] "
               "[--dump FILE]\n",
               why);
  std::exit(2);
}

// CLOCK_MONOTONIC makes these values comparable with the "t" stamps the upstream writes with the
// same clock on the same host; 3 s and 250 ns give 3000000250.
long long nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

// Builds the whole request once: request line, Host, each --header verbatim, then for POST a JSON
// content type and the body length in bytes, and always Connection: close so the reply ends at the
// latest when the server closes. With --body '{}' the length line reads Content-Length: 2.
std::string requestText() {
  std::string r = std::string(settings.post ? "POST " : "GET ") + settings.path + " HTTP/1.1\r\n";
  r += "Host: 127.0.0.1:" + std::to_string(settings.port) + "\r\n";
  for (const auto& h : settings.headers) r += h + "\r\n";
  if (settings.post) {
    r += "Content-Type: application/json\r\n";
    r += "Content-Length: " + std::to_string(settings.body.size()) + "\r\n";
  }
  r += "Connection: close\r\n\r\n";
  r += settings.body;
  return r;
}

int connectTo(int port, bool blocking) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Only blocking sockets get SO_RCVTIMEO and SO_SNDTIMEO, so a stalled recv in runOnce fails
  // after timeoutS seconds instead of hanging; non-blocking sockets rely on the deadline in
  // modeMany.
  if (blocking) {
    timeval tv{settings.timeoutS, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // A non-blocking connect usually fails with EINPROGRESS; that counts as success here, and the
  // outcome shows up later as EPOLLOUT or as an error on the socket.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Loops over partial sends until every byte is written; EINTR retries, and any other error,
// including a send timeout, returns false. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
bool sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Outcome of one runOnce; both times are measured from just before connect.
struct RunResult {
  // True only when every read was accepted by feed and the Reply reported done; each mode checks
  // the status separately.
  bool ok = false;
  int status = 0;
  unsigned long long bodyBytes = 0;
  double seconds = 0;   // from connect to the end of the body
  double ttfb = 0;      // from connect to the first body byte
};

// One blocking request; onBody sees the body as it arrives.
RunResult runOnce(const std::function<void(const char*, std::size_t)>& onBody) {
  // Runs one blocking request and gives each body piece to onBody as it arrives. runOnce is only
  // called one run after another on one thread, so one static 256 KiB buffer serves every run.
  RunResult r;
  static std::vector<char> buffer(256 * 1024);
  const std::string request = requestText();
  // start is taken before connect, so seconds and ttfb both include the TCP handshake and the
  // sending of the request.
  const double start = nowSeconds();
  const int fd = connectTo(settings.port, true);
  if (fd < 0) return r;
  Reply reply;
  reply.onBody = onBody;
  // framing becomes false only when feed rejects the bytes; a run that ends on a close or an error
  // without done() is still reported, with ok false.
  bool framing = true;
  if (sendAll(fd, request)) {
    for (;;) {
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      // n == 0 is an orderly close, and n < 0 is an error or a receive timeout; both call
      // closed(), so a reply whose end is marked by the close can complete.
      if (n <= 0) {
        reply.closed();
        break;
      }
      if (!reply.feed(buffer.data(), static_cast<std::size_t>(n))) {
        framing = false;
        break;
      }
      // Stops as soon as the reply is complete, without waiting for the server to close.
      if (reply.done()) break;
    }
  }
  const double end = nowSeconds();
  ::close(fd);
  r.ok = framing && reply.done();
  r.status = reply.status();
  r.bodyBytes = reply.bodyBytes();
  r.seconds = end - start;
  // ttfb stays 0 for a reply without body bytes; ttfb mode counts such runs as failures.
  r.ttfb = reply.bodyBytes() > 0 ? reply.firstBodyAt() - start : 0;
  return r;
}

// Interpolates linearly between the two nearest ranks of a sorted copy; v is taken by value, so
// the caller's order is untouched. For {10,20,30,40} and p=90: rank = 0.9*3 = 2.7, lo=2, hi=3,
// result 30 + 10*0.7 = 37. Empty input yields 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const double rank = p / 100.0 * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(rank);
  // hi is clamped, so at p=100 (rank = size-1) the last element is read twice instead of reading
  // past the end.
  const std::size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (rank - static_cast<double>(lo));
}

// Runs repeat requests one after another and prints one line per run, flushing so a reader sees
// each result as it comes; the exit code is 1 if any run was incomplete or not 200.
int modeStream() {
  int failures = 0;
  for (int i = 0; i < settings.repeat; ++i) {
    const RunResult r = runOnce(nullptr);
    std::printf("ok=%d status=%d body_bytes=%llu seconds=%.6f ttfb_ms=%.3f\n", r.ok ? 1 : 0, r.status, r.bodyBytes,
                r.seconds, r.ttfb * 1e3);
    std::fflush(stdout);
    if (!r.ok || r.status != 200) ++failures;
  }
  return failures == 0 ? 0 : 1;
}

int modeLatency() {
  std::vector<double> delaysUs;
  // Holds the tail of the body that does not yet end in a blank line, since an event can be split
  // across recv calls.
  std::string carry;
  const RunResult r = runOnce([&](const char* p, std::size_t n) {
    // One arrival time per delivered piece, taken before parsing, so every event completed by this
    // piece gets the same arrival stamp.
    const long long arrived = nowNs();
    carry.append(p, n);
    std::size_t pos = 0;
    for (;;) {
      // Events are separated by a blank line; each complete event is searched for "t": and the
      // digits after it are read as the sender's nanoseconds. Sent at 1000000 ns and arrived at
      // 1250000 ns gives a delay of 250 microseconds.
      const std::size_t end = carry.find("\n\n", pos);
      if (end == std::string::npos) break;
      const std::size_t t = carry.find("\"t\":", pos);
      // t must lie before end, so a "t": belonging to a later event is not credited to this one;
      // events without it, such as [DONE], add no delay.
      if (t != std::string::npos && t < end) {
        const long long sent = std::atoll(carry.c_str() + t + 4);
        delaysUs.push_back(static_cast<double>(arrived - sent) / 1e3);
      }
      pos = end + 2;
    }
    // Drops only the complete events already consumed and keeps any partial event for the next
    // piece.
    carry.erase(0, pos);
  });
  // With --dump, writes the raw delays in arrival order, one per line, for analysis elsewhere.
  if (!settings.dump.empty()) {
    std::ofstream out(settings.dump);
    for (double d : delaysUs) out << d << "\n";
  }
  std::printf("ok=%d status=%d events=%zu p50_us=%.1f p90_us=%.1f p99_us=%.1f max_us=%.1f\n", r.ok ? 1 : 0, r.status,
              delaysUs.size(), percentile(delaysUs, 50), percentile(delaysUs, 90), percentile(delaysUs, 99),
              delaysUs.empty() ? 0.0 : *std::max_element(delaysUs.begin(), delaysUs.end()));
  // Exit 0 needs a complete 200 reply; the number of events is only reported, never checked.
  return r.ok && r.status == 200 ? 0 : 1;
}

// Runs the requests one after another; a run counts toward the statistics only if it completed
// with 200 and had at least one body byte, otherwise it is counted as a failure and skipped.
int modeTtfb() {
  std::vector<double> ms;
  int failures = 0;
  for (int i = 0; i < settings.repeat; ++i) {
    const RunResult r = runOnce(nullptr);
    if (!r.ok || r.status != 200 || r.bodyBytes == 0) {
      ++failures;
      continue;
    }
    ms.push_back(r.ttfb * 1e3);
  }
  if (!settings.dump.empty()) {
    std::ofstream out(settings.dump);
    for (double d : ms) out << d << "\n";
  }
  std::printf("runs=%zu failures=%d median_ms=%.3f p90_ms=%.3f min_ms=%.3f\n", ms.size(), failures,
              percentile(ms, 50), percentile(ms, 90), ms.empty() ? 0.0 : *std::min_element(ms.begin(), ms.end()));
  return failures == 0 ? 0 : 1;
}

// Reads VmRSS from /proc/PID/status; the number follows the 6-character key, and atol skips the
// padding spaces and stops at the unit. Returns -1 if the file or the line is missing.
long rssKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Opens n non-blocking connections at once; one epoll loop then writes the request on EPOLLOUT and
// feeds replies on EPOLLIN until every connection has finished or the timeout has passed. The
// finished count includes both successes and failures.
int modeMany() {
  // Per-connection state; sent records how much of the shared request text went out, so a partial
  // write resumes where it stopped.
  struct Conn {
    int fd = -1;
    Reply reply;
    std::size_t sent = 0;
    bool finished = false;
  };
  const std::string request = requestText();
  // conns is never resized after this, so the index stored in epoll's data.u64 stays valid for it.
  std::vector<Conn> conns(static_cast<std::size_t>(settings.n));
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  const double start = nowSeconds();
  int finished = 0, failed = 0, started = 0;
  for (std::size_t i = 0; i < conns.size(); ++i) {
    conns[i].fd = connectTo(settings.port, false);
    // A connection whose socket could not even be created counts as finished and failed at once,
    // so the loop's target of n can still be reached.
    if (conns[i].fd < 0) {
      conns[i].finished = true;
      ++failed;
      ++finished;
      continue;
    }
    epoll_event ev{};
    // Registered for writing first, so the request is sent once the connect completes; EPOLLRDHUP
    // reports the peer's close.
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &ev);
  }
  // Marks connections that have received their first body byte; started counts them, and when it
  // reaches n the moment all streams were running is recorded.
  std::vector<bool> hasBody(conns.size(), false);
  long maxRss = 0, rssAllStarted = -1;
  double allStartedAt = 0, lastSample = 0;
  std::vector<char> buffer(64 * 1024);
  std::vector<epoll_event> events(256);
  // Records each connection's outcome once; the finished flag makes repeated calls harmless, and
  // the fd leaves epoll before it is closed.
  auto finish = [&](std::size_t i, bool ok) {
    Conn& c = conns[i];
    if (c.finished) return;
    c.finished = true;
    ++finished;
    if (!ok) ++failed;
    epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
  };
  // The loop ends when every connection has finished or timeoutS seconds have passed; the 20 ms
  // epoll timeout keeps the deadline check and the RSS sampling going even without traffic.
  while (finished < settings.n) {
    const double now = nowSeconds();
    if (now - start > settings.timeoutS) break;
    // Samples the target's RSS at most every 50 ms and keeps the maximum.
    if (settings.samplePid > 0 && now - lastSample >= 0.05) {
      lastSample = now;
      maxRss = std::max(maxRss, rssKiB(settings.samplePid));
    }
    const int ready = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 20);
    for (int k = 0; k < ready; ++k) {
      const std::size_t i = events[k].data.u64;
      Conn& c = conns[i];
      if (c.finished) continue;
      // Sends only while part of the request is still unsent; EAGAIN or EINPROGRESS just waits for
      // the next EPOLLOUT.
      if ((events[k].events & EPOLLOUT) && c.sent < request.size()) {
        const ssize_t n = ::send(c.fd, request.data() + c.sent, request.size() - c.sent, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINPROGRESS) {
          finish(i, false);
          continue;
        }
        if (n > 0) c.sent += static_cast<std::size_t>(n);
        // Once the whole request is out, write interest is dropped, so a writable socket stops
        // waking the loop.
        if (c.sent == request.size()) {
          epoll_event ev{};
          ev.events = EPOLLIN | EPOLLRDHUP;
          ev.data.u64 = i;
          epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
        }
      }
      if (events[k].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        // Drains what the socket holds now, stopping on EAGAIN, a close, an error or a completed
        // reply.
        for (;;) {
          const ssize_t n = ::recv(c.fd, buffer.data(), buffer.size(), 0);
          if (n < 0) {
            if (errno == EAGAIN) break;
            if (errno == EINTR) continue;
            finish(i, false);
            break;
          }
          if (n == 0) {
            c.reply.closed();
            // On a close, success needs the reply to be done after closed() and its status to be
            // 200.
            finish(i, c.reply.done() && c.reply.status() == 200);
            break;
          }
          if (!c.reply.feed(buffer.data(), static_cast<std::size_t>(n))) {
            finish(i, false);
            break;
          }
          // The first body byte of this connection is counted once.
          if (!hasBody[i] && c.reply.bodyBytes() > 0) {
            hasBody[i] = true;
            // When the last connection starts, the target's RSS at that moment is also recorded,
            // as the memory with every stream open.
            if (++started == settings.n) {
              allStartedAt = nowSeconds();
              if (settings.samplePid > 0) {
                rssAllStarted = rssKiB(settings.samplePid);
                maxRss = std::max(maxRss, rssAllStarted);
              }
            }
          }
          // Finishes on a complete reply without waiting for the server's close.
          if (c.reply.done()) {
            finish(i, c.reply.status() == 200);
            break;
          }
        }
      }
    }
  }
  // Connections still open when the deadline hit.
  const int unfinished = settings.n - finished;
  // Why streams failed: the reply status (0: no reply at all), and when streams began.
  std::vector<double> startedAt;
  std::string failures;
  {
    // Counts unsuccessful connections per reply status in the order first seen; two 503 replies
    // and one connection with no reply print as 503:2,0:1.
    std::vector<std::pair<int, int>> byStatus;
    for (std::size_t i = 0; i < conns.size(); ++i) {
      // Start times are relative to the common start and are collected for every connection that
      // got a body, whether it failed or not.
      if (hasBody[i]) startedAt.push_back(conns[i].reply.firstBodyAt() - start);
      // Uses the same success rule as the loop (complete and 200), so unfinished connections are
      // counted here too.
      const bool ok = conns[i].finished && conns[i].reply.done() && conns[i].reply.status() == 200;
      if (ok) continue;
      const int st = conns[i].reply.status();
      auto it = std::find_if(byStatus.begin(), byStatus.end(), [&](const auto& e) { return e.first == st; });
      if (it == byStatus.end()) byStatus.push_back({st, 1});
      else ++it->second;
    }
    for (const auto& [st, count] : byStatus) {
      if (!failures.empty()) failures += ',';
      failures += std::to_string(st);
      failures += ':';
      failures += std::to_string(count);
    }
  }
  std::printf("first_body_s p50=%.3f p90=%.3f max=%.3f failed_by_status=%s\n", percentile(startedAt, 50),
              percentile(startedAt, 90), startedAt.empty() ? 0.0 : *std::max_element(startedAt.begin(), startedAt.end()),
              failures.empty() ? "-" : failures.c_str());
  // completed is finished minus failed; all_started_s stays 0 unless every connection got a body.
  std::printf(
      "n=%d completed=%d failed=%d unfinished=%d all_started=%d seconds=%.3f all_started_s=%.3f "
      "rss_all_started_kib=%ld rss_max_kib=%ld\n",
      settings.n, finished - failed, failed, unfinished, started == settings.n ? 1 : 0, nowSeconds() - start,
      allStartedAt > 0 ? allStartedAt - start : 0.0, rssAllStarted, maxRss);
  // Closes the sockets left open by the deadline; the finished ones were already closed by finish.
  for (auto& c : conns) {
    if (!c.finished) ::close(c.fd);
  }
  return failed == 0 && unfinished == 0 ? 0 : 1;
}

// Binds to port 0 on loopback so the kernel picks an unused port, reads that port back with
// getsockname and closes the socket; another process may take the port before the caller uses it.
int modeFreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("%u\n", ntohs(addr.sin_port));
  ::close(fd);
  return 0;
}

}  // namespace

// Parses the options after the mode word; every option takes one value, and an unknown option or a
// missing value ends in usage. Numbers go through atoi, so text that is not a number becomes 0.
int main(int argc, char** argv) {
  if (argc < 2) usage("missing mode");
  settings.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // Consumes the next argv entry and moves the loop index past it.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value for " + arg).c_str());
      return argv[++i];
    };
    if (arg == "--port") settings.port = std::atoi(value().c_str());
    else if (arg == "--path") settings.path = value();
    else if (arg == "--header") settings.headers.push_back(value());
    else if (arg == "--body") {
      settings.body = value();
      settings.post = true;
    } else if (arg == "--repeat") settings.repeat = std::atoi(value().c_str());
    else if (arg == "--n") settings.n = std::atoi(value().c_str());
    else if (arg == "--sample-pid") settings.samplePid = std::atoi(value().c_str());
    else if (arg == "--timeout-s") settings.timeoutS = std::atoi(value().c_str());
    else if (arg == "--dump") settings.dump = value();
    else usage(("unknown argument " + arg).c_str());
  }
  // The whole run has a deadline, whatever the other side does.
  alarm(static_cast<unsigned>(settings.timeoutS) + 10);
  // freeport needs no port, so it runs before the --port check.
  if (settings.mode == "freeport") return modeFreePort();
  if (settings.port <= 0) usage("--port is required");
  if (settings.mode == "stream") return modeStream();
  if (settings.mode == "latency") return modeLatency();
  if (settings.mode == "ttfb") return modeTtfb();
  if (settings.mode == "many") return modeMany();
  usage("unknown mode");
}
