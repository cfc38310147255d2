#include "relay/relay_conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/log.h"
#include "relay/pairing.h"

namespace qaro::relay {
namespace {

namespace asio = boost::asio;

asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// False when the wait was cut short by cancellation.
asio::awaitable<bool> pause(std::chrono::milliseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return false;
  const bool stop = co_await cancelled();
  co_return !stop;
}

}  // namespace

std::shared_ptr<RelayConn> newRelay(std::string url, std::string_view code) {
  return std::make_shared<RelayConn>(std::move(url), choosePairCode(code));
}

bool RelayConn::connected() const {
  std::lock_guard lock(mu_);
  return conn_ != nullptr;
}

asio::awaitable<Status> RelayConn::send(std::string json) {
  std::shared_ptr<WebSocketLink> link;
  {
    std::lock_guard lock(mu_);
    link = conn_;
  }
  if (!link) co_return Error("relay not connected");
  // The link's single writer keeps messages whole and in turn; the loop closes a
  // connection only after that writer has finished.
  co_return co_await link->write(std::move(json));
}

asio::awaitable<void> RelayConn::run(Handler handler, RunOptions options) {
  // Cancellation is looked at between steps: without this, the first co_await after the
  // signal would throw instead of letting the loop close its connection and return.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto wait = options.firstWait;
  for (;;) {
    if (co_await cancelled()) co_return;
    auto dialled = co_await WebSocketLink::dial(connectUrl(url, code), options.link);
    if (!dialled) {
      if (co_await cancelled()) co_return;
      log::line("relay: " + dialled.error().text() + " (retry in " + formatWait(wait.count()) + ")");
      if (!co_await pause(wait)) co_return;
      if (wait < options.doubleBelow) wait *= 2;
      continue;
    }
    std::shared_ptr<WebSocketLink> link = std::move(dialled.value());
    {
      std::lock_guard lock(mu_);
      conn_ = link;
    }
    log::line("relay: paired code " + code);
    (void)co_await send(helloMessage(code));

    for (;;) {
      auto message = co_await link->read();
      if (!message) break;
      co_await handler(std::move(message.value()));
    }
    {
      std::lock_guard lock(mu_);
      if (conn_ == link) conn_.reset();
    }
    co_await link->close();
    if (co_await cancelled()) co_return;
    if (!co_await pause(options.pauseAfterLoss)) co_return;
    wait = options.firstWait;
  }
}

}  // namespace qaro::relay
