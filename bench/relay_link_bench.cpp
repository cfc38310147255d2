// The relay link, measured from the relay's side: a ping's round trip through the
// program against the same relay echoing a client of its own, and a burst of chats
// answered by a fake engine. Everything on 127.0.0.1; bounded counts.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "fake_relay.h"
#include "fake_server.h"
#include "relay/websocket_link.h"
#include "run_program.h"
#include "running_program.h"

namespace {

using namespace qaro;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Picks the element at index floor(p*(n-1)) of a sorted copy, leaving the caller's vector
// unsorted; with 2000 samples, p 0.99 gives index 1979.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Round trips of `count` pings on connection `index`, in microseconds.
std::vector<double> roundTrips(test::FakeRelay& relay, std::size_t index, int count) {
  std::vector<double> us;
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    relay.send(index, R"({"type":"ping","id":")" + std::to_string(i) + R"("})");
    if (!relay.next(index, std::chrono::seconds(5))) break;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return us;
}

// A client that sends back whatever it receives: the floor of a round trip.
asio::awaitable<void> echo(std::shared_ptr<relay::WebSocketLink> link) {
  // Exits when a read fails, which ends the coroutine on disconnect.
  for (;;) {
    auto message = co_await link->read();
    if (!message) co_return;
    (void)co_await link->write(std::move(message.value()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The counts come from the first two arguments, defaulting to 2000 pings and 100 chats.
  const int pings = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int chats = argc > 2 ? std::atoi(argv[2]) : 100;

  test::FakeServer engine;
  engine.route("GET", "/v1/models", test::Reply{200, {{"Content-Type", "application/json"}}, R"({"data":[{"id":"m"}]})"});
  engine.route("POST", "/v1/chat/completions", [](const test::SeenRequest&) {
    return test::Reply{200, {{"Content-Type", "application/json"}}, R"({"choices":[{"message":{"content":"ok"}}]})"};
  });
  // The process id in the file name keeps concurrent runs from sharing a config file.
  const fs::path config = fs::temp_directory_path() / ("qaro-relay-bench-" + std::to_string(getpid()) + ".json");
  std::ofstream(config) << R"({"engines":[{"id":"e","base_url":")" << engine.baseUrl() << R"(/v1"}]})";

  test::FakeRelay relay;
  test::RunningProgram program(test::programPath(),
                               {"-no-browser", "-port", "0", "-relay-url", relay.url(), "-relay-code", "BENCH"},
                               {{{"QARO_LOCAL_CONFIG", config.string()}, {"HTTP_PROXY", std::nullopt}}, ""});
  // Connection 0 is the program; its first message is consumed before any timing starts.
  if (!relay.waitForConnection(0) || !relay.next(0)) {
    std::fprintf(stderr, "the program did not connect to the relay\n");
    return 1;
  }

  // The echo client: connection 1.
  asio::io_context io;
  // The echo client runs on its own io_context, driven by echoThread, and dials with default proxy
  // settings.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    relay::LinkOptions options;
    options.proxy = std::make_shared<net::ProxySettings>();
    auto link = co_await relay::WebSocketLink::dial(relay.url(), options);
    if (link) co_await echo(link.value());
  }, asio::detached);
  std::thread echoThread([&] { io.run(); });
  if (!relay.waitForConnection(1)) {
    std::fprintf(stderr, "the echo client did not connect\n");
    return 1;
  }

  // The warm-up round trips are discarded on both connections.
  roundTrips(relay, 0, 200);  // warm-up
  roundTrips(relay, 1, 200);
  const auto viaProgram = roundTrips(relay, 0, pings);
  const auto viaEcho = roundTrips(relay, 1, pings);
  // The added latency is the program's median minus the echo client's median.
  const double p50 = percentile(viaProgram, 0.5), e50 = percentile(viaEcho, 0.5);
  std::printf("ping round trip (us): program p50 %.1f p99 %.1f | echo client p50 %.1f p99 %.1f | added p50 %.1f\n",
              p50, percentile(viaProgram, 0.99), e50, percentile(viaEcho, 0.99), p50 - e50);

  // A burst of chats: every one answered, in the order they finish.
  const auto t0 = Clock::now();
  // Every chat is sent before any answer is read, so all of them are in flight at once.
  for (int i = 0; i < chats; ++i) {
    relay.send(0, R"({"type":"chat","id":"c)" + std::to_string(i) + R"(","messages":[{"role":"user","content":"hi"}]})");
  }
  std::set<std::string> answered;
  while (static_cast<int>(answered.size()) < chats) {
    auto m = relay.next(0, std::chrono::seconds(30));
    if (!m) break;
    // Messages that are not answers are skipped; a set keyed on the full text counts identical
    // answers only once.
    if (m->data.find(R"("type":"answer")") != std::string::npos) answered.insert(m->data);
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::printf("%d chats at once: %zu answered in %.1f ms\n", chats, answered.size(), ms);

  // The relay is stopped, then io is stopped so echoThread's run returns, and only then is the
  // thread joined.
  relay.stop();
  io.stop();
  echoThread.join();
  fs::remove(config);
  // The exit status is 0 only when every chat was answered.
  return static_cast<int>(answered.size()) == chats ? 0 : 1;
}
