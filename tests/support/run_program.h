#pragma once
// Runs the real program (or any executable) as a child process and collects its output.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qaro::test {

struct ProgramRun {
  int status = -1;  // exit status, or -1 when killed
  std::string out;
  std::string err;
  std::chrono::milliseconds elapsed{0};
};

struct ProgramOptions {
  // Variables set (or, with std::nullopt, removed) on top of this process's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string workDir;  // empty: inherit
  std::chrono::milliseconds limit{30'000};  // killed after this long
};

ProgramRun runProgram(const std::string& path, const std::vector<std::string>& args,
                      const ProgramOptions& options = {});

// A started child with its standard output and error on pipes (read ends here) and its
// standard input on /dev/null. Throws when it cannot be started.
struct SpawnedChild {
  int pid = -1;
  int outFd = -1;
  int errFd = -1;
};
SpawnedChild spawnChild(const std::string& path, const std::vector<std::string>& args,
                        const std::map<std::string, std::optional<std::string>>& env, const std::string& workDir);

// The path of the built qaro-connect binary.
std::string programPath();

}  // namespace qaro::test
