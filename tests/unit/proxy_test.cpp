/*
 * Tests for proxy selection. ProxySettings::fromEnvironment reads the proxy variables through an
 * injected lookup function, so no real environment is touched. proxyFor takes settings and a
 * parsed target URL and returns an error for an unusable proxy address. Otherwise it returns an
 * optional proxy URL, where nullopt means connect directly. The cases fix which proxy each scheme
 * uses, the no-proxy matching rules, the loopback exemptions and the accepted proxy address forms.
 */
#include "net/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace qaro::net {
namespace {

// The map is moved into the lambda, so the returned lookup owns its own copy. A name missing from
// the map reads as an unset variable.
ProxySettings::Lookup lookupIn(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The upper-case variable wins unless it is empty, in which case the lower-case one is used. The
// https proxy never inherits the http setting.
TEST(Proxy, UpperCaseNamesArePreferred) {
  const struct {
    const char* name;
    std::map<std::string, std::string> vars;
    ProxySettings want;
  } cases[] = {
      {"nothing set", {}, {"", "", ""}},
      {"lower only", {{"http_proxy", "h"}, {"https_proxy", "s"}, {"no_proxy", "n"}}, {"h", "s", "n"}},
      {"both set",
       {{"HTTP_PROXY", "H"}, {"http_proxy", "h"}, {"HTTPS_PROXY", "S"}, {"https_proxy", "s"}, {"NO_PROXY", "N"},
        {"no_proxy", "n"}},
       {"H", "S", "N"}},
      {"empty upper falls back", {{"HTTP_PROXY", ""}, {"http_proxy", "h"}}, {"h", "", ""}},
      {"https does not borrow http", {{"HTTP_PROXY", "H"}}, {"H", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProxySettings s = ProxySettings::fromEnvironment(lookupIn(c.vars));
    EXPECT_EQ(s.httpProxy, c.want.httpProxy);
    EXPECT_EQ(s.httpsProxy, c.want.httpsProxy);
    EXPECT_EQ(s.noProxy, c.want.noProxy);
  }
}

struct ProxyCase {
  const char* name;
  const char* noProxy;
  const char* target;
  const char* want;  // the proxy's absolute address, or "" for a direct connection
};

TEST(Proxy, ChoosesProxyByScheme) {
  // Positional fields: the http proxy, the https proxy, then the no-proxy list.
  const ProxySettings s{"http://hp:3128", "http://sp:3129", ""};
  // http and ws targets use the http proxy, and https and wss use the https proxy. absolute()
  // renders the proxy as scheme, host and port with a trailing "/".
  const ProxyCase cases[] = {
      {"http", "", "http://example.com/x", "http://hp:3128/"},
      {"ws", "", "ws://example.com/x", "http://hp:3128/"},
      {"https", "", "https://example.com/x", "http://sp:3129/"},
      {"wss", "", "wss://example.com/x", "http://sp:3129/"},
  };
  for (const ProxyCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto url = parseUrl(c.target);
    ASSERT_TRUE(url) << url.error().text();
    auto p = proxyFor(s, url.value());
    ASSERT_TRUE(p) << p.error().text();
    ASSERT_TRUE(p.value().has_value());
    EXPECT_EQ(p.value()->absolute(), c.want);
  }
}

TEST(Proxy, NoProxyAndLoopbackExemptions) {
  const ProxyCase cases[] = {
      {"no exemption", "", "http://example.com/", "proxied"},
      {"localhost", "", "http://localhost:8080/", ""},
      {"localhost any case", "", "http://LocalHost/", ""},
      {"127.0.0.1", "", "http://127.0.0.1:11434/v1", ""},
      {"127.x.y.z", "", "https://127.9.8.7/", ""},
      {"::1", "", "http://[::1]:8080/", ""},
      {"::1 long form", "", "http://[0:0:0:0:0:0:0:1]/", ""},
      {"128.0.0.1 is not loopback", "", "http://128.0.0.1/", "proxied"},
      {"subdomain of localhost is proxied", "", "http://a.localhost/", "proxied"},
      {"star", "*", "http://example.com/", ""},
      {"star in a list", "a.org, *", "http://example.com/", ""},
      {"exact host", "example.com", "http://example.com/", ""},
      {"host with spaces and case", " Example.COM ,b.org", "http://example.com/", ""},
      {"name covers subdomains", "example.com", "http://api.example.com/", ""},
      {"name is not a bare suffix", "example.com", "http://badexample.com/", "proxied"},
      {"leading dot: subdomains", ".example.com", "http://api.example.com/", ""},
      {"leading dot: not itself", ".example.com", "http://example.com/", "proxied"},
      {"star dot: subdomains", "*.example.com", "http://a.b.example.com/", ""},
      {"star dot: not itself", "*.example.com", "http://example.com/", "proxied"},
      {"host and matching port", "example.com:8080", "http://example.com:8080/", ""},
      {"host and other port", "example.com:8080", "http://example.com:9090/", "proxied"},
      {"port against the default port", "example.com:80", "http://example.com/", ""},
      {"port against the https default", "example.com:443", "http://example.com/", "proxied"},
      {"IP address", "10.1.2.3", "http://10.1.2.3:8000/", ""},
      {"other IP address", "10.1.2.3", "http://10.1.2.4/", "proxied"},
      {"IP and port", "10.1.2.3:8000", "http://10.1.2.3:8000/", ""},
      {"IP and other port", "10.1.2.3:8000", "http://10.1.2.3:8001/", "proxied"},
      {"IPv6 address", "fd00::1", "http://[fd00::1]/", ""},
      {"bracketed IPv6 and port", "[fd00::1]:8080", "http://[fd00::1]:8080/", ""},
      {"CIDR inside", "10.0.0.0/8", "http://10.200.3.4/", ""},
      {"CIDR outside", "10.0.0.0/8", "http://11.0.0.1/", "proxied"},
      {"CIDR does not match names", "10.0.0.0/8", "http://ten.example/", "proxied"},
      {"IPv6 CIDR", "fd00::/8", "http://[fd12::5]/", ""},
      {"IPv6 CIDR outside", "fd00::/8", "http://[fe80::1]/", "proxied"},
      {"CIDR of the other family", "0.0.0.0/0", "http://[fd12::5]/", "proxied"},
      {"CIDR without prefix length", "10.0.0.0/", "http://11.0.0.1/", "proxied"},
      {"CIDR with bad prefix length", "10.0.0.0/x", "http://10.0.0.1/", "proxied"},
      {"CIDR longer than the address", "10.0.0.0/33", "http://10.0.0.0/", "proxied"},
      {"CIDR of one address", "10.0.0.7/32", "http://10.0.0.7/", ""},
      {"empty entries ignored", ",, ,", "http://example.com/", "proxied"},
  };
  const ProxySettings base{"http://proxy:3128", "http://proxy:3128", ""};
  for (const ProxyCase& c : cases) {
    SCOPED_TRACE(c.name);
    ProxySettings s = base;
    s.noProxy = c.noProxy;
    auto url = parseUrl(c.target);
    ASSERT_TRUE(url) << url.error().text();
    auto p = proxyFor(s, url.value());
    ASSERT_TRUE(p) << p.error().text();
    // Only whether a proxy was chosen is compared, so "proxied" in the table simply means "not
    // direct".
    EXPECT_EQ(p.value().has_value(), std::string(c.want) == "proxied");
  }
}

TEST(Proxy, ProxyAddressForms) {
  // Plain http target, so only the http proxy setting matters in these cases.
  const auto target = parseUrl("http://example.com/").value();
  const struct {
    const char* proxy;
    bool ok;
    const char* hostPort;  // when ok
  } cases[] = {
      {"proxy.local:3128", true, "proxy.local:3128"},
      {"proxy.local", true, "proxy.local:80"},
      {"http://user:pw@proxy.local:8888", true, "proxy.local:8888"},
      {"HTTP://Proxy.Local:1", true, "proxy.local:1"},
      {"socks5://proxy.local:1080", false, ""},
      {"https://proxy.local:443", false, ""},
      {"http://proxy.local:0", false, ""},
      {"http://", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    auto p = proxyFor(ProxySettings{c.proxy, "", ""}, target);
    ASSERT_EQ(p.ok(), c.ok);
    if (c.ok) {
      ASSERT_TRUE(p.value().has_value());
      EXPECT_EQ(p.value()->scheme, "http");
      EXPECT_EQ(p.value()->hostPort(), c.hostPort);
    } else {
      EXPECT_FALSE(p.error().text().empty());
    }
  }
}

TEST(Proxy, DirectWhenNoProxyIsConfigured) {
  // An empty proxy setting means a direct connection rather than an error.
  auto p = proxyFor(ProxySettings{"", "", ""}, parseUrl("https://example.com/").value());
  ASSERT_TRUE(p);
  EXPECT_FALSE(p.value().has_value());
  // With only the http proxy set, a wss target has no https proxy and so connects directly.
  p = proxyFor(ProxySettings{"http://hp:1", "", ""}, parseUrl("wss://example.com/").value());
  ASSERT_TRUE(p);
  EXPECT_FALSE(p.value().has_value()) << "wss never uses the http proxy";
}

}  // namespace
}  // namespace qaro::net
