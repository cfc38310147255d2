// The portal check and the hand-off task in-process, with shortened waits, against
// scripted servers on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/handoff.h"
#include "client_harness.h"
#include "fake_server.h"
#include "socket_io.h"
#include "unit/scoped_env.h"

namespace qaro::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The harness awaits values: a task that returns nothing is waited for through this.
boost::asio::awaitable<bool> finished(boost::asio::awaitable<void> task) {
  co_await std::move(task);
  co_return true;
}

using PortalCheck = ClientTest;

TEST_F(PortalCheck, AvailableFrom200To499) {
  struct Case {
    const char* name;
    bool tls;
    std::optional<Reply> reply;  // none: not routed, 404
    std::string url;             // "{base}" and "{port}" stand for the server's
    bool available;
    std::size_t requests;
  } cases[] = {
      {"404 is available", false, std::nullopt, "{base}/portal/?local=1&pair=ABC", true, 1},
      {"200", false, Reply{200, {}, "hello"}, "{base}/portal/", true, 1},
      {"499", false, Reply{499, {}, ""}, "{base}/portal/", true, 1},
      {"500", false, Reply{500, {}, ""}, "{base}/portal/", false, 1},
      {"503", false, Reply{503, {}, "busy"}, "{base}/portal/", false, 1},
      {"a redirect to a 404", false, Reply{302, {{"Location", "/moved"}}, ""}, "{base}/portal/", true, 2},
      {"a redirect loop", false, Reply{302, {{"Location", "/portal/"}}, ""}, "{base}/portal/", false, 11},
      {"no answer within the limit", false, Reply{.stall = true}, "{base}/portal/", false, 1},
      {"upper-case HTTPS", true, std::nullopt, "HTTPS://127.0.0.1:{port}/portal/", true, 1},
      {"ftp: no request", false, std::nullopt, "ftp://127.0.0.1:{port}/portal/", false, 0},
      {"ws: no request", false, std::nullopt, "ws://127.0.0.1:{port}/portal/", false, 0},
      {"no scheme: no request", false, std::nullopt, "127.0.0.1:{port}/portal/", false, 0},
      {"empty address", false, std::nullopt, "", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(FakeServer::Options{.tls = c.tls});
    if (c.reply) server.route("GET", "/portal/", *c.reply);
    std::string url = c.url;
    if (auto at = url.find("{base}"); at != std::string::npos) url.replace(at, 6, server.baseUrl());
    if (auto at = url.find("{port}"); at != std::string::npos) url.replace(at, 6, std::to_string(server.port()));
    EXPECT_EQ(await(app::portalAvailable(url, 500ms)), c.available);
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), c.requests);
    if (!seen.empty()) {
      EXPECT_EQ(seen[0].method, "GET");
      EXPECT_EQ(seen[0].body, "");
    }
  }
  // Nothing listening at all.
  EXPECT_FALSE(await(app::portalAvailable("http://127.0.0.1:" + std::to_string(closedLoopbackPort()) + "/", 500ms)));
}

class HandOff : public ClientTest {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qaro-handoff-task-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const std::string browser = (dir_ / "browser").string();
    std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '" << (dir_ / "opened").string() << "'\n";
    ::chmod(browser.c_str(), 0755);
    env_.set("BROWSER", browser);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string opened(std::chrono::milliseconds limit = 10s) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::ifstream in(dir_ / "opened");
      std::stringstream text;
      text << in.rdbuf();
      if (!text.str().empty() || std::chrono::steady_clock::now() > end) return text.str();
      std::this_thread::sleep_for(20ms);
    }
  }

  fs::path dir_;
  ScopedEnv env_;
};

TEST_F(HandOff, StalledPortalFallsBackToTheConsoleAfterTheLimit) {
  FakeServer portal;
  portal.route("GET", "/portal/", Reply{.stall = true});
  const std::string link = portal.baseUrl() + "/portal/?local=1&pair=ABC&relay=ws%3A%2F%2Fr%2Fws";
  const std::string local = "http://127.0.0.1:9/";
  testing::internal::CaptureStderr();
  await(finished(app::handOff(link, false, local, app::HandoffOptions{.delay = 10ms, .portalTimeout = 300ms})));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Portal unavailable at " + link + "; opening local fallback " + local + "\n"), std::string::npos)
      << log;
  EXPECT_EQ(opened(), "1\n" + local + "\n");
  EXPECT_EQ(portal.requests().size(), 1u);
}

TEST_F(HandOff, LocalUiOpensTheConsoleWithoutAsking) {
  FakeServer portal;
  const std::string local = "http://127.0.0.1:9/";
  testing::internal::CaptureStderr();
  await(finished(app::handOff(local, true, local, app::HandoffOptions{.delay = 10ms, .portalTimeout = 300ms})));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(opened(), "1\n" + local + "\n");
  EXPECT_TRUE(portal.requests().empty());
}

TEST_F(HandOff, BrowserThatCannotStartIsOneLine) {
  env_.set("BROWSER", (dir_ / "absent").string());
  testing::internal::CaptureStderr();
  await(finished(app::handOff("http://127.0.0.1:9/", true, "http://127.0.0.1:9/", app::HandoffOptions{.delay = 10ms})));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(" Could not open browser: "), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

}  // namespace
}  // namespace qaro::test
