#pragma once
#include <boost/asio/ip/tcp.hpp>

namespace qaro::net {

// Outgoing connections: no Nagle delay, and TCP keep-alive probing after 30 s of
// silence so a dead path shows up as a read failure within about a minute.
void applyClientSocketOptions(boost::asio::ip::tcp::socket& socket);

}  // namespace qaro::net
