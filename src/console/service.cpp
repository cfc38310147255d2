/*
 * Runs serve mode on one io_context. It creates the shared Server record, may start the relay
 * link, binds the loopback listener, prints the banner, may hand off to a browser and then serves
 * connections. All of this work runs as coroutines on the io_context, which several threads run
 * together. The Server fields are set here before serving starts.
 */
#include "console/service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <thread>
#include <vector>

#include "app/addresses.h"
#include "app/handoff.h"
#include "app/version.h"
#include "console/handlers.h"
#include "console/http_server.h"
#include "console/server.h"
#include "console/token.h"
#include "net/log.h"
#include "relay/relay_conn.h"
#include "relay/relay_handler.h"

namespace qaro::console {

int runService(const app::Options& options) {
  boost::asio::io_context io;

  auto server = std::make_shared<Server>();
  server->token = newToken();
  server->port = options.port;

  // The relay link starts dialling before the listener is bound and runs beside it.
  if (!options.relayUrl.empty()) {
    server->relay = relay::newRelay(options.relayUrl, options.relayCode);
    auto handler = relay::makeRelayHandler(server->relay, io.get_executor());
    // The empty completion handler discards any exception, so a relay failure ends only that
    // coroutine.
    boost::asio::co_spawn(boost::asio::make_strand(io), server->relay->run(std::move(handler)),
                          [](std::exception_ptr) {});
  }

  auto acceptor = listenLoopback(io.get_executor(), options.port);
  if (!acceptor) log::fatal("QARO Connect: cannot bind loopback: " + acceptor.error().text());
  // The port is replaced by the one the socket actually bound, so the banner, portal link and
  // handlers all see the real port.
  server->port = acceptor.value().local_endpoint().port();

  const std::string local = app::localConsoleAddress(server->port);
  const std::string portal = server->relay
                                 ? app::portalLink(options.portalUrl, server->relay->code, server->relay->url)
                                 : app::portalLink(options.portalUrl, "", "");
  const std::string openTarget = options.localUi ? local : portal;

  log::line("QARO Connect " + std::string(kVersion));
  log::line("Portal: " + openTarget);
  log::line("Local UI fallback: " + local);
  log::line(
      "Engines are detected on loopback only; no engine data leaves this machine unless you connect the portal relay.");

  if (!options.noBrowser) {
    boost::asio::co_spawn(io, app::handOff(openTarget, options.localUi, local), [](std::exception_ptr) {});
  }

  // However serving ends, with an exception or with a returned failure text, the result goes to
  // log::fatal; an exception swaps the text for a generic message.
  boost::asio::co_spawn(io, serveConnections(acceptor.value(), server->token, makeRoutes(server)),
                        [](std::exception_ptr e, std::string failure) {
                          if (e) failure = "QARO Connect: serving failed";
                          log::fatal(failure);
                        });

  // hardware_concurrency may report 0, so at least two threads run. The loop starts threads minus
  // one workers because this thread runs the context too.
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  // Reached only after io.run has returned on every thread, and the exit status is then always 1.
  return 1;
}

}  // namespace qaro::console
