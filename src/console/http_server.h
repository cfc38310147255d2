#pragma once
// The loopback HTTP/1.1 service: accepts connections, enforces the Host check, the
// router, the token guard and the connection limits, and hands requests to handlers.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <string>

#include "console/exchange.h"
#include "console/router.h"
#include "net/error.h"

namespace qaro::console {

struct ServerLimits {
  std::chrono::seconds readHeader{10};  // request line and headers must arrive within this
  std::chrono::seconds idle{120};       // a kept-alive connection may wait this long for its next request
};

struct Routes {
  Handler index, health, status, launch, chat;
};

// Binds 127.0.0.1 at the first free port among `first` .. `first`+19.
Result<boost::asio::ip::tcp::acceptor> listenLoopback(const boost::asio::any_io_executor& executor,
                                                      std::int64_t first);

// Serves connections until accepting fails for good; returns the failure's text.
boost::asio::awaitable<std::string> serveConnections(boost::asio::ip::tcp::acceptor& acceptor, std::string token,
                                               Routes routes, ServerLimits limits = {});

}  // namespace qaro::console
