// POSIX side of the operating-system layer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace qaro::platform {
namespace {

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
  while (true) {
    const auto cut = rest.find(':');
    const std::string_view dir = rest.substr(0, cut);
    // Relative entries (and the empty one) mean the current folder: never searched.
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = std::string(dir) + "/" + cmd;
      if (isExecutableFile(candidate)) return cleanPath(candidate);
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return Error(notFound);
}

}  // namespace qaro::platform
