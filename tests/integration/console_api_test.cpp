// The status and launch endpoints of the console, against fake engines and a small
// start script on the program's search path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "console_fixture.h"
#include "fake_server.h"
#include "socket_io.h"

namespace qaro::test {
namespace {

namespace fs = std::filesystem;

// Reads the file as raw bytes. A file that cannot be opened yields an empty string, which
// waitForRecord treats as not yet written.
std::string readWhole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  // Joins with commas and no trailing comma; an empty list gives an empty string.
  for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

class ConsoleApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // The records of the built-in engines are compared whole.
    if (!builtinPortsClosed()) GTEST_SKIP() << "a built-in engine port is in use on this machine";
  }
};

TEST_F(ConsoleApi, StatusListsTheScanWithTheServicesOwnFieldsInKeyOrder) {
  // The expected status below still reports the default portal, not the one passed here.
  Console console({"-portal-url", "https://elsewhere.example/p/"});
  FakeServer engine;
  engine.route("GET", "/v1/models", Reply{200, {{"Content-Type", "application/json"}},
                                          R"({"data":[{"id":"m1"},{"id":"m2"}]})"});
  // The start command, its arguments, folder and key never leave the process.
  console.writeEngines(R"({"engines":[{"id":"fake","name":"Fake <one> & co","base_url":")" + engine.baseUrl() +
                       R"(/v1/","port":9001,"api_key":"secret-key","command":"sh","args":["-c","x"],)"
                       R"("work_dir":"/tmp"}]})");

  std::vector<std::string> engines{engineRecord("fake", "Fake \\u003cone\\u003e \\u0026 co", "custom",
                                                engine.baseUrl() + "/v1", 9001, true, R"(["m1","m2"])",
                                                "2 model(s) ready")};
  for (const auto& b : builtinsStopped()) engines.push_back(b);
  // The whole status document is compared byte for byte: keys in alphabetical order, null warnings
  // when there are none, and a final newline.
  const std::string expected = R"({"engines":[)" + join(engines) + R"(],"mode":"local","pair_code":"","port":)" +
                               std::to_string(console.port()) +
                               R"(,"portal":"https://qaro.example/portal/","relay_connected":false,"relay_url":"",)"
                               R"("version":"0.1.0-phase1","warnings":null})" + "\n";

  const HttpReply status = console.api("GET", "/api/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.header("Content-Type"), "application/json");
  EXPECT_EQ(status.header("Cache-Control"), "no-store");
  EXPECT_EQ(status.body, expected);
  // The scan passed the engine's api_key as a bearer token.
  EXPECT_EQ(engine.requests().back().header("Authorization"), "Bearer secret-key");

  // The scan body is ignored whatever it holds, valid or not, and the reply equals the status.
  for (const char* body : {"", "{", "not json at all", R"({"id":"fake"})"}) {
    SCOPED_TRACE(body);
    const HttpReply scan = console.api("POST", "/api/scan", body);
    EXPECT_EQ(scan.status, 200);
    EXPECT_EQ(scan.header("Cache-Control"), "no-store");
    EXPECT_EQ(scan.body, expected);
  }

  // An engines file that cannot be read is the one warning; the records stay.
  console.writeEngines("\xEF\xBB\xBF{}");
  const HttpReply warned = console.api("GET", "/api/status");
  EXPECT_NE(warned.body.find(R"(,"warnings":["engines.json: )"), std::string::npos) << warned.body;
  // The built-in records are listed all the same.
  EXPECT_NE(warned.body.find(R"({"engines":[)" + join(builtinsStopped()) + "],"), std::string::npos) << warned.body;
}

// Records into $QARO_TEST_RECORD its PID, its working folder and its arguments, last a
// line "end", then ends. Shell built-ins only: PATH holds nothing else.
// The script also counts the sockets it inherited: a booted engine must hold none of
// the console's (its listener would otherwise outlive the console).
void writeStartScript(const fs::path& file) {
  std::ofstream(file) << "#!/bin/sh\n"
                         "sockets=0\n"
                         "for f in /proc/$$/fd/*; do [ -S \"$f\" ] && sockets=$((sockets + 1)); done\n"
                         "{\n"
                         "  printf 'pid %s\\n' \"$$\"\n"
                         "  printf 'sockets %s\\n' \"$sockets\"\n"
                         "  printf 'cwd %s\\n' \"$(pwd -P)\"\n"
                         "  for a in \"$@\"; do printf 'arg [%s]\\n' \"$a\"; done\n"
                         "  printf 'end\\n'\n"
                         "} > \"$QARO_TEST_RECORD\"\n";
  // Owner read, write and execute, so the console can run the script from its search path.
  fs::permissions(file, fs::perms::owner_all);
}

// The record the script wrote, once complete; empty when none came within 10 s.
std::string waitForRecord(const fs::path& file) {
  // Polls every 20 ms. Only a file ending in "end" is returned, so a half-written record never is.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    const std::string text = readWhole(file);
    if (text.ends_with("end\n")) return text;
    std::this_thread::sleep_for(20ms);
  }
  return {};
}

// Returns -1 when the record does not begin with a pid line.
long pidIn(const std::string& record) { return record.starts_with("pid ") ? std::stol(record.substr(4)) : -1; }

// True once the process has left the process table (it was reaped), within 10 s.
bool reapedWithin10s(long pid) {
  const fs::path status = "/proc/" + std::to_string(pid) + "/status";
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    // The /proc entry stays while the process is a zombie and goes only once its parent has reaped
    // it.
    if (!fs::exists(status)) return true;
    std::this_thread::sleep_for(20ms);
  }
  const std::string text = readWhole(status);
  // Keeps the status lines before Tgid, the state line among them.
  ADD_FAILURE() << "process " << pid << " still listed:\n" << text.substr(0, text.find("\nTgid"));
  return false;
}

TEST_F(ConsoleApi, LaunchRefusesWhatItCannotStart) {
  Console console;
  // Built-in records are taken by their position in the stopped list.
  const std::string vllm = builtinsStopped()[1];
  const std::string ollama = builtinsStopped()[4];
  const std::string notLaunchable = R"(,"error":"engine is not launchable from QARO Connect; start it manually",)"
                                    R"("ok":false})" "\n";
  const std::string badRequest = "{\"error\":\"bad request\",\"ok\":false}\n";
  const std::string unknown = "{\"error\":\"unknown engine\",\"ok\":false}\n";
  // Broken JSON, an array or a non-string id is a bad request. An empty object, null, an unknown
  // id or an id differing only in case is unknown. The key spelled "ID" still matches.
  struct Case {
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"", 400, badRequest},
      {R"({"id":5})", 400, badRequest},
      {"[1]", 400, badRequest},
      {"{\"id\":", 400, badRequest},
      {"{}", 404, unknown},
      {"null", 404, unknown},
      {R"({"id":"nope"})", 404, unknown},
      {R"({"id":"VLLM"})", 404, unknown},
      {R"({"id":"vllm"})", 409, R"({"engine":)" + vllm + notLaunchable},
      {R"({"ID":"vllm"})", 409, R"({"engine":)" + vllm + notLaunchable},
      {R"({"id":"ollama"})", 409, R"({"engine":)" + ollama + notLaunchable},  // no "ollama" on PATH
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const HttpReply r = console.api("POST", "/api/launch", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.body, c.reply);
  }

  // Only the first JSON value of the body counts, read up to 8,192 bytes.
  const std::string head = "POST /api/launch HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(console.port()) +
                           "\r\nX-QARO-Token: " + console.token() + "\r\nContent-Length: ";
  RawConnection small(console.port());
  // The declared length is far above what is sent, yet the reply comes once the first value is
  // complete.
  ASSERT_TRUE(small.send(head + "20000\r\n\r\n" + R"({"id":"vllm"})" + std::string(100, ' ')));
  EXPECT_EQ(small.readReply().body, R"({"engine":)" + vllm + notLaunchable);
  // A 9,000-byte pad pushes the object's end past the 8,192-byte read limit, so the truncated
  // value is a bad request.
  const std::string cut = R"({"id":"vllm","pad":")" + std::string(9000, 'x') + R"("})";
  RawConnection big(console.port());
  ASSERT_TRUE(big.send(head + std::to_string(cut.size()) + "\r\n\r\n" + cut));
  EXPECT_EQ(big.readReply().body, badRequest);
}

class TempDir {
 public:
  // Named after the process ID, so separate test processes get separate folders. Anything left at
  // that path is removed first.
  TempDir() : path_(fs::temp_directory_path() / ("qaro-launch-" + std::to_string(getpid()))) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing in the destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST_F(ConsoleApi, LaunchStartsTheCommandWithItsArgumentsAndFolderAndReapsIt) {
  TempDir records;
  const fs::path record = records.path() / "record.txt";
  // The record path reaches the start script through the console's environment.
  Console console({}, {{"QARO_TEST_RECORD", record.string()}});
  writeStartScript(console.binDir() / "boot-engine");
  const fs::path workDir = console.dir() / "work folder";
  fs::create_directories(workDir);

  // A closed port makes each scan fail at once with connection refused, so every boot engine is
  // listed as stopped.
  const std::uint16_t closed = closedLoopbackPort();
  const std::string base = "http://127.0.0.1:" + std::to_string(closed) + "/v1";
  // The arguments include a space, an empty one, a quote and shell syntax, to check that each
  // reaches the script unchanged.
  console.writeEngines(R"({"engines":[)"
                       R"({"id":"boot","base_url":")" + base + R"(","port":7001,"launch_label":"boot it",)"
                       R"("command":"boot-engine","args":["serve","two words","","quote\"d","$HOME;x"]},)"
                       R"({"id":"boot-here","base_url":")" + base + R"(","port":7002,"command":"boot-engine",)"
                       R"("work_dir":")" + workDir.string() + R"("},)"
                       R"({"id":"boot-nowhere","base_url":")" + base + R"(","port":7003,"command":"boot-engine",)"
                       R"("work_dir":")" + (console.dir() / "missing").string() + R"("}]})");
  // Expected record for a boot engine: the id doubles as its name, the unreachable base URL, no
  // models and the refused scan as its status.
  const auto recordOf = [&](const std::string& id, int port, const std::string& label = "") {
    return engineRecord(id, id, "custom", base, port, false, "null", "GET " + base + "/models: connection refused",
                        true, label);
  };

  // The guard comes first: nothing starts without the token.
  const HttpReply refused =
      roundTrip(console.port(), httpRequest("POST", "/api/launch", console.port(), {}, R"({"id":"boot"})"));
  EXPECT_EQ(refused.status, 403);

  struct Case {
    std::string id;
    int port;
    std::string label;
    fs::path cwd;
    std::string args;
  } cases[] = {
      {"boot", 7001, "boot it", console.dir(),  // the program's own folder
       "arg [serve]\narg [two words]\narg []\narg [quote\"d]\narg [$HOME;x]\n"},
      {"boot-here", 7002, "", workDir, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Removing the record first means waitForRecord sees only this launch's output.
    fs::remove(record);
    const HttpReply r = console.api("POST", "/api/launch", R"({"id":")" + c.id + R"("})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, R"({"engine":)" + recordOf(c.id, c.port, c.label) +
                          R"(,"message":"launch requested","ok":true})" + "\n");
    const std::string seen = waitForRecord(record);
    ASSERT_FALSE(seen.empty()) << "the start script did not run";
    const long pid = pidIn(seen);
    // Everything after the pid line: no inherited sockets, then the working folder resolved the
    // way pwd -P prints it, each argument in brackets, and end.
    EXPECT_EQ(seen.substr(seen.find('\n') + 1),
              "sockets 0\ncwd " + fs::canonical(c.cwd).string() + "\n" + c.args + "end\n");
    // The console must reap its child, or the child lingers in the process table as a zombie.
    EXPECT_TRUE(reapedWithin10s(pid));
  }

  fs::remove(record);
  // A missing work_dir fails the launch with 500, and the absent record shows the script never
  // ran.
  const HttpReply failed = console.api("POST", "/api/launch", R"({"id":"boot-nowhere"})");
  EXPECT_EQ(failed.status, 500);
  const std::string head = R"({"engine":)" + recordOf("boot-nowhere", 7003) + R"(,"error":")";
  const std::string tail = R"(","ok":false})" "\n";
  EXPECT_TRUE(failed.body.starts_with(head)) << failed.body;
  EXPECT_TRUE(failed.body.ends_with(tail)) << failed.body;
  // The error text is not fixed; it only has to be non-empty.
  EXPECT_GT(failed.body.size(), head.size() + tail.size()) << "an empty failure text";
  EXPECT_FALSE(fs::exists(record));
}

}  // namespace
}  // namespace qaro::test
