#pragma once
// Opening the user's browser shortly after start-up: on the portal when it answers,
// else on the local console.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

namespace qaro::app {

struct HandoffOptions {
  std::chrono::milliseconds delay{450};
  std::chrono::milliseconds portalTimeout{3000};
};

// Yes when a GET of `url` ends with a status from 200 to 499 within the time limit.
// Only http and https addresses are tried; anything else is no, without a request.
boost::asio::awaitable<bool> portalAvailable(std::string url, std::chrono::milliseconds timeout);

// The hand-off task: waits, checks the portal unless `localUi`, opens one address.
boost::asio::awaitable<void> handOff(std::string openTarget, bool localUi, std::string localAddress,
                                     HandoffOptions options = {});

}  // namespace qaro::app
