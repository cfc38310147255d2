#pragma once
// Answers what the relay forwards: ping, models and chat.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

#include "relay/relay_conn.h"
#include "relay/requests.h"

namespace qaro::relay {

struct ChatSettings {
  std::chrono::milliseconds timeout{600'000};  // the whole exchange with the engine
  std::size_t replyLimit = 64 * 1024 * 1024;   // an engine's reply is read no further
};

// The message handler for `relay`'s connect loop. Unknown or invalid messages are
// dropped silently; each chat runs on a task of its own, on a strand of `pool`.
RelayConn::Handler makeRelayHandler(std::shared_ptr<RelayConn> relay, boost::asio::any_io_executor pool,
                                    ChatSettings settings = {});

// Answers one chat request with exactly one answer or error reply.
boost::asio::awaitable<void> relayChat(std::shared_ptr<RelayConn> relay, RelayRequest request, ChatSettings settings);

}  // namespace qaro::relay
