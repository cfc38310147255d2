// Windows side of the operating-system layer. Texts are UTF-8 inside the program and
// UTF-16 at the system boundary.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <vector>

#include "platform/platform.h"

namespace qaro::platform {
namespace {

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  // The first call only measures the UTF-16 length; the second fills a buffer of exactly that
  // size.
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string systemMessage(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // Falls back to "error N" when the system has no text for the code. Trailing newlines and a full
  // stop are then trimmed, so the message fits inside the caller's sentence.
  std::string out = n ? narrow(std::wstring_view(text, n)) : "error " + std::to_string(code);
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) out.pop_back();
  return out;
}

std::string lowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool isRegularFile(const std::string& path) {
  const DWORD attrs = GetFileAttributesW(widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// PATHEXT entries are lower-cased, given a leading dot when it is missing, and dropped when empty,
// so "EXE;;.Cmd" gives .exe and .cmd. An empty PATHEXT falls back to .com, .exe, .bat and .cmd.
std::vector<std::string> executableExtensions() {
  std::string list = envText("PATHEXT");
  if (list.empty()) list = ".com;.exe;.bat;.cmd";
  std::vector<std::string> exts;
  std::string_view rest(list);
  while (!rest.empty()) {
    const auto cut = rest.find(';');
    std::string e = lowerAscii(std::string(rest.substr(0, cut)));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (e.empty()) continue;
    if (e[0] != '.') e = "." + e;
    exts.push_back(std::move(e));
  }
  return exts;
}

// `file` as given when it already carries an executable extension, else with one added.
std::optional<std::string> probeFile(const std::string& file, const std::vector<std::string>& exts) {
  const std::string lower = lowerAscii(file);
  for (const std::string& e : exts) {
    // A name that already ends in a listed extension, compared without case, is taken as written,
    // so git.EXE matches .exe. Otherwise each extension is appended in list order, so git tries
    // git.com before git.exe.
    if (lower.size() > e.size() && lower.compare(lower.size() - e.size(), e.size(), e) == 0 && isRegularFile(file)) {
      return file;
    }
  }
  for (const std::string& e : exts) {
    if (isRegularFile(file + e)) return file + e;
  }
  return std::nullopt;
}

bool isAbsolute(std::string_view p) {
  // Absolute means a drive letter followed by a separator, or a path starting with two separators
  // as in a UNC share; C:dir and a single leading backslash are not absolute.
  return (p.size() >= 3 && p[1] == ':' && (p[2] == '\\' || p[2] == '/')) ||
         (p.size() >= 2 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/'));
}

}  // namespace

std::optional<std::string> getEnv(const std::string& name) {
  const std::wstring wname = widen(name);
  // The error is reset first because a zero length also comes back for a variable that is set but
  // empty; only ERROR_ENVVAR_NOT_FOUND then means unset.
  SetLastError(ERROR_SUCCESS);
  const DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  // The first call's length counts the terminating null, while the second returns the length
  // without it, so the resize drops that null.
  std::wstring value(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(got);
  return narrow(value);
}

char pathSeparator() { return '\\'; }

std::string configBaseDir() {
  if (std::string v = envText("LOCALAPPDATA"); !v.empty()) return v;
  return envText("APPDATA");
}

FileRead readFile(const std::string& path) {
  FileRead r;
  // The share flags let the file be read while other processes write to it, rename it or delete
  // it.
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
      r.outcome = FileRead::Outcome::NotFound;
    } else {
      r.outcome = FileRead::Outcome::Failed;
      r.error = "open " + path + ": " + systemMessage(err);
    }
    return r;
  }
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      r.outcome = FileRead::Outcome::Failed;
      r.error = "read " + path + ": " + systemMessage(GetLastError());
      r.content.clear();
      break;
    }
    if (n == 0) break;
    r.content.append(buf, n);
  }
  CloseHandle(h);
  return r;
}

Result<std::string> findExecutable(std::string_view command) {
  const std::string cmd(command);
  if (cmd.empty()) return Error("exec: no command");
  const auto exts = executableExtensions();
  // A command holding a drive colon or either slash is probed as given, relative or not, without
  // any PATH search.
  if (cmd.find_first_of(":\\/") != std::string::npos) {
    if (auto found = probeFile(cmd, exts)) return *found;
    return Error("exec: \"" + cmd + "\": file does not exist");
  }
  const std::string path = envText("PATH");
  std::string_view rest(path);
  while (!rest.empty()) {
    const auto cut = rest.find(';');
    std::string dir(rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    // PATH entries may be wrapped in double quotes, which are removed before the absolute test.
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    // The current folder is never searched: a relative entry means it.
    if (dir.empty() || !isAbsolute(dir)) continue;
    if (auto found = probeFile(joinPath({dir, cmd}), exts)) return *found;
  }
  return Error("exec: \"" + cmd + "\": executable file not found in %PATH%");
}

namespace {

// One argument as CommandLineToArgvW will read it back.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  // Follows the CommandLineToArgvW backslash rule: backslashes before a quote are doubled and the
  // quote escaped, and a trailing run is doubled before the closing quote. For example a\"b is
  // written as "a\\\"b", and an empty argument as "".
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
    else line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

}  // namespace

Result<ChildProcess> startProcess(const ProcessSpec& spec) {
  auto program = findExecutable(spec.program);
  if (!program) return program.error();

  std::wstring commandLine;
  appendQuoted(commandLine, widen(program.value()));
  for (const std::string& a : spec.args) {
    commandLine += L' ';
    appendQuoted(commandLine, widen(a));
  }

  // The NUL handle must be inheritable, and bInheritHandles TRUE, for the child to receive it as
  // its standard streams. The attribute list then limits inheritance to this one handle.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  // Only the NUL handle is inherited, not our sockets.
  SIZE_T attrSize = 0;
  // This first call only reports the buffer size needed for one attribute.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<unsigned char> attrBuffer(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuffer.data());
  InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize);
  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &nul, sizeof nul, nullptr, nullptr);

  STARTUPINFOEXW six{};
  six.StartupInfo.cb = sizeof six;
  six.lpAttributeList = attrs;
  STARTUPINFOW& si = six.StartupInfo;
  si.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = si.hStdOutput = si.hStdError = nul;

  PROCESS_INFORMATION pi{};
  const std::wstring app = widen(program.value());
  const std::wstring dir = widen(spec.workDir);
  // CreateProcessW may write into its command line, so a mutable buffer is passed. Its first
  // argument is the resolved path, which also stands as argv[0].
  const BOOL ok = CreateProcessW(app.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                 CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                 spec.workDir.empty() ? nullptr : dir.c_str(), &si, &pi);
  // The error is captured at once, before the clean-up calls below can overwrite it.
  const DWORD err = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!ok) return Error("start " + program.value() + ": " + systemMessage(err));
  // The thread handle is not needed; the process handle stays open in child.handle until it is
  // released.
  CloseHandle(pi.hThread);

  ChildProcess child;
  child.pid = static_cast<long>(pi.dwProcessId);
  child.handle = pi.hProcess;
  return child;
}

Result<ChildProcess> openInBrowser(const std::string& url) {
  // The URL protocol handler, started directly: "&" in a portal link stays as it is.
  return startProcess({"rundll32", {"url.dll,FileProtocolHandler", url}, ""});
}

void reapProcess(const ChildProcess& child) {
  // Closing the process handle is all this releases; unlike the POSIX side, it does not wait for
  // the child.
  if (child.handle) CloseHandle(static_cast<HANDLE>(child.handle));
}

}  // namespace qaro::platform
