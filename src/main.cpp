#include "app/run.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

// main's argv is in the ANSI code page: the arguments are taken as UTF-16 and turned into
// UTF-8 like every other text inside the program. Standard output and error are binary,
// so a newline is written as "\n" alone, as on other systems.
int main() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  int argc = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 0; wide && i < argc; ++i) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string a(n > 0 ? static_cast<std::size_t>(n) : 1, '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, a.data(), n, nullptr, nullptr);
    a.resize(a.size() - 1);  // the converted terminator
    args.push_back(std::move(a));
  }
  if (wide) LocalFree(wide);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return qaro::app::run(static_cast<int>(args.size()), argv.data());
}
#else
int main(int argc, char** argv) { return qaro::app::run(argc, argv); }
#endif
