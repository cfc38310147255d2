/*
 * Reads a request body at most 64 KiB per read and never past limit bytes in total. Each new piece
 * goes to a scanner, and reading stops once the first JSON value has ended, the body is done or a
 * read fails. The returned text may hold bytes after that value, and it is simply cut at limit.
 */
#include <boost/asio/awaitable.hpp>

#include <algorithm>

#include "console/exchange.h"
#include "net/json_scan.h"

namespace qaro::console {

boost::asio::awaitable<std::string> readFirstJsonValue(Exchange& exchange, std::size_t limit) {
  std::string body;
  json::FirstValueScanner scanner;
  while (body.size() < limit && !scanner.ended()) {
    const std::size_t have = body.size();
    const std::size_t want = std::min<std::size_t>(limit - have, 64 * 1024);
    body.resize(have + want);
    BodyPiece piece = co_await exchange.readBodySome(std::span<char>(body.data() + have, want));
    // Shrinks back to what was actually read, so unread space never reaches the scanner or the
    // result.
    body.resize(have + piece.size);
    scanner.feed(std::string_view(body).substr(have));
    if (piece.done || piece.failed) break;
  }
  co_return body;
}

}  // namespace qaro::console
