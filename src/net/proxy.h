#pragma once
// Proxy rules from the environment: HTTP_PROXY for http and ws, HTTPS_PROXY for https
// and wss, NO_PROXY exemptions (names, domain suffixes, addresses, CIDR ranges, "*").
// localhost and loopback addresses never go through a proxy.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/error.h"
#include "net/url.h"

namespace qaro::net {

struct ProxySettings {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;

  using Lookup = std::function<std::optional<std::string>(const std::string&)>;
  // Upper-case names are preferred over lower-case ones, as curl and Go do.
  static ProxySettings fromEnvironment(const Lookup& lookup);
  static ProxySettings fromEnvironment();
};

// The proxy to dial for `target`, or none for a direct connection. A proxy address
// without a scheme is taken as http://; only http proxies are supported.
Result<std::optional<Url>> proxyFor(const ProxySettings& settings, const Url& target);

}  // namespace qaro::net
