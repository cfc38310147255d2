// The real program in serve mode against a fake relay and fake engines on 127.0.0.1:
// the upgrade it asks for, the hello, the replies to ping, models and chat, the status
// reply's link fields, reconnection and the first back-off lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include "fake_relay.h"
#include "fake_server.h"
#include "serve_process.h"
#include "socket_io.h"

namespace qaro::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The exact first message the program must send on every connection: keys in sorted order, and the
// code upper-cased from the "abc" that start() passes with -relay-code.
const std::string kHello = R"({"code":"ABC","role":"engine","type":"hello","version":"0.1.0-phase1"})";

// Wraps a JSON body in a Reply with the JSON content type; the status is 200 unless given, as in
// the 500 replies below.
Reply json(std::string body, int status = 200) {
  return Reply{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

// Builds an OpenAI-style model list, e.g. {"a","b"} gives {"data":[{"id":"a"},{"id":"b"}]} and no
// names gives {"data":[]}.
Reply models(const std::vector<std::string>& names) {
  std::string list;
  // A comma goes in front of every item but the first, since the list is still empty only for the
  // first; names go in unescaped.
  for (const auto& n : names) list += std::string(list.empty() ? "" : ",") + R"({"id":")" + n + R"("})";
  return json(R"({"data":[)" + list + "]}");
}

// The content is pasted into the JSON string as it is, so callers pass only text that needs no
// escaping there, such as "a<b & c>".
Reply answer(const std::string& content) {
  return json(R"({"choices":[{"message":{"role":"assistant","content":")" + content + R"("}}]})");
}

// A fake engine: its model list and its one reply to every chat.
struct Engine {
  // Two fixed routes: the model list, and one Reply given to every chat, whatever its body.
  Engine(const std::vector<std::string>& names, Reply chat) {
    server.route("GET", "/v1/models", models(names));
    server.route("POST", "/v1/chat/completions", std::move(chat));
  }
  // Builds this engine's line for the config file; base_url is the real server address plus /v1,
  // while port is only the declared number the program sorts by. extra goes just before the
  // closing brace, so it must start with a comma, e.g. R"(,"api_key":"sekret")".
  std::string entry(const std::string& id, int port, const std::string& extra = "") const {
    return R"({"id":")" + id + R"(","base_url":")" + server.baseUrl() + R"(/v1","port":)" + std::to_string(port) +
           extra + "}";
  }
  // Scans every request the server has seen and keeps the last POST body; the result is empty if
  // no chat has arrived.
  std::string lastChatBody() const {
    std::string body;
    for (const auto& r : server.requests()) {
      if (r.method == "POST") body = r.body;
    }
    return body;
  }
  FakeServer server;
};

// Lets chats through one at a time, when the test says so.
class Gate {
 public:
  // Adds one permit under the lock and wakes waiters after releasing it; permits add up, so an
  // open() made before pass() lets the next pass() through at once.
  void open() {
    {
      std::lock_guard lock(mutex_);
      ++permits_;
    }
    opened_.notify_all();
  }
  // Takes a permit if one appears within 20 s. On timeout it returns without taking one, so a test
  // that never opens the gate cannot hang the fake engine for ever.
  void pass() {
    std::unique_lock lock(mutex_);
    if (opened_.wait_for(lock, 20s, [this] { return permits_ > 0; })) --permits_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  int permits_ = 0;
};

class RelayProgram : public ::testing::Test {
 protected:
  // The program probes these five built-in ports itself. An engine that really listens on one
  // would change the replies, e.g. the count of six stopped engines, so the test is skipped
  // instead.
  void SetUp() override {
    for (std::uint16_t p : {1234, 8000, 8080, 8081, 11434}) {
      const int fd = connectLoopback(p);
      if (fd >= 0) {
        ::close(fd);
        GTEST_SKIP() << "a built-in engine port (" << p << ") is in use on this machine";
      }
    }
    // The directory name carries the process id and the test name, so tests that run at the same
    // time never share a config file.
    dir_ = fs::temp_directory_path() / ("qaro-relay-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing in TearDown.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Serve mode with the given engines, no browser, an ephemeral console port.
  std::unique_ptr<ServeProcess> start(const std::string& relayUrl, const std::vector<std::string>& engines,
                                      std::vector<std::string> extra = {}) {
    // Joins the engine entries with commas into one JSON array body.
    std::string list;
    for (const auto& e : engines) list += std::string(list.empty() ? "" : ",") + e;
    const fs::path config = dir_ / "engines.json";
    // Written in binary mode so the program reads the bytes exactly as built here.
    std::ofstream(config, std::ios::binary) << R"({"engines":[)" << list << "]}";
    // With PATH aimed at a missing directory, no engine executable can be found; BROWSER and the
    // proxy variables are given std::nullopt in the Env.
    ServeProcess::Env env{{"QARO_LOCAL_CONFIG", config.string()}, {"PATH", "/nonexistent"}, {"BROWSER", std::nullopt}};
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      env[v] = std::nullopt;
    }
    // "-port 0" asks for an ephemeral console port; the test-specific flags in extra come after
    // the fixed ones.
    std::vector<std::string> args{"-no-browser", "-port", "0", "-relay-url", relayUrl, "-relay-code", "abc"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<ServeProcess>(args, env);
  }

  // Waits for upgraded connection `index` and takes its hello.
  static void expectHello(FakeRelay& relay, std::size_t index) {
    // The hello has to be the first message on every new connection, and it must come as a text
    // frame.
    ASSERT_TRUE(relay.waitForConnection(index)) << "no connection " << index;
    auto hello = relay.next(index);
    ASSERT_TRUE(hello) << "no hello on connection " << index;
    EXPECT_EQ(hello->data, kHello);
    EXPECT_FALSE(hello->binary);
  }

  // Sends `request`, then expects `reply` as the next message; with no reply expected, a
  // ping sent after it must be the next thing answered.
  static void exchange(FakeRelay& relay, std::size_t index, const std::string& request,
                       const std::optional<std::string>& reply, bool binary = false) {
    // A binary frame is used only when the case asks for one; the reply is still expected as text.
    ASSERT_TRUE(binary ? relay.sendBinary(index, request) : relay.send(index, request));
    // When no reply is expected, a probe ping follows. The next message must then be the probe's
    // pong, which shows the request itself produced nothing.
    if (!reply) {
      ASSERT_TRUE(relay.send(index, R"({"type":"ping","id":"probe"})"));
    }
    auto got = relay.next(index);
    ASSERT_TRUE(got) << "no reply to " << request;
    // With no reply expected, value_or supplies the probe's pong as the expected text.
    EXPECT_EQ(got->data, reply.value_or(R"({"id":"probe","type":"pong"})")) << "after " << request;
    EXPECT_FALSE(got->binary);
  }

  fs::path dir_;
};

TEST_F(RelayProgram, UpgradeRequestHelloAndPairedLine) {
  FakeRelay relay;
  // The two trailing slashes must not show up in the upgrade target checked below.
  auto program = start(relay.url() + "//", {});  // trailing "/" are dropped from the connect URL
  expectHello(relay, 0);
  const SeenRequest upgrade = relay.upgradeRequest(0);
  EXPECT_EQ(upgrade.method, "GET");
  EXPECT_EQ(upgrade.target, "/ws?role=engine&code=ABC");
  EXPECT_EQ(upgrade.header("Host"), "127.0.0.1:" + std::to_string(relay.port()));
  // The Origin carries the host only, with no port.
  EXPECT_EQ(upgrade.header("Origin"), "http://127.0.0.1");
  EXPECT_EQ(upgrade.header("Sec-WebSocket-Protocol"), std::nullopt);
  EXPECT_EQ(upgrade.header("Sec-WebSocket-Extensions"), std::nullopt);  // no permessage-deflate
  EXPECT_EQ(upgrade.header("Cookie"), std::nullopt);
  // The program logs the pairing only after the upgraded link is up.
  EXPECT_TRUE(program->waitForLine("relay: paired code ABC"));
  // Control frames are the client's business: a ping from the relay gets its pong.
  ASSERT_TRUE(relay.ping(0));
  EXPECT_TRUE(relay.waitForPongs(0, 1));
}

TEST_F(RelayProgram, PingAndInvalidRequests) {
  FakeRelay relay;
  auto program = start(relay.url(), {});
  expectHello(relay, 0);
  // Each case is either a request with the exact reply it must get, or a request that must be
  // dropped silently. The probe ping in exchange() tells the two apart.
  struct Case {
    const char* request;
    std::optional<std::string> reply;  // none: dropped without a reply
    bool binary = false;
  } cases[] = {
      {R"({"type":"ping","id":"7"})", R"({"id":"7","type":"pong"})"},
      {R"({"type":"ping"})", R"({"id":"","type":"pong"})"},
      {R"({"type":"ping","id":null})", R"({"id":"","type":"pong"})"},
      {R"({"type":"PING","id":"upper"})", std::nullopt},
      {R"({"TYPE":"ping","Id":"keys"})", R"({"id":"keys","type":"pong"})"},
      {R"({"type":"ping","id":"<&>","other":[1,{"x":2}]})", R"({"id":"\u003c\u0026\u003e","type":"pong"})"},
      {" \n{\"type\":\"ping\",\"id\":\"spaced\"}\t ", R"({"id":"spaced","type":"pong"})"},
      {R"({"type":"ping","id":"bin"})", R"({"id":"bin","type":"pong"})", true},
      {R"({"type":"ping","id":7})", std::nullopt},
      {R"({"type":"ping","id":"x","engine_id":1})", std::nullopt},
      {R"({"type":"chat","id":"c","messages":[{"role":"user","content":1}]})", std::nullopt},
      {R"({"type":"chat","id":"c","messages":["hi"]})", std::nullopt},
      {R"({"type":"chat","id":"c","messages":{"role":"user"}})", std::nullopt},
      {R"({"type":"ping","id":"a"} {"type":"ping","id":"b"})", std::nullopt},
      {R"([{"type":"ping","id":"list"}])", std::nullopt},
      {"ping", std::nullopt},
      {"", std::nullopt},
      {R"({"type":"","id":"empty"})", std::nullopt},
      {R"({"id":"untyped"})", std::nullopt},
      {R"({"type":"launch","id":"l","engine_id":"ollama"})", std::nullopt},
      {R"({"type":"status","id":"s"})", std::nullopt},
  };
  // All cases share connection 0 in order, so a case that broke the link would also fail every
  // case after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    exchange(relay, 0, c.request, c.reply, c.binary);
  }
  // A count of one shows no malformed input closed the link or made the program reconnect.
  EXPECT_EQ(relay.connections(), 1u);  // nothing above broke the link
}

TEST_F(RelayProgram, ModelsWithNothingRunningListsEveryEngineStopped) {
  FakeRelay relay;
  // The custom engine points at a port from closedLoopbackPort, so its probe cannot succeed and it
  // is listed as stopped.
  const std::string down = "http://127.0.0.1:" + std::to_string(closedLoopbackPort()) + "/v1";
  auto program = start(relay.url(), {R"({"id":"down","base_url":")" + down + R"(","port":9001})"});
  expectHello(relay, 0);
  ASSERT_TRUE(relay.send(0, R"({"type":"models","id":"m1"})"));
  auto reply = relay.next(0);
  ASSERT_TRUE(reply);
  const std::string& text = reply->data;
  // rfind with position 0 only matches at the start, so this checks that the reply begins with the
  // engines array.
  EXPECT_EQ(text.rfind(R"({"engines":[{"id":")", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with(R"(],"id":"m1","type":"models"})")) << text;
  // Counts the matches, resuming one character after each one found.
  const auto count = [&](const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(R"("running":false)"), 6u) << text;  // five built-in targets and "down"
  EXPECT_EQ(count(R"("running":true)"), 0u) << text;
  // A custom entry with no name or kind gets its id as the name and "custom" as the kind; fields
  // come in the order id, name, kind, base_url, port.
  EXPECT_NE(text.find(R"({"id":"down","name":"down","kind":"custom","base_url":")" + down + R"(","port":9001,)"),
            std::string::npos)
      << text;
}

TEST_F(RelayProgram, ChatChoosesTheEngineAndAnswersInOnePiece) {
  Engine lo({"lo-model", "lo-second"}, answer("from lo"));
  Engine hi({"hi-model"}, answer("from hi"));
  Engine bare({}, answer("from bare"));
  Engine html({"h"}, Reply{500, {{"Content-Type", "text/html"}}, "<html>engine failed</html>"});
  Engine noChoices({"n"}, json(R"({"error":{"message":"boom"}})", 500));
  Engine noAnswers({"e"}, json(R"({"choices":[]})"));
  Engine marks({"k"}, answer("a<b & c>"));
  Engine keyed({"s"}, answer("secret ok"));
  const std::string down = "http://127.0.0.1:" + std::to_string(closedLoopbackPort()) + "/v1";
  FakeRelay relay;
  // Listed out of port order: the scan puts running engines first by port.
  auto program = start(relay.url(), {hi.entry("hi", 11434), lo.entry("lo", 8080), bare.entry("bare", 20001),
                                     html.entry("html", 20002), noChoices.entry("nochoices", 20003),
                                     noAnswers.entry("noanswers", 20004), marks.entry("marks", 20005),
                                     keyed.entry("keyed", 20006, R"(,"api_key":"sekret")"),
                                     R"({"id":"down","base_url":")" + down + R"(","port":1})"});
  expectHello(relay, 0);

  // The body each engine should receive: keys sorted, fixed max_tokens 1024, temperature 0.7 and
  // stream false. messages is pasted in verbatim, so "null" stands for an absent messages field.
  const auto upstream = [](const std::string& messages, const std::string& model) {
    return R"({"max_tokens":1024,"messages":)" + messages + R"(,"model":")" + model +
           R"(","stream":false,"temperature":0.7})";
  };
  // engine is null for the cases that must fail before any engine is asked; for those, body is not
  // checked.
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
    const Engine* engine;  // the engine asked, when one is
    std::string body;      // what it was sent
  } cases[] = {
      {"no engine_id: the running engine with the lowest port, its first model",
       R"({"type":"chat","id":"c1","messages":[{"role":"user","content":"hi"}]})",
       R"({"engine":"lo","id":"c1","model":"lo-model","text":"from lo","type":"answer"})", &lo,
       upstream(R"([{"content":"hi","role":"user"}])", "lo-model")},
      {"engine_id and model given, messages absent",
       R"({"type":"chat","id":"c2","engine_id":"hi","model":"picked"})",
       R"({"engine":"hi","id":"c2","model":"picked","text":"from hi","type":"answer"})", &hi,
       upstream("null", "picked")},
      {"keys in any case",
       R"({"TYPE":"chat","Id":"c3","Engine_ID":"hi","MESSAGES":[{"Role":"user","content":"x"}]})",
       R"({"engine":"hi","id":"c3","model":"hi-model","text":"from hi","type":"answer"})", &hi,
       upstream(R"([{"Role":"user","content":"x"}])", "hi-model")},
      {"no model and none listed: the empty text; empty messages stay a list",
       R"({"type":"chat","id":"c4","engine_id":"bare","model":"","messages":[]})",
       R"({"engine":"bare","id":"c4","model":"","text":"from bare","type":"answer"})", &bare, upstream("[]", "")},
      {"unknown engine", R"({"type":"chat","id":"c5","engine_id":"nope"})",
       R"({"error":"no running local engine","id":"c5","type":"error"})", nullptr, ""},
      {"engine not running", R"({"type":"chat","id":"c6","engine_id":"down"})",
       R"({"error":"no running local engine","id":"c6","type":"error"})", nullptr, ""},
      {"engine_id compared exactly", R"({"type":"chat","id":"c7","engine_id":"LO"})",
       R"({"error":"no running local engine","id":"c7","type":"error"})", nullptr, ""},
      {"500 with JSON lacking choices: an empty answer", R"({"type":"chat","id":"c8","engine_id":"nochoices"})",
       R"({"engine":"nochoices","id":"c8","model":"n","text":"","type":"answer"})", &noChoices,
       upstream("null", "n")},
      {"no choices at all", R"({"type":"chat","engine_id":"noanswers"})",
       R"({"engine":"noanswers","id":"","model":"e","text":"","type":"answer"})", &noAnswers, upstream("null", "e")},
      {"answer with < and &", R"({"type":"chat","id":"c10","engine_id":"marks"})",
       R"({"engine":"marks","id":"c10","model":"k","text":"a\u003cb \u0026 c\u003e","type":"answer"})", &marks,
       upstream("null", "k")},
      {"entries re-serialised with sorted keys, the key sent",
       R"({"type":"chat","id":"c11","engine_id":"keyed","messages":[{"role":"user","name":"n","content":"<q>"}]})",
       R"({"engine":"keyed","id":"c11","model":"s","text":"secret ok","type":"answer"})", &keyed,
       upstream(R"([{"content":"\u003cq\u003e","name":"n","role":"user"}])", "s")},
  };
  // exchange() waits for the answer, and the answer can only follow the engine's reply, so the
  // POST has already been recorded when lastChatBody reads it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exchange(relay, 0, c.request, c.reply);
    if (c.engine) {
      EXPECT_EQ(c.engine->lastChatBody(), c.body);
    }
  }

  // 500 with HTML: an error reply carrying the decoder's text.
  ASSERT_TRUE(relay.send(0, R"({"type":"chat","id":"c12","engine_id":"html"})"));
  auto failed = relay.next(0);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(std::regex_match(failed->data, std::regex(R"(\{"error":"[^"]+","id":"c12","type":"error"\})")))
      << failed->data;

  // The upstream request as the engine sees it.
  for (const auto& r : keyed.server.requests()) {
    if (r.method != "POST") continue;
    EXPECT_EQ(r.target, "/v1/chat/completions");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Authorization"), "Bearer sekret");
  }
  // lo has no api_key, so its POSTs must have no Authorization header at all.
  for (const auto& r : lo.server.requests()) {
    if (r.method == "POST") {
      EXPECT_EQ(r.header("Authorization"), std::nullopt);
    }
  }
}

TEST_F(RelayProgram, StatusReplyShowsTheLink) {
  FakeRelay relay;
  auto program = start(relay.url(), {});
  expectHello(relay, 0);
  const std::uint16_t port = program->consolePort();
  std::smatch token;
  // The console's page holds a 48-digit lowercase hex token; the status API is called with it in
  // X-QARO-Token.
  const std::string page = consoleRequest(port, "/");
  ASSERT_TRUE(std::regex_search(page, token, std::regex("[0-9a-f]{48}"))) << page;
  const auto status = [&] { return consoleRequest(port, "/api/status", {"X-QARO-Token: " + token.str()}); };

  const std::string up = status();
  EXPECT_NE(up.find(R"("pair_code":"ABC")"), std::string::npos) << up;
  EXPECT_NE(up.find(R"("relay_url":")" + relay.url() + "\""), std::string::npos) << up;
  EXPECT_NE(up.find(R"("relay_connected":true)"), std::string::npos) << up;

  // The relay goes away and refuses to come back: the reply says so.
  relay.answerWith(FakeRelay::Answer::refuse, 503);
  ASSERT_TRUE(relay.close(0));
  ASSERT_TRUE(relay.waitForEnd(0));
  std::string down;
  // Polls for up to about 5 s (50 tries, 100 ms apart) until the status reply shows the link as
  // down.
  for (int i = 0; i < 50; ++i) {
    down = status();
    if (down.find(R"("relay_connected":false)") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(down.find(R"("relay_connected":false)"), std::string::npos) << down;
  // The pair code stays in the status reply even while the link is down.
  EXPECT_NE(down.find(R"("pair_code":"ABC")"), std::string::npos) << down;
  // The first failed redial logs the HTTP status and the first back-off of 1 s.
  EXPECT_TRUE(program->waitForLine("websocket: bad handshake (HTTP 503) (retry in 1s)")) << ::testing::PrintToString(program->lines());
}

TEST_F(RelayProgram, RepliesAfterAReconnectGoOutOnTheNewConnection) {
  Gate gate;
  Engine slow({"slow-model"}, answer("late"));
  // The chat route is replaced by a handler that holds each chat at the gate. This way the answer
  // can only be produced after the test has cut the link and seen the reconnect.
  slow.server.route("POST", "/v1/chat/completions", [&gate](const SeenRequest&) {
    gate.pass();
    return answer("late");
  });
  FakeRelay relay;
  auto program = start(relay.url(), {slow.entry("slow", 20001)});
  expectHello(relay, 0);

  struct Loss {
    const char* name;
    std::function<void(FakeRelay&, std::size_t)> cause;
  } losses[] = {
      {"closing handshake", [](FakeRelay& r, std::size_t i) { ASSERT_TRUE(r.close(i)); }},
      {"TCP reset", [](FakeRelay& r, std::size_t i) { r.reset(i); }},
      {"reserved opcode", [](FakeRelay& r, std::size_t i) { ASSERT_TRUE(r.sendRaw(i, std::string("\x83\x00", 2))); }},
  };
  // index is the current connection. Each round cuts it, and the next round runs on the connection
  // that replaced it.
  std::size_t index = 0;
  std::size_t chats = 0;
  for (const Loss& loss : losses) {
    SCOPED_TRACE(loss.name);
    // A fresh id each round, e.g. "late-0", "late-1", "late-2", so a stray answer on an old
    // connection can be matched to its round.
    const std::string id = "late-" + std::to_string(index);
    ASSERT_TRUE(relay.send(index, R"({"type":"chat","id":")" + id + R"("})"));
    // The chat is with the engine before the link goes.
    ++chats;
    // requests() keeps every POST since the start, so the running total chats is compared. The
    // wait lasts up to about 5 s (100 × 50 ms) until this round's chat is held at the gate.
    for (int i = 0; i < 100; ++i) {
      std::size_t posts = 0;
      for (const auto& r : slow.server.requests()) posts += r.method == "POST";
      if (posts == chats) break;
      std::this_thread::sleep_for(50ms);
    }
    loss.cause(relay, index);
    ASSERT_TRUE(relay.waitForEnd(index));
    // The reconnect must open connection index + 1 with a fresh hello.
    expectHello(relay, index + 1);
    // Letting the held chat finish only now forces its answer to go out after the reconnect.
    gate.open();
    auto reply = relay.next(index + 1);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data, R"({"engine":"slow","id":")" + id + R"(","model":"slow-model","text":"late","type":"answer"})");
    // The old connection must never have carried the answer for this round's id.
    for (const auto& m : relay.received(index)) EXPECT_EQ(m.data.find(id), std::string::npos) << m.data;
    ++index;
    // index now names the new connection, which must still answer pings after the held answer.
    exchange(relay, index, R"({"type":"ping","id":"after"})", R"({"id":"after","type":"pong"})");
  }
  // A lost connection is not logged: the only relay lines are the pairings.
  for (const std::string& line : program->lines()) {
    if (line.find("relay: ") != std::string::npos) {
      EXPECT_NE(line.find("relay: paired code ABC"), std::string::npos) << line;
    }
  }
}

TEST_F(RelayProgram, FirstBackOffLinesAgainstAClosedPort) {
  const std::string url = "ws://127.0.0.1:" + std::to_string(closedLoopbackPort()) + "/ws";
  auto program = start(url, {});
  // The program only gets to the second back-off line after failing twice (waiting 1 s and then 2
  // s), so up to 6 s is allowed.
  ASSERT_TRUE(program->waitForLine("(retry in 2s)", 6s)) << ::testing::PrintToString(program->lines());
  std::vector<std::string> relayLines;
  for (const std::string& line : program->lines()) {
    if (line.find("relay: ") != std::string::npos) relayLines.push_back(line);
  }
  // By the time "retry in 2s" appears there must be exactly two relay lines, one for each failed
  // dial.
  ASSERT_EQ(relayLines.size(), 2u) << ::testing::PrintToString(relayLines);
  // The logged dial target is the configured URL plus the role and the upper-cased code.
  const std::string dialled = "relay: dial " + url + "?role=engine&code=ABC: connection refused";
  EXPECT_TRUE(relayLines[0].ends_with(dialled + " (retry in 1s)")) << relayLines[0];
  EXPECT_TRUE(relayLines[1].ends_with(dialled + " (retry in 2s)")) << relayLines[1];
}

}  // namespace
}  // namespace qaro::test
