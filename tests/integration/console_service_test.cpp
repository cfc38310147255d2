// Serve mode as a client of the loopback console meets it: start-up and bind, the
// router, the token guard, the Host check, and requests that break the rules.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <random>
#include <regex>
#include <thread>

#include "console_fixture.h"
#include "run_program.h"

namespace qaro::test {
namespace {

// The exact /healthz body, 36 bytes: {"ok":true,"version":"0.1.0-phase1"} counted character by
// character, as the health test asserts.
const std::string kHealth = R"({"ok":true,"version":"0.1.0-phase1"})";
// Matches the log prefix "YYYY/MM/DD HH:MM:SS ", which is 4+1+2+1+2+1+2+1+2+1+2+1 = 20 characters,
// so substr(20) below gives the message alone.
const std::string kStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

int listenOn(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Thanks to ||, listen is tried only after bind succeeded, and the socket is closed on either
  // failure so no descriptor is left behind.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Listening sockets on `count` consecutive ports, with the port after them free. The
// ports lie below the system's ephemeral range, so nothing is handed them meanwhile.
class HeldPorts {
 public:
  // Draws a random first port and tries to bind the whole run; fds_ stays empty after a failed
  // try, which is what lets the loop go on. It gives up after 100 tries. For count 20 the base
  // lies in 20000..31979, so the held run ends by 31998 and the probed port by 31999.
  explicit HeldPorts(int count) {
    std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<int> base(20000, 32000 - count - 1);
    for (int attempt = 0; attempt < 100 && fds_.empty(); ++attempt) {
      first_ = static_cast<std::uint16_t>(base(pick));
      for (int i = 0; i < count; ++i) {
        const int fd = listenOn(static_cast<std::uint16_t>(first_ + i));
        // Stopping here leaves fds_ shorter than count, so `after` becomes -1 and the partial run
        // is released below.
        if (fd < 0) break;
        fds_.push_back(fd);
      }
      // The port after the run is probed only when every port of the run is held.
      const int after = static_cast<int>(fds_.size()) == count ? listenOn(static_cast<std::uint16_t>(first_ + count)) : -1;
      // The probe socket is closed at once so the program can take that port; on failure release()
      // empties fds_ and the loop tries another base.
      if (after >= 0) {
        ::close(after);
      } else {
        release();
      }
    }
  }
  ~HeldPorts() { release(); }
  // False when all 100 tries failed; first_ then still holds the last base tried.
  bool ok() const { return !fds_.empty(); }
  std::uint16_t first() const { return first_; }

 private:
  void release() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }
  std::vector<int> fds_;
  std::uint16_t first_ = 0;
};

// Splits on '\n' and drops any text after the last newline, so only complete lines count; empty
// text gives no lines.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  return out;
}

// Reads the port from /api/status through the token route; the regex relies on "port" coming right
// before "portal" in the compact JSON. On no match it returns text that starts with "none in:", so
// the failed comparison shows the body.
std::string statusPort(const Console& console) {
  const HttpReply r = console.api("GET", "/api/status");
  std::smatch m;
  if (!std::regex_search(r.body, m, std::regex(R"("port":(-?\d+),"portal")"))) return "none in: " + r.body;
  return m.str(1);
}

TEST(ConsoleStart, BannerNamesTheBoundPortAndTheServiceAnswersThere) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string portal;  // "" : the local address
  } cases[] = {
      {"system-chosen port", {}, "https://qaro.example/portal/"},
      {"negative start reaches port 0", {"-port", "-5"}, "https://qaro.example/portal/"},
      {"portal address given", {"-portal-url", "https://elsewhere.example/p/"}, "https://elsewhere.example/p/"},
      {"local console opened", {"-local-ui"}, ""},
  };
  // Each case starts its own Console and so its own process, port and banner.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Console console(c.args);
    // Waiting for the fourth banner line before reading stderr makes sure all four lines are there
    // to count.
    ASSERT_TRUE(console.program().waitForLine("Engines are detected on loopback only"));
    const std::string local = "http://127.0.0.1:" + std::to_string(console.port()) + "/";
    const std::vector<std::string> lines = linesOf(console.program().err());
    // Exactly four lines: nothing else may be logged at start-up in any of these cases.
    ASSERT_EQ(lines.size(), 4u) << console.program().err();
    const std::string expected[] = {
        "QARO Connect 0.1.0-phase1",
        "Portal: " + (c.portal.empty() ? local : c.portal),
        "Local UI fallback: " + local,
        "Engines are detected on loopback only; no engine data leaves this machine unless you connect the portal "
        "relay.",
    };
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(std::regex_match(lines[i], std::regex(kStamp + ".*"))) << lines[i];
      EXPECT_EQ(lines[i].substr(20), expected[i]);
    }
    EXPECT_EQ(console.program().out(), "");
    // The port the status route reports must equal the one the banner named and the fixture
    // connected to.
    EXPECT_EQ(statusPort(console), std::to_string(console.port()));
  }
}

TEST(ConsoleStart, TakesTheNextPortWhenTheFirstIsInUse) {
  // Holds one port and leaves the next one free, so the program, asked for the held port, must
  // move on by exactly one.
  HeldPorts held(1);
  ASSERT_TRUE(held.ok()) << "no free pair of loopback ports found";
  Console console({"-port", std::to_string(held.first())});
  EXPECT_EQ(console.port(), held.first() + 1);
  EXPECT_EQ(statusPort(console), std::to_string(held.first() + 1));
}

TEST(ConsoleStart, NoFreePortAmongTwentyIsFatal) {
  // Twenty held ports starting from the requested one, with the 21st free; a program that tried
  // more than 20 ports would bind and serve instead of exiting.
  HeldPorts held(20);  // and the 21st free: trying it would succeed
  ASSERT_TRUE(held.ok()) << "no 21 consecutive free loopback ports found";
  ProgramOptions o;
  o.limit = 10s;  // killed (status -1) if it binds and serves after all
  ProgramRun run =
      runProgram(programPath(), {"-no-browser", "-relay-url=", "-port", std::to_string(held.first())}, o);
  // Exit status 1 with one stamped stderr line that names the port it started from, and no stdout.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(std::regex_match(run.err, std::regex(kStamp + "QARO Connect: cannot bind loopback: no free loopback "
                                                            "port from " + std::to_string(held.first()) + "\n")))
      << run.err;
}

class ConsoleRouter : public ::testing::Test {
 protected:
  // A fresh console per test, so no connection or state carries over between tests.
  void SetUp() override { console_ = std::make_unique<Console>(); }
  Console& console() { return *console_; }
  std::uint16_t port() { return console_->port(); }
  std::string tokenHeader() { return "X-QARO-Token: " + console_->token(); }

  // Plain-text errors share one shape: the status, a fixed body, UTF-8 text/plain, and nosniff.
  void expectTextError(const HttpReply& r, int status, const std::string& body) {
    EXPECT_EQ(r.status, status) << r.statusLine;
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  }

  std::unique_ptr<Console> console_;
};

// A path with empty segments, "." or ".." gets 301 ahead of the router and the token guard. The
// query is kept byte for byte (%20 stays encoded), ".." above the root stops at "/", and a
// trailing slash is kept.
TEST_F(ConsoleRouter, UncleanPathsRedirectBeforeAnyRouteOrGuard) {
  struct Case {
    std::string method, target, location;
  } cases[] = {
      {"GET", "/a//b/../c?x=1&y=%20", "/a/c?x=1&y=%20"},
      {"GET", "/api/./status?fresh=1", "/api/status?fresh=1"},  // no token, yet no 403
      {"POST", "/api//chat", "/api/chat"},
      {"GET", "/x/../../y/", "/y/"},
      {"GET", "//", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // httpRequest supplies a Host naming this port, so the Host check cannot be what answers.
    const HttpReply r = roundTrip(port(), httpRequest(c.method, c.target, port()));
    EXPECT_EQ(r.status, 301) << r.statusLine;
    EXPECT_EQ(r.header("Location"), c.location);
  }
}

// A known path with the wrong method gets 405 whether the token is sent or not. Allow is "GET,
// HEAD, POST" for /api/chat, /api/launch and /api/scan and "GET, HEAD" elsewhere, including an
// unrouted path such as /nothing.
TEST_F(ConsoleRouter, MethodNoRouteTakesGets405WithItsAllowListWithOrWithoutToken) {
  struct Case {
    std::string method, target, allow;
  } cases[] = {
      {"POST", "/api/status", "GET, HEAD"},
      {"PUT", "/api/chat", "GET, HEAD, POST"},
      {"DELETE", "/nothing", "GET, HEAD"},
      {"POST", "/healthz", "GET, HEAD"},
      {"POST", "/", "GET, HEAD"},
      {"OPTIONS", "/api/launch", "GET, HEAD, POST"},
      {"PATCH", "/api/scan", "GET, HEAD, POST"},
  };
  for (const Case& c : cases) {
    for (bool withToken : {false, true}) {
      SCOPED_TRACE(c.method + " " + c.target + (withToken ? " with token" : " without token"));
      const std::vector<std::string> headers = withToken ? std::vector{tokenHeader()} : std::vector<std::string>{};
      // The "{}" body gives each request a Content-Length, so the method is the only thing wrong
      // with it.
      const HttpReply r = roundTrip(port(), httpRequest(c.method, c.target, port(), headers, "{}"));
      expectTextError(r, 405, "Method Not Allowed\n");
      EXPECT_EQ(r.header("Allow"), c.allow);
    }
  }
}

// A GET to any path other than /healthz and /api/status gets the page, even on the POST routes.
// The page must have every placeholder filled in.
TEST_F(ConsoleRouter, EveryOtherGetIsThePageWithTheWorkingToken) {
  const HttpReply page = console().get("/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("Cache-Control"), "no-store");
  for (const char* placeholder : {"{{TOKEN}}", "{{PORT}}", "{{VERSION}}"}) {
    EXPECT_EQ(page.body.find(placeholder), std::string::npos) << placeholder;
  }
  EXPECT_EQ(console().api("GET", "/api/status").status, 200);  // the token read from the page

  // The page arrives without the token header, so GET on the guarded POST paths is not refused by
  // the guard.
  for (const char* target : {"/api/chat", "/favicon.ico", "/api/scan", "/api/launch", "/no/such/thing?q=1"}) {
    SCOPED_TRACE(target);
    const HttpReply r = console().get(target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.body, page.body);
  }
}

TEST_F(ConsoleRouter, HeadGivesTheHeadersAndNoBody) {
  const HttpReply page = console().get("/");
  // On one kept-alive connection: were a body sent after a HEAD reply, the next reply
  // would not start where the headers end.
  RawConnection c(port());
  // All three HEADs share one connection `c`, so each following GET checks that no body bytes
  // followed the HEAD headers.
  for (const char* target : {"/", "/healthz", "/favicon.ico"}) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(c.send(httpRequest("HEAD", target, port())));
    const HttpReply head = c.readReply(true);
    EXPECT_EQ(head.status, 200);
    // "/" and "/favicon.ico" are both the page; only /healthz is JSON.
    const bool isPage = std::string_view(target) != "/healthz";
    EXPECT_EQ(head.header("Content-Type"), isPage ? "text/html; charset=utf-8" : "application/json");
    // Content-Length may be left out of a HEAD reply, but when present it must equal the length
    // the GET body has.
    if (const auto length = head.header("Content-Length")) {
      EXPECT_EQ(*length, std::to_string(isPage ? page.body.size() : kHealth.size()));
    }
    ASSERT_TRUE(c.send(httpRequest("GET", "/healthz", port())));
    const HttpReply next = c.readReply();
    EXPECT_EQ(next.status, 200) << next.statusLine;
    EXPECT_EQ(next.body, kHealth);
  }
}

TEST_F(ConsoleRouter, HealthIsExactly36BytesWithoutCacheControlOrToken) {
  // A query string does not change the health reply, and unlike the page's no-store the reply
  // carries no Cache-Control at all.
  for (const char* target : {"/healthz", "/healthz?probe=1"}) {
    SCOPED_TRACE(target);
    const HttpReply r = console().get(target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kHealth);
    EXPECT_EQ(r.body.size(), 36u);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.count("Cache-Control"), 0u);
  }
}

// The guard compares the token byte for byte. The header name matches in any case, and only the
// first of two token headers counts. "One digit short" takes substr(0, 47) and so expects a
// 48-character token.
TEST_F(ConsoleRouter, TokenGuardLetsOnlyTheExactTokenThrough) {
  std::string upper = console().token();
  // The upper-cased copy is expected to be refused, so this case relies on the token holding at
  // least one letter.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string& token = console().token();
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {"missing", {}, 403},
      {"empty", {"X-QARO-Token: "}, 403},
      {"upper-case digits", {"X-QARO-Token: " + upper}, 403},
      {"one digit short", {"X-QARO-Token: " + token.substr(0, 47)}, 403},
      {"one digit more", {"X-QARO-Token: " + token + "0"}, 403},
      {"first of two is wrong", {"X-QARO-Token: wrong", "X-QARO-Token: " + token}, 403},
      {"exact", {"X-QARO-Token: " + token}, 200},
      {"name in lower case", {"x-qaro-token: " + token}, 200},
      {"name in upper case", {"X-QARO-TOKEN: " + token}, 200},
      {"first of two is right", {"X-QARO-Token: " + token, "X-QARO-Token: wrong"}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpReply r = console().get("/api/status", c.headers);
    if (c.status == 403) {
      expectTextError(r, 403, "forbidden\n");
    } else {
      EXPECT_EQ(r.status, 200) << r.statusLine;
      EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
  }
  // POSTs to the guarded routes with no token header at all are refused as well, even with a body
  // that names an engine.
  for (const char* target : {"/api/scan", "/api/launch", "/api/chat"}) {
    SCOPED_TRACE(target);
    expectTextError(roundTrip(port(), httpRequest("POST", target, port(), {}, R"({"id":"ollama"})")), 403,
                    "forbidden\n");
  }
}

TEST_F(ConsoleRouter, HostMustNameThisLoopbackPort) {
  // `other` is the port after this one, wrapping 65535 to 1, so it is a valid port that never
  // equals this one.
  const std::string p = std::to_string(port());
  const std::string other = std::to_string(port() == 65535 ? 1 : port() + 1);
  struct Case {
    std::string name, request;
    int status;
  } cases[] = {
      {"127.0.0.1", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n\r\n", 200},
      {"localhost", "GET /healthz HTTP/1.1\r\nHost: localhost:" + p + "\r\n\r\n", 200},
      {"[::1]", "GET /healthz HTTP/1.1\r\nHost: [::1]:" + p + "\r\n\r\n", 200},
      {"foreign name", "GET / HTTP/1.1\r\nHost: evil.example:" + p + "\r\n\r\n", 403},
      {"foreign name, no port", "GET /healthz HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403},
      {"no port", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 403},
      {"another port", "GET / HTTP/1.1\r\nHost: localhost:" + other + "\r\n\r\n", 403},
      {"foreign name before routing", "DELETE /x HTTP/1.1\r\nHost: evil.example:" + p + "\r\n\r\n", 403},
      {"foreign name with token",
       "GET /api/status HTTP/1.1\r\nHost: evil.example:" + p + "\r\n" + tokenHeader() + "\r\n\r\n", 403},
      // A target in absolute form names the host itself, whatever the Host header says.
      {"absolute form, foreign", "GET http://evil.example/ HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n\r\n", 403},
      {"absolute form, loopback",
       "GET http://127.0.0.1:" + p + "/healthz HTTP/1.1\r\nHost: evil.example\r\n\r\n", 200},
      {"no Host, HTTP/1.0", "GET /healthz HTTP/1.0\r\n\r\n", 400},
      {"no Host, HTTP/1.1", "GET / HTTP/1.1\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpReply r = roundTrip(port(), c.request);
    EXPECT_EQ(r.status, c.status) << r.statusLine;
    // Only the 200 and 403 replies have their bodies checked; the 400 cases are checked by status
    // alone.
    if (c.status == 200) {
      EXPECT_EQ(r.body, kHealth);
    } else if (c.status == 403) {
      expectTextError(r, 403, "forbidden\n");
    }
  }
}

TEST_F(ConsoleRouter, MalformedRequestsGet400AndTheServiceGoesOn) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n";
  struct Case {
    std::string name, request;
  } cases[] = {
      {"no request line", "GARBAGE\r\n\r\n"},
      {"control bytes", std::string("\x01\x02\x03 / HTTP/1.1\r\n\r\n")},
      {"header without colon", "GET / HTTP/1.1\r\n" + host + "No colon here\r\n\r\n"},
      {"length not a number", "POST /api/chat HTTP/1.1\r\n" + host + "Content-Length: abc\r\n\r\n"},
      {"two lengths", "POST /api/chat HTTP/1.1\r\n" + host + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nxy"},
  };
  // Each malformed request gets its own connection, which must get 400 and then be closed, while a
  // separate request to /healthz is still answered.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection bad(port());
    ASSERT_TRUE(bad.send(c.request));
    const HttpReply r = bad.readReply();
    EXPECT_EQ(r.status, 400) << r.statusLine;
    EXPECT_TRUE(bad.waitClosed(10s));
    EXPECT_EQ(console().get("/healthz").body, kHealth);
  }

  // Headers beyond the server's limit: refused (or the connection dropped), nothing more.
  RawConnection big(port());
  // 2 << 20 is 2 MiB of 'a'; the send result is not checked, since the server may close before it
  // has taken every byte.
  big.send("GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n");
  const HttpReply r = big.readReply();
  // Status 0 means the connection ended without any reply.
  EXPECT_TRUE(r.status == 0 || r.status == 431 || r.status == 400) << r.statusLine;
  EXPECT_EQ(console().get("/healthz").body, kHealth);
}

// Both connections promise 1000 body bytes and send only a few. While they stay open, the health
// and token routes must still answer, and they must also answer after both connections are closed.
TEST_F(ConsoleRouter, BodyThatNeverEndsHoldsOnlyItsOwnConnection) {
  RawConnection stuck(port());
  ASSERT_TRUE(stuck.send("POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) + "\r\n" +
                         tokenHeader() + "\r\nContent-Length: 1000\r\n\r\n{\"engine_i"));
  RawConnection launch(port());
  ASSERT_TRUE(launch.send("POST /api/launch HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) + "\r\n" +
                          tokenHeader() + "\r\nContent-Length: 1000\r\n\r\n{"));
  EXPECT_EQ(console().get("/healthz").body, kHealth);
  EXPECT_EQ(console().api("GET", "/api/status").status, 200);
  stuck.close();
  launch.close();
  EXPECT_EQ(console().get("/healthz").body, kHealth);
}

TEST_F(ConsoleRouter, HeadersDrippedOneByteASecondAreCutAtTheHeaderLimit) {
  // About 95 bytes, the exact count depending on the port's digits; at one byte a second the whole
  // request would take well over a minute, so only a server-side limit can end it.
  const std::string request = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
                              "\r\nX-Slow: " + std::string(40, 's') + "\r\n\r\n";
  RawConnection slow(port());
  ASSERT_TRUE(slow.connected());
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  for (std::size_t i = 0; i < request.size() && !closed; ++i) {
    if (!slow.send(request.substr(i, 1))) {
      closed = true;
      break;
    }
    // Waiting up to 1 s for a close both paces the drip at about one byte a second and notices the
    // cut as soon as it comes.
    closed = slow.waitClosed(1s);
    // After a few bytes, a separate connection must still be served while this one is being held
    // open.
    if (i == 2) {
      EXPECT_EQ(console().get("/healthz").body, kHealth);  // others are served meanwhile
    }
    // This cap keeps the test from hanging when the server never cuts; `closed` then stays false
    // and the expectation below fails.
    if (std::chrono::steady_clock::now() - start > 14s) break;
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(closed) << "still open after " << std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()
                      << " s";
  EXPECT_GE(elapsed, 8s);  // not cut well before the 10 s limit
  EXPECT_EQ(console().get("/healthz").body, kHealth);
}

}  // namespace
}  // namespace qaro::test
