#pragma once
// The program's one JSON reader: an ordered document tree that keeps every member,
// duplicates included, and the text of every number, so records can be decoded with
// exact rules (later duplicate wins, integers without fraction or exponent, correctly
// rounded doubles).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/error.h"

namespace qaro::json {

struct Value {
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;               // a string's content, or a number's text as written
  std::vector<Value> items;       // array elements, or object member values
  std::vector<std::string> keys;  // object member keys, parallel to `items`

  bool isNull() const { return kind == Kind::Null; }
};

enum class Extent {
  Whole,       // exactly one value with only white space around it
  FirstValue,  // the first value; whatever follows it is left unread
};

// Parses `doc`. Strings may hold invalid UTF-8 (the writer replaces it on output).
Result<Value> parse(std::string_view doc, Extent extent = Extent::Whole);

// Name of a value's kind for error texts: "string", "number", "object", ...
std::string_view kindName(Value::Kind kind);

}  // namespace qaro::json
