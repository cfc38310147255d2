#pragma once
// One WebSocket client connection (ws or wss, through the environment's proxy), with
// writes from any task serialised by a single writer.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "net/error.h"
#include "net/proxy.h"

namespace qaro::relay {

struct LinkOptions {
  std::chrono::milliseconds setupTimeout{45'000};  // lookup, connect, proxy, TLS and upgrade together
  std::size_t messageLimit = 16 * 1024 * 1024;      // a larger message ends the connection
  std::string origin = "http://127.0.0.1";
  std::shared_ptr<const net::ProxySettings> proxy;  // none: from the environment
};

class WebSocketLink {
 public:
  class Impl;
  explicit WebSocketLink(std::unique_ptr<Impl> impl);
  ~WebSocketLink();

  // Dials and completes the upgrade; the link's tasks run on the caller's executor.
  static boost::asio::awaitable<Result<std::shared_ptr<WebSocketLink>>> dial(std::string url, LinkOptions options);

  // The next whole message, text or binary; an error once the connection has failed or closed.
  boost::asio::awaitable<Result<std::string>> read();

  // Queues one text message and waits until it has been written (or has failed).
  // Safe to call from any task.
  boost::asio::awaitable<Status> write(std::string text);

  // Stops the writer after its current message, then closes the connection at the
  // network level (no closing handshake). Call from the reading task.
  boost::asio::awaitable<void> close();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qaro::relay
