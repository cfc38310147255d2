// The command line as a user meets it: exit statuses, what goes to which stream.
#include <gtest/gtest.h>

#include "run_program.h"

namespace qaro::test {
namespace {

// The usage text expected on stderr. Flags appear in alphabetical order, each description on its
// own indented line with any default after it, and the header names the program path as it was
// run.
std::string usageFor(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -local-ui\n    \topen the loopback console instead of the public portal\n"
         "  -no-browser\n    \tdo not open a browser\n"
         "  -port int\n    \tlocal UI port (loopback only) (default 8787)\n"
         "  -portal-url string\n    \tpublic portal to open (default \"https://qaro.example/portal/\")\n"
         "  -relay-code string\n    \tfixed pairing code (otherwise generated)\n"
         "  -relay-url string\n    \trelay WebSocket URL (default \"wss://relay.qaro.example/ws\")\n"
         "  -scan-only\n    \tprint detected engines as JSON and exit\n"
         "  -version\n    \tprint version\n";
}

TEST(Cli, VersionWinsOverScanOnlyAndScansNothing) {
  // Both -version and --version work. In whichever order -scan-only appears, the version line
  // alone is printed and the exit status is 0.
  for (const auto& args : {std::vector<std::string>{"-version"}, {"--version", "-scan-only"}, {"-version", "-scan-only"}}) {
    ProgramRun run = runProgram(programPath(), args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "0.1.0-phase1\n");
    EXPECT_EQ(run.err, "");
  }
}

// Each parse failure writes nothing to stdout. stderr gets the message followed by the full usage,
// and the exit status is 2.
TEST(Cli, ParseFailuresPrintMessageAndUsageWithStatus2) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-version", "-bogus"}, "flag provided but not defined: -bogus"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-local-ui=maybe"}, "invalid boolean value \"maybe\" for -local-ui: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ProgramRun run = runProgram(programPath(), c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.message + "\n" + usageFor(programPath()));
  }
}

TEST(Cli, HelpPrintsUsageWithStatus0) {
  // Every spelling of help prints the usage to stderr rather than stdout, and still exits with 0.
  for (const char* flag : {"-h", "--help", "-help"}) {
    ProgramRun run = runProgram(programPath(), {flag});
    EXPECT_EQ(run.status, 0) << flag;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, usageFor(programPath()));
  }
}

}  // namespace
}  // namespace qaro::test
