#pragma once
// The operating-system layer: environment, files, paths, executable lookup.
// One header; posix.cpp and windows.cpp implement it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/error.h"

namespace qaro::platform {

// The variable's value, or none when it is not set (set-but-empty gives "").
std::optional<std::string> getEnv(const std::string& name);

// The variable's value; unset and empty both give "".
std::string envText(const std::string& name);

// The platform's path separator: '\\' on Windows, '/' elsewhere.
char pathSeparator();

// Joins the non-empty parts with the separator and cleans the result lexically:
// repeated separators collapsed, "." and ".." resolved (on Windows "/" becomes "\\").
std::string joinPath(const std::vector<std::string_view>& parts);
std::string cleanPath(std::string_view path);

// The folder under which the program looks for its settings folder: LOCALAPPDATA,
// else APPDATA; on POSIX systems then XDG_CONFIG_HOME, else $HOME/.config.
std::string configBaseDir();

struct FileRead {
  enum class Outcome { Ok, NotFound, Failed };
  Outcome outcome = Outcome::Ok;
  std::string content;  // Ok: the whole file
  std::string error;    // Failed: "open PATH: reason" or "read PATH: reason"
};

// Reads a whole file. A missing file, or a missing folder on its path, is NotFound.
FileRead readFile(const std::string& path);

// Finds an executable the way a shell would, never taking a match from the current
// folder alone. Commands holding a separator are checked as given.
Result<std::string> findExecutable(std::string_view command);

struct ProcessSpec {
  std::string program;            // a bare name is looked up like findExecutable does
  std::vector<std::string> args;  // each passed as one argument
  std::string workDir;            // empty: inherit the current folder
};

// A started child. POSIX: `pid`, and `exitFd` (a pidfd, readable once the child has
// ended) or -1. Windows: `handle`, the process handle.
struct ChildProcess {
  long pid = 0;
  int exitFd = -1;
  void* handle = nullptr;
};

// Starts a detached program: standard streams on the null device, no console window,
// not reached by the console's Ctrl+C (a new session on POSIX). Returns once started.
Result<ChildProcess> startProcess(const ProcessSpec& spec);

// Hands a URL to the user's browser: $BROWSER or xdg-open on POSIX systems, the URL
// protocol handler (rundll32 url.dll,FileProtocolHandler) on Windows. The URL is one
// argument; no shell is involved.
Result<ChildProcess> openInBrowser(const std::string& url);

// Collects a child that has ended (or waits until it does) and releases its handles.
void reapProcess(const ChildProcess& child);

}  // namespace qaro::platform
