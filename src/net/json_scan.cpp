/*
 * Tracks, byte by byte and across calls, whether the scan is inside a string, just after a
 * backslash or within a bare scalar, and how deeply brackets nest, so braces inside strings are
 * skipped and a value split over several chunks is still found.
 */
#include "net/json_scan.h"

namespace qaro::json {

bool FirstValueScanner::feed(std::string_view bytes) {
  for (char c : bytes) {
    if (ended_) return true;
    if (inString_) {
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        inString_ = false;
        if (depth_ == 0) ended_ = true;
      }
      continue;
    }
    if (scalar_) {
      const bool part = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        c == '-' || c == '+' || c == '.';
      // For "42 " the space ends the scalar; "42" alone stays unended until more bytes come.
      if (!part) ended_ = true;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') {
      inString_ = true;
      started_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
      started_ = true;
    } else if (c == '}' || c == ']') {
      if (--depth_ <= 0) ended_ = true;
    } else if (!started_) {
      // A scalar, or a byte no value can begin with: either way the parser decides.
      started_ = true;
      scalar_ = true;
    }
  }
  return ended_;
}

}  // namespace qaro::json
