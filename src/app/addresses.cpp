/*
 * Builds the loopback console address and the portal link; the pair and relay parameters are added
 * to the link only when a pair code is given.
 */
#include "app/addresses.h"

#include "net/url.h"

namespace qaro::app {

std::string localConsoleAddress(std::int64_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

std::string portalLink(std::string_view portalUrl, std::string_view pairCode, std::string_view relayUrl) {
  std::string link(portalUrl);
  if (pairCode.empty()) return link;
  link += portalUrl.find('?') != std::string_view::npos ? "&" : "?";
  link += "local=1&pair=";
  link += pairCode;
  link += "&relay=";
  link += net::escapeQueryComponent(relayUrl);
  return link;
}

}  // namespace qaro::app
