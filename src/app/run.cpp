/*
 * Copies the arguments after the program name into strings, parses them and runs one mode, checked
 * in this order: help, parse failure, version, scan-only, and otherwise the console service. Help
 * and parse failures write the usage text to stderr. The version line and the scan document go to
 * stdout.
 */
#include "app/run.h"

#include <cstdio>
#include <string>
#include <vector>

#include "app/options.h"
#include "app/scan_only.h"
#include "console/service.h"
#include "app/version.h"

namespace qaro::app {
namespace {

void writeStdout(const std::string& text) {
  // A failed write of the version line or the document is not reported.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int run(int argc, char** argv) {
  // An empty argv or a null argv[0] falls back to the fixed name in the usage text.
  const std::string program = argc > 0 && argv[0] ? argv[0] : "qaro-connect";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  const ParseOutcome parsed = parseOptions(args);
  switch (parsed.kind) {
    case ParseOutcome::Kind::Help:
      std::fputs(usage(program).c_str(), stderr);
      return 0;
    case ParseOutcome::Kind::Failure:
      std::fputs((parsed.message + "\n" + usage(program)).c_str(), stderr);
      // Exit status 2 marks a command-line error, where help exits with 0.
      return 2;
    case ParseOutcome::Kind::Ok:
      break;
  }

  const Options& o = parsed.options;
  if (o.version) {
    writeStdout(std::string(kVersion) + "\n");
    return 0;
  }
  // Version is checked before scan-only, so when both are set only the version line is written.
  if (o.scanOnly) {
    writeStdout(runScanOnly());
    return 0;
  }
  return console::runService(o);
}

}  // namespace qaro::app
