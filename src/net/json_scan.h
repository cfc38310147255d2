#pragma once
// Finds where the first JSON value of a byte stream ends without parsing it, so a
// reader can stop taking bytes there. Validation is the parser's job afterwards.
#include <cstddef>
#include <string_view>

namespace qaro::json {

class FirstValueScanner {
 public:
  // Feeds more bytes; true once the first value has ended (a bare scalar at the top
  // level ends at the first byte that cannot belong to it).
  bool feed(std::string_view bytes);
  bool ended() const { return ended_; }

 private:
  int depth_ = 0;
  bool started_ = false;
  bool inString_ = false;
  bool escape_ = false;
  bool scalar_ = false;  // a top-level number or literal
  bool ended_ = false;
};

}  // namespace qaro::json
