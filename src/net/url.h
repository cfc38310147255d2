#pragma once
// URL helpers over an RFC 3986 parser: what an HTTP or WebSocket client needs to dial.
#include <cstdint>
#include <string>
#include <string_view>

#include "net/error.h"

namespace qaro::net {

struct Url {
  std::string scheme;      // lower case
  std::string host;        // without brackets
  bool hostIsAddress = false;
  std::uint16_t port = 0;  // explicit, else the scheme's default
  bool explicitPort = false;
  std::string target;      // path and query for the request line; "/" when empty
  std::string userinfo;    // "user:password" as written (percent-decoded)

  // host[:port] for the Host header: brackets around IPv6, port only when explicit.
  std::string authority() const;
  // host:port always, as a CONNECT target.
  std::string hostPort() const;
  // scheme://authority + target, the absolute form sent to a proxy.
  std::string absolute() const;
};

// Parses an absolute http, https, ws or wss URL. Other schemes, a missing host and
// a port outside 1..65535 are errors.
Result<Url> parseUrl(std::string_view text);

// The absolute URL that `reference` (a Location header) points to from `base`.
Result<std::string> resolveUrl(std::string_view base, std::string_view reference);

// Query-component escaping: letters, digits and -_.~ stay, space becomes "+",
// every other byte %XX with upper-case hex digits.
std::string escapeQueryComponent(std::string_view text);

// True for "localhost" and loopback addresses (127.0.0.0/8, ::1).
bool isLoopbackHost(std::string_view host);

}  // namespace qaro::net
