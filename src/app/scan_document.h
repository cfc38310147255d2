#pragma once
#include <string>

#include "engines/scan_result.h"

namespace qaro::app {

// The scan-only document: {"engines", "version", "warnings"}, indented by two
// spaces, ending with one newline.
std::string scanDocument(const engines::ScanResult& scan);

}  // namespace qaro::app
