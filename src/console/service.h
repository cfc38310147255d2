#pragma once
#include "app/options.h"

namespace qaro::console {

// Serve mode: token, loopback bind, banner, then serving until the process ends.
// Returns only on a fatal failure, with the exit status.
int runService(const app::Options& options);

}  // namespace qaro::console
