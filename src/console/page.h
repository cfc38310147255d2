#pragma once
#include <string_view>

namespace qaro::console {

// The console page as built into the program, placeholders included.
std::string_view pageTemplate();

}  // namespace qaro::console
