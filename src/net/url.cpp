/*
 * Turns absolute http, https, ws and wss URLs into Url values through the Boost.URL parser, adding
 * its own checks on scheme, host, port and path. It then rebuilds the Host-header, CONNECT and
 * proxy forms from the parsed fields. resolveUrl resolves a redirect location against its base,
 * escapeQueryComponent encodes form-style query text, and isLoopbackHost recognises local hosts
 * from their text alone. None of the functions keep state between calls.
 */
#include "net/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace qaro::net {
namespace {

// Only reached after parseUrl has accepted the scheme, so every value other than https and wss
// here is http or ws and gets 80.
std::uint16_t defaultPort(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return 443;
  return 80;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string Url::authority() const {
  // A colon can only appear in an IPv6 host, which parseUrl stores without brackets; they are put
  // back here, so host ::1 with explicit port 8080 gives [::1]:8080.
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (explicitPort) out += ":" + std::to_string(port);
  return out;
}

std::string Url::hostPort() const {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return out + ":" + std::to_string(port);
}

std::string Url::absolute() const { return scheme + "://" + authority() + target; }

Result<Url> parseUrl(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return Error("invalid URL \"" + std::string(text) + "\": " + parsed.error().message());
  const boost::urls::url_view& u = *parsed;

  Url url;
  url.scheme = lower(u.scheme());
  if (url.scheme != "http" && url.scheme != "https" && url.scheme != "ws" && url.scheme != "wss") {
    return Error("unsupported protocol scheme \"" + url.scheme + "\"");
  }
  if (!u.has_authority() || u.encoded_host().empty()) return Error("no host in URL \"" + std::string(text) + "\"");
  // The parser reads "h:8x/" as port "8" and path "x/"; after a host the path must start with "/".
  if (!u.encoded_path().empty() && u.encoded_path().front() != '/') {
    return Error("invalid port in URL \"" + std::string(text) + "\"");
  }

  // IPv4 and IPv6 hosts are stored in the parser's normalised text, names in ASCII lower case; any
  // other host kind is refused.
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      url.host = u.host_ipv4_address().to_string();
      url.hostIsAddress = true;
      break;
    case boost::urls::host_type::ipv6:
      url.host = u.host_ipv6_address().to_string();
      url.hostIsAddress = true;
      break;
    case boost::urls::host_type::name:
      url.host = lower(u.host());
      break;
    default:
      return Error("unsupported host in URL \"" + std::string(text) + "\"");
  }

  url.port = defaultPort(url.scheme);
  if (u.has_port()) {
    // The parser wraps large port numbers silently: check the text itself.
    const std::string_view digits = u.port();
    if (!digits.empty()) {
      std::uint32_t n = 0;
      for (char c : digits) {
        // Stops as soon as the value passes 65535, so n cannot overflow: 99999 ends at its fifth
        // digit and is rejected. The length test below also catches leading zeros, so 00080 gives
        // 80 but 000080 is an error.
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
        if (n > 65535) break;
      }
      if (n == 0 || n > 65535 || digits.size() > 5) {
        return Error("invalid port \"" + std::string(digits) + "\" in URL \"" + std::string(text) + "\"");
      }
      url.port = static_cast<std::uint16_t>(n);
      url.explicitPort = true;
    }
  }
  if (u.has_userinfo()) url.userinfo = u.userinfo();

  url.target = u.encoded_path();
  if (url.target.empty()) url.target = "/";
  if (u.has_query()) {
    url.target += "?";
    url.target += u.encoded_query();
  }
  return url;
}

Result<std::string> resolveUrl(std::string_view base, std::string_view reference) {
  auto b = boost::urls::parse_uri(base);
  if (!b) return Error("invalid URL \"" + std::string(base) + "\": " + b.error().message());
  auto r = boost::urls::parse_uri_reference(reference);
  if (!r) return Error("invalid redirect location \"" + std::string(reference) + "\": " + r.error().message());
  boost::urls::url out;
  auto rv = boost::urls::resolve(*b, *r, out);
  if (!rv) return Error("invalid redirect location \"" + std::string(reference) + "\": " + rv.error().message());
  out.remove_fragment();
  return std::string(out.buffer());
}

std::string escapeQueryComponent(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

bool isLoopbackHost(std::string_view host) {
  // Accepts the host with or without IPv6 brackets, so [::1] and ::1 match alike.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (lower(host) == "localhost") return true;
  if (host == "::1") return true;
  // 127.0.0.0/8 written as a dotted quad.
  if (host.substr(0, 4) != "127.") return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

}  // namespace qaro::net
