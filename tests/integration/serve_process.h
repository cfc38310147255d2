#pragma once
// The real program started in the background (serve mode) for relay and hand-off tests:
// its output is collected while it runs, lines are awaited with limits, and the process
// is killed by its PID and reaped when the object goes.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qaro::test {

class ServeProcess {
 public:
  using Env = std::map<std::string, std::optional<std::string>>;  // nullopt: removed

  ServeProcess(const std::vector<std::string>& args, const Env& env);
  ~ServeProcess();
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  // The first line of standard error containing `text` (without its newline), once it
  // has been written; none when it has not appeared within `limit`.
  std::optional<std::string> waitForLine(const std::string& text,
                                         std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Every complete line of standard error so far.
  std::vector<std::string> lines() const;
  // The console's port, read from the banner line "Local UI fallback: http://127.0.0.1:PORT/".
  std::uint16_t consolePort();

 private:
  void collect(int outFd, int errFd);

  pid_t pid_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable grew_;
  std::string err_;
  std::thread reader_;
};

// One HTTP/1.1 exchange with the console on 127.0.0.1 (Connection: close): the raw reply.
std::string consoleRequest(std::uint16_t port, const std::string& target,
                           const std::vector<std::string>& headers = {});

}  // namespace qaro::test
