/*
 * Tests decodeChatRequest, which reads the console page's chat JSON into a ChatRequest, and
 * applyChatDefaults, which replaces out-of-range limits. The decode cases show keys matched
 * regardless of letter case with the last occurrence winning, null members leaving defaults,
 * unknown members ignored and anything after the first JSON value left unread. Refusal cases show
 * strict typing: message content must be text or null, max_tokens a plain integer within signed 64
 * bits, temperature a finite number. The default tests pin the ranges applyChatDefaults keeps.
 */
#include "console/chat_request.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace qaro::console {
namespace {

using Message = std::map<std::string, std::string>;

struct DecodeCase {
  const char* name;
  const char* body;
  // Each case states only what differs from a default-built ChatRequest; the function applies
  // those changes to a fresh one, which becomes the expected value.
  void (*expect)(ChatRequest&);  // changes from a default ChatRequest
};

// Checked field by field so a failure names the member that differs.
void expectSame(const ChatRequest& got, const ChatRequest& want) {
  EXPECT_EQ(got.EngineID, want.EngineID);
  EXPECT_EQ(got.Model, want.Model);
  EXPECT_EQ(got.Messages, want.Messages);
  EXPECT_EQ(got.MaxTokens, want.MaxTokens);
  EXPECT_EQ(got.Temperature, want.Temperature);
}

TEST(ChatRequest, Decodes) {
  const DecodeCase cases[] = {
      {"every member",
       R"({"engine_id":"lmstudio","model":"m","messages":[{"role":"user","content":"hi"}],"max_tokens":5,"temperature":0.5})",
       [](ChatRequest& r) {
         r.EngineID = "lmstudio";
         r.Model = "m";
         // The outer braces build the optional list, the inner the vector holding one message; the
         // map orders its keys regardless of how they were written.
         r.Messages = {{Message{{"content", "hi"}, {"role", "user"}}}};
         r.MaxTokens = 5;
         r.Temperature = 0.5;
       }},
      {"keys in any letter case",
       R"({"ENGINE_ID":"a","Model":"b","MESSAGES":[],"Max_Tokens":7,"TEMPERATURE":2})",
       [](ChatRequest& r) {
         r.EngineID = "a";
         r.Model = "b";
         // emplace turns the absent list into an empty one, matching "MESSAGES":[], which decodes
         // differently from a missing or null list.
         r.Messages.emplace();
         r.MaxTokens = 7;
         r.Temperature = 2;
       }},
      {"later key wins", R"({"model":"a","MODEL":"b"})", [](ChatRequest& r) { r.Model = "b"; }},
      {"null body", "null", [](ChatRequest&) {}},
      {"empty object", "{}", [](ChatRequest&) {}},
      {"null members leave defaults",
       R"({"engine_id":null,"model":null,"messages":null,"max_tokens":null,"temperature":null})",
       [](ChatRequest&) {}},
      {"null message values read as empty text", R"({"messages":[{"role":"user","content":null}]})",
       [](ChatRequest& r) { r.Messages = {{Message{{"content", ""}, {"role", "user"}}}}; }},
      {"a null message stays null", R"({"messages":[null,{}]})",
       [](ChatRequest& r) { r.Messages = {{std::nullopt, Message{}}}; }},
      {"message keys passed through", R"({"messages":[{"role":"tool","name":"x","content":"y","Role":"z"}]})",
       [](ChatRequest& r) { r.Messages = {{Message{{"Role", "z"}, {"content", "y"}, {"name", "x"}, {"role", "tool"}}}}; }},
      {"unknown members ignored", R"({"stream":false,"tools":[{"a":1}],"engine_id":"e"})",
       [](ChatRequest& r) { r.EngineID = "e"; }},
      {"what follows the first value is not read", R"({"engine_id":"e"} {"engine_id":"f"} junk)",
       [](ChatRequest& r) { r.EngineID = "e"; }},
      {"negative and zero integers", R"({"max_tokens":-9223372036854775808})",
       [](ChatRequest& r) { r.MaxTokens = std::numeric_limits<std::int64_t>::min(); }},
      {"largest integer", R"({"max_tokens":9223372036854775807})",
       [](ChatRequest& r) { r.MaxTokens = std::numeric_limits<std::int64_t>::max(); }},
      {"temperature with exponent", R"({"temperature":1e-7})", [](ChatRequest& r) { r.Temperature = 1e-7; }},
      {"temperature as integer", R"({"temperature":3})", [](ChatRequest& r) { r.Temperature = 3; }},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<ChatRequest> got = decodeChatRequest(c.body);
    // ASSERT ends the case on a refused body, printing the decoder's error text, before value() is
    // read.
    ASSERT_TRUE(got) << got.error().text();
    ChatRequest want;
    c.expect(want);
    expectSame(got.value(), want);
  }
}

TEST(ChatRequest, RefusesWhatDoesNotDecode) {
  // Each body is refused outright: no object at the top (empty, whitespace, array, bare text),
  // broken syntax, content that is a number, list of parts, object or boolean, messages of the
  // wrong kind, max_tokens with a fraction or exponent even when whole (100.0, 1e3) or one past
  // either int64 limit, text where a number belongs, a temperature overflowing a double, and
  // non-text ids or models.
  const std::pair<const char*, const char*> cases[] = {
      {"empty body", ""},
      {"only space", " \n"},
      {"malformed", "{engine_id:1}"},
      {"cut short", R"({"engine_id":"e","messages":[{"role":"user")"},
      {"an array", R"([{"engine_id":"e"}])"},
      {"a text", R"("hi")"},
      {"message content is a number", R"({"messages":[{"role":"user","content":5}]})"},
      {"message content is a list of parts", R"({"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})"},
      {"message content is an object", R"({"messages":[{"content":{"text":"hi"}}]})"},
      {"message content is a boolean", R"({"messages":[{"content":true}]})"},
      {"message is a text", R"({"messages":["hi"]})"},
      {"messages is an object", R"({"messages":{"role":"user"}})"},
      {"messages is a text", R"({"messages":"hi"})"},
      {"max_tokens with a fraction", R"({"max_tokens":1.5})"},
      {"max_tokens with a whole fraction", R"({"max_tokens":100.0})"},
      {"max_tokens with an exponent", R"({"max_tokens":1e3})"},
      {"max_tokens with an upper-case exponent", R"({"max_tokens":1E3})"},
      {"max_tokens above the 64-bit range", R"({"max_tokens":9223372036854775808})"},
      {"max_tokens below the 64-bit range", R"({"max_tokens":-9223372036854775809})"},
      {"max_tokens as text", R"({"max_tokens":"5"})"},
      {"temperature as text", R"({"temperature":"0.5"})"},
      {"temperature beyond double", R"({"temperature":1e400})"},
      {"engine_id as number", R"({"engine_id":5})"},
      {"model as boolean", R"({"model":false})"},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(decodeChatRequest(body).ok());
  }
}

// Decodes and applies defaults; a refused body is recorded as a failure and yields a default
// ChatRequest so the caller's check still runs.
ChatRequest withDefaults(const std::string& body) {
  Result<ChatRequest> r = decodeChatRequest(body);
  EXPECT_TRUE(r) << body;
  if (!r) return {};
  applyChatDefaults(r.value());
  return r.value();
}

TEST(ChatRequest, MaxTokensOutside1To4096Becomes1024) {
  // Values 1 to 4096 inclusive are kept; 0, negatives, 4097 and both int64 extremes fall back to
  // 1024, as does a missing member (the empty string builds "{}").
  const std::pair<const char*, std::int64_t> cases[] = {
      {"", 1024},       {R"("max_tokens":0)", 1024},    {R"("max_tokens":-1)", 1024},
      {R"("max_tokens":1)", 1},  {R"("max_tokens":4096)", 4096}, {R"("max_tokens":4097)", 1024},
      {R"("max_tokens":-9223372036854775808)", 1024}, {R"("max_tokens":9223372036854775807)", 1024},
  };
  for (const auto& [member, want] : cases) {
    SCOPED_TRACE(member);
    // Wraps each member text in braces to make a one-member object.
    EXPECT_EQ(withDefaults(std::string("{") + member + "}").MaxTokens, want);
  }
}

TEST(ChatRequest, TemperatureNotAboveZeroBecomesPointSeven) {
  // Only temperatures strictly above zero survive: 0, -0 and -0.5 become 0.7, while 1e-300 and
  // 1000 show there is no other lower floor and no upper limit.
  const std::pair<const char*, double> cases[] = {
      {"", 0.7},
      {R"("temperature":0)", 0.7},
      {R"("temperature":-0)", 0.7},
      {R"("temperature":-0.5)", 0.7},
      {R"("temperature":0.01)", 0.01},
      {R"("temperature":2.5)", 2.5},
      {R"("temperature":1e-300)", 1e-300},
      {R"("temperature":1000)", 1000},
  };
  for (const auto& [member, want] : cases) {
    SCOPED_TRACE(member);
    EXPECT_EQ(withDefaults(std::string("{") + member + "}").Temperature, want);
  }
}

}  // namespace
}  // namespace qaro::console
