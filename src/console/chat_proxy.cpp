/*
 * Proxies a chat request to a local engine. It reads and decodes the JSON body, applies defaults,
 * rescans the engines to find the chosen one running, and builds a streaming chat-completions
 * POST. The send is raced against the client leaving. Once the engine answers, its status and
 * content type are forwarded and its body is copied piece by piece, again raced against the
 * client's departure, before the stream is closed.
 */
#include "console/chat_proxy.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <vector>

#include "console/chat_request.h"
#include "engines/scan.h"
#include "net/http_client.h"
#include "net/url.h"

namespace qaro::console {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// At most 2 MiB (2,097,152 bytes) of the request body are read before decoding.
constexpr std::size_t kRequestLimit = 2 * 1024 * 1024;
constexpr std::size_t kCopyBuffer = 32 * 1024;

net::HttpRequest engineRequest(const engines::Engine& engine, const ChatRequest& chat) {
  engines::ChatCompletion body;
  body.maxTokens = chat.MaxTokens;
  body.messages = chat.Messages;
  body.model = chat.Model;
  // stream is forced true, so the engine is asked for server-sent events, which matches the Accept
  // header below.
  body.stream = true;
  body.temperature = chat.Temperature;

  net::HttpRequest req;
  req.method = "POST";
  req.url = engines::chatCompletionsUrl(engine.BaseURL);
  req.body = engines::chatCompletionBody(body);
  req.headers.push_back({"Content-Type", "application/json"});
  req.headers.push_back({"Accept", "text/event-stream"});
  if (!engine.APIKey.empty()) req.headers.push_back({"Authorization", "Bearer " + engine.APIKey});
  return req;
}

// Every piece goes out as soon as it arrives; one buffer serves the whole stream.
asio::awaitable<void> copyBody(net::HttpResponse& reply, Exchange& exchange) {
  std::vector<char> buffer(kCopyBuffer);
  for (;;) {
    net::ReadResult piece = co_await reply.readSome(buffer);
    if (piece.size > 0) co_await exchange.writePiece(std::string_view(buffer.data(), piece.size));
    // A piece can carry data and the end flag at once, so its data is written before done or error
    // is checked; a read error just stops the copy.
    if (piece.done || piece.error) break;
  }
}

}  // namespace

asio::awaitable<void> handleChat(const Server& server, Exchange& exchange) {
  const std::string body = co_await readFirstJsonValue(exchange, kRequestLimit);
  auto decoded = decodeChatRequest(body);
  if (!decoded) {
    co_await exchange.send(jsonError(400, "bad request"));
    co_return;
  }
  ChatRequest chat = std::move(decoded.value());
  applyChatDefaults(chat);

  engines::ScanResult scan = co_await engines::scanEngines();
  const engines::Engine* engine = engines::findRunning(scan.engines, chat.EngineID);
  if (!engine) {
    co_await exchange.send(jsonError(409, "selected engine is not running"));
    co_return;
  }
  // When the request names no model, the engine's first listed model is used; if the engine lists
  // none, the model stays empty.
  if (chat.Model.empty() && engine->Models && !engine->Models->empty()) chat.Model = engine->Models->front();

  net::HttpRequest request = engineRequest(*engine, chat);
  // The URL is parsed only as a check, so a bad engine base URL gives 500 before any connection is
  // tried.
  if (auto url = net::parseUrl(request.url); !url) {
    co_await exchange.send(jsonError(500, "POST " + request.url + ": " + url.error().text()));
    co_return;
  }

  net::ClientOptions options;
  options.timeout = server.chatTimeout;
  auto sending = net::send(std::move(request), options);
  auto leaving = exchange.clientGone();
  // The || operator from awaitable_operators completes with whichever side finishes first and
  // cancels the other; the variant index tells which side won.
  auto sent = co_await (std::move(sending) || std::move(leaving));
  if (sent.index() == 1) co_return;  // the caller left before the engine answered
  Result<net::HttpResponse>& reply = std::get<0>(sent);
  if (!reply) {
    co_await exchange.send(jsonError(502, reply.error().text()));
    co_return;
  }

  std::vector<net::Header> headers;
  // The engine's Content-Type is passed through, and is empty if the engine sent none; no-store
  // and X-Accel-Buffering: no keep caches and intermediaries from holding back pieces.
  headers.push_back({"Content-Type", reply.value().header("Content-Type").value_or("")});
  headers.push_back({"Cache-Control", "no-store"});
  headers.push_back({"X-Accel-Buffering", "no"});
  // The engine's status is forwarded as it is, so an engine error still arrives as a stream with
  // that status.
  co_await exchange.beginStream(reply.value().status(), std::move(headers));

  auto copying = copyBody(reply.value(), exchange);
  auto watching = exchange.clientGone();
  co_await (std::move(copying) || std::move(watching));
  // endStream runs whichever side won the race; it closes the body when the copy ended normally.
  co_await exchange.endStream();
}

}  // namespace qaro::console
