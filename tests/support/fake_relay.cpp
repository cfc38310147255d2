/*
 * A fake WebSocket relay for tests, plain or TLS, on a loopback port. One io_context thread runs
 * the accept loop and one coroutine per connection: it reads the HTTP upgrade request, records it,
 * then, according to the configured Answer, refuses with a status, stalls, or upgrades and records
 * every message it receives. Test threads read these records under mutex_ and wait on changed_,
 * which is notified after each change. To act on a connection, a test thread posts an Outgoing to
 * the io thread and blocks on its promise. stop() posts the shutdown to the io thread, joins it,
 * then drops the sessions.
 */
#include "fake_relay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "test_ca.h"

namespace qaro::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Completions give (error_code, ...) tuples instead of throwing, so each failure is a plain
// branch.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kTestWait = std::chrono::seconds(10);  // a hang guard for the test's own calls

struct Outgoing {
  enum class Kind { text, binary, ping, close, raw, reset };
  Outgoing(Kind k, std::string d) : kind(k), data(std::move(d)) {}
  Kind kind;
  std::string data;
  // Set on the io thread with whether the operation succeeded; perform() waits on it.
  std::promise<bool> done;
};

// The io-thread side of one connection, whatever its layers.
class Link {
 public:
  virtual ~Link() = default;
  virtual void push(std::shared_ptr<Outgoing> item) = 0;  // io thread only
  virtual void shut() = 0;                                 // io thread only
};

struct Conn {
  SeenRequest request;
  std::vector<FakeRelay::Message> messages;
  // Position of the next message that next() returns; received() ignores it and returns all
  // messages.
  std::size_t cursor = 0;
  std::size_t pongs = 0;
  bool ended = false;
  std::shared_ptr<Link> link;
};

SeenRequest seenFrom(const http::request<http::string_body>& req) {
  SeenRequest seen;
  seen.method = std::string(req.method_string());
  seen.target = std::string(req.target());
  // Beast writes versions as major*10+minor, so 10 is HTTP/1.0 and anything else is recorded as
  // 1.1.
  seen.version = req.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& field : req) seen.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  seen.body = req.body();
  return seen;
}

}  // namespace

class FakeRelay::Impl {
 public:
  explicit Impl(const Options& options) : tls_(options.tls) {
    if (tls_) {
      const TestCa& ca = TestCa::get();
      // Certificate and key default to the shared test CA's server files.
      context_.use_certificate_chain_file(options.certFile.empty() ? ca.serverCertFile : options.certFile);
      context_.use_private_key_file(options.keyFile.empty() ? ca.serverKeyFile : options.keyFile, ssl::context::pem);
    }
    // Port 0 lets the system choose; port_ is read once the socket is bound.
    const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(loopback.protocol());
    acceptor_.bind(loopback);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    // work_ keeps run() from returning while no connection is open.
    thread_ = std::thread([this] { io_.run(); });
  }

  ~Impl() { stop(); }

  void stop() {
    std::lock_guard once(stopMutex_);
    // Repeated calls, from FakeRelay's destructor and then from this one, return here once the
    // thread has been joined.
    if (!thread_.joinable()) return;
    // Runs on the io thread, because links_ and stopping_ are only touched there. Closing the
    // acceptor fails the pending accept, and shutting the links fails the pending reads, so every
    // coroutine ends.
    asio::post(io_, [this] {
      stopping_ = true;
      error_code ignored;
      acceptor_.close(ignored);
      for (auto& link : links_) link->shut();
    });
    // Without the guard, run() returns once the handlers closed above have finished.
    work_.reset();
    thread_.join();
    // Sessions must go while the io_context that their streams belong to still exists.
    {
      std::lock_guard lock(mutex_);
      // Under mutex_, since perform() copies these links from test threads.
      for (auto& conn : conns_) conn->link.reset();
    }
    links_.clear();
  }

  std::uint16_t port() const { return port_; }
  bool tls() const { return tls_; }

  void answerWith(Answer answer, int status) {
    std::lock_guard lock(mutex_);
    answer_ = answer;
    status_ = status;
  }

  template <class Get>
  auto read(Get get) const {
    std::lock_guard lock(mutex_);
    return get();
  }

  bool waitUntil(std::chrono::milliseconds limit, const std::function<bool()>& ready) {
    std::unique_lock lock(mutex_);
    // The predicate is checked under the lock on each wake-up; the result is false when the limit
    // passes with it still false.
    return changed_.wait_for(lock, limit, ready);
  }

  std::size_t attempts_ = 0;
  std::vector<SeenRequest> requests_;
  std::vector<std::shared_ptr<Conn>> conns_;
  mutable std::mutex mutex_;  // guards everything above and answer_/status_

  // Runs one operation on a connection's io-thread side and waits for its outcome.
  bool perform(std::size_t index, Outgoing::Kind kind, std::string data) {
    std::shared_ptr<Link> link;
    {
      std::lock_guard lock(mutex_);
      if (index >= conns_.size()) return false;
      // The copied shared_ptr keeps the session alive while the posted push is pending.
      link = conns_[index]->link;
    }
    auto item = std::make_shared<Outgoing>(kind, std::move(data));
    auto outcome = item->done.get_future();
    asio::post(io_, [link, item] { link->push(item); });
    if (outcome.wait_for(kTestWait) != std::future_status::ready) return false;
    try {
      return outcome.get();
    } catch (const std::future_error&) {
      return false;  // the relay stopped before the operation ran
    }
  }

 private:
  template <class Next>
  class Session final : public Link, public std::enable_shared_from_this<Session<Next>> {
   public:
    template <class... Args>
    explicit Session(Args&&... args) : ws(std::forward<Args>(args)...) {}

    void push(std::shared_ptr<Outgoing> item) override {
      // A zero linger timeout makes close send a reset instead of a normal shutdown.
      if (item->kind == Outgoing::Kind::reset) {
        // Now, not behind queued writes: a reset interrupts whatever is under way.
        auto& socket = beast::get_lowest_layer(ws).socket();
        error_code ignored;
        socket.set_option(tcp::socket::linger(true, 0), ignored);
        socket.close(ignored);
        item->done.set_value(true);
        return;
      }
      queue_.push_back(std::move(item));
      // Only one drain coroutine runs per session; items pushed while it runs are taken by its own
      // loop.
      if (!writing_) {
        writing_ = true;
        // drain holds a shared_ptr to the session, so the session lives until its queue is empty.
        asio::co_spawn(ws.get_executor(), drain(this->shared_from_this()), asio::detached);
      }
    }

    void shut() override {
      auto& socket = beast::get_lowest_layer(ws).socket();
      error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    }

    websocket::stream<Next> ws;

   private:
    // One writer per connection: Beast allows a single write at a time.
    static asio::awaitable<void> drain(std::shared_ptr<Session> self) {
      while (!self->queue_.empty()) {
        std::shared_ptr<Outgoing> item = std::move(self->queue_.front());
        self->queue_.pop_front();
        const bool ok = co_await self->write(*item);
        item->done.set_value(ok);
      }
      // Everything runs on the single io thread, so no push can come between the empty check and
      // this reset.
      self->writing_ = false;
    }

    asio::awaitable<bool> write(const Outgoing& item) {
      switch (item.kind) {
        case Outgoing::Kind::text:
        case Outgoing::Kind::binary: {
          // The frame type is set again for each message.
          ws.text(item.kind == Outgoing::Kind::text);
          auto [ec, n] = co_await ws.async_write(asio::buffer(item.data), kTuple);
          co_return !ec;
        }
        case Outgoing::Kind::ping: {
          const websocket::ping_data payload;
          auto [ec] = co_await ws.async_ping(payload, kTuple);
          co_return !ec;
        }
        case Outgoing::Kind::close: {
          const websocket::close_reason reason(websocket::close_code::normal);
          auto [ec] = co_await ws.async_close(reason, kTuple);
          co_return !ec;
        }
        case Outgoing::Kind::raw: {
          // Written straight to the layer under WebSocket, bypassing framing, so a test can send
          // bytes that are not valid frames.
          auto [ec, n] = co_await asio::async_write(ws.next_layer(), asio::buffer(item.data), kTuple);
          co_return !ec;
        }
        case Outgoing::Kind::reset:
          // Resets are handled in push() and never queued, so this case yields false.
          break;
      }
      co_return false;
    }

    std::deque<std::shared_ptr<Outgoing>> queue_;
    bool writing_ = false;
  };

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      // Checked before the error: once stop() has closed the acceptor, every accept fails, and
      // continue would spin.
      if (stopping_) co_return;
      if (ec) continue;
      {
        std::lock_guard lock(mutex_);
        // Counts every accepted TCP connection, including those whose handshake or upgrade later
        // fails.
        ++attempts_;
      }
      changed_.notify_all();
      if (tls_) {
        auto session = std::make_shared<Session<ssl::stream<beast::tcp_stream>>>(std::move(socket), context_);
        // Kept in links_ so stop() can shut the session even before it becomes a Conn.
        links_.push_back(session);
        asio::co_spawn(io_, serve(session), asio::detached);
      } else {
        auto session = std::make_shared<Session<beast::tcp_stream>>(std::move(socket));
        links_.push_back(session);
        asio::co_spawn(io_, serve(session), asio::detached);
      }
    }
  }

  template <class Next>
  asio::awaitable<void> serve(std::shared_ptr<Session<Next>> session) {
    auto& ws = session->ws;
    if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
      auto [ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, kTuple);
      if (ec) {
        session->shut();
        co_return;
      }
    }
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // The upgrade request is read from the layer under WebSocket, so it can be recorded and
    // refused before any upgrade.
    if (auto [ec, n] = co_await http::async_read(ws.next_layer(), buffer, request, kTuple); ec) {
      session->shut();
      co_return;
    }
    Answer answer;
    int status;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(seenFrom(request));
      // Taken once per connection, so answerWith() only affects connections whose request arrives
      // later.
      answer = answer_;
      status = status_;
    }
    changed_.notify_all();

    if (answer == Answer::refuse) {
      // The int status is cast to a Beast status; 11 is HTTP/1.1.
      http::response<http::string_body> refusal(static_cast<http::status>(status), 11);
      refusal.set(http::field::connection, "close");
      refusal.body() = "refused by the test relay\n";
      refusal.prepare_payload();
      co_await http::async_write(ws.next_layer(), refusal, kTuple);
      session->shut();
      co_return;
    }
    // Never answers: single bytes are read and thrown away until the client closes or stop() shuts
    // the socket.
    if (answer == Answer::stall) {
      char byte;
      for (;;) {
        auto [ec, n] = co_await ws.next_layer().async_read_some(asio::buffer(&byte, 1), kTuple);
        if (ec) {
          session->shut();
          co_return;
        }
      }
    }

    // Caps incoming messages at 256 MiB.
    ws.read_message_max(256 * 1024 * 1024);
    // Accepts with the request already read, so the handshake reply answers that request.
    if (auto [ec] = co_await ws.async_accept(request, kTuple); ec) {
      session->shut();
      co_return;
    }
    // A Conn is only created after a successful upgrade, so connection indices count upgraded
    // connections while attempts_ counts all of them.
    auto conn = std::make_shared<Conn>();
    conn->request = seenFrom(request);
    conn->link = session;
    // Weak: the connection record holds the session, which holds this callback.
    ws.control_callback([this, weak = std::weak_ptr<Conn>(conn)](websocket::frame_type kind, beast::string_view) {
      auto conn = weak.lock();
      // Only pongs are counted; other control frames are ignored here.
      if (!conn || kind != websocket::frame_type::pong) return;
      {
        std::lock_guard lock(mutex_);
        ++conn->pongs;
      }
      changed_.notify_all();
    });
    {
      std::lock_guard lock(mutex_);
      conns_.push_back(conn);
    }
    changed_.notify_all();

    for (;;) {
      beast::flat_buffer message;
      auto [ec, n] = co_await ws.async_read(message, kTuple);
      // Any error, whether a close from the client, a reset or stop(), ends the read loop.
      if (ec) break;
      {
        std::lock_guard lock(mutex_);
        conn->messages.push_back({beast::buffers_to_string(message.data()), !ws.got_text()});
      }
      changed_.notify_all();
    }
    session->shut();
    {
      std::lock_guard lock(mutex_);
      // Set after the socket is shut, so waitForEnd() returns only once the connection is fully
      // down.
      conn->ended = true;
    }
    changed_.notify_all();
  }

  asio::io_context io_;  // first: the sessions below hold sockets of it
  // Keeps io_.run() running while there is nothing to do; stop() resets it.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  const bool tls_;
  // Built even without TLS; certificates are only loaded when tls_ is set.
  ssl::context context_{ssl::context::tls_server};
  tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::vector<std::shared_ptr<Link>> links_;  // io thread only, until stop() has joined it
  bool stopping_ = false;                     // io thread only
  Answer answer_ = Answer::upgrade;
  // Sent by refuse unless answerWith() gives another status.
  int status_ = 403;
  std::condition_variable changed_;
  std::mutex stopMutex_;
  std::thread thread_;  // last: it uses everything above
};

FakeRelay::FakeRelay() : FakeRelay(Options{}) {}
FakeRelay::FakeRelay(Options options) : impl_(std::make_unique<Impl>(options)) {}
// Stops before impl_ is destroyed; Impl's own destructor then finds the thread joined.
FakeRelay::~FakeRelay() { impl_->stop(); }

std::uint16_t FakeRelay::port() const { return impl_->port(); }

std::string FakeRelay::url() const {
  // The relay never checks the target, so "/ws" is only what the URL names.
  return std::string(impl_->tls() ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port()) + "/ws";
}

void FakeRelay::answerWith(Answer answer, int status) { impl_->answerWith(answer, status); }

std::size_t FakeRelay::attempts() const {
  return impl_->read([&] { return impl_->attempts_; });
}

bool FakeRelay::waitForAttempts(std::size_t count, std::chrono::milliseconds limit) {
  return impl_->waitUntil(limit, [&] { return impl_->attempts_ >= count; });
}

std::vector<SeenRequest> FakeRelay::upgradeRequests() const {
  return impl_->read([&] { return impl_->requests_; });
}

std::size_t FakeRelay::connections() const {
  return impl_->read([&] { return impl_->conns_.size(); });
}

bool FakeRelay::waitForConnection(std::size_t index, std::chrono::milliseconds limit) {
  return impl_->waitUntil(limit, [&] { return impl_->conns_.size() > index; });
}

SeenRequest FakeRelay::upgradeRequest(std::size_t index) const {
  // An index with no connection yet gives an empty SeenRequest.
  return impl_->read([&] { return index < impl_->conns_.size() ? impl_->conns_[index]->request : SeenRequest{}; });
}

std::vector<FakeRelay::Message> FakeRelay::received(std::size_t index) const {
  return impl_->read([&] {
    return index < impl_->conns_.size() ? impl_->conns_[index]->messages : std::vector<Message>{};
  });
}

std::optional<FakeRelay::Message> FakeRelay::next(std::size_t index, std::chrono::milliseconds limit) {
  const auto ready = [&] {
    return index < impl_->conns_.size() && impl_->conns_[index]->cursor < impl_->conns_[index]->messages.size();
  };
  // Between the wait and the read the lock is released, but conns_ and messages only grow, so the
  // index stays valid; each message is returned once, in order.
  if (!impl_->waitUntil(limit, ready)) return std::nullopt;
  return impl_->read([&] {
    Conn& conn = *impl_->conns_[index];
    return conn.messages[conn.cursor++];
  });
}

bool FakeRelay::waitForEnd(std::size_t index, std::chrono::milliseconds limit) {
  return impl_->waitUntil(limit, [&] { return index < impl_->conns_.size() && impl_->conns_[index]->ended; });
}

bool FakeRelay::waitForPongs(std::size_t index, std::size_t count, std::chrono::milliseconds limit) {
  return impl_->waitUntil(limit, [&] { return index < impl_->conns_.size() && impl_->conns_[index]->pongs >= count; });
}

bool FakeRelay::send(std::size_t index, std::string text) {
  return impl_->perform(index, Outgoing::Kind::text, std::move(text));
}
bool FakeRelay::sendBinary(std::size_t index, std::string bytes) {
  return impl_->perform(index, Outgoing::Kind::binary, std::move(bytes));
}
bool FakeRelay::ping(std::size_t index) { return impl_->perform(index, Outgoing::Kind::ping, ""); }
bool FakeRelay::close(std::size_t index) { return impl_->perform(index, Outgoing::Kind::close, ""); }
bool FakeRelay::sendRaw(std::size_t index, std::string bytes) {
  return impl_->perform(index, Outgoing::Kind::raw, std::move(bytes));
}
// The outcome is ignored; the connection is reset or already gone.
void FakeRelay::reset(std::size_t index) { impl_->perform(index, Outgoing::Kind::reset, ""); }

void FakeRelay::stop() { impl_->stop(); }

}  // namespace qaro::test
