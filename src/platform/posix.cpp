// POSIX side of the operating-system layer.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

extern char** environ;

namespace qaro::platform {
namespace {

// Requires a regular file with some execute bit that access() also lets this process run; a
// missing file or a folder gives false.
bool isExecutableFile(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  return (st.st_mode & 0111) != 0 && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> getEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

char pathSeparator() { return '/'; }

// Checked in order LOCALAPPDATA, APPDATA, XDG_CONFIG_HOME, each taken only when non-empty, then
// HOME/.config. With none of them set the result is empty.
std::string configBaseDir() {
  for (const char* name : {"LOCALAPPDATA", "APPDATA", "XDG_CONFIG_HOME"}) {
    if (std::string v = envText(name); !v.empty()) return v;
  }
  if (std::string home = envText("HOME"); !home.empty()) return joinPath({home, ".config"});
  return {};
}

FileRead readFile(const std::string& path) {
  FileRead r;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // ENOTDIR covers a path that runs through a file where a folder is expected, so it counts as
    // not found as well.
    if (err == ENOENT || err == ENOTDIR) {
      r.outcome = FileRead::Outcome::NotFound;
    } else {
      r.outcome = FileRead::Outcome::Failed;
      r.error = "open " + path + ": " + std::strerror(err);
    }
    return r;
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      r.content.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      r.outcome = FileRead::Outcome::Failed;
      r.error = "read " + path + ": " + std::strerror(errno);
      r.content.clear();
      break;
    }
  }
  ::close(fd);
  return r;
}

Result<std::string> findExecutable(std::string_view command) {
  const std::string cmd(command);
  const std::string notFound = "exec: \"" + cmd + "\": executable file not found in $PATH";
  if (cmd.empty()) return Error("exec: no command");
  if (cmd.find('/') != std::string::npos) {
    if (isExecutableFile(cmd)) return cmd;
    return Error("exec: \"" + cmd + "\": not an executable file");
  }
  const std::string path = envText("PATH");
  std::string_view rest(path);
  // The loop runs once more after the last colon, so a trailing empty entry is seen. An empty PATH
  // yields a single empty entry, which is skipped.
  while (true) {
    const auto cut = rest.find(':');
    const std::string_view dir = rest.substr(0, cut);
    // Relative entries (and the empty one) mean the current folder: never searched.
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = std::string(dir) + "/" + cmd;
      // The match is returned cleaned, so a PATH entry /usr//bin gives /usr/bin/cmd.
      if (isExecutableFile(candidate)) return cleanPath(candidate);
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return Error(notFound);
}

Result<ChildProcess> startProcess(const ProcessSpec& spec) {
  auto program = findExecutable(spec.program);
  if (!program) return program.error();
  // The child may change folder before it starts: pin a relative program to ours.
  if (program.value()[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) program = cleanPath(std::string(cwd) + "/" + program.value());
  }

  // The child's argv[0] is the command as the caller wrote it, not the resolved path.
  std::vector<std::string> argStrings{spec.program};
  argStrings.insert(argStrings.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptors 0 to 2 are reopened on /dev/null: input read-only, output and error write-only.
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  if (!spec.workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.workDir.c_str());
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Our sockets are not close-on-exec: without this a booted engine would keep the
  // console's listening port (and every open connection) after we are gone.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // The child starts with no blocked signals and SIGPIPE back at its default action, whatever this
  // process has set.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A session of its own: the console's Ctrl+C does not reach a booted engine.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.value().c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    std::string where = program.value();
    if (!spec.workDir.empty()) where += " in " + spec.workDir;
    return Error("start " + where + ": " + std::strerror(rc));
  }

  ChildProcess child;
  child.pid = pid;
#ifdef SYS_pidfd_open
  // When the pidfd_open syscall fails it returns -1, leaving exitFd negative so reapWhenDone falls
  // back to a waiting thread.
  child.exitFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#endif
  return child;
}

Result<ChildProcess> openInBrowser(const std::string& url) {
  std::string browser = envText("BROWSER");
  if (browser.empty()) browser = "xdg-open";
  return startProcess({browser, {url}, ""});
}

void reapProcess(const ChildProcess& child) {
  int status = 0;
  // Blocks until the child has ended, retrying only when a signal interrupts the wait, and then
  // closes the pidfd if there is one.
  while (::waitpid(static_cast<pid_t>(child.pid), &status, 0) < 0 && errno == EINTR) {
  }
  if (child.exitFd >= 0) ::close(child.exitFd);
}

}  // namespace qaro::platform
