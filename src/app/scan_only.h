#pragma once
#include <string>

namespace qaro::app {

// Runs one scan on a private event loop and returns the scan-only document.
std::string runScanOnly();

}  // namespace qaro::app
