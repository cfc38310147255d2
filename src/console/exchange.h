#pragma once
// One request as a handler sees it, and the ways it can answer: a whole reply, or a
// streamed one. The HTTP machinery behind it lives in http_server.cpp.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "console/replies.h"
#include "net/header.h"

namespace qaro::console {

struct BodyPiece {
  std::size_t size = 0;
  bool done = false;    // the request body has ended
  bool failed = false;  // the client went away or broke the framing
};

class Exchange {
 public:
  virtual ~Exchange() = default;

  virtual std::string_view method() const = 0;
  // First value of a request header, matched without regard to case.
  virtual std::optional<std::string> header(std::string_view name) const = 0;

  // The next piece of the request body.
  virtual boost::asio::awaitable<BodyPiece> readBodySome(std::span<char> buffer) = 0;

  // A whole reply (for HEAD, without its body). Write failures are ignored.
  virtual boost::asio::awaitable<void> send(Reply reply) = 0;

  // A streamed reply: the status line and headers, then pieces written and flushed
  // one by one, then the end. Write failures are remembered and ignored.
  virtual boost::asio::awaitable<void> beginStream(int status, std::vector<net::Header> headers) = 0;
  virtual boost::asio::awaitable<void> writePiece(std::string_view bytes) = 0;
  virtual boost::asio::awaitable<void> endStream() = 0;

  // Completes when the client closes its connection (or resets it).
  virtual boost::asio::awaitable<void> clientGone() = 0;
};

using Handler = std::function<boost::asio::awaitable<void>(Exchange&)>;

// Reads the request body until its first JSON value has ended, the body ends, or
// `limit` bytes have come; what follows stays unread.
boost::asio::awaitable<std::string> readFirstJsonValue(Exchange& exchange, std::size_t limit);

}  // namespace qaro::console
