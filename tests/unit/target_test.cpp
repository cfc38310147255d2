#include "engines/target.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/json_writer.h"
#include "scoped_env.h"

namespace qaro::engines {
namespace {

struct BuiltinRow {
  const char* id;
  const char* name;
  const char* kind;
  const char* baseUrl;
  std::int64_t port;
  const char* launchLabel;
  const char* command;
  std::vector<std::string> args;
};

TEST(Target, BuiltinTableInOrder) {
  test::ScopedEnv env;
  // Unset, so the openai-8080 entry shows its default key.
  env.set("QARO_OPENAI_8080_API_KEY", std::nullopt);
  const BuiltinRow want[] = {
      {"ollama", "Ollama", "ollama", "http://127.0.0.1:11434/v1", 11434, "ollama serve", "ollama", {"serve"}},
      {"openai-8080", "OpenAI-compatible :8080", "openai", "http://127.0.0.1:8080/v1", 8080, "", "", {}},
      {"openai-8081", "OpenAI-compatible :8081", "openai", "http://127.0.0.1:8081/v1", 8081, "", "", {}},
      {"lmstudio", "LM Studio", "lmstudio", "http://127.0.0.1:1234/v1", 1234, "", "", {}},
      {"vllm", "vLLM", "vllm", "http://127.0.0.1:8000/v1", 8000, "", "", {}},
  };
  const std::vector<Target> got = builtinTargets();
  ASSERT_EQ(got.size(), std::size(want));
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(got[i].ID, want[i].id);
    EXPECT_EQ(got[i].Name, want[i].name);
    EXPECT_EQ(got[i].Kind, want[i].kind);
    EXPECT_EQ(got[i].BaseURL, want[i].baseUrl);
    EXPECT_EQ(got[i].Port, want[i].port);
    EXPECT_EQ(got[i].LaunchLabel, want[i].launchLabel);
    EXPECT_EQ(got[i].Command, want[i].command);
    EXPECT_EQ(got[i].Args, want[i].args);
    EXPECT_EQ(got[i].WorkDir, "");
    // Index 1 is the openai-8080 entry in the table above.
    EXPECT_EQ(got[i].APIKey, i == 1 ? "bemtu" : "") << "only openai-8080 has a default key";
  }
}

TEST(Target, Openai8080KeyComesFromTheEnvironment) {
  // Only an unset variable gives the default key, while a set but empty variable gives an empty
  // key. The key never reaches openai-8081.
  const struct {
    const char* name;
    std::optional<std::string> env;
    const char* key;
  } cases[] = {
      {"unset", std::nullopt, "bemtu"},
      {"set", "s3cret", "s3cret"},
      {"set but empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv env;
    env.set("QARO_OPENAI_8080_API_KEY", c.env);
    const std::vector<Target> got = builtinTargets();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[1].APIKey, c.key);
    EXPECT_EQ(got[2].APIKey, "") << "openai-8081 never takes it";
  }
}

// Fills every Target field, including the ones the JSON must leave out, and uses characters that
// need escaping in the id and the launch label.
Engine secretive() {
  Target t;
  t.ID = "my<id>";
  t.Name = "Mine";
  t.Kind = "custom";
  t.BaseURL = "http://127.0.0.1:9/v1";
  t.Port = -3;
  t.LaunchLabel = "run & go";
  t.Command = "/usr/bin/engine";
  t.Args = {"--serve"};
  t.WorkDir = "/srv/engine";
  t.APIKey = "top-secret";
  return recordFor(t);
}

// The record copies the target's fields and starts in the not-found state: not running, no model
// list, empty detail and not launchable.
TEST(Target, RecordCarriesTheTargetAndNothingFound) {
  const Engine e = secretive();
  EXPECT_EQ(e.ID, "my<id>");
  EXPECT_EQ(e.Port, -3);
  EXPECT_EQ(e.Command, "/usr/bin/engine");
  EXPECT_EQ(e.Args, std::vector<std::string>{"--serve"});
  EXPECT_EQ(e.WorkDir, "/srv/engine");
  EXPECT_EQ(e.APIKey, "top-secret");
  EXPECT_FALSE(e.Running);
  EXPECT_FALSE(e.Models.has_value());
  EXPECT_EQ(e.Detail, "");
  EXPECT_FALSE(e.Launchable);
}

TEST(Target, JsonHasExactlyThePublicKeysInOrder) {
  // Three records differ only in their model list: an absent list is written as null, an empty
  // list as [], and a filled list as an array.
  Engine absent = secretive();
  Engine empty = secretive();
  empty.Running = true;
  empty.Launchable = true;
  empty.Detail = "up";
  empty.Models = std::vector<std::string>{};
  Engine some = empty;
  some.Models = std::vector<std::string>{"a", "b"};

  std::string out;
  json::Writer w(out);
  writeJson(w, std::vector<Engine>{absent, empty, some});
  const std::string head =
      R"({"id":"my\u003cid\u003e","name":"Mine","kind":"custom","base_url":"http://127.0.0.1:9/v1","port":-3,)";
  EXPECT_EQ(out, "[" + head + R"("running":false,"models":null,"detail":"","launchable":false,"launch_label":"run \u0026 go"},)" +
                     head + R"("running":true,"models":[],"detail":"up","launchable":true,"launch_label":"run \u0026 go"},)" +
                     head + R"("running":true,"models":["a","b"],"detail":"up","launchable":true,"launch_label":"run \u0026 go"}])");
  // Neither the private key names nor their values may occur anywhere in the output.
  for (const char* secret : {"api_key", "top-secret", "command", "/usr/bin/engine", "args", "--serve", "work_dir", "/srv"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
  }
}

TEST(Target, EmptyEngineListIsAnEmptyArray) {
  std::string out;
  // Even in the indented style, an empty list is written as "[]" with no whitespace.
  json::Writer w(out, json::Writer::Style::Indented);
  writeJson(w, std::vector<Engine>{});
  EXPECT_EQ(out, "[]");
}

}  // namespace
}  // namespace qaro::engines
