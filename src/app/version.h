/*
 * Holds the version string that the version option prints and the scan-only document carries.
 */
#pragma once
#include <string_view>

namespace qaro {
inline constexpr std::string_view kVersion = "0.1.0-phase1";
}
