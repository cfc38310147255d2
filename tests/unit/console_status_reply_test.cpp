/*
 * Checks statusReply, which renders an engine scan and the link state as one JSON object with its
 * top-level keys in alphabetical order, a trailing newline and JSON headers. The engine fixture
 * also fills the command, arguments, working directory and API key, and the expected text proves
 * none of them is written. Absent warnings print as null, while an empty list prints as [].
 */
#include "console/status_reply.h"

#include <gtest/gtest.h>

#include <string>

namespace qaro::console {
namespace {

// A running engine with one model; every field is set, so the expected JSON shows which ones the
// reply leaves out.
engines::Engine runningOllama() {
  engines::Engine e;
  e.ID = "ollama";
  e.Name = "Ollama";
  e.Kind = "ollama";
  e.BaseURL = "http://127.0.0.1:11434/v1";
  e.Port = 11434;
  e.Running = true;
  e.Models = std::vector<std::string>{"llama3"};
  e.Launchable = true;
  e.LaunchLabel = "ollama serve";
  // Kept inside the process: none of these may reach the reply.
  e.Command = "ollama";
  e.Args = {"serve"};
  e.WorkDir = "/secret/dir";
  e.APIKey = "sk-secret";
  return e;
}

// The expected engine object; detail was never set and prints as an empty string.
const char* const kOllamaJson =
    R"({"id":"ollama","name":"Ollama","kind":"ollama","base_url":"http://127.0.0.1:11434/v1","port":11434,)"
    R"("running":true,"models":["llama3"],"detail":"","launchable":true,"launch_label":"ollama serve"})";

TEST(StatusReply, WithoutRelayLinkOrWarnings) {
  engines::ScanResult scan;
  scan.engines = {runningOllama()};
  // A default LinkState with only the port set: the pair code and relay URL print as empty
  // strings, relay_connected as false, and mode is "local".
  LinkState link;
  link.port = 8788;
  const Reply r = statusReply(scan, link);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string(R"({"engines":[)") + kOllamaJson +
                        R"(],"mode":"local","pair_code":"","port":8788,"portal":"https://qaro.example/portal/",)"
                        R"("relay_connected":false,"relay_url":"","version":"0.1.0-phase1","warnings":null})"
                        "\n");
  // Only the header values at positions 0 and 1 are compared, not their names.
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers[0].value, "application/json");
  EXPECT_EQ(r.headers[1].value, "no-store");
}

TEST(StatusReply, WithRelayLinkAndAWarning) {
  engines::ScanResult scan;
  scan.warnings = std::vector<std::string>{"engines.json: <bad> & broken"};
  LinkState link;
  link.port = 1;
  link.pairCode = "K3X9QZ";
  link.relayUrl = "ws://127.0.0.1:9000/ws";
  link.relayConnected = true;
  EXPECT_EQ(statusReply(scan, link).body,
            R"({"engines":[],"mode":"local","pair_code":"K3X9QZ","port":1,"portal":"https://qaro.example/portal/",)"
            R"("relay_connected":true,"relay_url":"ws://127.0.0.1:9000/ws","version":"0.1.0-phase1",)"
            R"("warnings":["engines.json: \u003cbad\u003e \u0026 broken"]})"
            "\n");
}

TEST(StatusReply, NoWarningsIsNullButAnEmptyListIsAnArray) {
  engines::ScanResult scan;
  // {} is a default LinkState, and warnings starts disengaged, so it prints null; emplace then
  // makes it an engaged empty vector.
  const std::string none = statusReply(scan, {}).body;
  EXPECT_NE(none.find(R"("warnings":null})"), std::string::npos) << none;
  scan.warnings.emplace();
  const std::string empty = statusReply(scan, {}).body;
  EXPECT_NE(empty.find(R"("warnings":[]})"), std::string::npos) << empty;
}

}  // namespace
}  // namespace qaro::console
