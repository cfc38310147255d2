#include "engines/chat_body.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "console/chat_request.h"

namespace qaro::engines {
namespace {

using Message = std::map<std::string, std::string>;

ChatCompletion completion(ChatMessages messages, double temperature = 0.7) {
  ChatCompletion c;
  c.maxTokens = 1024;
  c.messages = std::move(messages);
  c.model = "m";
  c.stream = true;
  c.temperature = temperature;
  return c;
}

// From the page's request to the bytes the engine is sent, defaults included.
TEST(ChatBody, ConsoleRequestBecomesTheEngineBody) {
  auto request =
      console::decodeChatRequest(R"({"engine_id":"lmstudio","messages":[{"role":"user","content":"hi"}]})");
  ASSERT_TRUE(request);
  // applyChatDefaults supplies max_tokens 1024 and temperature 0.7, which is why the expected body
  // carries values the request never sent.
  console::applyChatDefaults(request.value());
  const console::ChatRequest& r = request.value();
  ChatCompletion c;
  c.maxTokens = r.MaxTokens;
  c.messages = r.Messages;
  c.model = "m";
  c.stream = true;
  c.temperature = r.Temperature;
  EXPECT_EQ(chatCompletionBody(c),
            R"({"max_tokens":1024,"messages":[{"content":"hi","role":"user"}],"model":"m","stream":true,"temperature":0.7})");
}

TEST(ChatBody, WritesTemperatureAsTheShortestNumber) {
  // Each double is expected in the shortest text that reads back as the same value: 1e-7 switches
  // to exponent form while 1e-6 does not, 1e21 keeps an explicit plus sign, and 0.1 + 0.2 shows
  // its full binary error.
  const std::pair<double, const char*> cases[] = {
      {0.7, "0.7"}, {1, "1"}, {2.5, "2.5"}, {0.01, "0.01"}, {1e-7, "1e-7"}, {1e-6, "0.000001"}, {1e21, "1e+21"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    const std::string body = chatCompletionBody(completion(std::nullopt, value));
    EXPECT_EQ(body, std::string(R"({"max_tokens":1024,"messages":null,"model":"m","stream":true,"temperature":)") +
                        text + "}");
  }
}

TEST(ChatBody, MessagesAsDecoded) {
  // Message maps are ordered by key, so "Content" sorts before "content"; a null entry in the list
  // prints as null and an empty map as {}.
  const std::pair<ChatMessages, const char*> cases[] = {
      {std::nullopt, "null"},
      {std::vector<ChatMessage>{}, "[]"},
      {std::vector<ChatMessage>{std::nullopt, Message{}}, "[null,{}]"},
      {std::vector<ChatMessage>{Message{{"role", "user"}, {"name", "n"}, {"content", "c"}, {"Content", "C"}}},
       R"([{"Content":"C","content":"c","name":"n","role":"user"}])"},
      {std::vector<ChatMessage>{Message{{"content", "<b> & </b>\n\"q\""}}},
       R"([{"content":"\u003cb\u003e \u0026 \u003c/b\u003e\n\"q\""}])"},
  };
  for (const auto& [messages, json] : cases) {
    SCOPED_TRACE(json);
    EXPECT_EQ(chatCompletionBody(completion(messages)),
              std::string(R"({"max_tokens":1024,"messages":)") + json +
                  R"(,"model":"m","stream":true,"temperature":0.7})");
  }
}

TEST(ChatBody, ModelTextIsEscaped) {
  ChatCompletion c = completion(std::nullopt);
  c.model = "";
  // An empty model still yields an empty JSON string rather than dropping the key.
  EXPECT_NE(chatCompletionBody(c).find(R"("model":"")"), std::string::npos);
  c.model = "a<b";
  EXPECT_NE(chatCompletionBody(c).find(R"("model":"a\u003cb")"), std::string::npos);
}

TEST(ChatBody, UrlLosesEveryTrailingSlash) {
  // Every trailing slash is stripped before "/chat/completions" is appended; an empty base leaves
  // just the path.
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:1234/v1", "http://127.0.0.1:1234/v1/chat/completions"},
      {"http://127.0.0.1:1234/v1/", "http://127.0.0.1:1234/v1/chat/completions"},
      {"http://127.0.0.1:1234/v1//", "http://127.0.0.1:1234/v1/chat/completions"},
      {"http://127.0.0.1:1234///", "http://127.0.0.1:1234/chat/completions"},
      {"", "/chat/completions"},
  };
  for (const auto& [base, url] : cases) {
    SCOPED_TRACE(base);
    EXPECT_EQ(chatCompletionsUrl(base), url);
  }
}

Engine record(std::string id, bool running, std::string baseUrl) {
  Engine e;
  e.ID = std::move(id);
  e.Running = running;
  e.BaseURL = std::move(baseUrl);
  return e;
}

TEST(ChatBody, FindRunningSkipsStoppedRecordsWithTheSameId) {
  // Two running records share id "a"; the first running one is expected, skipping the stopped
  // record before it. Ids match exactly, letter case included, and an empty id or empty list
  // yields null.
  const std::vector<Engine> list = {record("a", false, "stopped"), record("b", true, "b"),
                                    record("a", true, "first running"), record("a", true, "second running")};
  ASSERT_NE(findRunning(list, "a"), nullptr);
  EXPECT_EQ(findRunning(list, "a")->BaseURL, "first running");
  // Compares addresses, so the result must point into the given vector rather than at a copy.
  EXPECT_EQ(findRunning(list, "b"), &list[1]);
  EXPECT_EQ(findRunning(list, "A"), nullptr);
  EXPECT_EQ(findRunning(list, ""), nullptr);
  EXPECT_EQ(findRunning({record("c", false, "")}, "c"), nullptr);
  EXPECT_EQ(findRunning({}, "a"), nullptr);
}

}  // namespace
}  // namespace qaro::engines
