/*
 * Starts executables with posix_spawn and collects their output. spawnChild builds the environment
 * and argv, connects stdout and stderr to pipes and stdin to /dev/null, and returns the pid with
 * the read ends. runProgram polls both pipes until each reaches end of file, sends SIGKILL once
 * options.limit has passed, then reaps the child and reports its exit status, output and elapsed
 * time.
 */
#include "run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace qaro::test {

std::string programPath() {
#ifdef QARO_PROGRAM_PATH
  return QARO_PROGRAM_PATH;
#else
  // posix_spawn does not search PATH, so this bare name is used as a relative path.
  return "qaro-connect";
#endif
}

SpawnedChild spawnChild(const std::string& path, const std::vector<std::string>& args,
                        const std::map<std::string, std::optional<std::string>>& edits, const std::string& workDir) {
  // Copying the environment into a map lets edits replace or remove variables by name; entries
  // without '=' are dropped, and the child sees its variables sorted by name.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : edits) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // envp and argv point into envStrings and argStrings, which stay alive until posix_spawn has
  // returned.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argStrings{path};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int outPipe[2], errPipe[2];
  // The pipe ends are close-on-exec; the dup2 actions give the child its own copies on 1 and 2
  // without that flag.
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
  if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its write ends, so the read ends report end of file once every writer has
  // exited.
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    // posix_spawn returns an error number instead of setting errno, hence strerror(rc).
    throw std::runtime_error("spawn " + path + ": " + std::strerror(rc));
  }
  return {pid, outPipe[0], errPipe[0]};
}

ProgramRun runProgram(const std::string& path, const std::vector<std::string>& args, const ProgramOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  const SpawnedChild child = spawnChild(path, args, options.env, options.workDir);
  const pid_t pid = child.pid;

  ProgramRun run;
  pollfd fds[2] = {{child.outFd, POLLIN, 0}, {child.errFd, POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  bool killed = false;
  while (open > 0) {
    const auto left = options.limit - (std::chrono::steady_clock::now() - start);
    if (left <= std::chrono::milliseconds(0) && !killed) {
      kill(pid, SIGKILL);
      killed = true;
    }
    // Truncation to milliseconds plus one rounds up: 2.7 ms left gives a 3 ms poll, and 0.4 ms
    // gives 1 ms instead of a busy 0. After the kill, polls wait one second at a time until both
    // pipes end.
    const int wait = killed ? 1000 : static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1;
    if (poll(fds, 2, wait) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR also lead to a read, whose 0 or error result closes that pipe and ends
      // the loop once both are closed.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // A child ended by a signal, including the timeout kill, reports -1.
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return run;
}

}  // namespace qaro::test
