#pragma once
#include <boost/asio/awaitable.hpp>

#include "console/exchange.h"
#include "console/server.h"

namespace qaro::console {

// POST /api/chat: picks a running engine after a fresh scan and streams its answer
// back piece by piece; the engine request ends as soon as the caller goes away.
boost::asio::awaitable<void> handleChat(const Server& server, Exchange& exchange);

}  // namespace qaro::console
