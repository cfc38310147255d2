// The relay link in-process, with shortened waits, against the fake relay on 127.0.0.1:
// the back-off sequence, sends, message limits, TLS, proxies and failed upgrades.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "client_harness.h"
#include "connect_proxy.h"
#include "fake_relay.h"
#include "fake_server.h"
#include "relay/relay_conn.h"
#include "relay/relay_handler.h"
#include "socket_io.h"
#include "test_ca.h"
#include "unit/scoped_env.h"

namespace qaro::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using relay::RelayConn;
using relay::RunOptions;

const std::string kHello = R"({"code":"ABC","role":"engine","type":"hello","version":"0.1.0-phase1"})";

RunOptions quick() {
  RunOptions o;
  o.firstWait = 10ms;
  o.doubleBelow = 300ms;
  o.pauseAfterLoss = 10ms;
  o.link.setupTimeout = 5s;
  o.link.proxy = std::make_shared<net::ProxySettings>();  // direct, whatever the environment says
  return o;
}

// A relay link's connect loop on threads of its own, recording what its handler is given,
// until stop() fires the cancellation signal.
class LoopRun {
 public:
  LoopRun(const std::string& url, RunOptions options, unsigned threads = 1) : relay(relay::newRelay(url, "abc")) {
    asio::co_spawn(strand_, relay->run([this](std::string m) { return record(this, std::move(m)); }, std::move(options)),
                   asio::bind_cancellation_slot(signal_.slot(), [this](std::exception_ptr e) { ended_.set_value(e); }));
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~LoopRun() { stop(); }

  // Cancels run() and waits for it; false when it did not end, or ended by an exception.
  bool stop() {
    if (threads_.empty()) return stoppedCleanly_;
    asio::post(strand_, [this] { signal_.emit(asio::cancellation_type::terminal); });
    auto ended = ended_.get_future();
    if (ended.wait_for(20s) == std::future_status::ready) {
      const std::exception_ptr e = ended.get();
      stoppedCleanly_ = e == nullptr;
      try {
        if (e) std::rethrow_exception(e);
      } catch (const std::exception& x) {
        ADD_FAILURE() << "run() ended by an exception: " << x.what();
      }
    } else {
      ADD_FAILURE() << "run() did not end after the signal";
    }
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    return stoppedCleanly_;
  }

  // Starts `op` on a strand of its own on the loop's io_context.
  template <class T>
  std::future<T> start(asio::awaitable<T> op) {
    return asio::co_spawn(asio::make_strand(io_), std::move(op), asio::use_future);
  }

  bool waitForHandled(std::size_t count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return grew_.wait_for(lock, limit, [&] { return handled_.size() >= count; });
  }
  std::vector<std::string> handled() {
    std::lock_guard lock(mutex_);
    return handled_;
  }

  bool waitConnected(bool wanted, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (relay->connected() != wanted) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

 private:
  static asio::awaitable<void> record(LoopRun* self, std::string message) {
    {
      std::lock_guard lock(self->mutex_);
      self->handled_.push_back(std::move(message));
    }
    self->grew_.notify_all();
    co_return;
  }

  asio::io_context io_;  // first: everything below may hold its objects
  asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(io_);

 public:
  std::shared_ptr<RelayConn> relay;

 private:
  asio::cancellation_signal signal_;
  std::promise<std::exception_ptr> ended_;
  bool stoppedCleanly_ = false;
  std::mutex mutex_;
  std::condition_variable grew_;
  std::vector<std::string> handled_;
  std::vector<std::thread> threads_;
};

// The relay lines of a captured log, and the waits they announce.
std::vector<std::string> relayLines(const std::string& log) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = log.substr(start, end - start);
    if (line.find(" relay: ") != std::string::npos) out.push_back(line);
  }
  return out;
}

std::string waitOf(const std::string& line) {
  std::smatch m;
  return std::regex_search(line, m, std::regex(R"(\(retry in (\w+)\)$)")) ? m[1].str() : "";
}

using RelayLink = ClientTest;

TEST_F(RelayLink, SendWithoutAConnectionFails) {
  auto relay = relay::newRelay("ws://127.0.0.1:1/ws", "");
  EXPECT_EQ(relay->code.size(), 6u);
  EXPECT_FALSE(relay->connected());
  Status sent = await(relay->send("{}"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "relay not connected");
}

TEST_F(RelayLink, BackOffDoublesWhileBelowItsCeilingThenStays) {
  FakeRelay relay;
  relay.answerWith(FakeRelay::Answer::refuse, 403);
  testing::internal::CaptureStderr();
  LoopRun loop(relay.url(), quick());
  const bool dialled = relay.waitForAttempts(8, 20s);
  const bool stopped = loop.stop();
  const auto lines = relayLines(testing::internal::GetCapturedStderr());
  ASSERT_TRUE(dialled);
  EXPECT_TRUE(stopped);
  ASSERT_GE(lines.size(), 7u);
  const std::vector<std::string> expected = {"10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "320ms"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(waitOf(lines[i]), i < expected.size() ? expected[i] : "320ms") << lines[i];
    EXPECT_NE(lines[i].find("relay: dial " + relay.url() + "?role=engine&code=ABC: websocket: bad handshake (HTTP 403)"),
              std::string::npos)
        << lines[i];
  }
  EXPECT_EQ(relay.connections(), 0u);
  for (const SeenRequest& r : relay.upgradeRequests()) EXPECT_EQ(r.target, "/ws?role=engine&code=ABC");
}

TEST_F(RelayLink, LostConnectionStartsTheBackOffAgain) {
  FakeRelay relay;
  relay.answerWith(FakeRelay::Answer::refuse, 503);
  testing::internal::CaptureStderr();
  LoopRun loop(relay.url(), quick());
  ASSERT_TRUE(relay.waitForAttempts(3, 10s));
  relay.answerWith(FakeRelay::Answer::upgrade);
  const bool connected = relay.waitForConnection(0) && loop.waitConnected(true);
  relay.answerWith(FakeRelay::Answer::refuse, 503);
  if (connected) relay.close(0);
  const bool disconnected = loop.waitConnected(false);
  const std::size_t before = relay.attempts();
  const bool retried = relay.waitForAttempts(before + 2, 10s);
  loop.stop();
  const auto lines = relayLines(testing::internal::GetCapturedStderr());
  ASSERT_TRUE(connected);
  EXPECT_TRUE(disconnected);
  ASSERT_TRUE(retried);

  // Doubling before the link was made, then from the first wait again.
  const auto paired = std::find_if(lines.begin(), lines.end(),
                                   [](const std::string& l) { return l.ends_with("relay: paired code ABC"); });
  ASSERT_NE(paired, lines.end()) << testing::PrintToString(lines);
  ASSERT_NE(paired + 1, lines.end());
  long long expected = 10;
  for (auto it = lines.begin(); it != paired; ++it) {
    EXPECT_EQ(waitOf(*it), std::to_string(expected) + "ms");
    if (expected < 300) expected *= 2;
  }
  EXPECT_EQ(waitOf(*(paired + 1)), "10ms");
}

TEST_F(RelayLink, HelloOnConnectAndEveryMessageToTheHandler) {
  FakeRelay relay;
  LoopRun loop(relay.url(), quick());
  ASSERT_TRUE(relay.waitForConnection(0));
  EXPECT_TRUE(loop.waitConnected(true));  // before any message from the relay
  auto hello = relay.next(0);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->data, kHello);
  EXPECT_FALSE(hello->binary);

  const std::string binary("\x00\xff{\"type\":\"ping\"}", 17);
  ASSERT_TRUE(relay.send(0, "first"));
  ASSERT_TRUE(relay.sendBinary(0, binary));
  ASSERT_TRUE(relay.send(0, ""));
  ASSERT_TRUE(loop.waitForHandled(3));
  EXPECT_EQ(loop.handled(), (std::vector<std::string>{"first", binary, ""}));
}

TEST_F(RelayLink, ConcurrentSendsArriveWhole) {
  FakeRelay relay;
  LoopRun loop(relay.url(), quick(), 4);
  ASSERT_TRUE(relay.waitForConnection(0));
  ASSERT_TRUE(relay.next(0));
  ASSERT_TRUE(loop.waitConnected(true));

  constexpr int kSenders = 48;
  std::vector<std::string> texts;
  for (int i = 0; i < kSenders; ++i) {
    texts.push_back("{\"n\":" + std::to_string(i) + ",\"fill\":\"" + std::string(20'000 + 997 * i, 'a' + i % 26) + "\"}");
  }
  std::vector<std::future<Status>> sends;
  for (const auto& t : texts) sends.push_back(loop.start(loop.relay->send(t)));
  for (auto& s : sends) {
    ASSERT_EQ(s.wait_for(20s), std::future_status::ready);
    const Status sent = s.get();
    EXPECT_TRUE(sent) << sent.error().text();
  }
  std::vector<std::string> arrived;
  for (int i = 0; i < kSenders; ++i) {
    auto m = relay.next(0);
    ASSERT_TRUE(m) << "message " << i;
    EXPECT_FALSE(m->binary);
    arrived.push_back(m->data);
  }
  std::sort(arrived.begin(), arrived.end());
  std::sort(texts.begin(), texts.end());
  EXPECT_TRUE(arrived == texts);  // every message whole, none twice
  EXPECT_EQ(relay.connections(), 1u);
}

TEST_F(RelayLink, MessageOverTheLimitEndsTheConnection) {
  FakeRelay relay;
  RunOptions options = quick();
  options.link.messageLimit = 1024;
  LoopRun loop(relay.url(), options);
  ASSERT_TRUE(relay.waitForConnection(0));
  ASSERT_TRUE(relay.send(0, std::string(1024, 'a')));  // at the limit: delivered
  ASSERT_TRUE(loop.waitForHandled(1));
  relay.send(0, std::string(1025, 'b'));
  EXPECT_TRUE(relay.waitForEnd(0));
  ASSERT_TRUE(relay.waitForConnection(1));  // the loop dials again
  auto hello = relay.next(1);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->data, kHello);
  ASSERT_TRUE(relay.send(1, "after"));
  ASSERT_TRUE(loop.waitForHandled(2));
  EXPECT_EQ(loop.handled(), (std::vector<std::string>{std::string(1024, 'a'), "after"}));
}

TEST_F(RelayLink, SecureAndProxiedDials) {
  struct Case {
    const char* name;
    bool tls;
    bool untrusted;
    bool viaProxy;
    std::string url;          // "{relay}": the fake relay's own address
    std::string proxyLine;    // the CONNECT request expected at the proxy
    std::string host;         // the Host header of the upgrade
  } cases[] = {
      {"wss with the test CA", true, false, false, "{relay}", "", "127.0.0.1:{port}"},
      {"ws through a CONNECT tunnel", false, false, true, "ws://relay.example.test/ws",
       "CONNECT relay.example.test:80 HTTP/1.1", "relay.example.test"},
      {"wss through a CONNECT tunnel, name verified", true, false, true, "wss://engine.example.test:8443/ws",
       "CONNECT engine.example.test:8443 HTTP/1.1", "engine.example.test:8443"},
  };
  const auto fill = [](std::string text, const FakeRelay& relay) {
    for (auto at = text.find("{relay}"); at != std::string::npos; at = text.find("{relay}")) text.replace(at, 7, relay.url());
    for (auto at = text.find("{port}"); at != std::string::npos; at = text.find("{port}"))
      text.replace(at, 6, std::to_string(relay.port()));
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRelay relay(FakeRelay::Options{.tls = c.tls});
    ConnectProxy proxy(relay.port());
    RunOptions options = quick();
    if (c.viaProxy) {
      auto settings = std::make_shared<net::ProxySettings>();
      settings->httpProxy = proxy.url();
      settings->httpsProxy = proxy.url();
      options.link.proxy = settings;
    }
    LoopRun loop(fill(c.url, relay), options);
    ASSERT_TRUE(relay.waitForConnection(0));
    auto hello = relay.next(0);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->data, kHello);
    EXPECT_EQ(relay.upgradeRequest(0).target, "/ws?role=engine&code=ABC");
    EXPECT_EQ(relay.upgradeRequest(0).header("Host"), fill(c.host, relay));
    if (c.viaProxy) {
      EXPECT_EQ(proxy.requestLines(), std::vector<std::string>{c.proxyLine});
    } else {
      EXPECT_TRUE(proxy.requestLines().empty());
    }
    ASSERT_TRUE(relay.send(0, "over tls or tunnel"));
    ASSERT_TRUE(loop.waitForHandled(1));
  }
}

TEST_F(RelayLink, FailedDialsAreLoggedAndRetried) {
  struct Case {
    const char* name;
    FakeRelay::Options relay;
    FakeRelay::Answer answer;
    std::string failure;  // part of every logged line
  } cases[] = {
      {"untrusted certificate", {.tls = true, .certFile = TestCa::get().untrustedCertFile,
                                 .keyFile = TestCa::get().untrustedKeyFile},
       FakeRelay::Answer::upgrade, ": tls: "},
      {"stalled upgrade ends at the set-up limit", {}, FakeRelay::Answer::stall, ": timed out (retry in "},
      {"upgrade refused", {}, FakeRelay::Answer::refuse, ": websocket: bad handshake (HTTP 403) (retry in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRelay relay(c.relay);
    relay.answerWith(c.answer, 403);
    RunOptions options = quick();
    options.link.setupTimeout = 300ms;
    testing::internal::CaptureStderr();
    auto loop = std::make_unique<LoopRun>(relay.url(), options);
    const bool retried = relay.waitForAttempts(2, 10s);
    loop.reset();
    const auto lines = relayLines(testing::internal::GetCapturedStderr());
    EXPECT_TRUE(retried);
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) {
      EXPECT_NE(line.find("relay: dial " + relay.url() + "?role=engine&code=ABC: "), std::string::npos) << line;
      EXPECT_NE(line.find(c.failure), std::string::npos) << line;
    }
    EXPECT_EQ(relay.connections(), 0u);
  }
}

TEST_F(RelayLink, ChatWithAnEngineThatNeverAnswersEndsAtTheLimit) {
  for (std::uint16_t p : {1234, 8000, 8080, 8081, 11434}) {
    if (const int fd = connectLoopback(p); fd >= 0) {
      ::close(fd);
      GTEST_SKIP() << "a built-in engine port (" << p << ") is in use on this machine";
    }
  }
  FakeServer engine;
  engine.route("GET", "/v1/models", Reply{200, {}, R"({"data":[{"id":"m"}]})"});
  engine.route("POST", "/v1/chat/completions", Reply{.stall = true});
  const auto config = std::filesystem::temp_directory_path() / ("qaro-relay-chat-" + std::to_string(::getpid()) + ".json");
  std::ofstream(config) << R"({"engines":[{"id":"slow","base_url":")" << engine.baseUrl() << R"(/v1"}]})";
  ScopedEnv env;
  env.set("QARO_LOCAL_CONFIG", config.string());

  FakeRelay relay;
  LoopRun loop(relay.url(), quick());
  ASSERT_TRUE(relay.waitForConnection(0));
  ASSERT_TRUE(relay.next(0));
  ASSERT_TRUE(loop.waitConnected(true));
  relay::RelayRequest request;
  request.Type = "chat";
  request.ID = "hang";
  auto chat = loop.start(relay::relayChat(loop.relay, request, relay::ChatSettings{.timeout = 300ms}));
  auto reply = relay.next(0);
  std::filesystem::remove(config);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data, R"({"error":"POST )" + engine.baseUrl() + R"(/v1/chat/completions: timed out","id":"hang","type":"error"})");
  EXPECT_EQ(chat.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace qaro::test
