/*
 * Checks parse, which builds a json::Value tree. Objects keep their keys and items as parallel
 * vectors in document order, duplicates included. Numbers keep their source text, and string
 * escapes, surrogate pairs included, are decoded to UTF-8, while invalid UTF-8 bytes pass through
 * unchanged. Extent::Whole accepts a single value with only white space around it, while
 * Extent::FirstValue returns the first value and ignores whatever follows.
 */
#include "net/json_value.h"

#include <gtest/gtest.h>

#include <string>

namespace qaro::json {
namespace {

TEST(JsonValue, BuildsAnOrderedTreeKeepingDuplicates) {
  auto r = parse(R"( {"b":1,"a":[true,null,"x"],"b":{"c":-2.50e+3}} )");
  ASSERT_TRUE(r) << r.error().text();
  const Value& v = r.value();
  ASSERT_EQ(v.kind, Value::Kind::Object);
  // keys[i] names items[i], and both "b" members are kept.
  ASSERT_EQ(v.keys, (std::vector<std::string>{"b", "a", "b"}));
  ASSERT_EQ(v.items.size(), 3u);
  EXPECT_EQ(v.items[0].kind, Value::Kind::Number);
  EXPECT_EQ(v.items[0].text, "1");
  const Value& a = v.items[1];
  ASSERT_EQ(a.kind, Value::Kind::Array);
  ASSERT_EQ(a.items.size(), 3u);
  EXPECT_EQ(a.items[0].kind, Value::Kind::Bool);
  EXPECT_TRUE(a.items[0].boolean);
  EXPECT_TRUE(a.items[1].isNull());
  EXPECT_EQ(a.items[2].kind, Value::Kind::String);
  EXPECT_EQ(a.items[2].text, "x");
  const Value& b = v.items[2];
  ASSERT_EQ(b.kind, Value::Kind::Object);
  ASSERT_EQ(b.keys, (std::vector<std::string>{"c"}));
  EXPECT_EQ(b.items[0].text, "-2.50e+3") << "numbers keep their text as written";
}

TEST(JsonValue, DecodesEscapesInStringsAndKeys) {
  auto r = parse(R"({"k\u00e9\"y":"a\nb\u0041\ud83d\ude00\\\/"})");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r.value().keys.size(), 1u);
  EXPECT_EQ(r.value().keys[0], "k\xC3\xA9\"y");
  EXPECT_EQ(r.value().items[0].text, "a\nbA\xF0\x9F\x98\x80\\/");
}

TEST(JsonValue, LongEscapedStringsArriveWhole) {
  std::string body(5000, 'x');
  // Every seventh character, starting at index 0, is a newline that is written escaped, giving 715
  // escapes spread through the string.
  for (std::size_t i = 0; i < body.size(); i += 7) body[i] = '\n';
  std::string doc = "[\"";
  for (char c : body) doc += c == '\n' ? std::string("\\n") : std::string(1, c);
  doc += "\"]";
  auto r = parse(doc);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r.value().items.at(0).text, body);
}

TEST(JsonValue, AcceptsInvalidUtf8InStrings) {
  // \xC3\x28 is a broken two-byte sequence and \xED\xA0\x80 encodes a surrogate; both come back
  // byte for byte.
  auto r = parse("{\"\xFF\":\"a\xC3\x28\xED\xA0\x80\"}");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r.value().keys.at(0), "\xFF");
  EXPECT_EQ(r.value().items.at(0).text, "a\xC3\x28\xED\xA0\x80");
}

TEST(JsonValue, AcceptsDeepNesting) {
  // 500 nested arrays around one number; the loop below counts the levels on the way down.
  const std::string doc = std::string(500, '[') + "1" + std::string(500, ']');
  auto r = parse(doc);
  ASSERT_TRUE(r) << r.error().text();
  const Value* v = &r.value();
  int depth = 0;
  while (v->kind == Value::Kind::Array) {
    ASSERT_EQ(v->items.size(), 1u);
    v = &v->items[0];
    ++depth;
  }
  EXPECT_EQ(depth, 500);
  EXPECT_EQ(v->text, "1");
}

struct ExtentCase {
  const char* name;
  std::string doc;
  bool wholeOk;
  bool firstOk;
};

TEST(JsonValue, ExtentDecidesAboutTrailingData) {
  // firstOk holds when a complete value starts the document, whatever follows: "01" reads as 0
  // followed by a stray 1. An empty or unfinished first value, a byte order mark or a comment
  // fails both ways.
  const ExtentCase cases[] = {
      {"white space around", " \t\r\n{} \n", true, true},
      {"trailing text", R"({"a":1} x)", false, true},
      {"second value", "1 2", false, true},
      {"second object", "{}{}", false, true},
      {"number then letters", "12abc", false, true},
      {"empty", "", false, false},
      {"only white space", " \n ", false, false},
      {"byte order mark", "\xEF\xBB\xBF{}", false, false},
      {"truncated", R"({"a":)", false, false},
      {"unterminated string", R"(["abc)", false, false},
      {"trailing comma", "[1,]", false, false},
      {"comment", "/*x*/{}", false, false},
      {"single quotes", "{'a':1}", false, false},
      {"leading zero", "01", false, true},
      {"bare word", "nul", false, false},
      {"raw control character in a string", "[\"a\nb\"]", false, false},
      {"NaN", "NaN", false, false},
      {"bad escape", R"(["\x41"])", false, false},
  };
  for (const ExtentCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = parse(c.doc, Extent::Whole);
    EXPECT_EQ(whole.ok(), c.wholeOk) << (whole ? "" : whole.error().text());
    if (!whole) {
      // Every failure must carry a non-empty message.
      EXPECT_FALSE(whole.error().text().empty());
    }
    EXPECT_EQ(parse(c.doc, Extent::FirstValue).ok(), c.firstOk);
  }
}

TEST(JsonValue, FirstValueReturnsThatValue) {
  auto r = parse(R"({"a":"b"} trailing garbage {)", Extent::FirstValue);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r.value().keys.at(0), "a");
  EXPECT_EQ(r.value().items.at(0).text, "b");
}

TEST(JsonValue, ErrorTextsSayWhatWentWrong) {
  EXPECT_EQ(parse("").error().text(), "unexpected end of JSON input");
  EXPECT_EQ(parse("{} x").error().text(), "invalid character 'x' after top-level value");
}

}  // namespace
}  // namespace qaro::json
