#include "net/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace qaro::json {
namespace {

// A document with every kind of value, nested and empty containers included.
void writeSample(Writer& w) {
  // An empty list and a null pointer differ: "g" prints [] and "h" prints null.
  const std::vector<std::string> none;
  w.beginObject();
  w.key("a").beginArray().integer(1).integer(2).endArray();
  w.key("b").beginObject().endObject();
  w.key("c").beginArray().endArray();
  w.key("d").beginObject().key("e").null().key("f").boolean(true).endObject();
  w.key("g").strings(&none);
  w.key("h").strings(nullptr);
  w.key("i").number(0.5);
  w.endObject();
}

TEST(JsonWriter, CompactHasNoWhiteSpace) {
  std::string out;
  Writer w(out);
  writeSample(w);
  EXPECT_EQ(out, R"({"a":[1,2],"b":{},"c":[],"d":{"e":null,"f":true},"g":[],"h":null,"i":0.5})");
}

TEST(JsonWriter, IndentedPutsEveryItemOnItsOwnLine) {
  std::string out;
  Writer w(out, Writer::Style::Indented);
  writeSample(w);
  // The indented text ends at the closing brace, with no newline after it.
  EXPECT_EQ(out,
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"b\": {},\n"
            "  \"c\": [],\n"
            "  \"d\": {\n"
            "    \"e\": null,\n"
            "    \"f\": true\n"
            "  },\n"
            "  \"g\": [],\n"
            "  \"h\": null,\n"
            "  \"i\": 0.5\n"
            "}");
}

TEST(JsonWriter, IndentedArrayOfObjects) {
  std::string out;
  Writer w(out, Writer::Style::Indented);
  w.beginArray();
  w.beginObject().key("k").string("v").endObject();
  w.beginObject().endObject();
  w.endArray();
  // Objects inside an array are indented one level deeper, and the empty object stays {}.
  EXPECT_EQ(out, "[\n  {\n    \"k\": \"v\"\n  },\n  {}\n]");
}

TEST(JsonWriter, ListOfTexts) {
  const std::vector<std::string> list{"x", "", "y"};
  std::string out;
  Writer(out).strings(&list);
  EXPECT_EQ(out, R"(["x","","y"])");
}

struct StringCase {
  const char* name;
  std::string in;
  std::string out;  // without the surrounding quotes
};

TEST(JsonWriter, EscapesStrings) {
  const StringCase cases[] = {
      {"plain", "hello", "hello"},
      {"quote and backslash", "a\"b\\c", R"(a\"b\\c)"},
      {"short escapes", "\n\r\t\b\f", R"(\n\r\t\b\f)"},
      {"other controls", std::string("\0\x01\x1f\x0b", 4), R"(\u0000\u0001\u001f\u000b)"},
      {"DEL kept", "\x7f", "\x7f"},
      {"HTML characters", "<a href='x'>&</a>", R"(\u003ca href='x'\u003e\u0026\u003c/a\u003e)"},
      {"slash kept", "a/b", "a/b"},
      {"line and paragraph separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9", R"(a\u2028b\u2029)"},
      {"neighbour of the separators kept", "\xE2\x80\xA7\xE2\x80\xAA", "\xE2\x80\xA7\xE2\x80\xAA"},
      {"valid multi-byte kept", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\xEF\xBF\xBF",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\xEF\xBF\xBF"},
      {"lone continuation", "a\x80" "b", R"(a\ufffdb)"},
      {"two continuations", "\xBF\x80", R"(\ufffd\ufffd)"},
      {"truncated three-byte sequence", "\xE2\x82" "x", R"(\ufffd\ufffdx)"},
      {"truncated at end", "x\xF0\x9F\x98", R"(x\ufffd\ufffd\ufffd)"},
      {"overlong two-byte", "\xC0\xAF\xC1\xBF", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"overlong three-byte", "\xE0\x80\xAF", R"(\ufffd\ufffd\ufffd)"},
      {"overlong four-byte", "\xF0\x80\x80\xAF", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"surrogate encodings", "\xED\xA0\x80\xED\xBF\xBF", R"(\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd)"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"never-valid lead bytes", "\xF5\xFF\xFE", R"(\ufffd\ufffd\ufffd)"},
      {"lead byte followed by ASCII", "\xC3(", R"(\ufffd()"},
      {"bad byte before an escape", "\xC3<", R"(\ufffd\u003c)"},
  };
  for (const StringCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    Writer(out).string(c.in);
    EXPECT_EQ(out, "\"" + c.out + "\"");
    std::string key;
    // The same input written as a key must be escaped in exactly the same way.
    Writer(key).beginObject().key(c.in).integer(0).endObject();
    EXPECT_EQ(key, "{\"" + c.out + "\":0}") << "keys follow the same rules";
  }
}

struct NumberCase {
  double value;
  const char* text;
};

TEST(JsonWriter, WritesShortestRoundTripNumbers) {
  // Fixed notation is used from 1e-6 up to just below 1e21, and exponent notation otherwise:
  // 0.000001 stays fixed while 1e-7 becomes "1e-7", and 1e20 prints all 21 digits while 1e21
  // becomes "1e+21". Positive exponents carry a plus sign, and negative zero keeps its sign.
  const NumberCase cases[] = {
      {0.7, "0.7"},
      {1, "1"},
      {2.5, "2.5"},
      {-2.5, "-2.5"},
      {0, "0"},
      {-0.0, "-0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},
      {0.000001, "0.000001"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {123456789.125, "123456789.125"},
      {5e-324, "5e-324"},
      {1e-100, "1e-100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    Writer(out).number(c.value);
    EXPECT_EQ(out, c.text);
  }
}

TEST(JsonWriter, NonFiniteNumbersAreNull) {
  // NaN and both infinities, which JSON has no way to write.
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    std::string out;
    Writer(out).number(v);
    EXPECT_EQ(out, "null");
  }
}

TEST(JsonWriter, IntegersAsIntegers) {
  std::string out;
  // The int64 extremes must print in full; a double could not hold INT64_MAX exactly.
  Writer(out).beginArray().integer(INT64_MIN).integer(INT64_MAX).integer(0).integer(-1).endArray();
  EXPECT_EQ(out, "[-9223372036854775808,9223372036854775807,0,-1]");
}

}  // namespace
}  // namespace qaro::json
