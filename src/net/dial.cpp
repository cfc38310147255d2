/*
 * Implements the connection steps the HTTP client chains for each request: connectTcp, then
 * openTunnel when https goes through a proxy, then tlsHandshake. connectTcp looks up the name
 * first unless the host is an address. Every step is bounded by the same absolute Deadline, which
 * is set on the tcp_stream again before each asynchronous operation. Each failure becomes an Error
 * whose text comes from describeNetError. Name lookup races a timer instead of relying on the
 * stream's expiry.
 */
#include "net/dial.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "net/socket_options.h"
#include "net/tls_context.h"

namespace qaro::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

// Completion token that makes each co_await yield its error code and results as a tuple instead of
// throwing, so failures are tested as values.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Name lookup cannot be cancelled, so it runs on the side and reports through a
// channel that the deadline can abandon.
asio::awaitable<Result<tcp::resolver::results_type>> resolve(const std::string& host, std::uint16_t port,
                                                             Deadline deadline) {
  using Channel = asio::experimental::channel<void(error_code, tcp::resolver::results_type)>;
  // The resolver and channel live on the heap and are shared with the completion handler. An
  // abandoned lookup can therefore still finish and post into the channel after this coroutine has
  // returned. The channel has room for one message, so try_send succeeds even when nobody is
  // receiving.
  struct Lookup {
    tcp::resolver resolver;
    Channel channel;
    explicit Lookup(const asio::any_io_executor& ex) : resolver(ex), channel(ex, 1) {}
  };
  auto ex = co_await asio::this_coro::executor;
  auto lookup = std::make_shared<Lookup>(ex);
  lookup->resolver.async_resolve(host, std::to_string(port),
                                 [lookup](error_code ec, tcp::resolver::results_type results) {
                                   lookup->channel.try_send(ec, std::move(results));
                                 });
  asio::steady_timer timer(ex);
  timer.expires_at(deadline);
  auto received = lookup->channel.async_receive(kUseTuple);
  auto expired = timer.async_wait(kUseTuple);
  // The operator || waits for whichever operation finishes first and cancels the other. Index 1
  // means the timer fired before the lookup reported.
  auto outcome = co_await (std::move(received) || std::move(expired));
  if (outcome.index() == 1) co_return Error(describeNetError(beast::error::timeout));
  auto [ec, results] = std::get<0>(std::move(outcome));
  if (ec) co_return Error(describeNetError(ec));
  co_return std::move(results);
}

template <class TlsStream>
asio::awaitable<Status> handshakeOn(TlsStream& tls, const Url& target, Deadline deadline) {
  SSL* ssl = tls.native_handle();
  // Name or address verification is configured on the native SSL object before the handshake
  // starts. The expiry on the lowest-layer tcp_stream bounds the handshake by the deadline.
  if (!prepareTlsPeerCheck(ssl, target.host, target.hostIsAddress)) co_return Error("tls: cannot set up verification");
  beast::get_lowest_layer(tls).expires_at(deadline);
  auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, kUseTuple);
  if (ec) {
    // A failed handshake is first checked for a certificate verification result, so the user sees
    // OpenSSL's reason for rejecting the certificate rather than a generic TLS error.
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) co_return Error(std::string("tls: ") + X509_verify_cert_error_string(verify));
    co_return Error(describeNetError(ec));
  }
  co_return Status();
}

}  // namespace

// Words for the failures users meet most; the rest keep the library's text.
std::string describeNetError(const error_code& ec) {
  if (ec == asio::error::connection_refused) return "connection refused";
  if (ec == asio::error::connection_reset) return "connection reset by peer";
  if (ec == beast::error::timeout) return "timed out";
  if (ec == asio::error::operation_aborted) return "canceled";
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again) return "no such host";
  if (ec == http::error::end_of_stream || ec == asio::error::eof) return "connection closed by server";
  if (ec == http::error::partial_message) return "unexpected EOF";
  // Any other TLS-category error keeps the library message behind a "tls: " prefix.
  if (ec.category() == asio::error::get_ssl_category()) return "tls: " + ec.message();
  return ec.message();
}

// userinfo is encoded exactly as given. encoded_size gives room for the result, and encode's
// return value trims the buffer to what was written; for example, "a:b" (3 bytes) becomes 4
// characters.
std::string basicCredentials(const std::string& userinfo) {
  std::string out(beast::detail::base64::encoded_size(userinfo.size()), '\0');
  out.resize(beast::detail::base64::encode(out.data(), userinfo.data(), userinfo.size()));
  return "Basic " + out;
}

// With a literal address only that one endpoint is dialled. Otherwise async_connect tries the
// resolved endpoints in order until one succeeds. Socket options are applied only after a
// successful connect.
asio::awaitable<Status> connectTcp(beast::tcp_stream& tcp, const Url& to, Deadline deadline) {
  tcp.expires_at(deadline);
  error_code ec;
  if (to.hostIsAddress) {
    // make_address throws on text that is not a valid address, so hostIsAddress must be accurate.
    const tcp::endpoint ep(asio::ip::make_address(to.host), to.port);
    std::tie(ec) = co_await tcp.async_connect(ep, kUseTuple);
  } else {
    auto found = co_await resolve(to.host, to.port, deadline);
    if (!found) co_return found.error();
    // The expiry is set again after the lookup because the lookup ran on its own timer and the
    // deadline may be close.
    tcp.expires_at(deadline);
    tcp::endpoint ep;
    std::tie(ec, ep) = co_await tcp.async_connect(found.value(), kUseTuple);
  }
  if (ec) co_return Error(describeNetError(ec));
  applyClientSocketOptions(tcp.socket());
  co_return Status();
}

asio::awaitable<Status> openTunnel(beast::tcp_stream& tcp, const Url& proxy, const Url& target, Deadline deadline) {
  // The CONNECT request names the final server's host:port, and 11 means HTTP/1.1.
  // Proxy-Authorization is sent only when the proxy URL carried userinfo.
  http::request<http::empty_body> req(http::verb::connect, target.hostPort(), 11);
  req.set(http::field::host, target.hostPort());
  if (!proxy.userinfo.empty()) req.set(http::field::proxy_authorization, basicCredentials(proxy.userinfo));
  tcp.expires_at(deadline);
  auto [wec, wn] = co_await http::async_write(tcp, req, kUseTuple);
  if (wec) co_return Error("proxy " + proxy.hostPort() + ": " + describeNetError(wec));

  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> res;
  res.skip(true);  // a CONNECT reply has no body: the tunnel follows the headers
  tcp.expires_at(deadline);
  auto [rec, rn] = co_await http::async_read(tcp, buffer, res, kUseTuple);
  if (rec) co_return Error("proxy " + proxy.hostPort() + ": " + describeNetError(rec));
  // Any 2xx status opens the tunnel. For example, a 407 reply becomes "proxy host:port refused
  // CONNECT: 407" followed by the proxy's reason phrase.
  const unsigned status = res.get().result_int();
  if (status < 200 || status > 299) {
    co_return Error("proxy " + proxy.hostPort() + " refused CONNECT: " + std::to_string(status) + " " +
                    std::string(res.get().reason()));
  }
  co_return Status();
}

// There are two overloads: this one takes a TLS stream that borrows the tcp_stream, as the HTTP
// client uses it, and the next takes one that owns it. Both share handshakeOn.
asio::awaitable<Status> tlsHandshake(ssl::stream<beast::tcp_stream&>& tls, const Url& target, Deadline deadline) {
  return handshakeOn(tls, target, deadline);
}

asio::awaitable<Status> tlsHandshake(ssl::stream<beast::tcp_stream>& tls, const Url& target, Deadline deadline) {
  return handshakeOn(tls, target, deadline);
}

}  // namespace qaro::net
