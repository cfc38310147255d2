#pragma once
// A program left running in the background (serve mode): its standard error and output
// are collected while it runs, lines are awaited with limits, and the process is killed
// by its PID and reaped when the object goes.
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

class RunningProgram {
 public:
  struct Options {
    // Variables set (or, with std::nullopt, removed) on top of this process's environment.
    std::map<std::string, std::optional<std::string>> env;
    std::string workDir;  // empty: inherit
  };

  RunningProgram(const std::string& path, const std::vector<std::string>& args, const Options& options);
  ~RunningProgram();  // SIGKILL by PID, then reaped
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  pid_t pid() const { return pid_; }

  // The first complete line of standard error containing `text` (without its newline);
  // none when it has not appeared within `limit` or the program has closed its output.
  std::optional<std::string> waitForLine(const std::string& text,
                                         std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::string err() const;
  std::string out() const;

 private:
  void collect(int outFd, int errFd);

  pid_t pid_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable grew_;
  std::string out_, err_;
  bool closed_ = false;
  std::thread reader_;
};

// The console's port from the banner line "Local UI fallback: http://127.0.0.1:PORT/";
// 0 when the line did not come within 10 s.
std::uint16_t consolePortOf(RunningProgram& program);

}  // namespace qaro::test
