/*
 * Opens one WebSocket client connection and serialises writes through a single writer coroutine.
 * dial parses the URL and picks a proxy. finish then connects TCP, to the proxy if there is one,
 * opens a tunnel through it, runs TLS for wss, performs the upgrade and starts the writer, all
 * under one setup deadline. write passes each message through an unbuffered channel to the writer
 * and waits on a per-message channel for the outcome. close shuts that channel, waits up to five
 * seconds for the writer to finish, then drops the socket.
 */
#include "relay/websocket_link.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "app/version.h"
#include "net/dial.h"
#include "net/tls_context.h"
#include "net/url.h"

namespace qaro::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

// Completion token that returns the error code alongside the results instead of throwing, so each
// failure is handled inline.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// One message handed to the writer, and where its outcome goes back to.
struct Outgoing {
  using Done = asio::experimental::concurrent_channel<void(error_code)>;
  // The done channel holds one outcome, so the writer's try_send has room and the result waits
  // there until write receives it.
  Outgoing(const asio::any_io_executor& ex, std::string t) : text(std::move(t)), done(ex, 1) {}
  std::string text;
  Done done;
};

using Queue = asio::experimental::concurrent_channel<void(error_code, std::shared_ptr<Outgoing>)>;
using Finished = asio::experimental::concurrent_channel<void(error_code)>;

}  // namespace

// Interface behind WebSocketLink; the public handle forwards every call through it, so the header
// never names the Beast stream types.
class WebSocketLink::Impl {
 public:
  virtual ~Impl() = default;
  virtual asio::awaitable<Result<std::string>> read() = 0;
  virtual asio::awaitable<Status> write(std::string text) = 0;
  virtual asio::awaitable<void> close() = 0;
};

namespace {

template <class Ws>
class StreamLink : public std::enable_shared_from_this<StreamLink<Ws>> {
 public:
  template <class... Args>
  explicit StreamLink(const asio::any_io_executor& ex, Args&&... args)
      : ws(std::forward<Args>(args)...), queue_(ex, 0), finished_(ex, 1) {}

  // Unbuffered queue: a message is either taken by the writer or refused, never left behind.
  void startWriter() {
    // The writer holds its own shared reference, so the link stays alive while the writer runs,
    // even after the public handle is gone.
    asio::co_spawn(ws.get_executor(), writer(this->shared_from_this()), asio::detached);
  }

  asio::awaitable<Result<std::string>> read() {
    beast::flat_buffer buffer;
    // A fresh buffer per call yields exactly one whole message. A message above read_message_max
    // fails the read.
    auto [ec, n] = co_await ws.async_read(buffer, kUseTuple);
    if (ec) co_return Error(net::describeNetError(ec));
    co_return beast::buffers_to_string(buffer.data());
  }

  asio::awaitable<Status> write(std::string text) {
    auto ex = co_await asio::this_coro::executor;
    auto item = std::make_shared<Outgoing>(ex, std::move(text));
    // On a zero-capacity channel, async_send completes only when the writer takes the item. Once
    // the queue is closed it fails instead, and that is reported as not connected.
    auto [sent] = co_await queue_.async_send(error_code{}, item, kUseTuple);
    if (sent) co_return Error("relay not connected");
    // Waits for the writer's outcome for this message. The item is shared, so the writer posts
    // into live memory even if this waiter has gone.
    auto [ec] = co_await item->done.async_receive(kUseTuple);
    if (ec) co_return Error(net::describeNetError(ec));
    co_return Status();
  }

  asio::awaitable<void> close() {
    // Closing the queue makes the writer's next receive fail, so the writer stops after its
    // current message.
    queue_.close();
    // Let a write under way finish before the connection goes, but not for ever.
    asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(5));
    auto finished = finished_.async_receive(kUseTuple);
    auto expired = limit.async_wait(kUseTuple);
    // Whichever completes first ends the wait, and the || operator cancels the other operation.
    co_await (std::move(finished) || std::move(expired));
    error_code ignored;
    // A shutdown error is ignored because the socket is closed regardless. No WebSocket close
    // frame is sent.
    beast::get_lowest_layer(ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).close();
  }

  Ws ws;

 private:
  static asio::awaitable<void> writer(std::shared_ptr<StreamLink> self) {
    for (;;) {
      auto [ec, item] = co_await self->queue_.async_receive(kUseTuple);
      // A closed queue, or a null item, ends the writer.
      if (ec || !item) break;
      // Every message goes out as a text frame.
      self->ws.text(true);
      auto [wec, n] = co_await self->ws.async_write(asio::buffer(item->text), kUseTuple);
      // Each item gets exactly one outcome and done has room for one, so try_send never has to
      // wait.
      item->done.try_send(wec);
    }
    // Tells close that no write is under way any more.
    self->finished_.try_send(error_code{});
  }

  Queue queue_;
  Finished finished_;
};

template <class Ws>
asio::awaitable<Status> upgrade(Ws& ws, const net::Url& url, const LinkOptions& options, net::Deadline deadline) {
  // The decorator adds Origin and User-Agent to the upgrade request.
  ws.set_option(websocket::stream_base::decorator([origin = options.origin](websocket::request_type& req) {
    req.set(beast::http::field::origin, origin);
    req.set(beast::http::field::user_agent, std::string("QARO-Connect/") + std::string(kVersion));
  }));
  ws.read_message_max(options.messageLimit);
  // The setup deadline still bounds the upgrade through the TCP layer.
  beast::get_lowest_layer(ws).expires_at(deadline);
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, url.authority(), url.target, kUseTuple);
  if (ec) {
    // Beast fills `res` with a placeholder 500 until a reply has been read: its status
    // means something only when the relay answered and declined.
    if (ec == websocket::error::upgrade_declined) {
      co_return Error("websocket: bad handshake (HTTP " + std::to_string(res.result_int()) + ")");
    }
    co_return Error(net::describeNetError(ec));
  }
  // From now on the connection lives as long as the relay keeps it: no TCP deadline.
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(30);
  // There is no idle timeout and no keep-alive ping, so a quiet connection is never closed from
  // this side.
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  co_return Status();
}

}  // namespace

WebSocketLink::WebSocketLink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocketLink::~WebSocketLink() = default;

asio::awaitable<Result<std::string>> WebSocketLink::read() { return impl_->read(); }
asio::awaitable<Status> WebSocketLink::write(std::string text) { return impl_->write(std::move(text)); }
asio::awaitable<void> WebSocketLink::close() { return impl_->close(); }

namespace {

// Keeps the concrete link alive for its writer while the public handle owns it.
template <class Link>
class Holder final : public WebSocketLink::Impl {
 public:
  explicit Holder(std::shared_ptr<Link> link) : link_(std::move(link)) {}
  ~Holder() override = default;
  asio::awaitable<Result<std::string>> read() override { return link_->read(); }
  asio::awaitable<Status> write(std::string text) override { return link_->write(std::move(text)); }
  asio::awaitable<void> close() override { return link_->close(); }

 private:
  std::shared_ptr<Link> link_;
};

template <class Link>
asio::awaitable<Result<std::shared_ptr<WebSocketLink>>> finish(std::shared_ptr<Link> link, const net::Url& url,
                                                               const std::optional<net::Url>& via,
                                                               const LinkOptions& options, net::Deadline deadline,
                                                               bool secure) {
  auto& tcp = beast::get_lowest_layer(link->ws);
  // With a proxy, TCP goes to the proxy and the target is then reached through the tunnel.
  const net::Url& dial = via ? *via : url;
  if (Status s = co_await net::connectTcp(tcp, dial, deadline); !s) {
    // Connect failures to the proxy are prefixed with its host and port, which tells them apart
    // from failures to reach the target.
    if (via) co_return s.error().wrap("proxy " + via->hostPort() + ": ");
    co_return s.error();
  }
  // Through a proxy the link always goes by a tunnel, ws included.
  if (via) {
    if (Status s = co_await net::openTunnel(tcp, *via, url, deadline); !s) co_return s.error();
  }
  // Compiled only for the TLS link, whose next layer is the SSL stream; the plain link has no TLS
  // step.
  if constexpr (!std::is_same_v<typename Link::Next, beast::tcp_stream>) {
    if (secure) {
      // TLS runs after the tunnel, so it is negotiated with the relay host, not with the proxy.
      if (Status s = co_await net::tlsHandshake(link->ws.next_layer(), url, deadline); !s) co_return s.error();
    }
  }
  if (Status s = co_await upgrade(link->ws, url, options, deadline); !s) co_return s.error();
  // The writer starts only after a successful upgrade, so a failed setup leaves no task behind and
  // the link is freed on return.
  link->startWriter();
  co_return std::make_shared<WebSocketLink>(std::make_unique<Holder<Link>>(std::move(link)));
}

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;

struct PlainLink : StreamLink<PlainWs> {
  using Next = beast::tcp_stream;
  // The executor goes in twice: once for the channels and once to construct the tcp_stream.
  explicit PlainLink(const asio::any_io_executor& ex) : StreamLink<PlainWs>(ex, ex) {}
};

struct TlsLink : StreamLink<TlsWs> {
  using Next = ssl::stream<beast::tcp_stream>;
  explicit TlsLink(const asio::any_io_executor& ex) : StreamLink<TlsWs>(ex, ex, net::tlsClientContext()) {}
};

}  // namespace

asio::awaitable<Result<std::shared_ptr<WebSocketLink>>> WebSocketLink::dial(std::string text, LinkOptions options) {
  auto fail = [&](const std::string& why) { return Error("dial " + text + ": " + why); };
  auto url = net::parseUrl(text);
  if (!url) co_return fail(url.error().text());
  const bool secure = url.value().scheme == "wss";
  if (url.value().scheme != "ws" && !secure) co_return fail("unsupported scheme \"" + url.value().scheme + "\"");

  // Proxy settings given in the options win. Otherwise they are read from the environment on every
  // dial.
  const auto proxies = options.proxy ? options.proxy : std::make_shared<net::ProxySettings>(net::ProxySettings::fromEnvironment());
  auto via = net::proxyFor(*proxies, url.value());
  if (!via) co_return fail(via.error().text());

  auto ex = co_await asio::this_coro::executor;
  // One deadline covers every setup step. With the default 45 s, a connect that takes 40 s leaves
  // 5 s for the tunnel, TLS and upgrade.
  const net::Deadline deadline = std::chrono::steady_clock::now() + options.setupTimeout;
  // Placeholder value; both branches overwrite it.
  Result<std::shared_ptr<WebSocketLink>> made = Error("");
  if (secure) {
    made = co_await finish(std::make_shared<TlsLink>(ex), url.value(), via.value(), options, deadline, true);
  } else {
    made = co_await finish(std::make_shared<PlainLink>(ex), url.value(), via.value(), options, deadline, false);
  }
  // Every failure is prefixed with "dial" and the URL text as given.
  if (!made) co_return fail(made.error().text());
  co_return made;
}

}  // namespace qaro::relay
