#pragma once
#include <optional>
#include <string>
#include <vector>

#include "engines/target.h"

namespace qaro::engines {

struct ScanResult {
  std::vector<Engine> engines;                       // running first, then by port
  std::optional<std::vector<std::string>> warnings;  // none, or exactly one text
};

}  // namespace qaro::engines
