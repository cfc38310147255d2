/*
 * Test helpers for talking to the console over loopback HTTP/1.1. RawConnection keeps bytes it has
 * received but not yet used in a buffer between calls, so readHead, readBody and waitFor must be
 * called in that order for one reply. Any leftover bytes belong to the next reply. httpRequest
 * formats requests, and roundTrip sends one and reads one reply on a new connection. Console
 * starts the program in its own temporary directory, reads its port and page token, and sends
 * requests carrying that token.
 */
#include "console_fixture.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <regex>
#include <stdexcept>

#include "http_request.h"
#include "run_program.h"
#include "socket_io.h"

namespace qaro::test {
namespace fs = std::filesystem;

// Names match regardless of case, and the first match wins. nullopt means absent, which differs
// from an empty value.
std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalsIgnoreCase(n, name)) return v;
  }
  return std::nullopt;
}

// Counts duplicates, so tests can check that a header was sent exactly once.
std::size_t HttpReply::count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& h : headers) n += equalsIgnoreCase(h.first, name) ? 1 : 0;
  return n;
}

RawConnection::RawConnection(std::uint16_t port) : fd_(connectLoopback(port)) {}

RawConnection::~RawConnection() { close(); }

// Can be called more than once. With fd_ at -1, later send and fill return false instead of
// touching the descriptor.
void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawConnection::send(std::string_view bytes) { return fd_ >= 0 && sendAll(fd_, bytes); }

// Appends at most one recv's worth of bytes to buffer_. Returns false on timeout, error or peer
// close (recv returns 0). EINTR retries with the time left recomputed.
bool RawConnection::fill(std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0) return false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    char buf[65536];
    const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffer_.append(buf, static_cast<std::size_t>(got));
    return true;
  }
}

// Returns status 0 if the blank line does not arrive in time. head keeps the last header line's
// CRLF so the line loop always finds one. buffer_ loses the blank line and keeps any body bytes.
// Example: "HTTP/1.1 200 OK" gives sp = 8, and from_chars stops at the next space, giving 200.
HttpReply RawConnection::readHead(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  HttpReply reply;
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) return reply;
  }
  const std::string head = buffer_.substr(0, end + 2);
  buffer_.erase(0, end + 4);
  std::size_t at = head.find("\r\n");
  reply.statusLine = head.substr(0, at);
  const auto sp = reply.statusLine.find(' ');
  if (sp == std::string::npos) return reply;
  std::from_chars(reply.statusLine.data() + sp + 1, reply.statusLine.data() + reply.statusLine.size(),
                  reply.status);
  for (at += 2; at < head.size();) {
    const auto eol = head.find("\r\n", at);
    const std::string line = head.substr(at, eol - at);
    at = eol + 2;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // Only leading spaces are stripped from the value.
    reply.headers.emplace_back(line.substr(0, colon), value);
  }
  const auto te = reply.header("Transfer-Encoding");
  reply.chunked = te && equalsIgnoreCase(*te, "chunked");
  return reply;
}

// Returns true without reading for HEAD, 1xx, 204 and 304. Otherwise the framings are tried in
// this order: chunked, Content-Length, then read until close.
bool RawConnection::readBody(HttpReply& reply, bool headRequest, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (headRequest || reply.status < 200 || reply.status == 204 || reply.status == 304) return true;
  if (reply.chunked) {
    for (;;) {
      std::size_t eol;
      while ((eol = buffer_.find("\r\n")) == std::string::npos) {
        if (!fill(deadline)) return false;
      }
      std::size_t size = 0;
      // Hex size: "1a" gives 26. from_chars stops at the first non-hex character, such as an
      // extension's ';'.
      std::from_chars(buffer_.data(), buffer_.data() + eol, size, 16);
      if (size == 0) {
        // The last chunk, then trailers up to an empty line.
        std::size_t end;
        // Searching from eol lets the size line's CRLF and the empty line form "\r\n\r\n". For
        // "0\r\n\r\n", eol = 1, the match is at 1, and 5 bytes are erased.
        while ((end = buffer_.find("\r\n\r\n", eol)) == std::string::npos) {
          if (!fill(deadline)) return false;
        }
        buffer_.erase(0, end + 4);
        return true;
      }
      // Waits for the size line, its CRLF, the data and the CRLF that follows it.
      while (buffer_.size() < eol + 2 + size + 2) {
        if (!fill(deadline)) return false;
      }
      reply.body.append(buffer_, eol + 2, size);
      buffer_.erase(0, eol + 2 + size + 2);
    }
  }
  if (const auto length = reply.header("Content-Length")) {
    // std::stoul throws on a value that is not numeric.
    const std::size_t n = std::stoul(*length);
    while (buffer_.size() < n) {
      if (!fill(deadline)) return false;
    }
    reply.body = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return true;
  }
  // No framing: the body ends with the connection.
  while (fill(deadline)) {
  }
  // fill also fails on timeout, so the read counts as successful only if the close came before the
  // deadline.
  reply.body = std::exchange(buffer_, std::string());
  return std::chrono::steady_clock::now() < deadline;
}

// Status 0 marks failure in either part. The body gets only the time the head left, so the whole
// reply shares one limit.
HttpReply RawConnection::readReply(bool headRequest, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  HttpReply reply = readHead(limit);
  if (reply.status == 0) return reply;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (!readBody(reply, headRequest, left)) reply.status = 0;
  return reply;
}

// Leaves buffer_ as it is, so a later readBody still receives the awaited text.
bool RawConnection::waitFor(std::string_view text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (buffer_.find(text) == std::string::npos) {
    if (!fill(deadline)) return false;
  }
  return true;
}

// True when the peer closes, on error, or when fd_ is already closed. Data that arrives meanwhile
// is discarded.
bool RawConnection::waitClosed(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (fd_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;
    if (n == 0) return false;
    char buf[4096];
    const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return true;
  }
  return true;
}

// Headers are given as whole "Name: value" lines. POST always gets a Content-Length, even 0, so
// the server does not wait for a body.
std::string httpRequest(std::string_view method, std::string_view target, std::uint16_t port,
                        const std::vector<std::string>& headers, std::string_view body) {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(port) + "\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  if (!body.empty() || method == "POST") out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return out + "\r\n" + std::string(body);
}

// Status 0 if the request could not be sent.
HttpReply roundTrip(std::uint16_t port, std::string_view request, bool headRequest) {
  RawConnection c(port);
  if (!c.send(request)) return {};
  return c.readReply(headRequest);
}

Console::Console(const std::vector<std::string>& extraArgs,
                 const std::map<std::string, std::optional<std::string>>& env) {
  // pid plus a per-process serial keeps directories apart both across fixtures in one process and
  // across test processes.
  static std::atomic<int> serial{0};
  dir_ = fs::temp_directory_path() / ("qaro-console-" + std::to_string(getpid()) + "-" + std::to_string(serial++));
  fs::remove_all(dir_);
  fs::create_directories(binDir());

  RunningProgram::Options o;
  o.env["QARO_LOCAL_CONFIG"] = (dir_ / "engines.json").string();
  o.env["PATH"] = binDir().string();  // no "ollama" here: it is not launchable
  // Proxy variables are mapped to nullopt, as the env argument may also do. env is applied
  // afterwards and can override them.
  for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
    o.env[v] = std::nullopt;
  }
  for (const auto& [k, v] : env) o.env[k] = v;
  o.workDir = dir_.string();
  // Port 0 lets the program choose its port, which is then read from its banner. A result of 0
  // means no banner was found.
  std::vector<std::string> args{"-no-browser", "-relay-url=", "-port", "0"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  program_ = std::make_unique<RunningProgram>(programPath(), args, o);

  port_ = consolePortOf(*program_);
  if (port_ == 0) throw std::runtime_error("no banner from the program; its output: " + program_->err());
  const HttpReply page = get("/");
  std::smatch m;
  // The token is the first run of 48 lowercase hex digits in the root page.
  if (page.status != 200 || !std::regex_search(page.body, m, std::regex("[0-9a-f]{48}"))) {
    throw std::runtime_error("no console token in the page: " + page.statusLine);
  }
  token_ = m.str();
}

Console::~Console() {
  // The program is stopped before its working directory is removed. The error_code overload keeps
  // the destructor from throwing.
  program_.reset();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void Console::writeEngines(const std::string& json) const {
  // Truncates on every write, so a test can replace the engine list partway through.
  std::ofstream(dir_ / "engines.json", std::ios::binary | std::ios::trunc) << json;
}

HttpReply Console::get(std::string_view target, const std::vector<std::string>& headers) const {
  return roundTrip(port_, httpRequest("GET", target, port_, headers));
}

HttpReply Console::api(std::string_view method, std::string_view target, std::string_view body) const {
  return roundTrip(port_, httpRequest(method, target, port_, {"X-QARO-Token: " + token_}, body));
}

bool builtinPortsClosed() {
  // True only if none of these five ports accepts a loopback connection.
  for (std::uint16_t p : {1234, 8000, 8080, 8081, 11434}) {
    const int fd = connectLoopback(p);
    if (fd >= 0) {
      ::close(fd);
      return false;
    }
  }
  return true;
}

std::string engineRecord(const std::string& id, const std::string& name, const std::string& kind,
                         const std::string& base, long long port, bool running, const std::string& models,
                         const std::string& detail, bool launchable, const std::string& label) {
  // Keys come in a fixed order and values are spliced in raw, so models must already be JSON text,
  // such as "null".
  return R"({"id":")" + id + R"(","name":")" + name + R"(","kind":")" + kind + R"(","base_url":")" + base +
         R"(","port":)" + std::to_string(port) + R"(,"running":)" + (running ? "true" : "false") +
         R"(,"models":)" + models + R"(,"detail":")" + detail + R"(","launchable":)" +
         (launchable ? "true" : "false") + R"(,"launch_label":")" + label + R"("})";
}

std::vector<std::string> builtinsStopped() {
  const auto stopped = [](const std::string& id, const std::string& name, const std::string& kind, int port,
                          const std::string& label = "") {
    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/v1";
    // Ollama is probed at /api/tags on 11434, while the others use the base plus /models. Only
    // Ollama gets a launch label.
    const std::string probe = kind == "ollama" ? "http://127.0.0.1:11434/api/tags" : base + "/models";
    return engineRecord(id, name, kind, base, port, false, "null", "GET " + probe + ": connection refused", false,
                        label);
  };
  return {stopped("lmstudio", "LM Studio", "lmstudio", 1234), stopped("vllm", "vLLM", "vllm", 8000),
          stopped("openai-8080", "OpenAI-compatible :8080", "openai", 8080),
          stopped("openai-8081", "OpenAI-compatible :8081", "openai", 8081),
          stopped("ollama", "Ollama", "ollama", 11434, "ollama serve")};
}

}  // namespace qaro::test
