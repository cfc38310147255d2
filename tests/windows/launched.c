/* A stand-in for an engine that QARO Connect boots: it writes what it was started with
 * to the file named by its first argument, so the smoke suite can check the arguments,
 * the folder, the hidden window and the standard streams. */
#include <windows.h>
#include <shellapi.h>
#include <stdio.h>

static const char *fileType(HANDLE h) {
  if (h == NULL || h == INVALID_HANDLE_VALUE) return "none";
  switch (GetFileType(h)) {
    case FILE_TYPE_CHAR: return "char";
    case FILE_TYPE_DISK: return "disk";
    case FILE_TYPE_PIPE: return "pipe";
    default: return "unknown";
  }
}

int main(void) {
  int argc = 0;
  wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc < 2) return 2;
  FILE *out = _wfopen(argv[1], L"wb");
  if (!out) return 3;
  for (int i = 2; i < argc; ++i) fprintf(out, "arg [%ls]\n", argv[i]);
  STARTUPINFOW si;
  GetStartupInfoW(&si);
  fprintf(out, "console %s\n", GetConsoleWindow() ? "window" : "none");
  fprintf(out, "show %s %u\n", (si.dwFlags & STARTF_USESHOWWINDOW) ? "set" : "unset", (unsigned)si.wShowWindow);
  fprintf(out, "stdin %s\nstdout %s\nstderr %s\n", fileType(GetStdHandle(STD_INPUT_HANDLE)),
          fileType(GetStdHandle(STD_OUTPUT_HANDLE)), fileType(GetStdHandle(STD_ERROR_HANDLE)));
  wchar_t cwd[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, cwd);
  fprintf(out, "cwd %ls\nend\n", cwd);
  fclose(out);
  return 0;
}
