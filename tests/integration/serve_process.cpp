#include "serve_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "run_program.h"
#include "socket_io.h"

extern char** environ;

namespace qaro::test {

ServeProcess::ServeProcess(const std::vector<std::string>& args, const Env& env) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : env) {
    if (value) {
      merged[name] = *value;
    } else {
      merged.erase(name);
    }
  }
  std::vector<std::string> envStrings;
  for (const auto& [name, value] : merged) envStrings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argStrings{programPath()};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    throw std::runtime_error("spawn " + argStrings[0] + ": " + std::strerror(rc));
  }
  reader_ = std::thread([this, out = outPipe[0], err = errPipe[0]] { collect(out, err); });
}

ServeProcess::~ServeProcess() {
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipes reach their end with the process: the reader returns by itself.
  reader_.join();
}

void ServeProcess::collect(int outFd, int errFd) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (pollfd& p : fds) {
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(p.fd);
        p.fd = -1;
        --open;
        continue;
      }
      if (p.fd == errFd) {
        {
          std::lock_guard lock(mutex_);
          err_.append(buffer, static_cast<std::size_t>(n));
        }
        grew_.notify_all();
      }
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
}

std::vector<std::string> ServeProcess::lines() const {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    text = err_;
  }
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  return out;
}

std::optional<std::string> ServeProcess::waitForLine(const std::string& text, std::chrono::milliseconds limit) {
  std::optional<std::string> found;
  const auto match = [&] {
    std::size_t start = 0;
    for (std::size_t end; (end = err_.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = err_.substr(start, end - start);
      if (line.find(text) != std::string::npos) {
        found = line;
        return true;
      }
    }
    return false;
  };
  std::unique_lock lock(mutex_);
  grew_.wait_for(lock, limit, match);
  return found;
}

std::uint16_t ServeProcess::consolePort() {
  const std::string marker = "Local UI fallback: http://127.0.0.1:";
  const auto line = waitForLine(marker);
  if (!line) throw std::runtime_error("no banner line \"" + marker + "\"");
  return static_cast<std::uint16_t>(std::stoi(line->substr(line->find(marker) + marker.size())));
}

std::string consoleRequest(std::uint16_t port, const std::string& target, const std::vector<std::string>& headers) {
  const int fd = connectLoopback(port);
  if (fd < 0) throw std::runtime_error("cannot connect to the console on port " + std::to_string(port));
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const std::string& h : headers) request += h + "\r\n";
  request += "Connection: close\r\n\r\n";
  blockSigpipeInThisThread();
  std::string reply;
  if (sendAll(fd, request)) {
    char buffer[16384];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

}  // namespace qaro::test
