/*
 * Answers relay messages. The handler decodes each message and answers ping and models inline on
 * the reading task. Each chat is spawned onto its own strand of the pool. A chat scans the local
 * engines and picks one, then posts a non-streamed chat completion to it. It reads the reply up to
 * its first JSON value within a byte limit and sends one answer or error reply that carries the
 * request's id.
 */
#include "relay/relay_handler.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "engines/scan.h"
#include "net/http_client.h"
#include "net/json_scan.h"
#include "net/url.h"

namespace qaro::relay {
namespace {

namespace asio = boost::asio;

// Picks the first running engine in scan order. An empty id accepts any running engine; otherwise
// ID must match exactly. Returns null when none qualifies, which includes a requested engine that
// is listed but not running.
const engines::Engine* chooseEngine(const std::vector<engines::Engine>& list, const std::string& id) {
  for (const auto& e : list) {
    if (e.Running && (id.empty() || e.ID == id)) return &e;
  }
  return nullptr;
}

// The reply body up to the end of its first JSON value.
asio::awaitable<std::string> readFirstValue(net::HttpResponse& reply, std::size_t limit) {
  std::string body;
  json::FirstValueScanner scanner;
  // Reads pieces of at most 64 KiB and never passes limit. With a limit of 100 KiB, the first
  // piece asks for 65,536 bytes and the second for at most 36,864. Reading stops as soon as the
  // scanner reports that the first value has ended.
  while (body.size() < limit && !scanner.ended()) {
    const std::size_t have = body.size();
    const std::size_t want = std::min<std::size_t>(limit - have, 64 * 1024);
    body.resize(have + want);
    net::ReadResult piece = co_await reply.readSome(std::span<char>(body.data() + have, want));
    // Shrinks the string back to the bytes actually read, so the unfilled tail never reaches the
    // scanner or the result.
    body.resize(have + piece.size);
    scanner.feed(std::string_view(body).substr(have));
    // A finished or failed read ends the loop with what has arrived so far. The read error itself
    // is not reported from here.
    if (piece.done || piece.error) break;
  }
  co_return body;
}

}  // namespace

asio::awaitable<void> relayChat(std::shared_ptr<RelayConn> relay, RelayRequest request, ChatSettings settings) {
  engines::ScanResult scan = co_await engines::scanEngines();
  const engines::Engine* engine = chooseEngine(scan.engines, request.EngineID);
  if (!engine) {
    (void)co_await relay->send(errorReply("no running local engine", request.ID));
    co_return;
  }
  std::string model = request.Model;
  // Without a model in the request, the engine's first listed model is used. If the engine lists
  // none, model stays empty and is sent that way.
  if (model.empty() && engine->Models && !engine->Models->empty()) model = engine->Models->front();

  engines::ChatCompletion chat;
  chat.maxTokens = 1024;
  chat.messages = request.Messages;
  chat.model = model;
  chat.stream = false;
  chat.temperature = 0.7;

  net::HttpRequest up;
  up.method = "POST";
  up.url = engines::chatCompletionsUrl(engine->BaseURL);
  up.body = engines::chatCompletionBody(chat);
  up.headers.push_back({"Content-Type", "application/json"});
  if (!engine->APIKey.empty()) up.headers.push_back({"Authorization", "Bearer " + engine->APIKey});
  // Checking the URL before sending turns a malformed engine base URL into an error reply that
  // names the method and the URL.
  if (auto url = net::parseUrl(up.url); !url) {
    (void)co_await relay->send(errorReply("POST " + up.url + ": " + url.error().text(), request.ID));
    co_return;
  }

  net::ClientOptions options;
  options.timeout = settings.timeout;
  auto reply = co_await net::send(std::move(up), options);
  if (!reply) {
    (void)co_await relay->send(errorReply(reply.error().text(), request.ID));
    co_return;
  }
  const std::string body = co_await readFirstValue(reply.value(), settings.replyLimit);
  auto answer = decodeEngineAnswer(body);
  if (!answer) {
    (void)co_await relay->send(errorReply(answer.error().text(), request.ID));
    co_return;
  }
  (void)co_await relay->send(answerReply(engine->ID, request.ID, model, answer.value()));
}

RelayConn::Handler makeRelayHandler(std::shared_ptr<RelayConn> relay, asio::any_io_executor pool,
                                    ChatSettings settings) {
  return [relay, pool, settings](std::string message) -> asio::awaitable<void> {
    std::optional<RelayRequest> request = decodeRelayRequest(message);
    if (!request) co_return;
    // The chat runs detached on a fresh strand, so the handler returns at once and the connect
    // loop can read further messages. The task holds its own copy of the relay pointer, which
    // keeps the link object alive while the chat runs.
    if (request->Type == "chat") {
      asio::co_spawn(asio::make_strand(pool), relayChat(relay, std::move(*request), settings), asio::detached);
    } else if (request->Type == "ping") {
      (void)co_await relay->send(pongReply(request->ID));
    } else if (request->Type == "models") {
      // Rescans the engines on every models request and does not reuse an earlier scan.
      engines::ScanResult scan = co_await engines::scanEngines();
      (void)co_await relay->send(modelsReply(request->ID, scan.engines));
    }
  };
}

}  // namespace qaro::relay
