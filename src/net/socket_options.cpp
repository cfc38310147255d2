/*
 * Sets options on an outgoing TCP socket; each is best effort, and a failure leaves that setting
 * as it was.
 */
#include "net/socket_options.h"

#if defined(__linux__)
#include <netinet/in.h>
#include <netinet/tcp.h>
#endif

namespace qaro::net {

void applyClientSocketOptions(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  socket.set_option(boost::asio::socket_base::keep_alive(true), ignored);
#if defined(__linux__)
  using Idle = boost::asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>;
  using Interval = boost::asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>;
  using Count = boost::asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>;
  // On Linux, probes start after 30 s idle and repeat every 10 s, and three unanswered probes drop
  // the connection: 30 + 3 × 10 = 60 s.
  socket.set_option(Idle(30), ignored);
  socket.set_option(Interval(10), ignored);
  socket.set_option(Count(3), ignored);
#endif
}

}  // namespace qaro::net
