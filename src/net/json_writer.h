#pragma once
// The program's one JSON writer. Output rules:
//  - compact, or indented by two spaces with ": " between key and value;
//  - empty containers as [] and {};
//  - <, >, & as \u003c, \u003e, \u0026; U+2028/U+2029 escaped; control characters escaped;
//    each invalid UTF-8 byte written as \ufffd;
//  - floating-point numbers as the shortest text that reads back to the same value,
//    in exponent form below 1e-6 and from 1e21 up.
// Callers write map keys in ascending byte order and record fields in declaration order.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qaro::json {

class Writer {
 public:
  enum class Style { Compact, Indented };

  explicit Writer(std::string& out, Style style = Style::Compact) : out_(out), style_(style) {}

  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view name);

  Writer& string(std::string_view text);
  Writer& integer(std::int64_t value);
  Writer& number(double value);
  Writer& boolean(bool value);
  Writer& null();

  // A list of texts; an absent list (nullptr) is written as null.
  Writer& strings(const std::vector<std::string>* list);

 private:
  void beforeValue();
  void newline();
  void open(char bracket);
  void close(char bracket);

  std::string& out_;
  Style style_;
  std::vector<int> counts_;  // items written in each open container
  bool afterKey_ = false;
};

// Appends `text` as a JSON string literal, quotes included.
void appendQuoted(std::string& out, std::string_view text);

// Appends the shortest round-trip text of a finite double (null for NaN and infinities).
void appendNumber(std::string& out, double value);

}  // namespace qaro::json
