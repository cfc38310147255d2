/*
 * Runs the console's HTTP/1.1 service on Boost.Beast. serveConnections accepts on a loopback
 * acceptor and spawns one session coroutine per socket, each on its own strand. A session reads
 * each request's headers into a buffer_body parser and binds the parser to a Connection with
 * start. dispatch then runs the Host check, router and token guard before the chosen handler. The
 * connection is kept only if keep-alive holds, the body was fully read and no write failed.
 */
#include "console/http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "console/host_check.h"
#include "console/token.h"
#include "net/log.h"

namespace qaro::console {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Awaited operations return (error_code, ...) tuples instead of throwing, so each failure is
// handled where it happens.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// The request line and headers may total 1 MiB (1,048,576 bytes); more fails with header_limit,
// which is answered with 431.
constexpr std::size_t kHeaderLimit = 1 << 20;

bool sameName(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

class Connection final : public Exchange {
 public:
  // buffer_ lives as long as the connection, so bytes read past one request stay in it for the
  // next.
  explicit Connection(tcp::socket socket) : stream_(std::move(socket)) { buffer_.reserve(16 * 1024); }

  beast::tcp_stream& stream() { return stream_; }
  beast::flat_buffer& buffer() { return buffer_; }

  // Must be called for each new request before any other member is used; it resets the per-request
  // flags but not closeAfter_.
  void start(http::request_parser<http::buffer_body>& parser) {
    parser_ = &parser;
    writeFailed_ = false;
    continueSent_ = false;
    streaming_ = false;
    chunked_ = false;
  }
  const http::request<http::buffer_body>& request() const { return parser_->get(); }
  bool bodyFinished() const { return parser_->is_done(); }
  bool writeFailed() const { return writeFailed_; }
  bool keepAlive() const { return request().keep_alive() && !closeAfter_; }
  void closeAfterReply() { closeAfter_ = true; }

  std::string_view method() const override { return request().method_string(); }

  std::optional<std::string> header(std::string_view name) const override {
    for (const auto& f : request()) {
      if (sameName(f.name_string(), name)) return std::string(f.value());
    }
    return std::nullopt;
  }

  asio::awaitable<BodyPiece> readBodySome(std::span<char> out) override {
    BodyPiece piece;
    // A request with no body, or one already read to the end, reports done without touching the
    // socket.
    if (parser_->is_done()) {
      piece.done = true;
      co_return piece;
    }
    // The interim 100 Continue goes out at most once, and only when a handler first asks for the
    // body; its write result is not checked.
    if (!continueSent_) {
      continueSent_ = true;
      if (auto expect = header("Expect"); expect && beast::iequals(*expect, "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        stream_.expires_never();
        co_await asio::async_write(stream_, asio::buffer(kContinue), kUseTuple);
      }
    }
    while (!parser_->is_done()) {
      // buffer_body stores straight into the caller's span and shrinks size as it fills, so the
      // count received is out.size() - body.size; for example, 32768 - 32000 gives 768.
      auto& body = parser_->get().body();
      body.data = out.data();
      body.size = out.size();
      body.more = true;
      stream_.expires_never();  // no read timeout on bodies
      auto [ec, n] = co_await http::async_read_some(stream_, buffer_, *parser_, kUseTuple);
      // need_buffer only means the span is full; it is not an error.
      if (ec == http::error::need_buffer) ec = {};
      piece.size = out.size() - body.size;
      if (ec) {
        piece.failed = true;
        co_return piece;
      }
      // Loops past reads that consumed only framing, such as chunk headers, and stops once body
      // bytes arrive or the body ends.
      if (piece.size > 0) break;
    }
    piece.done = parser_->is_done();
    co_return piece;
  }

  asio::awaitable<void> send(Reply reply) override {
    // The reply takes the request's HTTP version; prepare_payload sets the body framing from the
    // string body.
    http::response<http::string_body> res(static_cast<http::status>(reply.status), request().version());
    for (auto& h : reply.headers) res.set(h.name, h.value);
    res.body() = std::move(reply.body);
    res.prepare_payload();
    // keepAlive() also takes closeAfter_ into account, so a connection marked to close says so in
    // the reply.
    res.keep_alive(keepAlive());
    stream_.expires_never();
    error_code ec;
    // For HEAD only the header is written, but it still carries the framing that prepare_payload
    // computed for the body.
    if (request().method() == http::verb::head) {
      http::response_serializer<http::string_body> sr(res);
      std::tie(ec, std::ignore) = co_await http::async_write_header(stream_, sr, kUseTuple);
    } else {
      std::tie(ec, std::ignore) = co_await http::async_write(stream_, res, kUseTuple);
    }
    if (ec) writeFailed_ = true;
  }

  asio::awaitable<void> beginStream(int status, std::vector<net::Header> headers) override {
    http::response<http::empty_body> res(static_cast<http::status>(status), request().version());
    for (auto& h : headers) res.set(h.name, h.value);
    streaming_ = true;
    // HTTP/1.1 clients get chunked encoding, so the connection can stay open after the stream;
    // HTTP/1.0 has no chunking, so the body is sent as raw bytes.
    if (request().version() >= 11) {
      res.chunked(true);
      chunked_ = true;
      res.keep_alive(keepAlive());
    } else {
      closeAfter_ = true;  // HTTP/1.0: the body ends when the connection does
      res.keep_alive(false);
    }
    http::response_serializer<http::empty_body> sr(res);
    stream_.expires_never();
    auto [ec, n] = co_await http::async_write_header(stream_, sr, kUseTuple);
    if (ec) writeFailed_ = true;
  }

  asio::awaitable<void> writePiece(std::string_view bytes) override {
    // Empty pieces are skipped because a zero-size chunk would read as the terminating last chunk.
    if (writeFailed_ || bytes.empty() || request().method() == http::verb::head) co_return;
    error_code ec;
    if (chunked_) {
      std::tie(ec, std::ignore) =
          co_await asio::async_write(stream_, http::make_chunk(asio::const_buffer(bytes.data(), bytes.size())), kUseTuple);
    } else {
      std::tie(ec, std::ignore) = co_await asio::async_write(stream_, asio::const_buffer(bytes.data(), bytes.size()), kUseTuple);
    }
    if (ec) writeFailed_ = true;
  }

  asio::awaitable<void> endStream() override {
    // Without chunking the end is marked by closing the connection, which the session does because
    // closeAfter_ is set.
    if (writeFailed_ || !chunked_ || request().method() == http::verb::head) co_return;
    auto [ec, n] = co_await asio::async_write(stream_, http::make_chunk_last(), kUseTuple);
    if (ec) writeFailed_ = true;
  }

  // Waits for the socket to become readable instead of reading from it, so no request bytes are
  // consumed.
  asio::awaitable<void> clientGone() override {
    auto& socket = stream_.socket();
    for (;;) {
      auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kUseTuple);
      // operation_aborted means this wait lost a race and was cancelled; it ends quietly.
      if (ec == asio::error::operation_aborted) co_return;
      error_code aec;
      // Readable with nothing available means the peer closed (end of stream); an error from
      // available means a reset.
      if (ec || socket.available(aec) == 0 || aec) co_return;  // end of stream or reset
      // The client sent more (a pipelined request): it is still there, and its next
      // bytes are the next request's, so stop watching and let writes tell.
      asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      // This timer never fires on its own; it ends only when the surrounding || cancels it.
      co_await forever.async_wait(kUseTuple);
      co_return;
    }
  }

  bool streaming() const { return streaming_; }

 private:
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  // Points at the session's parser for the current request and is valid from start until that loop
  // iteration ends.
  http::request_parser<http::buffer_body>* parser_ = nullptr;
  bool writeFailed_ = false;
  bool continueSent_ = false;
  bool streaming_ = false;
  bool chunked_ = false;
  // Set by an HTTP/1.0 stream or by closeAfterReply and never cleared, so it outlasts start.
  bool closeAfter_ = false;
};

// Shared by all sessions through shared_ptr; port is the bound port that Host headers must name.
struct Service {
  std::string token;
  Routes routes;
  ServerLimits limits;
  std::uint16_t port = 0;
};

const Handler& handlerFor(const Routes& routes, Route route) {
  switch (route) {
    case Route::Index: return routes.index;
    case Route::Health: return routes.health;
    case Route::Status: return routes.status;
    case Route::Launch: return routes.launch;
    case Route::Chat: return routes.chat;
  }
  // Reached only for a value that none of the listed cases matches.
  return routes.index;
}

// The host a request is for: an absolute-form target's authority overrides the Host
// header (RFC 9112, 3.2.2), so "GET http://evil.example/" is for evil.example.
std::string_view requestHost(std::string_view target, std::string_view hostHeader) {
  const auto scheme = target.find("://");
  // Origin-form targets, and targets without "://", use the Host header; for example,
  // "/api/status" yields the header value.
  if (target.empty() || target.front() == '/' || scheme == std::string_view::npos) return hostHeader;
  std::string_view authority = target.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return authority;
}

// Everything in front of the handler: Host check, router, token guard. Returns the
// refusal to send, or none when the handler is to run.
std::optional<Reply> refusal(const Service& service, Connection& c, Route& route) {
  const auto& req = c.request();
  const auto host = req.find(http::field::host);
  // The Host checks run before routing, so a request for another host is refused with 403 whatever
  // its path.
  if (host == req.end()) return textError(400, "Bad Request: missing required Host header");
  if (!hostAllowed(requestHost(req.target(), host->value()), service.port)) return textError(403, "forbidden");

  const Routing routing = routeRequest(req.method_string(), req.target());
  if (routing.kind == Routing::Kind::Redirect) return redirectReply(routing.location);
  if (routing.kind == Routing::Kind::MethodNotAllowed) {
    Reply r = textError(405, "Method Not Allowed");
    r.headers.push_back({"Allow", routing.allow});
    return r;
  }
  // A missing X-QARO-Token header is compared as an empty string.
  if (routing.guarded && !tokenMatches(c.header("X-QARO-Token").value_or(""), service.token)) {
    return textError(403, "forbidden");
  }
  // route is written only when the handler is to run; on a refusal it keeps the caller's value.
  route = routing.route;
  return std::nullopt;
}

asio::awaitable<void> dispatch(const Service& service, Connection& c) {
  Route route = Route::Index;
  // A refusal leaves any request body unread, so the session closes the connection after it.
  if (std::optional<Reply> refused = refusal(service, c, route)) {
    co_await c.send(std::move(*refused));
  } else {
    co_await handlerFor(service.routes, route)(c);
  }
}

std::string_view badRequestText(const error_code& ec) {
  if (ec == http::error::header_limit) return "431 Request Header Fields Too Large";
  return "400 Bad Request";
}

asio::awaitable<void> session(std::shared_ptr<const Service> service, tcp::socket socket) {
  Connection c(std::move(socket));
  auto& stream = c.stream();
  bool first = true;
  for (;;) {
    // A kept-alive connection may idle; then the headers have a time limit of their own.
    if (!first && c.buffer().size() == 0) {
      // When nothing is buffered, one byte must first arrive within the idle limit, so the header
      // timer starts only when the next request begins; pipelined bytes already buffered skip this
      // wait.
      stream.expires_after(service->limits.idle);
      auto [ec, n] = co_await stream.async_read_some(c.buffer().prepare(16 * 1024), kUseTuple);
      if (ec) break;
      c.buffer().commit(n);
    }
    first = false;

    http::request_parser<http::buffer_body> parser;
    parser.header_limit(kHeaderLimit);
    // The parser puts no limit on body size; handlers such as readFirstJsonValue apply their own.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // readHeader bounds the whole header read; when it runs out the read fails with
    // beast::error::timeout, which ends the connection quietly.
    stream.expires_after(service->limits.readHeader);
    auto [ec, n] = co_await http::async_read_header(stream, c.buffer(), parser, kUseTuple);
    if (ec) {
      // Orderly closes, resets and timeouts end quietly; any other parse error gets a minimal 400
      // or 431 written by hand, since no parsed request exists to build a response from.
      if (ec != http::error::end_of_stream && ec != beast::error::timeout && ec != asio::error::connection_reset &&
          ec != asio::error::eof) {
        const std::string_view text = badRequestText(ec);
        const std::string reply = "HTTP/1.1 " + std::string(text) +
                                  "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                                  std::string(text);
        // The error reply gets 5 seconds to go out; its write result is ignored because the
        // connection closes either way.
        stream.expires_after(std::chrono::seconds(5));
        co_await asio::async_write(stream, asio::buffer(reply), kUseTuple);
      }
      break;
    }

    c.start(parser);
    co_await dispatch(*service, c);
    // Unread body bytes would be taken for the next request: such a connection ends here.
    if (!c.keepAlive() || !c.bodyFinished() || c.writeFailed()) break;
  }
  // Shutting down the send side first lets the client read the final bytes before the socket
  // closes.
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.close();
}

}  // namespace

Result<tcp::acceptor> listenLoopback(const asio::any_io_executor& executor, std::int64_t first) {
  // Tries 20 ports, for example 8080 through 8099 when first is 8080; candidates outside 0..65535
  // are skipped, and any failed step drops that acceptor and moves on.
  for (std::int64_t port = first; port < first + 20; ++port) {
    if (port < 0 || port > 65535) continue;
    tcp::acceptor acceptor(executor);
    const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(port));
    error_code ec;
    acceptor.open(ep.protocol(), ec);
#ifdef _WIN32
    // On Windows SO_REUSEADDR lets a bind succeed on a port another program listens on;
    // exclusive use makes a taken port fail (so the next one is tried) and keeps ours ours.
    using ExclusiveAddressUse = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
    if (!ec) acceptor.set_option(ExclusiveAddressUse(true), ec);
#else
    // On other systems SO_REUSEADDR lets a bind succeed despite sockets left in TIME_WAIT, while a
    // port with an active listener still fails.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return acceptor;
  }
  return Error("no free loopback port from " + std::to_string(first));
}

asio::awaitable<std::string> serveConnections(tcp::acceptor& acceptor, std::string token, Routes routes,
                                        ServerLimits limits) {
  auto service = std::make_shared<Service>();
  service->token = std::move(token);
  service->routes = std::move(routes);
  service->limits = limits;
  service->port = acceptor.local_endpoint().port();

  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  for (;;) {
    // Each accepted socket gets its own strand, so the operations of one session never run at the
    // same time.
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ex), kUseTuple);
    if (ec) {
      // Running out of descriptors or memory passes; back off briefly and go on.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
          ec == asio::error::connection_aborted || ec == asio::error::interrupted) {
        pause.expires_after(std::chrono::milliseconds(50));
        co_await pause.async_wait(kUseTuple);
        continue;
      }
      // Any other accept error ends the service, and the error's text is returned.
      co_return ec.message();
    }
    auto strand = socket.get_executor();
    // Sessions are detached; an exception from one only writes a log line, and the accept loop
    // goes on.
    asio::co_spawn(strand, session(service, std::move(socket)), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        log::line(std::string("console: connection failed: ") + x.what());
      }
    });
  }
}

}  // namespace qaro::console
