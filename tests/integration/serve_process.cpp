/*
 * Starts the program under test with the given arguments and environment, and offers what the
 * relay and hand-off tests share: its standard error split into lines, the console port read from
 * the startup banner, and a single HTTP GET sent to that console.
 */
#include "serve_process.h"

#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "run_program.h"
#include "socket_io.h"

namespace qaro::test {

ServeProcess::ServeProcess(const std::vector<std::string>& args, const Env& env)
    : RunningProgram(programPath(), args, Options{env, ""}) {}

// Keeps only text up to the last newline, so a line still being written is left out; for example
// "a\nb\nc" gives {"a", "b"}.
std::vector<std::string> ServeProcess::lines() const {
  const std::string text = err();
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  return out;
}

std::uint16_t ServeProcess::consolePort() {
  const std::uint16_t port = consolePortOf(*this);
  // A port of 0 is taken to mean that no banner line gave an address.
  if (port == 0) throw std::runtime_error("no banner line with the console's address");
  return port;
}

std::string consoleRequest(std::uint16_t port, const std::string& target, const std::vector<std::string>& headers) {
  const int fd = connectLoopback(port);
  if (fd < 0) throw std::runtime_error("cannot connect to the console on port " + std::to_string(port));
  // "Connection: close" makes the console end its reply by closing, which is what ends the receive
  // loop below.
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const std::string& h : headers) request += h + "\r\n";
  request += "Connection: close\r\n\r\n";
  blockSigpipeInThisThread();
  std::string reply;
  if (sendAll(fd, request)) {
    char buffer[16384];
    // Reads until the peer closes (0) or an error (-1); the reply is raw, with status line and
    // headers, and stays empty when sending failed.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

}  // namespace qaro::test
