#pragma once
#include "app/options.h"

namespace qaro::app {

// Serve mode: runs until the process is stopped; returns the exit status of a fatal failure.
int serve(const Options& options);

}  // namespace qaro::app
