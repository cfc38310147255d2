#pragma once
#include <string>
#include <string_view>

namespace qaro::app {

// `text` in double quotes for messages: quotes, backslashes and control characters
// escaped (\a \b \f \n \r \t \v, else \xNN), invalid UTF-8 bytes as \xNN, and
// non-printing characters (format, separators, private use) as \uNNNN or \UNNNNNNNN.
std::string quote(std::string_view text);

}  // namespace qaro::app
