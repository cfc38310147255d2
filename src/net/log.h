#pragma once
// One logger for the whole process: "YYYY/MM/DD hh:mm:ss message" lines on standard error.
#include <string_view>

namespace qaro::log {

// Writes one line; a newline is added only when the message lacks one. Thread-safe.
void line(std::string_view message);

// Writes the line, then ends the process with status 1.
[[noreturn]] void fatal(std::string_view message);

}  // namespace qaro::log
