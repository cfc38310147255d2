/*
 * Opens the user's browser after a delay. Unless the local UI is requested, the portal is probed
 * once and the local address is opened instead when the probe fails. Any address that is not http
 * or https fails the probe without a request. When the browser cannot be started, handOff logs the
 * error and stops; otherwise the browser process is passed to reapWhenDone on the same executor.
 */
#include "app/handoff.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/http_client.h"
#include "net/log.h"
#include "net/url.h"
#include "platform/child_waiter.h"
#include "platform/platform.h"

namespace qaro::app {

namespace asio = boost::asio;

asio::awaitable<bool> portalAvailable(std::string url, std::chrono::milliseconds timeout) {
  auto parsed = net::parseUrl(url);
  // An address that does not parse counts as unavailable, just like a non-web scheme.
  if (!parsed || (parsed.value().scheme != "http" && parsed.value().scheme != "https")) co_return false;
  net::HttpRequest request;
  request.url = std::move(url);
  net::ClientOptions options;
  options.timeout = timeout;
  auto reply = co_await net::send(std::move(request), options);
  // The body is never read: the reply closes with the connection.
  co_return reply && reply.value().status() >= 200 && reply.value().status() <= 499;
}

asio::awaitable<void> handOff(std::string openTarget, bool localUi, std::string localAddress,
                              HandoffOptions options) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, options.delay);
  // as_tuple turns a failed or cancelled wait into a returned error instead of a throw, and the
  // hand-off proceeds either way.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));

  std::string address = openTarget;
  if (!localUi) {
    const bool available = co_await portalAvailable(openTarget, options.portalTimeout);
    if (!available) {
      log::line("Portal unavailable at " + openTarget + "; opening local fallback " + localAddress);
      address = localAddress;
    }
  }
  auto browser = platform::openInBrowser(address);
  if (!browser) {
    log::line("Could not open browser: " + browser.error().text());
    co_return;
  }
  platform::reapWhenDone(ex, browser.value());
}

}  // namespace qaro::app
