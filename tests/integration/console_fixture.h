#pragma once
// The console service as its clients meet it: the real program in serve mode on a port
// of the system's choosing, with its own engines file and search path, and a hand-made
// HTTP client over a plain socket so that every byte of a request is the test's.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "running_program.h"

namespace qaro::test {

using namespace std::chrono_literals;

struct HttpReply {
  int status = 0;  // 0: no reply came
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;

  std::optional<std::string> header(std::string_view name) const;  // first value, any case
  std::size_t count(std::string_view name) const;
};

// One client connection to 127.0.0.1, read with explicit limits.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // The next reply's status line and headers; status 0 when none came within `limit`.
  HttpReply readHead(std::chrono::milliseconds limit = 10s);
  // The body of `reply` by its framing (none after a HEAD request); false when it did
  // not end within `limit`.
  bool readBody(HttpReply& reply, bool headRequest = false, std::chrono::milliseconds limit = 10s);
  HttpReply readReply(bool headRequest = false, std::chrono::milliseconds limit = 10s);
  // Waits until the bytes received and not yet taken as a reply contain `text`.
  bool waitFor(std::string_view text, std::chrono::milliseconds limit = 10s);
  // True when the peer ends the connection (end of stream or reset) within `limit`;
  // whatever it sends before is dropped.
  bool waitClosed(std::chrono::milliseconds limit);
  void close();

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
};

// A request with "Host: 127.0.0.1:PORT" first, the given header lines, and a
// Content-Length whenever there is a body or the method is POST.
std::string httpRequest(std::string_view method, std::string_view target, std::uint16_t port,
                        const std::vector<std::string>& headers = {}, std::string_view body = "");

// Sends the bytes on a new connection and reads one reply.
HttpReply roundTrip(std::uint16_t port, std::string_view request, bool headRequest = false);

// The program in serve mode, with a temporary folder for its engines file, its search
// path and its working folder.
class Console {
 public:
  // `extraArgs` follow "-no-browser -relay-url= -port 0" (a later option wins); `env`
  // adds to the environment.
  explicit Console(const std::vector<std::string>& extraArgs = {},
                   const std::map<std::string, std::optional<std::string>>& env = {});
  ~Console();

  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path binDir() const { return dir_ / "bin"; }
  RunningProgram& program() { return *program_; }

  // Written before every request that scans, so each test may change it at will.
  void writeEngines(const std::string& json) const;

  HttpReply get(std::string_view target, const std::vector<std::string>& headers = {}) const;
  // A guarded route, with the token.
  HttpReply api(std::string_view method, std::string_view target, std::string_view body = "") const;

 private:
  std::filesystem::path dir_;
  std::unique_ptr<RunningProgram> program_;
  std::uint16_t port_ = 0;
  std::string token_;
};

// True when none of the built-in engine ports answers on this machine.
bool builtinPortsClosed();

// The compact JSON form of an engine record.
std::string engineRecord(const std::string& id, const std::string& name, const std::string& kind,
                         const std::string& base, long long port, bool running, const std::string& models,
                         const std::string& detail, bool launchable = false, const std::string& label = "");

// The five built-in records as a scan finds them with nothing answering, by port.
std::vector<std::string> builtinsStopped();

}  // namespace qaro::test
