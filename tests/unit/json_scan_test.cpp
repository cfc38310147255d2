#include "net/json_scan.h"

#include <gtest/gtest.h>

#include <string>

namespace qaro::json {
namespace {

struct ScanCase {
  const char* name;
  std::string input;
  int endsAt;  // index of the byte at which the first value is known to have ended; -1: not yet
};

// Feeds one byte at a time; returns the index of the byte that ended the value, or -1.
int endByteByByte(const std::string& input) {
  FirstValueScanner s;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (s.feed(input.substr(i, 1))) return static_cast<int>(i);
  }
  return -1;
}

const ScanCase kCases[] = {
    {"object", R"({"a":1})", 6},
    {"object with text after it", R"({"a":1} tail)", 6},
    {"leading space", " \r\n\t{}", 5},
    {"array", "[1,2]x", 4},
    {"nested", R"({"a":{"b":[1,{"c":[]}]},"d":2}{)", 29},
    {"braces inside a text", R"({"a":"}]}"})", 10},
    {"escaped quote inside a text", R"({"a":"\"}"}x)", 10},
    {"escaped backslash ends the text", R"({"a":"\\"}x)", 9},
    {"escaped backslash then quote", R"(["\\\"]"])", 8},
    {"text at the top", R"("ab\"c"{)", 6},
    {"text with brackets at the top", R"("{[")", 3},
    {"number ends at the next byte", "123 ", 3},
    {"signed number with exponent", "-1.5e+3}", 7},
    {"literal", "true,", 4},
    {"null then newline", "null\n", 4},
    {"number without a following byte", "123", -1},
    {"literal without a following byte", "false", -1},
    {"object cut short", R"({"a":[1,2])", -1},
    {"text cut short", R"({"a":"}})", -1},
    {"empty", "", -1},
    {"only space", " \n ", -1},
    // Invalid bytes end the scan early; the parser then rejects the document.
    {"stray closer", "}{}", 0},
};

TEST(FirstValueScanner, FindsTheEndFedByteByByte) {
  for (const ScanCase& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(endByteByByte(c.input), c.endsAt);
  }
}

TEST(FirstValueScanner, HowBytesArriveDoesNotMatter) {
  for (const ScanCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const bool ends = c.endsAt >= 0;
    FirstValueScanner whole;
    EXPECT_EQ(whole.feed(c.input), ends);
    EXPECT_EQ(whole.ended(), ends);
    for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
      FirstValueScanner split;
      const bool first = split.feed(c.input.substr(0, cut));
      EXPECT_EQ(first, c.endsAt >= 0 && static_cast<std::size_t>(c.endsAt) < cut) << "cut " << cut;
      EXPECT_EQ(split.feed(c.input.substr(cut)), ends) << "cut " << cut;
    }
  }
}

TEST(FirstValueScanner, StaysEndedWhateverFollows) {
  FirstValueScanner s;
  ASSERT_TRUE(s.feed("{}"));
  EXPECT_TRUE(s.feed("{\"unclosed"));
  EXPECT_TRUE(s.feed(""));
  EXPECT_TRUE(s.ended());
}

}  // namespace
}  // namespace qaro::json
