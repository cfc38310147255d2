/*
 * Chooses the proxy for a target URL from settings read from the environment. proxyFor picks the
 * https or http proxy by scheme, then skips it for loopback hosts and for targets exempt under the
 * no-proxy list. exempt walks that comma-separated list, where each entry is "*", a CIDR range, an
 * address or host name with an optional port, or a domain; inCidr, splitHostPort and toAddress
 * serve it, and trimLower makes every comparison ignore ASCII case and surrounding spaces.
 */
#include "net/proxy.h"

#include <boost/asio/ip/address.hpp>

#include <vector>

#include "platform/platform.h"

namespace qaro::net {
namespace {

namespace ip = boost::asio::ip;

std::string trimLower(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<ip::address> toAddress(std::string_view text) {
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

bool inCidr(const ip::address& addr, std::string_view cidr) {
  const auto slash = cidr.find('/');
  auto net = toAddress(cidr.substr(0, slash));
  // A range only matches addresses of its own family.
  if (!net || net->is_v4() != addr.is_v4()) return false;
  const std::string_view prefix = cidr.substr(slash + 1);
  if (prefix.empty()) return false;  // "10.0.0.0/" is no range, not the whole family
  int bits = 0;
  for (char c : prefix) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + (c - '0');
    // Stopping above 128 keeps bits from overflowing on a long digit string; the exact family
    // limit is checked once the byte widths are known.
    if (bits > 128) return false;
  }
  const auto bytesOf = [](const ip::address& a) {
    std::vector<unsigned char> b;
    if (a.is_v4()) {
      auto v = a.to_v4().to_bytes();
      b.assign(v.begin(), v.end());
    } else {
      auto v = a.to_v6().to_bytes();
      b.assign(v.begin(), v.end());
    }
    return b;
  };
  const auto x = bytesOf(addr), y = bytesOf(*net);
  if (bits > static_cast<int>(x.size() * 8)) return false;
  for (int i = 0; i < bits; ++i) {
    const int mask = 0x80 >> (i % 8);
    if ((x[i / 8] & mask) != (y[i / 8] & mask)) return false;
  }
  return true;
}

// Splits "host:port" / "[v6]:port"; the port is empty when absent.
void splitHostPort(std::string_view entry, std::string& host, std::string& port) {
  if (!entry.empty() && entry.front() == '[') {
    const auto close = entry.find(']');
    // For "[::1]:8080" the host is ::1 and the port 8080.
    host = std::string(entry.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    if (close != std::string_view::npos && close + 1 < entry.size() && entry[close + 1] == ':') {
      port = std::string(entry.substr(close + 2));
    }
    return;
  }
  const auto colon = entry.rfind(':');
  // A single colon means host:port; a bare IPv6 address, with several colons, is kept whole as the
  // host with no port.
  if (colon != std::string_view::npos && entry.find(':') == colon) {
    host = std::string(entry.substr(0, colon));
    port = std::string(entry.substr(colon + 1));
  } else {
    host = std::string(entry);
  }
}

bool exempt(std::string_view noProxy, const Url& target) {
  const std::string host = trimLower(target.host);
  const std::string port = std::to_string(target.port);
  // A target given by name is never matched against address or range entries.
  const auto hostAddr = target.hostIsAddress ? toAddress(host) : std::nullopt;

  std::string_view rest = noProxy;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string entry = trimLower(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (hostAddr && inCidr(*hostAddr, entry)) return true;
      continue;
    }
    std::string eHost, ePort;
    splitHostPort(entry, eHost, ePort);
    // An entry with a port applies only to targets on that port.
    if (!ePort.empty() && ePort != port) continue;
    if (auto eAddr = toAddress(eHost)) {
      if (hostAddr && *hostAddr == *eAddr) return true;
      continue;
    }
    // "*.example.com" is treated as ".example.com", matching subdomains only.
    if (eHost.rfind("*.", 0) == 0) eHost.erase(0, 1);
    if (eHost.empty()) continue;
    // "example.com" covers the name and its subdomains; ".example.com" only subdomains.
    const bool matchSelf = eHost[0] != '.';
    const std::string suffix = matchSelf ? "." + eHost : eHost;
    // With the leading dot in the suffix, "example.com" matches "api.example.com" but not
    // "badexample.com".
    if (host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return true;
    }
    if (matchSelf && host == eHost) return true;
  }
  return false;
}

}  // namespace

ProxySettings ProxySettings::fromEnvironment(const Lookup& lookup) {
  const auto first = [&](const char* upper, const char* lowerName) {
    // An upper-case variable that is set but empty falls back to the lower-case one.
    if (auto v = lookup(upper); v && !v->empty()) return *v;
    return lookup(lowerName).value_or("");
  };
  return {first("HTTP_PROXY", "http_proxy"), first("HTTPS_PROXY", "https_proxy"),
          first("NO_PROXY", "no_proxy")};
}

ProxySettings ProxySettings::fromEnvironment() {
  return fromEnvironment([](const std::string& name) { return platform::getEnv(name); });
}

Result<std::optional<Url>> proxyFor(const ProxySettings& s, const Url& target) {
  const bool secure = target.scheme == "https" || target.scheme == "wss";
  const std::string& raw = secure ? s.httpsProxy : s.httpProxy;
  if (raw.empty() || isLoopbackHost(target.host) || exempt(s.noProxy, target)) {
    return std::optional<Url>();
  }
  std::string text = raw;
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto proxy = parseUrl(text);
  if (!proxy) return proxy.error().wrap("invalid proxy address: ");
  if (proxy.value().scheme != "http") {
    return Error("unsupported proxy scheme \"" + proxy.value().scheme + "\"");
  }
  return std::optional<Url>(std::move(proxy.value()));
}

}  // namespace qaro::net
