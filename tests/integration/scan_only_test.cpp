// -scan-only against fake engines on 127.0.0.1, the document compared byte for byte.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "fake_server.h"
#include "run_program.h"

namespace qaro::test {
namespace {

namespace fs = std::filesystem;

// Reports whether something accepts a TCP connection on this loopback port; it is true only when
// connect succeeds.
bool portOpen(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool open = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return open;
}

// Binds to loopback with sin_port left at zero by a{}, so the kernel picks a free port, and reads
// that port back with getsockname. After the close nothing listens there, so connections to it are
// refused.
std::uint16_t closedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// One record of the document as the indented writer lays it out.
std::string record(const std::string& id, const std::string& name, const std::string& kind, const std::string& base,
                   long long port, bool running, const std::string& models, const std::string& detail,
                   const std::string& label = "") {
  // Writes one engine record with 4 spaces before the object and 6 before its fields. models is
  // inserted as given, e.g. "null", "[]", or an array whose items are indented by 8 spaces.
  // launchable is always false here.
  return "    {\n"
         "      \"id\": \"" + id + "\",\n"
         "      \"name\": \"" + name + "\",\n"
         "      \"kind\": \"" + kind + "\",\n"
         "      \"base_url\": \"" + base + "\",\n"
         "      \"port\": " + std::to_string(port) + ",\n"
         "      \"running\": " + (running ? "true" : "false") + ",\n"
         "      \"models\": " + models + ",\n"
         "      \"detail\": \"" + detail + "\",\n"
         "      \"launchable\": false,\n"
         "      \"launch_label\": \"" + label + "\"\n"
         "    }";
}

// The five built-in engines as a scan reports them when nothing listens. Ollama is probed at
// /api/tags on 11434 and is the only one with a launch label; the others are probed at base +
// "/models". An unknown id gives an empty string.
std::string builtinStopped(const std::string& id) {
  struct B { const char *id, *name, *kind; int port; const char* label; };
  static const B table[] = {
      {"lmstudio", "LM Studio", "lmstudio", 1234, ""},
      {"vllm", "vLLM", "vllm", 8000, ""},
      {"openai-8080", "OpenAI-compatible :8080", "openai", 8080, ""},
      {"openai-8081", "OpenAI-compatible :8081", "openai", 8081, ""},
      {"ollama", "Ollama", "ollama", 11434, "ollama serve"},
  };
  for (const B& b : table) {
    if (id != b.id) continue;
    const std::string base = "http://127.0.0.1:" + std::to_string(b.port) + "/v1";
    const std::string path = id == "ollama" ? "http://127.0.0.1:11434/api/tags" : base + "/models";
    return record(b.id, b.name, b.kind, base, b.port, false, "null", "GET " + path + ": connection refused", b.label);
  }
  return {};
}

std::string document(const std::vector<std::string>& records, const std::string& warnings = "null") {
  std::string out = "{\n  \"engines\": [\n";
  // Records are joined with ",\n", and the last one ends with "\n" alone.
  for (std::size_t i = 0; i < records.size(); ++i) out += records[i] + (i + 1 < records.size() ? ",\n" : "\n");
  // warnings is inserted raw, so the default "null" is written as JSON null.
  return out + "  ],\n  \"version\": \"0.1.0-phase1\",\n  \"warnings\": " + warnings + "\n}\n";
}

class ScanOnly : public ::testing::Test {
 protected:
  void SetUp() override {
    // A real engine on a built-in port would turn its stopped record into a running one, so the
    // test is skipped.
    for (std::uint16_t p : {1234, 8000, 8080, 8081, 11434}) {
      if (portOpen(p)) GTEST_SKIP() << "a built-in engine port (" << p << ") is in use on this machine";
    }
    dir_ = fs::temp_directory_path() / ("qaro-scan-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  ProgramRun scan(const std::string& enginesJson) {
    const fs::path file = dir_ / "custom.json";
    // Binary mode keeps the test's bytes exactly, including the leading bytes that
    // UnreadableCustomFileIsOneWarningAndTheBuiltins passes.
    std::ofstream(file, std::ios::binary) << enginesJson;
    ProgramOptions o;
    o.env["QARO_LOCAL_CONFIG"] = file.string();
    o.env["PATH"] = "/nonexistent";  // no "ollama" executable: launchable stays false
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      o.env[v] = std::nullopt;
    }
    // The program runs with -scan-only; its stdout is the document compared below.
    return runProgram(programPath(), {"-scan-only"}, o);
  }

  fs::path dir_;
};

TEST_F(ScanOnly, EveryKindOfEngineGivesItsRecord) {
  FakeServer running, ollama, missing, garbage, huge, redirect;
  running.route("GET", "/v1/models", Reply{200, {{"Content-Type", "application/json"}},
                                           R"({"data":[{"id":"m1"},{"id":"m2"},{"id":"m1"}],"models":[{"name":"m3"}]})"});
  // The ollama record lists "llama3:8b", the model field, not the name field.
  ollama.route("GET", "/api/tags", Reply{200, {}, R"({"models":[{"model":"llama3:8b","name":"llama3"}]})"});
  garbage.route("GET", "/v1/models", Reply{200, {}, "<html>not json</html>"});
  // 3 << 20 makes a 3 MiB model id; the record still shows the engine running, with an empty list.
  huge.route("GET", "/v1/models", Reply{200, {}, R"({"data":[{"id":")" + std::string(3 << 20, 'x') + R"("}]})"});
  // The record for "moved" lists r1, the model behind the redirect.
  redirect.route("GET", "/v1/models", Reply{302, {{"Location", "/moved/models"}}, ""});
  redirect.route("GET", "/moved/models", Reply{200, {}, R"({"data":[{"id":"r1"}]})"});
  const std::uint16_t closed = closedPort();

  const auto entry = [](const std::string& id, const std::string& base, int port, const std::string& extra = "") {
    return R"({"id":")" + id + R"(","base_url":")" + base + R"(","port":)" + std::to_string(port) + extra + "}";
  };
  // run's trailing "/" is dropped from its base_url in the output. The last two entries, with an
  // empty id and a blank base_url, produce no record and no warning, since the expected document
  // has warnings null.
  const std::string config = R"({"engines":[)" +
      entry("run", running.baseUrl() + "/v1/", 9001, R"(,"name":"Runner","kind":"openai","api_key":"k1")") + "," +
      entry("oll", ollama.baseUrl() + "/v1", 9002, R"(,"kind":"ollama")") + "," +
      entry("miss", missing.baseUrl() + "/v1", 9003) + "," +
      entry("junk", garbage.baseUrl() + "/v1", 9004) + "," +
      entry("huge", huge.baseUrl() + "/v1", 9005) + "," +
      entry("moved", redirect.baseUrl() + "/v1", 9006) + "," +
      entry("tag", "http://127.0.0.1:" + std::to_string(closed) + "/<b>", 5) + "," +
      R"({"id":"","base_url":"http://127.0.0.1:1/v1"},{"id":"blank","base_url":"  "}]})";

  ProgramRun run = scan(config);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");

  const std::string p = "http://127.0.0.1:";
  const std::string tagBase = p + std::to_string(closed) + "/<b>";
  const std::string tagEscaped = p + std::to_string(closed) + "/\\u003cb\\u003e";
  // The bracket in the address is no valid URL character, so the request cannot be built.
  std::string expected = document({
      record("run", "Runner", "openai", running.baseUrl() + "/v1", 9001, true,
             "[\n        \"m1\",\n        \"m2\",\n        \"m3\"\n      ]", "3 model(s) ready"),
      record("oll", "oll", "ollama", ollama.baseUrl() + "/v1", 9002, true, "[\n        \"llama3:8b\"\n      ]",
             "1 model(s) ready"),
      record("junk", "junk", "custom", garbage.baseUrl() + "/v1", 9004, true, "[]", "0 model(s) ready"),
      record("huge", "huge", "custom", huge.baseUrl() + "/v1", 9005, true, "[]", "0 model(s) ready"),
      record("moved", "moved", "custom", redirect.baseUrl() + "/v1", 9006, true, "[\n        \"r1\"\n      ]",
             "1 model(s) ready"),
      "TAG",
      builtinStopped("lmstudio"),
      builtinStopped("vllm"),
      builtinStopped("openai-8080"),
      builtinStopped("openai-8081"),
      record("miss", "miss", "custom", missing.baseUrl() + "/v1", 9003, false, "null", "HTTP 404"),
      builtinStopped("ollama"),
  });
  // The unbuildable request's wording belongs to the URL parser: check its frame only.
  const auto tagAt = run.out.find("\"id\": \"tag\"");
  ASSERT_NE(tagAt, std::string::npos) << run.out;
  // The record starts at the last "    {\n" before the tag id and ends after the next "    }". The
  // + 5 is the length of "    }".
  const auto from = run.out.rfind("    {\n", tagAt);
  const auto to = run.out.find("    }", tagAt) + 5;
  const std::string tagRecord = run.out.substr(from, to - from);
  EXPECT_NE(tagRecord.find("\"base_url\": \"" + tagEscaped + "\""), std::string::npos) << tagRecord;
  EXPECT_NE(tagRecord.find("\"detail\": \"GET " + tagEscaped + "/models: "), std::string::npos) << tagRecord;
  // The three characters of "TAG" are swapped for the record actually produced, and then the whole
  // document must match byte for byte.
  expected.replace(expected.find("TAG"), 3, tagRecord);
  EXPECT_EQ(run.out, expected);

  const auto seen = running.requests();
  // A single request shows the running engine was probed once.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/models");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer k1");
  // The ollama entry has no api_key, so its probe carries no Authorization header.
  EXPECT_FALSE(ollama.requests().front().header("Authorization"));
}

TEST_F(ScanOnly, StalledEngineEndsTheScanAtItsLimit) {
  FakeServer stalled;
  // The stalled route is expected to end in a "timed out" detail for the engine.
  stalled.route("GET", "/v1/models", Reply{.stall = true});
  ProgramRun run = scan(R"({"engines":[{"id":"slow","base_url":")" + stalled.baseUrl() + R"(/v1"}]})");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("\"detail\": \"GET " + stalled.baseUrl() + "/v1/models: timed out\""), std::string::npos)
      << run.out;
  // Going well under 5 s shows the probe gave up on its own rather than waiting on the stalled
  // engine.
  EXPECT_LT(run.elapsed, std::chrono::seconds(5));  // a hang guard, not a speed check
}

TEST_F(ScanOnly, UnreadableCustomFileIsOneWarningAndTheBuiltins) {
  // The file's content is refused as a whole: the result is one warning, while the built-ins are
  // still scanned.
  ProgramRun run = scan("\xEF\xBB\xBF{}");
  ASSERT_EQ(run.status, 0) << run.err;
  // The warning text starts with "engines.json: " even though the file is named custom.json.
  const std::string head = "  \"warnings\": [\n    \"engines.json: ";
  EXPECT_NE(run.out.find(head), std::string::npos) << run.out;
  // The document must still begin with the engines array.
  EXPECT_EQ(run.out.rfind("{\n  \"engines\": [\n", 0), 0u);
  for (const char* id : {"lmstudio", "vllm", "openai-8080", "openai-8081", "ollama"}) {
    EXPECT_NE(run.out.find(builtinStopped(id)), std::string::npos) << id;
  }
}

TEST_F(ScanOnly, NoCustomFileGivesTheFiveBuiltinsByPort) {
  ProgramOptions o;
  // A missing custom file gives no warning, and the built-ins come in port order: 1234, 8000,
  // 8080, 8081, 11434.
  o.env["QARO_LOCAL_CONFIG"] = (dir_ / "absent.json").string();
  o.env["PATH"] = "/nonexistent";
  ProgramRun run = runProgram(programPath(), {"-scan-only"}, o);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, document({builtinStopped("lmstudio"), builtinStopped("vllm"), builtinStopped("openai-8080"),
                               builtinStopped("openai-8081"), builtinStopped("ollama")}));
}

}  // namespace
}  // namespace qaro::test
