// The browser hand-off of the real program: which address a fake $BROWSER is given, the
// portal check behind it, and the lines logged when the portal or the browser fails.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fake_relay.h"
#include "fake_server.h"
#include "serve_process.h"

namespace qaro::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets its own folder, named by process id and test name, with a fake browser script
// inside. The script appends its argument count and then each argument on its own line to
// `opened`.
class Handoff : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qaro-handoff-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    // Standard output is /dev/null for the browser: it records its arguments in a file.
    browser_ = (dir_ / "browser").string();
    // printf '%s\n' "$#" "$@" writes the count and then the arguments. With >> a second launch
    // adds lines, so the exact comparisons below would catch it.
    std::ofstream(browser_) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '" << opened().string() << "'\n";
    ::chmod(browser_.c_str(), 0755);
  }
  void TearDown() override {
    std::error_code ignored;
    // The removal error is ignored so that a leftover file cannot fail the test.
    fs::remove_all(dir_, ignored);
  }

  fs::path opened() const { return dir_ / "opened"; }

  std::unique_ptr<ServeProcess> start(const std::string& portalUrl, const std::string& relayUrl,
                                      const std::vector<std::string>& extra, const std::string& browser) {
    // QARO_LOCAL_CONFIG names a file in the test folder that the test never writes. The proxy
    // variables are removed so the portal check goes straight to the fake server.
    ServeProcess::Env env{{"BROWSER", browser}, {"QARO_LOCAL_CONFIG", (dir_ / "none.json").string()}};
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      env[v] = std::nullopt;
    }
    std::vector<std::string> args{"-port", "0", "-relay-url", relayUrl, "-relay-code", "abc", "-portal-url", portalUrl};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<ServeProcess>(args, env);
  }

  // What the fake browser was given: its argument count, then one argument per line.
  std::string browserRecord(std::chrono::milliseconds limit) const {
    // Polls every 20 ms until the file has content or the limit passes; with a limit of 0 it reads
    // about once.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::ifstream in(opened());
      std::stringstream text;
      text << in.rdbuf();
      if (!text.str().empty() || std::chrono::steady_clock::now() > end) return text.str();
      std::this_thread::sleep_for(20ms);
    }
  }

  fs::path dir_;
  std::string browser_;
};

TEST_F(Handoff, OpensOneAddressAfterThePortalCheck) {
  enum class Opens { portal, local, nothing };
  struct Case {
    const char* name;
    bool ftp;                       // the portal address names the ftp scheme
    std::optional<Reply> portal;    // none: the portal's path is not routed (404)
    std::vector<std::string> extra;
    Opens opens;
    std::size_t portalRequests;
  } cases[] = {
      {"404 counts as available", false, std::nullopt, {}, Opens::portal, 1},
      {"200 is available", false, Reply{200, {}, "portal"}, {}, Opens::portal, 1},
      {"503 falls back to the console", false, Reply{503, {}, "busy"}, {}, Opens::local, 1},
      {"-local-ui asks no portal", false, Reply{200, {}, "portal"}, {"-local-ui"}, Opens::local, 0},
      {"an ftp portal falls back without a request", true, Reply{200, {}, "portal"}, {}, Opens::local, 0},
      {"-no-browser opens nothing", false, Reply{200, {}, "portal"}, {"-no-browser"}, Opens::nothing, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(opened());
    FakeServer portal;
    if (c.portal) portal.route("GET", "/portal/", *c.portal);
    FakeRelay relay;
    // For ftp only the scheme changes, so a request, had one been made, would still reach the fake
    // server.
    const std::string portalUrl =
        (c.ftp ? "ftp://127.0.0.1:" + std::to_string(portal.port()) : portal.baseUrl()) + "/portal/?lang=en";
    // The expected hand-off link: the portal address, then local=1, the relay code upper-cased,
    // and the relay's address percent-encoded.
    const std::string link = portalUrl + "&local=1&pair=ABC&relay=ws%3A%2F%2F127.0.0.1%3A" +
                             std::to_string(relay.port()) + "%2Fws";
    auto program = start(portalUrl, relay.url(), c.extra, browser_);
    const std::string local = "http://127.0.0.1:" + std::to_string(program->consolePort()) + "/";
    const bool localUi = std::find(c.extra.begin(), c.extra.end(), "-local-ui") != c.extra.end();
    // The banner names the portal link even in the cases that later fall back; only -local-ui
    // names the local address there.
    EXPECT_TRUE(program->waitForLine("Portal: " + (localUi ? local : link)));

    if (c.opens == Opens::nothing) {
      // Nothing to wait for: give the hand-off well over its delay and check it stayed away.
      std::this_thread::sleep_for(1500ms);
      EXPECT_EQ(browserRecord(0ms), "");
    } else {
      // "1\n" means exactly one argument was given: the address that was opened.
      EXPECT_EQ(browserRecord(10s), "1\n" + (c.opens == Opens::portal ? link : local) + "\n");
    }
    const bool fellBack = c.opens == Opens::local && !localUi;
    // A zero wait when no fallback line is expected, so the line is checked once and no time is
    // spent.
    const auto fallback = program->waitForLine("Portal unavailable at ", fellBack ? 5s : 0ms);
    if (fellBack) {
      ASSERT_TRUE(fallback);
      EXPECT_TRUE(fallback->ends_with("Portal unavailable at " + link + "; opening local fallback " + local))
          << *fallback;
    } else {
      EXPECT_FALSE(fallback) << *fallback;
    }
    const auto requests = portal.requests();
    ASSERT_EQ(requests.size(), c.portalRequests);
    if (!requests.empty()) {
      EXPECT_EQ(requests[0].method, "GET");
      // The portal check asks for the link's own path and query.
      EXPECT_EQ(requests[0].target, link.substr(portal.baseUrl().size()));
    }
  }
}

TEST_F(Handoff, MissingBrowserIsOneLogLine) {
  FakeServer portal;
  // -local-ui makes the program open the console without checking the portal, so the only failure
  // left is the browser, which points at a path that does not exist.
  auto program = start(portal.baseUrl() + "/portal/", "", {"-local-ui"}, (dir_ / "no-such-browser").string());
  const auto line = program->waitForLine("Could not open browser: ");
  ASSERT_TRUE(line) << ::testing::PrintToString(program->lines());
  EXPECT_NE(line->find("no-such-browser"), std::string::npos) << *line;
  // The console goes on serving.
  const std::string page = consoleRequest(program->consolePort(), "/");
  // consoleRequest returns the raw reply; rfind(..., 0) == 0 checks that the reply starts with the
  // 200 status line.
  EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page.substr(0, 200);
}

}  // namespace
}  // namespace qaro::test
