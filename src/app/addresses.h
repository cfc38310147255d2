#pragma once
// The two addresses serve mode offers the user: the local console and the portal link.
#include <cstdint>
#include <string>
#include <string_view>

namespace qaro::app {

// "http://127.0.0.1:PORT/"
std::string localConsoleAddress(std::int64_t port);

// The portal address, with "local=1&pair=CODE&relay=ESCAPED" appended when there is a
// pair code (after "&" when the address already holds a "?", else after "?").
std::string portalLink(std::string_view portalUrl, std::string_view pairCode, std::string_view relayUrl);

}  // namespace qaro::app
