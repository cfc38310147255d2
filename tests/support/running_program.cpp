#include "running_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace qaro::test {

RunningProgram::RunningProgram(const std::string& path, const std::vector<std::string>& args,
                               const Options& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : options.env) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argStrings{path};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    throw std::runtime_error("pipe");
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!options.workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());

  const int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    throw std::runtime_error("spawn " + path + ": " + std::strerror(rc));
  }
  reader_ = std::thread([this, o = outPipe[0], e = errPipe[0]] { collect(o, e); });
}

RunningProgram::~RunningProgram() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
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
    for (std::size_t end; (end = err_.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = err_.substr(start, end - start);
      if (line.find(text) != std::string::npos) {
        found = line;
        return true;
      }
    }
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
