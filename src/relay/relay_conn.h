#pragma once
// The relay link: dials the relay under the pair code, keeps reconnecting with
// back-off, hands every incoming message to a handler, and lets any task send.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "net/error.h"
#include "relay/websocket_link.h"

namespace qaro::relay {

struct RunOptions {
  std::chrono::milliseconds firstWait{1000};     // back-off after the first failed dial
  std::chrono::milliseconds doubleBelow{30'000}; // the wait doubles only while below this
  std::chrono::milliseconds pauseAfterLoss{1000};
  LinkOptions link;
};

class RelayConn {
 public:
  using Handler = std::function<boost::asio::awaitable<void>(std::string)>;

  RelayConn(std::string url, std::string code) : url(std::move(url)), code(std::move(code)) {}

  const std::string url;   // as given, neither trimmed nor checked
  const std::string code;  // upper case

  // The connect loop. Returns only when the awaiting coroutine is cancelled.
  boost::asio::awaitable<void> run(Handler handler, RunOptions options = {});

  // Writes one JSON text as a text message on the current connection.
  boost::asio::awaitable<Status> send(std::string json);

  bool connected() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<WebSocketLink> conn_;
};

// A link for `url` with the given code upper-cased, or a generated one.
std::shared_ptr<RelayConn> newRelay(std::string url, std::string_view code);

}  // namespace qaro::relay
