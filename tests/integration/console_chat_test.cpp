// The chat proxy of the console: what the engine is sent, what the caller gets back,
// and how a stream behaves when either side stops.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "console_fixture.h"
#include "fake_server.h"
#include "socket_io.h"

namespace qaro::test {
namespace {

// Exact bytes the console sends when it refuses a request it cannot parse or check. The tests
// compare whole bodies, so key order and the trailing newline matter.
const std::string kBadRequest = "{\"error\":\"bad request\",\"ok\":false}\n";
// Body of the 409 reply for a request that names no running engine.
const std::string kNotRunning = "{\"error\":\"selected engine is not running\",\"ok\":false}\n";

// Opened by the test, awaited by the fake engine's thread; shared, so a test that
// fails early leaves nothing dangling.
class Latch {
 public:
  // The flag is set under the mutex before the notify, so a waiter that tests the predicate after
  // the notify still finds it open. Once opened, the latch stays open.
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // True as soon as the latch is open, including when it was opened before this call. False only
  // when the limit runs out first. The predicate form also absorbs spurious wakeups.
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A 200 server-sent-events reply whose body the fake server sends as these pieces, in order.
Reply stream(std::vector<std::string> pieces) {
  return Reply{.status = 200, .headers = {{"Content-Type", "text/event-stream"}}, .pieces = std::move(pieces)};
}

// Each test gets a fresh fake engine server and a fresh console process. The console learns its
// engines from the file that SetUp writes.
class ConsoleChat : public ::testing::Test {
 protected:
  // One fake server plays several engines, each under its own path prefix.
  void SetUp() override {
    // Every prefix except /empty lists m1 and m2. The defaults test shows that a request without a
    // model is sent m1, the first id listed.
    for (const char* prefix : {"", "/keyed", "/hangup", "/moved"}) {
      engine_.route("GET", std::string(prefix) + "/v1/models",
                    Reply{200, {{"Content-Type", "application/json"}}, R"({"data":[{"id":"m1"},{"id":"m2"}]})"});
    }
    // This engine lists no models, so the console forwards an empty model string for it.
    engine_.route("GET", "/empty/v1/models", Reply{200, {}, R"({"data":[]})"});
    engine_.route("POST", "/v1/chat/completions", stream({"data: [DONE]\n\n"}));
    engine_.route("POST", "/empty/v1/chat/completions", stream({"data: [DONE]\n\n"}));
    engine_.route("POST", "/keyed/v1/chat/completions", stream({"data: [DONE]\n\n"}));
    // This engine drops the connection without replying, which the console turns into a 502 whose
    // cause is empty.
    engine_.route("POST", "/hangup/v1/chat/completions", Reply{.closeWithoutReply = true});
    // Must be set before closedBase() is used, both in the redirect target below and in the engine
    // list.
    closed_ = closedLoopbackPort();
    // The redirect points at the closed port. The 502 test expects "connection refused" for this
    // engine, so the console follows the 307 rather than passing it back.
    engine_.route("POST", "/moved/v1/chat/completions",
                  Reply{307, {{"Location", closedBase() + "/v1/chat/completions"}}, ""});
    // The extra text is spliced in raw before the closing brace, so it must begin with a comma.
    const auto entry = [](const std::string& id, const std::string& base, int port, const std::string& extra = "") {
      return R"({"id":")" + id + R"(","base_url":")" + base + R"(","port":)" + std::to_string(port) + extra + "}";
    };
    // "fake" is listed twice, and the first entry points at the closed port. Requests still reach
    // the fake server, so the console picks the running namesake, not the first one listed. The
    // "/v1//" base checks that trailing slashes are trimmed.
    console_.writeEngines(R"({"engines":[)" +
                          entry("stopped", closedBase() + "/v1", 9000) + "," +  // listed first, never running
                          entry("fake", closedBase() + "/v1", 1) + "," +        // a stopped namesake
                          entry("fake", engine_.baseUrl() + "/v1//", 9001) + "," +
                          entry("empty", engine_.baseUrl() + "/empty/v1", 9005) + "," +
                          entry("keyed", engine_.baseUrl() + "/keyed/v1", 9002, R"(,"api_key":"k")") + "," +
                          entry("hangup", engine_.baseUrl() + "/hangup/v1", 9003) + "," +
                          entry("moved", engine_.baseUrl() + "/moved/v1", 9004) + "]}");
  }

  std::string closedBase() const { return "http://127.0.0.1:" + std::to_string(closed_); }

  // Goes through Console::api, which adds the token and reads the whole reply over a new
  // connection.
  HttpReply chat(std::string_view body) { return console_.api("POST", "/api/chat", body); }
  // Returns only the raw request bytes, for tests that read the reply step by step over a
  // RawConnection.
  std::string chatRequest(std::string_view body) {
    return httpRequest("POST", "/api/chat", console_.port(), {"X-QARO-Token: " + console_.token()}, body);
  }

  // The chat requests the engines were sent, in order.
  std::vector<SeenRequest> chatsSent() const {
    // Skips the model-list GETs the console also makes, so only chat POSTs remain.
    std::vector<SeenRequest> out;
    for (auto& r : engine_.requests()) {
      if (r.method == "POST") out.push_back(r);
    }
    return out;
  }

  // Members are destroyed in reverse order, so console_ is stopped before engine_ goes away.
  FakeServer engine_;
  std::uint16_t closed_ = 0;
  Console console_;
};

// Defaults seen in these cases: max_tokens outside 1..4096 (0, -1, 4097) becomes 1024. A
// temperature of zero or below becomes 0.7, while 2.5 is kept. Missing messages become null. Keys
// match regardless of case. <, > and & are escaped, a null name becomes "", and text after the
// first JSON value is ignored.
TEST_F(ConsoleChat, EngineIsSentTheRequestWithTheDefaultsApplied) {
  const std::string hi = R"([{"role":"user","content":"hi"}])";
  const std::string sentHi = R"([{"content":"hi","role":"user"}])";
  // Expected upstream body: keys in alphabetical order, with stream always true.
  const auto sent = [](const std::string& maxTokens, const std::string& messages, const std::string& model,
                       const std::string& temperature) {
    return R"({"max_tokens":)" + maxTokens + R"(,"messages":)" + messages + R"(,"model":")" + model +
           R"(","stream":true,"temperature":)" + temperature + "}";
  };
  struct Case {
    std::string request, upstream, path = "/v1/chat/completions";
  } cases[] = {
      {R"({"engine_id":"fake","messages":)" + hi + "}", sent("1024", sentHi, "m1", "0.7")},
      {R"({"engine_id":"fake","messages":)" + hi + R"(,"max_tokens":4097,"temperature":2.5})",
       sent("1024", sentHi, "m1", "2.5")},
      {R"({"engine_id":"fake","max_tokens":0,"temperature":-0.5})", sent("1024", "null", "m1", "0.7")},
      {R"({"engine_id":"fake","max_tokens":-1,"temperature":0})", sent("1024", "null", "m1", "0.7")},
      {R"({"engine_id":"fake","max_tokens":1,"temperature":0.01})", sent("1", "null", "m1", "0.01")},
      {R"({"engine_id":"fake","max_tokens":4096,"temperature":1,"model":"m2"})", sent("4096", "null", "m2", "1")},
      {R"({"engine_id":"fake","temperature":0.0000001})", sent("1024", "null", "m1", "1e-7")},
      {R"({"ENGINE_ID":"fake","Messages":[{"role":"user","content":"<b> & \u2028","name":null}]})",
       sent("1024", R"([{"content":"\u003cb\u003e \u0026 \u2028","name":"","role":"user"}])", "m1", "0.7")},
      {R"({"engine_id":"fake","messages":null} and then anything)", sent("1024", "null", "m1", "0.7")},
      {R"({"engine_id":"empty"})", sent("1024", "null", "", "0.7"), "/empty/v1/chat/completions"},  // no models
  };
  // Cases share one engine and run in sequence, so seen.back() is the request this case just
  // caused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const HttpReply r = chat(c.request);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "data: [DONE]\n\n");
    const auto seen = chatsSent();
    ASSERT_FALSE(seen.empty());
    // The base address's trailing slashes are gone before the path is added.
    EXPECT_EQ(seen.back().target, c.path);
    EXPECT_EQ(seen.back().body, c.upstream);
  }
}

// Per case the route is replaced. Only the engine's Content-Type is passed on. Cache-Control is
// always the console's own no-store, and a count of 1 shows the engine's max-age=60 was not added
// as well. With no type from the engine, one Content-Type header with an empty value is still
// sent.
TEST_F(ConsoleChat, HeadersAreSetBothWays) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> engineHeaders;
    std::string contentType;
  } cases[] = {
      {"engine's type", {{"Content-Type", "text/event-stream; charset=utf-8"}}, "text/event-stream; charset=utf-8"},
      {"no type from the engine", {}, ""},
      {"other engine headers dropped",
       {{"Content-Type", "text/plain"}, {"Set-Cookie", "a=b"}, {"Cache-Control", "max-age=60"}, {"X-Engine", "1"}},
       "text/plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_.route("POST", "/v1/chat/completions",
                  Reply{.status = 200, .headers = c.engineHeaders, .pieces = {"data: x\n\n"}});
    const HttpReply r = chat(R"({"engine_id":"fake"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.count("Content-Type"), 1u);
    EXPECT_EQ(r.header("Content-Type"), c.contentType);
    EXPECT_EQ(r.count("Cache-Control"), 1u);
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.header("X-Accel-Buffering"), "no");
    EXPECT_EQ(r.count("Set-Cookie") + r.count("X-Engine"), 0u);
    EXPECT_EQ(r.body, "data: x\n\n");
  }

  // Engine-bound headers: Authorization appears only for the entry that has an api_key, as "Bearer
  // " plus the key.
  for (const char* id : {"fake", "keyed"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(chat(R"({"engine_id":")" + std::string(id) + R"("})").status, 200);
    const SeenRequest sent = chatsSent().back();
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_EQ(sent.header("Accept"), "text/event-stream");
    EXPECT_EQ(sent.header("Authorization"),
              std::string(id) == "keyed" ? std::optional<std::string>("Bearer k") : std::nullopt);
  }
}

// 400 covers unparseable or non-object bodies, non-string content, and a non-integer max_tokens,
// where even the whole number 1e3 is refused. 409 covers no engine: a body of null counts as an
// object without engine_id. Ids are compared by exact case, unlike keys, and a listed but stopped
// engine also gives 409.
TEST_F(ConsoleChat, RefusalsBeforeTheEngineIsAsked) {
  struct Case {
    std::string request;
    int status;
    std::string reply;
  } cases[] = {
      {"", 400, kBadRequest},
      {"{", 400, kBadRequest},
      {"[]", 400, kBadRequest},
      {R"({"engine_id":"fake","messages":[{"role":"user","content":["part"]}]})", 400, kBadRequest},
      {R"({"engine_id":"fake","messages":[{"role":"user","content":5}]})", 400, kBadRequest},
      {R"({"engine_id":"fake","max_tokens":1.5})", 400, kBadRequest},
      {R"({"engine_id":"fake","max_tokens":1e3})", 400, kBadRequest},
      {R"({"engine_id":5})", 400, kBadRequest},
      {"{}", 409, kNotRunning},
      {"null", 409, kNotRunning},
      {R"({"engine_id":"nope"})", 409, kNotRunning},
      {R"({"engine_id":"FAKE"})", 409, kNotRunning},
      {R"({"engine_id":"stopped"})", 409, kNotRunning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const HttpReply r = chat(c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.body, c.reply);
  }
  // None of the refusals reached any engine.
  EXPECT_TRUE(chatsSent().empty());
}

TEST_F(ConsoleChat, OnlyTheFirstJsonValueIsReadUpTo2MiB) {
  const std::string head = "POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(console_.port()) +
                           "\r\nX-QARO-Token: " + console_.token() + "\r\nContent-Length: ";
  // Declared larger than the limit, but the value ends early: the rest is never needed.
  RawConnection small(console_.port());
  // Declares 3 << 20 = 3145728 bytes but sends far fewer. The 200 shows the console answers once
  // the first value ends, without waiting for the declared length.
  ASSERT_TRUE(small.send(head + std::to_string(3 << 20) + "\r\n\r\n" + R"({"engine_id":"fake"})" +
                         std::string(1000, ' ')));
  const HttpReply accepted = small.readReply();
  EXPECT_EQ(accepted.status, 200);
  EXPECT_EQ(accepted.body, "data: [DONE]\n\n");

  // A value still open after 2 MiB.
  const std::string cut = R"({"engine_id":"fake","pad":")" + std::string(2 << 20, 'x') + R"("})";
  // The pad is 2 << 20 = 2097152 bytes, so the string is still open past the 2 MiB limit, and the
  // request is refused.
  RawConnection big(console_.port());
  ASSERT_TRUE(big.send(head + std::to_string(cut.size()) + "\r\n\r\n" + cut));
  const HttpReply refused = big.readReply();
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, kBadRequest);
}

// Both failures give 502 with a JSON error that starts with "POST " and the engine URL. For
// "moved", url is empty, so any URL matches, and the cause carries the check.
TEST_F(ConsoleChat, EngineThatGivesNoReplyIs502WithTheClientsText) {
  struct Case {
    std::string id, url, cause;
  } cases[] = {
      {"hangup", engine_.baseUrl() + "/hangup/v1/chat/completions", ""},
      {"moved", "", "connection refused"},  // redirected to a closed port
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const HttpReply r = chat(R"({"engine_id":")" + c.id + R"("})");
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_TRUE(r.body.starts_with(R"({"error":"POST )" + c.url)) << r.body;
    // Searching for the cause followed by the closing suffix checks that the cause sits at the
    // very end of the message.
    EXPECT_NE(r.body.find(c.cause + R"(","ok":false})" "\n"), std::string::npos) << r.body;
  }
}

// Error replies keep the engine's status and body. A missing engine type still yields a present
// but empty Content-Type.
TEST_F(ConsoleChat, EngineErrorStatusAndBodyPassUnchanged) {
  struct Case {
    Reply reply;
    std::string contentType;
  } cases[] = {
      {Reply{400, {{"Content-Type", "application/json"}}, R"({"error":{"message":"bad model"}})"},
       "application/json"},
      {Reply{404, {{"Content-Type", "text/plain"}}, "model not found\n"}, "text/plain"},
      {Reply{500, {}, "boom"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.status);
    engine_.route("POST", "/v1/chat/completions", c.reply);
    const HttpReply r = chat(R"({"engine_id":"fake"})");
    EXPECT_EQ(r.status, c.reply.status);
    EXPECT_EQ(r.header("Content-Type"), c.contentType);
    EXPECT_EQ(r.body, c.reply.body);
  }
}

// The engine's hook waits on the latch, and the test opens it only after the caller has read
// "data: one". So the first event must have been forwarded while the engine held back the second.
// waitedOut records a 10 s timeout. The shared_ptrs keep both alive for the fake server's thread
// even if the test returns early.
TEST_F(ConsoleChat, FirstEventReachesTheCallerBeforeTheEngineSendsTheNext) {
  auto firstSeen = std::make_shared<Latch>();
  auto waitedOut = std::make_shared<std::atomic<bool>>(false);
  Reply reply = stream({"data: one\n\n", "data: two\n\n"});
  reply.beforePiece = [firstSeen, waitedOut](std::size_t) {
    if (!firstSeen->wait(10s)) *waitedOut = true;
  };
  engine_.route("POST", "/v1/chat/completions", reply);

  RawConnection caller(console_.port());
  ASSERT_TRUE(caller.send(chatRequest(R"({"engine_id":"fake"})")));
  HttpReply r = caller.readHead();
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(caller.waitFor("data: one\n\n")) << "the first event did not come while the engine held the second";
  firstSeen->open();
  ASSERT_TRUE(caller.readBody(r));
  EXPECT_EQ(r.body, "data: one\n\ndata: two\n\n");
  EXPECT_FALSE(*waitedOut);
}

// For each case, the engine list is replaced by a single engine on a new fake server, so "slow" is
// the only id. The test checks that no connection was closed yet, then leaves. It expects the
// console to close its own engine request within 10 s and to stay healthy afterwards.
TEST_F(ConsoleChat, CallerLeavingEndsTheEngineRequest) {
  struct Case {
    std::string name;
    Reply reply;
    std::string before;  // what the caller waits for before it leaves
  } cases[] = {
      {"before the engine's headers", Reply{.stall = true}, ""},
      {"in mid-stream", Reply{.status = 200, .pieces = {"data: first\n\n", "data: never\n\n"}, .pieceDelay = 60s},
       "data: first\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer slow;
    slow.route("GET", "/v1/models", Reply{200, {}, R"({"data":[{"id":"m"}]})"});
    slow.route("POST", "/v1/chat/completions", c.reply);
    console_.writeEngines(R"({"engines":[{"id":"slow","base_url":")" + slow.baseUrl() + R"(/v1"}]})");

    RawConnection caller(console_.port());
    ASSERT_TRUE(caller.send(chatRequest(R"({"engine_id":"slow"})")));
    if (c.before.empty()) {
      // Polls for up to 500 × 20 ms = 10 s. The two requests are the model-list GET and the chat
      // POST.
      for (int i = 0; i < 500 && slow.requests().size() < 2; ++i) std::this_thread::sleep_for(20ms);
      ASSERT_EQ(slow.requests().size(), 2u) << "the engine was not asked";
    } else {
      ASSERT_EQ(caller.readHead().status, 200);
      ASSERT_TRUE(caller.waitFor(c.before));
    }
    EXPECT_EQ(slow.connectionsClosedByClient(), 0u);
    caller.close();
    EXPECT_TRUE(slow.waitForClientClose(10s)) << "the engine request went on after the caller left";
    EXPECT_EQ(console_.get("/healthz").status, 200);
  }
}

// The engine drops its connection after a partial body. The caller still gets a complete, framed
// reply, and its connection can be reused.
TEST_F(ConsoleChat, EngineBreakingMidBodyEndsTheReplyCleanly) {
  engine_.route("POST", "/v1/chat/completions",
                Reply{.status = 200, .headers = {{"Content-Type", "text/event-stream"}}, .body = "data: partial\n\n",
                      .closeMidBody = true});
  RawConnection caller(console_.port());
  ASSERT_TRUE(caller.send(chatRequest(R"({"engine_id":"fake"})")));
  const HttpReply r = caller.readReply();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "data: partial\n\n");
  // The connection is still good for the next request.
  ASSERT_TRUE(caller.send(httpRequest("GET", "/healthz", console_.port())));
  EXPECT_EQ(caller.readReply().status, 200);
}

TEST_F(ConsoleChat, CallerLeavingMidStreamDoesNotDisturbAParallelStream) {
  auto release = std::make_shared<Latch>();
  auto waitedOut = std::make_shared<std::atomic<bool>>(false);
  // The route picks a reply by model. The leaving stream holds its second event for 60 s. The
  // staying stream waits on the latch, so it cannot finish before the other caller has left.
  engine_.route("POST", "/v1/chat/completions", [release, waitedOut](const SeenRequest& req) {
    if (req.body.find(R"("model":"leaving")") != std::string::npos) {
      return Reply{.status = 200, .pieces = {"data: a1\n\n", "data: a2\n\n"}, .pieceDelay = 60s};
    }
    Reply r = stream({"data: b1\n\n", "data: b2\n\n"});
    r.beforePiece = [release, waitedOut](std::size_t) {
      if (!release->wait(10s)) *waitedOut = true;
    };
    return r;
  });

  RawConnection staying(console_.port());
  ASSERT_TRUE(staying.send(chatRequest(R"({"engine_id":"fake","model":"staying"})")));
  HttpReply kept = staying.readHead();
  ASSERT_EQ(kept.status, 200);
  ASSERT_TRUE(staying.waitFor("data: b1\n\n"));

  RawConnection leaving(console_.port());
  ASSERT_TRUE(leaving.send(chatRequest(R"({"engine_id":"fake","model":"leaving"})")));
  ASSERT_EQ(leaving.readHead().status, 200);
  ASSERT_TRUE(leaving.waitFor("data: a1\n\n"));
  leaving.close();
  EXPECT_TRUE(engine_.waitForClientClose(10s));
  // Exactly one engine connection was closed by the console: the leaving caller's, not the staying
  // one.
  EXPECT_EQ(engine_.connectionsClosedByClient(), 1u);  // only the one that left

  // Opened only after the other caller has left, so the staying stream must survive that close
  // intact.
  release->open();
  ASSERT_TRUE(staying.readBody(kept));
  EXPECT_EQ(kept.body, "data: b1\n\ndata: b2\n\n");
  EXPECT_FALSE(*waitedOut);
}

}  // namespace
}  // namespace qaro::test
