// The HTTP client against a real server on 127.0.0.1: bodies, failures, deadlines and
// cancellation by the caller.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>

#include "client_harness.h"
#include "fake_server.h"
#include "socket_io.h"

namespace qaro::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + i % 26);
  return out;
}

using HttpClientTest = ClientTest;

TEST_F(HttpClientTest, SendsTheRequestAndReadsTheReply) {
  struct Case {
    const char* method;
    std::string body;
  };
  const Case cases[] = {{"GET", ""}, {"POST", "{\"model\":\"m\"}"}};
  FakeServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    server.route(c.method, "/v1/models",
                 Reply{.headers = {{"Content-Type", "application/json"}, {"X-Engine", "fake"}}, .body = "{\"data\":[]}"});
    auto req = request(c.method, server.baseUrl() + "/v1/models?full=1", c.body);
    req.headers.push_back({"Content-Type", "application/json"});

    auto sent = await(net::send(req, direct()));
    ASSERT_TRUE(sent.ok()) << sent.error().text();
    EXPECT_EQ(sent.value().status(), 200);
    EXPECT_EQ(sent.value().header("x-engine"), "fake");
    EXPECT_EQ(sent.value().url(), req.url);
    const net::BodyRead read = await(sent.value().readBody(1 << 20));
    EXPECT_EQ(read.bytes, "{\"data\":[]}");
    EXPECT_FALSE(read.error);

    const SeenRequest seen = server.requests().back();
    EXPECT_EQ(seen.requestLine(), std::string(c.method) + " /v1/models?full=1 HTTP/1.1");
    EXPECT_EQ(seen.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(seen.header("User-Agent").value_or("").rfind("QARO-Connect/", 0), 0u);
    EXPECT_EQ(seen.body, c.body);
  }
}

TEST_F(HttpClientTest, ReadsBodiesInEveryFraming) {
  struct Case {
    const char* name;
    Reply reply;
    std::string expected;
    const char* error;  // part of the read error, or null
  };
  const Case cases[] = {
      {"content-length", Reply{.body = "plain body"}, "plain body", nullptr},
      {"chunked", Reply{.pieces = {"alpha ", "beta ", "gamma"}}, "alpha beta gamma", nullptr},
      {"chunked with pauses", Reply{.pieces = {"one ", "two"}, .pieceDelay = 50ms}, "one two", nullptr},
      {"dripped", Reply{.body = "drip", .dripBody = true}, "drip", nullptr},
      {"closed mid-body", Reply{.body = "half of it", .closeMidBody = true}, "half of it", "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.route("GET", "/x", c.reply);
    const std::string url = server.baseUrl() + "/x";
    const Fetched got = fetch(request("GET", url), direct());
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, c.expected);
    if (c.error) {
      EXPECT_EQ(got.error, "GET " + url + ": " + c.error);
    } else {
      EXPECT_EQ(got.error, "");
    }
  }
}

TEST_F(HttpClientTest, ReadBodyStopsAtTheLimit) {
  struct Case {
    const char* name;
    std::size_t bodySize, limit, expected;
  };
  const Case cases[] = {
      {"ten megabytes cut past one", 10 << 20, (1 << 20) + 7, (1 << 20) + 7},
      {"one byte", 10 << 20, 1, 1},
      {"nothing", 100, 0, 0},
      {"body under the limit", 1000, 4096, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    const std::string body = pattern(c.bodySize);
    server.route("GET", "/big", Reply{.body = body});
    const Fetched got = fetch(request("GET", server.baseUrl() + "/big"), direct(), c.limit);
    EXPECT_EQ(got.error, "");
    ASSERT_EQ(got.body.size(), c.expected);
    EXPECT_TRUE(got.body == body.substr(0, c.expected));
  }
}

// Opens a gate the server waits at; opening it on destruction lets the server finish.
struct Gate {
  std::promise<void> promise;
  std::shared_future<void> opened = promise.get_future().share();
  bool isOpen = false;
  void open() {
    if (!std::exchange(isOpen, true)) promise.set_value();
  }
  ~Gate() { open(); }
};

TEST_F(HttpClientTest, ReadSomeHandsOverEachPieceAsItArrives) {
  FakeServer server;
  Gate gate;  // after the server: opened before the server joins its threads
  Reply reply{.pieces = {"first", "second"}};
  reply.beforePiece = [opened = gate.opened](std::size_t) { opened.wait_for(10s); };
  server.route("GET", "/stream", reply);

  auto sent = await(net::send(request("GET", server.baseUrl() + "/stream"), direct()));
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  char buffer[1024];
  const auto piece = [&] { return await(sent.value().readSome(std::span<char>(buffer, sizeof buffer))); };

  // The server holds "second" back until the test has seen "first".
  net::ReadResult r = piece();
  ASSERT_FALSE(r.error) << r.error->text();
  EXPECT_EQ(std::string(buffer, r.size), "first");
  EXPECT_FALSE(r.done);
  gate.open();
  r = piece();
  ASSERT_FALSE(r.error) << r.error->text();
  EXPECT_EQ(std::string(buffer, r.size), "second");
  if (!r.done) r = piece();
  EXPECT_TRUE(r.done);
  EXPECT_FALSE(r.error);
}

TEST_F(HttpClientTest, ConnectionRefusedNamesMethodAndUrl) {
  const std::string url = "http://127.0.0.1:" + std::to_string(closedLoopbackPort()) + "/x";
  auto sent = await(net::send(request("GET", url), direct()));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().text(), "GET " + url + ": connection refused");
}

TEST_F(HttpClientTest, RejectsUrlsItCannotFetch) {
  struct Case {
    const char* url;
    const char* why;  // part of the error after "METHOD URL: "
  };
  const Case cases[] = {
      {"http://exa mple.test/x", "invalid URL"},
      {"http://127.0.0.1:99999/x", "invalid port"},
      {"http:///x", "no host"},
      {"ftp://127.0.0.1/x", "unsupported protocol scheme \"ftp\""},
      {"ws://127.0.0.1/x", "unsupported protocol scheme \"ws\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto sent = await(net::send(request("DELETE", c.url), direct()));
    ASSERT_FALSE(sent.ok());
    const std::string prefix = std::string("DELETE ") + c.url + ": ";
    EXPECT_EQ(sent.error().text().rfind(prefix, 0), 0u) << sent.error().text();
    EXPECT_NE(sent.error().text().find(c.why), std::string::npos) << sent.error().text();
  }
}

TEST_F(HttpClientTest, DeadlineCoversHeadersAndBody) {
  struct Case {
    const char* name;
    Reply reply;
    bool headersArrive;
  };
  const Case cases[] = {
      {"stalled before the headers", Reply{.stall = true}, false},
      {"slow headers", Reply{.headerDelay = 60s}, false},
      {"dripped body", Reply{.body = pattern(200), .dripBody = true}, true},
      {"stalled between pieces", Reply{.pieces = {"a", "b"}, .pieceDelay = 60s}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.route("GET", "/slow", c.reply);
    const std::string url = server.baseUrl() + "/slow";
    const auto start = Clock::now();
    const Fetched got = fetch(request("GET", url), direct(500ms));
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_EQ(got.error, "GET " + url + ": timed out");
    EXPECT_EQ(got.status, c.headersArrive ? 200 : 0);
    if (c.headersArrive) {
      EXPECT_FALSE(got.body.empty());
    }
  }
}

// Sends and reads until the body ends or something fails, recording how it ended.
asio::awaitable<void> sendAndRead(net::HttpRequest req, net::ClientOptions options, std::string& outcome) {
  auto sent = co_await net::send(std::move(req), std::move(options));
  if (!sent) {
    outcome = sent.error().text();
    co_return;
  }
  outcome = "headers";
  char buffer[256];
  const std::span<char> space(buffer, sizeof buffer);
  for (;;) {
    const net::ReadResult r = co_await sent.value().readSome(space);
    if (r.error) {
      outcome = r.error->text();
      co_return;
    }
    if (r.done) {
      outcome = "done";
      co_return;
    }
  }
}

// Races the exchange against a timer; 1 when the timer won.
asio::awaitable<std::size_t> raceTimer(net::HttpRequest req, net::ClientOptions options, std::string& outcome,
                                       std::chrono::milliseconds after) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, after);
  auto exchange = sendAndRead(std::move(req), std::move(options), outcome);
  auto tick = timer.async_wait(asio::use_awaitable);
  const auto winner = co_await (std::move(exchange) || std::move(tick));
  co_return winner.index();
}

TEST_F(HttpClientTest, CallerCancellationEndsTheRequestAndClosesTheConnection) {
  struct Case {
    const char* name;
    Reply reply;
  };
  const Case cases[] = {
      {"waiting for headers", Reply{.stall = true}},
      {"reading the body", Reply{.pieces = {"a", "b"}, .pieceDelay = 60s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.route("GET", "/slow", c.reply);
    const std::string url = server.baseUrl() + "/slow";
    std::string outcome;
    const auto start = Clock::now();
    const std::size_t winner = await(raceTimer(request("GET", url), direct(60s), outcome, 200ms));
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_EQ(winner, 1u);
    EXPECT_EQ(outcome, "GET " + url + ": canceled");
    EXPECT_TRUE(server.waitForClientClose(10s));
  }
}

}  // namespace
}  // namespace qaro::test
