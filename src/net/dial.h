#pragma once
// Reaching a server: name lookup, TCP connect with keep-alive, proxy tunnels and the
// TLS handshake, all under one absolute deadline. Shared by the HTTP and WebSocket clients.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <string>

#include "net/error.h"
#include "net/url.h"

namespace qaro::net {

using Deadline = std::chrono::steady_clock::time_point;

// Words for the failures users meet most; the rest keep the library's text.
std::string describeNetError(const boost::system::error_code& ec);

// "Basic <base64 of user:password>"
std::string basicCredentials(const std::string& userinfo);

// Resolves (unless `to` is an address) and connects.
boost::asio::awaitable<Status> connectTcp(boost::beast::tcp_stream& tcp, const Url& to, Deadline deadline);

// Asks the HTTP proxy that `tcp` is connected to for a tunnel to `target`.
boost::asio::awaitable<Status> openTunnel(boost::beast::tcp_stream& tcp, const Url& proxy, const Url& target,
                                          Deadline deadline);

// The client handshake, verifying `target`'s name (or address) against the trusted roots.
boost::asio::awaitable<Status> tlsHandshake(boost::asio::ssl::stream<boost::beast::tcp_stream&>& tls,
                                            const Url& target, Deadline deadline);
boost::asio::awaitable<Status> tlsHandshake(boost::asio::ssl::stream<boost::beast::tcp_stream>& tls,
                                            const Url& target, Deadline deadline);

}  // namespace qaro::net
