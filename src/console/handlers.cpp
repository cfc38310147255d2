/*
 * Wires the console routes to handlers that share one Server record through shared_ptr. Status and
 * launch rescan the engines on every request. Launch decodes an id, then lets launchReply pick the
 * engine and call startEngine. startEngine starts the process and schedules its reaping on the
 * request's executor.
 */
#include "console/handlers.h"

#include <boost/asio/this_coro.hpp>

#include "console/chat_proxy.h"
#include "console/launch.h"
#include "console/status_reply.h"
#include "engines/scan.h"
#include "platform/child_waiter.h"
#include "relay/relay_conn.h"

namespace qaro::console {
namespace {

namespace asio = boost::asio;

// Launch bodies are read up to 8192 bytes; if more remains, the session closes the connection
// after the reply because the body was not finished.
constexpr std::size_t kLaunchBodyLimit = 8192;

asio::awaitable<void> handleStatus(std::shared_ptr<const Server> server, Exchange& ex) {
  engines::ScanResult scan = co_await engines::scanEngines();
  LinkState link;
  link.port = server->port;
  // The relay fields keep their defaults when no relay is set.
  if (server->relay) {
    link.pairCode = server->relay->code;
    link.relayUrl = server->relay->url;
    link.relayConnected = server->relay->connected();
  }
  co_await ex.send(statusReply(scan, link));
}

asio::awaitable<void> handleLaunch(std::shared_ptr<const Server> server, Exchange& ex) {
  const std::string body = co_await readFirstJsonValue(ex, kLaunchBodyLimit);
  auto id = decodeLaunchId(body);
  if (!id) {
    co_await ex.send(jsonError(400, "bad request"));
    co_return;
  }
  engines::ScanResult scan = co_await engines::scanEngines();
  // The executor is captured so that the reaping task runs on the same executor as this request.
  auto executor = co_await asio::this_coro::executor;
  co_await ex.send(launchReply(scan.engines, id.value(),
                               [&](const engines::Engine& e) { return startEngine(e, executor); }));
}

}  // namespace

Status startEngine(const engines::Engine& engine, const asio::any_io_executor& executor) {
  // Both the flag and a non-empty command are required; launchReply checks Launchable first, so
  // here an empty command is what usually fails.
  if (!engine.Launchable || engine.Command.empty()) return Error("engine is not launchable from QARO Connect");
  auto child = platform::startProcess({engine.Command, engine.Args, engine.WorkDir});
  if (!child) return child.error();
  platform::reapWhenDone(executor, child.value());
  return {};
}

Routes makeRoutes(std::shared_ptr<const Server> server) {
  Routes r;
  r.index = [server](Exchange& ex) { return ex.send(pageReply(server->token, server->port)); };
  r.health = [](Exchange& ex) { return ex.send(healthReply()); };
  r.status = [server](Exchange& ex) { return handleStatus(server, ex); };
  r.launch = [server](Exchange& ex) { return handleLaunch(server, ex); };
  r.chat = [server](Exchange& ex) { return handleChat(*server, ex); };
  return r;
}

}  // namespace qaro::console
