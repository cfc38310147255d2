#pragma once

namespace qaro::app {

// The program: parses the command line and runs the chosen mode. Returns the exit status.
int run(int argc, char** argv);

}  // namespace qaro::app
