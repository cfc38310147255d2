/*
 * Keeps a spawned program running alongside a test. The constructor starts it with spawnChild and
 * a reader thread, and collect() appends its stdout and stderr to out_ and err_ under mutex_,
 * notifying grew_ after every poll round. waitForLine() waits on grew_ for a stderr line
 * containing the given text. The destructor kills and reaps the child, then joins the reader once
 * the pipes reach end of file.
 */
#include "running_program.h"

#include "run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>


namespace qaro::test {

RunningProgram::RunningProgram(const std::string& path, const std::vector<std::string>& args,
                               const Options& options) {
  const SpawnedChild child = spawnChild(path, args, options.env, options.workDir);
  pid_ = child.pid;
  // The reader thread owns both read ends and closes them when it finishes.
  reader_ = std::thread([this, o = child.outFd, e = child.errFd] { collect(o, e); });
}

RunningProgram::~RunningProgram() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    // waitpid is retried on EINTR so the killed child is always reaped before the join.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // The pipes reach end of file once the program is gone (its children get /dev/null).
  if (reader_.joinable()) reader_.join();
}

void RunningProgram::collect(int outFd, int errFd) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&out_, &err_};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[16384];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        std::lock_guard lock(mutex_);
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
    grew_.notify_all();
  }
  for (const pollfd& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  grew_.notify_all();
}

std::optional<std::string> RunningProgram::waitForLine(const std::string& text, std::chrono::milliseconds limit) {
  std::optional<std::string> found;
  const auto match = [&] {
    std::size_t start = 0;
    // Only lines ending in a newline are matched. The whole of err_ is scanned each time, so a
    // line written before the call also counts.
    for (std::size_t end; (end = err_.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = err_.substr(start, end - start);
      if (line.find(text) != std::string::npos) {
        found = line;
        return true;
      }
    }
    // With no match, the wait ends once collect() has finished, leaving found empty.
    return closed_;
  };
  std::unique_lock lock(mutex_);
  grew_.wait_for(lock, limit, match);
  return found;
}

std::string RunningProgram::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

std::string RunningProgram::out() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::uint16_t consolePortOf(RunningProgram& program) {
  static const std::string marker = "Local UI fallback: http://127.0.0.1:";
  const auto line = program.waitForLine(marker);
  if (!line) return 0;
  const auto at = line->find(marker) + marker.size();
  return static_cast<std::uint16_t>(std::stoul(line->substr(at)));
}

}  // namespace qaro::test
