/*
 * Tests the console's engine launch endpoint in two steps: decodeLaunchId pulls the requested
 * engine id from the body, and launchReply looks the id up in the engine list, calls a start
 * function and builds the HTTP reply. The start function is passed in, so FakeStart records which
 * command would run and returns a chosen status. Expected replies are JSON with sorted keys and a
 * trailing newline, and the embedded engine record lacks the command, arguments and key the list
 * holds.
 */
#include "console/launch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qaro::console {
namespace {

struct DecodeCase {
  const char* name;
  std::string body;
  bool ok;
  const char* id;
};

TEST(LaunchRequest, DecodesTheIdOfTheFirstValue) {
  // Only the first JSON value is parsed; whatever follows, even another document or 10000 spaces
  // and a tail, is ignored. Keys match regardless of case and the last wins, but a null id keeps
  // an earlier value; a null body or missing id gives an empty id. A non-text id, a non-object top
  // value or broken syntax is refused.
  const DecodeCase cases[] = {
      {"plain", R"({"id":"vllm"})", true, "vllm"},
      {"key in another case", R"({"ID":"ollama"})", true, "ollama"},
      {"later key wins", R"({"id":"a","Id":"b"})", true, "b"},
      {"other members ignored", R"({"name":"x","id":"y","args":[1,{"z":null}]})", true, "y"},
      {"null body", "null", true, ""},
      {"null body with space", " \r\n null \n", true, ""},
      {"empty object", "{}", true, ""},
      {"null id", R"({"id":null})", true, ""},
      {"null id keeps an earlier one", R"({"id":"a","id":null})", true, "a"},
      {"what follows the first value is not read", R"({"id":"x"}garbage{)", true, "x"},
      {"second document ignored", R"({"id":"x"}{"id":"y"})", true, "x"},
      {"first value then a long tail",
       R"({"id":"x"})" + std::string(10000, ' ') + "tail", true, "x"},
      {"escaped text", R"({"id":"a\"b\u00e9"})", true, "a\"b\xC3\xA9"},
      {"empty body", "", false, ""},
      {"only space", "  \n", false, ""},
      {"number id", R"({"id":5})", false, ""},
      {"list id", R"({"id":["x"]})", false, ""},
      {"bool id", R"({"ID":true})", false, ""},
      {"array", R"([{"id":"x"}])", false, ""},
      {"text", R"("vllm")", false, ""},
      {"number", "5", false, ""},
      {"object cut short", R"({"id":"vllm")", false, ""},
      {"object cut inside a text", R"({"id":"vl)", false, ""},
      {"malformed", R"({id:"x"})", false, ""},
      {"trailing comma", R"({"id":"x",})", false, ""},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::string> r = decodeLaunchId(c.body);
    // On a mismatch the message shows the decoded id or the decoder's error text, whichever
    // exists.
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? r.value() : r.error().text());
    if (c.ok) {
      EXPECT_EQ(r.value(), c.id);
    }
  }
}

// The record carries a command, an argument and a key that the expected JSON omits, so any of them
// showing up in a reply fails the comparison. LaunchLabel copies the command and is what the reply
// shows as launch_label.
engines::Engine engine(std::string id, bool launchable, std::string command, bool running = false) {
  engines::Engine e;
  e.ID = std::move(id);
  e.Name = "N";
  e.Kind = "openai";
  e.BaseURL = "http://127.0.0.1:1/v1";
  e.Port = 1;
  e.Running = running;
  e.Launchable = launchable;
  e.LaunchLabel = command;
  e.Command = std::move(command);
  e.Args = {"--secret-arg"};
  e.APIKey = "sk-secret";
  return e;
}

// Builds the engine record exactly as launchReply is expected to embed it, with models null and
// detail empty.
std::string engineJson(const std::string& id, bool launchable, const std::string& label, bool running = false) {
  return R"({"id":")" + id + R"(","name":"N","kind":"openai","base_url":"http://127.0.0.1:1/v1","port":1,"running":)" +
         (running ? "true" : "false") + R"(,"models":null,"detail":"","launchable":)" +
         (launchable ? "true" : "false") + R"(,"launch_label":")" + label + R"("})";
}

// Records every start and answers with a fixed outcome.
struct FakeStart {
  // Left default, it is treated as success by the 200 tests; the failure test sets an Error
  // instead.
  Status outcome;
  std::vector<std::string> started;  // the Command of each record started
  std::function<Status(const engines::Engine&)> fn() {
    // The function captures this, so the FakeStart must outlive every call to it.
    return [this](const engines::Engine& e) {
      started.push_back(e.Command);
      return outcome;
    };
  }
};

TEST(LaunchReply, UnknownIdIs404) {
  const std::vector<engines::Engine> list = {engine("vllm", false, ""), engine("ollama", true, "ollama")};
  // Lookup is exact: a different letter case, a trailing space or an empty id all miss, and start
  // is never called.
  for (const char* id : {"nothing", "", "VLLM", "ollama "}) {
    SCOPED_TRACE(id);
    FakeStart start;
    const Reply r = launchReply(list, id, start.fn());
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "{\"error\":\"unknown engine\",\"ok\":false}\n");
    EXPECT_TRUE(start.started.empty());
  }
}

TEST(LaunchReply, NotLaunchableIs409WithTheRecord) {
  FakeStart start;
  // A record that cannot be launched gets 409 with its record, without calling start.
  const Reply r = launchReply({engine("vllm", false, "")}, "vllm", start.fn());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, R"({"engine":)" + engineJson("vllm", false, "") +
                        R"(,"error":"engine is not launchable from QARO Connect; start it manually","ok":false})"
                        "\n");
  EXPECT_TRUE(start.started.empty());
}

TEST(LaunchReply, StartFailureIs500WithItsText) {
  // The start error's text becomes the reply's error with status 500, after start was called once.
  FakeStart start{Error("fork/exec /usr/bin/srv: permission denied"), {}};
  const Reply r = launchReply({engine("srv", true, "srv")}, "srv", start.fn());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"engine":)" + engineJson("srv", true, "srv") +
                        R"(,"error":"fork/exec /usr/bin/srv: permission denied","ok":false})"
                        "\n");
  EXPECT_EQ(start.started, std::vector<std::string>{"srv"});
}

TEST(LaunchReply, StartedIs200) {
  FakeStart start;
  const Reply r = launchReply({engine("vllm", false, ""), engine("srv", true, "srv")}, "srv", start.fn());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"engine":)" + engineJson("srv", true, "srv") + R"(,"message":"launch requested","ok":true})"
                        "\n");
  EXPECT_EQ(start.started, std::vector<std::string>{"srv"});
  // Two headers are expected, and the second one's value must be no-store.
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers[1].value, "no-store");
}

TEST(LaunchReply, TheFirstRecordWithTheIdDecides) {
  {
    FakeStart start;
    // Only the first record with the id is consulted: a non-launchable first record refuses even
    // though a later one could launch, and with two launchable records the first one's command
    // runs.
    const Reply r = launchReply({engine("x", false, ""), engine("x", true, "second")}, "x", start.fn());
    EXPECT_EQ(r.status, 409);
    EXPECT_TRUE(start.started.empty());
  }
  {
    FakeStart start;
    const Reply r = launchReply({engine("x", true, "first"), engine("x", true, "second")}, "x", start.fn());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(start.started, std::vector<std::string>{"first"});
  }
}

TEST(LaunchReply, ARunningEngineIsStartedAgain) {
  FakeStart start;
  // An engine already marked running is not refused; start is called again and the reply shows the
  // running state.
  const Reply r = launchReply({engine("x", true, "srv", true)}, "x", start.fn());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"engine":)" + engineJson("x", true, "srv", true) +
                        R"(,"message":"launch requested","ok":true})"
                        "\n");
  EXPECT_EQ(start.started, std::vector<std::string>{"srv"});
}

}  // namespace
}  // namespace qaro::console
