/*
 * Tests the helpers that copy parsed json::Value trees into typed fields: read for integers,
 * doubles, strings and booleans, forEachMember for objects, readList for arrays, and keyMatches
 * for comparing keys. Each reader treats null as "leave the field as it was", rejects a value of
 * another kind with an error that names the field, and changes nothing when it fails. The trees
 * come from parse, so these tests also rely on it.
 */
#include "net/json_decode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace qaro::json {
namespace {

// Parses a document the test expects to be valid; on failure it records a non-fatal failure and
// returns a default Value, so the case still runs.
Value parsed(std::string_view doc) {
  auto r = parse(doc);
  EXPECT_TRUE(r) << doc;
  return r ? std::move(r.value()) : Value{};
}

TEST(JsonDecode, KeyMatchesIgnoresOnlyAsciiCase) {
  EXPECT_TRUE(keyMatches("base_url", "base_url"));
  EXPECT_TRUE(keyMatches("BASE_URL", "base_url"));
  EXPECT_TRUE(keyMatches("Base_Url", "BASE_url"));
  EXPECT_FALSE(keyMatches("base-url", "base_url"));
  EXPECT_FALSE(keyMatches("base_ur", "base_url"));
  EXPECT_FALSE(keyMatches("id ", "id"));
  // É and é differ only outside ASCII, so they do not match.
  EXPECT_FALSE(keyMatches("\xC3\x89", "\xC3\xA9")) << "no Unicode folding";
  // '@' (0x40) and '`' (0x60) differ by 0x20 like a case pair, but they are not letters.
  EXPECT_FALSE(keyMatches("@", "`")) << "only letters fold";
}

struct IntegerCase {
  const char* doc;
  bool ok;
  std::int64_t value;  // when ok
};

TEST(JsonDecode, IntegersMustBeWholeAndInRange) {
  // Both int64 limits pass, while one beyond either limit fails, and so does 2^64. A fraction or
  // exponent fails even when the value is whole, as with 1.0 or 1e3. The null row expects 77, the
  // preset, because null writes nothing.
  const IntegerCase cases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"8000", true, 8000},
      {"-5", true, -5},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"null", true, 77},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"18446744073709551616", false, 0},
      {"1.5", false, 0},
      {"1.0", false, 0},
      {"1e3", false, 0},
      {"1E3", false, 0},
      {"\"8000\"", false, 0},
      {"true", false, 0},
      {"[1]", false, 0},
      {"{}", false, 0},
  };
  for (const IntegerCase& c : cases) {
    SCOPED_TRACE(c.doc);
    // The preset 77 differs from every expected value, so it shows whether read wrote to the
    // field.
    std::int64_t out = 77;
    Status s = read(parsed(c.doc), out, "port");
    EXPECT_EQ(s.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.value);
    } else {
      EXPECT_EQ(out, 77) << "a failure leaves the field alone";
      // The error text must quote the field name passed as the third argument.
      EXPECT_NE(s.error().text().find("\"port\""), std::string::npos) << s.error().text();
    }
  }
}

TEST(JsonDecode, DoublesAreCorrectlyRounded) {
  const char* texts[] = {"0.1", "2.2250738585072014e-308", "1.7976931348623157e308", "5e-324", "-0.0",
                         "123456789.125", "9007199254740993", "0.30000000000000004", "1E2", "-1e-7"};
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    double out = 0;
    Status s = read(parsed(t), out, "x");
    ASSERT_TRUE(s) << s.error().text();
    // Compares bit for bit with memcmp, so -0.0 is told apart from 0.0. 9007199254740993 is 2^53 +
    // 1, which no double holds, so it must round the same way strtod does.
    const double want = std::strtod(t, nullptr);  // glibc rounds correctly
    EXPECT_EQ(std::memcmp(&out, &want, sizeof out), 0) << out << " vs " << want;
  }
}

TEST(JsonDecode, WrongTypesFailAndNullLeavesFieldAlone) {
  std::string text = "kept";
  EXPECT_TRUE(read(parsed("null"), text, "name"));
  EXPECT_EQ(text, "kept");
  EXPECT_TRUE(read(parsed(R"("")"), text, "name"));
  EXPECT_EQ(text, "");
  Status s = read(parsed("5"), text, "name");
  ASSERT_FALSE(s);
  // The message gives the value's kind and source text, then the target type and the quoted field
  // name.
  EXPECT_EQ(s.error().text(), "cannot read number 5 into string field \"name\"");
  EXPECT_FALSE(read(parsed("[]"), text, "name"));
  EXPECT_FALSE(read(parsed("false"), text, "name"));

  bool flag = true;
  EXPECT_TRUE(read(parsed("null"), flag, "on"));
  EXPECT_TRUE(flag);
  EXPECT_TRUE(read(parsed("false"), flag, "on"));
  EXPECT_FALSE(flag);
  // Neither a number nor the string "true" counts as a boolean.
  EXPECT_FALSE(read(parsed("0"), flag, "on"));
  EXPECT_FALSE(read(parsed(R"("true")"), flag, "on"));

  double d = 2.5;
  EXPECT_TRUE(read(parsed("null"), d, "d"));
  EXPECT_EQ(d, 2.5);
  EXPECT_FALSE(read(parsed(R"("1")"), d, "d"));
}

TEST(JsonDecode, ForEachMemberVisitsInOrderAndStopsAtFailure) {
  std::vector<std::string> seen;
  // Duplicate keys are not merged; each member is visited in document order.
  Status s = forEachMember(parsed(R"({"a":1,"b":2,"a":3})"), "obj", [&](std::string_view key, const Value& v) -> Status {
    seen.push_back(std::string(key) + "=" + v.text);
    return {};
  });
  EXPECT_TRUE(s);
  EXPECT_EQ(seen, (std::vector<std::string>{"a=1", "b=2", "a=3"}));

  seen.clear();
  s = forEachMember(parsed(R"({"a":1,"b":2,"c":3})"), "obj", [&](std::string_view key, const Value&) -> Status {
    seen.emplace_back(key);
    // Returning an Error stops the walk, so "c" is never visited and that same error comes back.
    if (key == "b") return Error("stop");
    return {};
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "stop");
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));

  int calls = 0;
  // A null object visits nothing and succeeds, while an array fails with a message naming the
  // field.
  EXPECT_TRUE(forEachMember(parsed("null"), "obj", [&](std::string_view, const Value&) -> Status { ++calls; return {}; }));
  EXPECT_EQ(calls, 0);
  s = forEachMember(parsed("[]"), "obj", [&](std::string_view, const Value&) -> Status { return {}; });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "cannot read array into object field \"obj\"");
}

TEST(JsonDecode, LaterDuplicateKeyWins) {
  std::string id;
  // Every spelling of "id" passes keyMatches and is read in turn: "a", then "b", then null keeps
  // "b", and the final "c" overwrites it.
  Status s = forEachMember(parsed(R"({"id":"a","ID":"b","Id":null,"id":"c","other":5})"), "",
                           [&](std::string_view key, const Value& v) -> Status {
                             if (keyMatches(key, "id")) return read(v, id, "id");
                             return {};
                           });
  EXPECT_TRUE(s);
  EXPECT_EQ(id, "c");
}

TEST(JsonDecode, ReadListReplacesOrKeeps) {
  // Adapts read to readList's per-item callback; a null item leaves its entry as it starts, which
  // the list shows as "".
  const auto readText = [](const Value& item, std::string& out) { return read(item, out, "list"); };
  std::optional<std::vector<std::string>> list;

  EXPECT_TRUE(readList(parsed("null"), list, "list", readText));
  EXPECT_FALSE(list.has_value()) << "null leaves an absent list absent";

  EXPECT_TRUE(readList(parsed("[]"), list, "list", readText));
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty()) << "an empty array is an empty list, not an absent one";

  EXPECT_TRUE(readList(parsed(R"(["a",null,"b"])"), list, "list", readText));
  EXPECT_EQ(*list, (std::vector<std::string>{"a", "", "b"}));

  EXPECT_TRUE(readList(parsed("null"), list, "list", readText));
  EXPECT_EQ(*list, (std::vector<std::string>{"a", "", "b"}));

  Status s = readList(parsed(R"("x")"), list, "list", readText);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "cannot read string into array field \"list\"");
  // The second item is a number, so the whole read fails, and the "x" read before it is discarded.
  s = readList(parsed(R"(["x",1])"), list, "list", readText);
  EXPECT_FALSE(s);
  EXPECT_EQ(*list, (std::vector<std::string>{"a", "", "b"})) << "a failed read keeps the old list";
}

}  // namespace
}  // namespace qaro::json
