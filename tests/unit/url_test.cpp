/*
 * Tests the URL helpers. parseUrl splits an absolute http, https, ws or wss URL into a lower-cased
 * scheme and host, a port (80 or 443 unless given), a request target without fragment, and an
 * authority. resolveUrl resolves redirect references. escapeQueryComponent escapes query text, and
 * isLoopbackHost recognises local hosts. The result of parseUrl and resolveUrl tests true on
 * success and then offers value(), or error() with a non-empty text.
 */
#include "net/url.h"

#include <gtest/gtest.h>

#include <string>

namespace qaro::net {
namespace {

// host drops the brackets of an IPv6 literal and authority puts them back. authority shows the
// port only when explicitPort is set.
struct ParseCase {
  const char* text;
  const char* scheme;
  const char* host;
  bool hostIsAddress;
  unsigned port;
  bool explicitPort;
  const char* target;
  const char* authority;
};

TEST(Url, ParsesWhatAClientDials) {
  const ParseCase cases[] = {
      {"http://example.com", "http", "example.com", false, 80, false, "/", "example.com"},
      {"https://example.com", "https", "example.com", false, 443, false, "/", "example.com"},
      {"ws://example.com/ws", "ws", "example.com", false, 80, false, "/ws", "example.com"},
      {"wss://relay.example/ws?x=1", "wss", "relay.example", false, 443, false, "/ws?x=1", "relay.example"},
      {"HTTP://Example.COM:8080/A/b?Q=R#frag", "http", "example.com", false, 8080, true, "/A/b?Q=R",
       "example.com:8080"},
      {"http://127.0.0.1:11434/v1/models", "http", "127.0.0.1", true, 11434, true, "/v1/models", "127.0.0.1:11434"},
      {"http://[::1]:8080/x", "http", "::1", true, 8080, true, "/x", "[::1]:8080"},
      {"https://[fd00::1]", "https", "fd00::1", true, 443, false, "/", "[fd00::1]"},
      {"http://h?only=query", "http", "h", false, 80, false, "/?only=query", "h"},
      {"http://h/a%20b", "http", "h", false, 80, false, "/a%20b", "h"},
      {"http://h:65535/", "http", "h", false, 65535, true, "/", "h:65535"},
      {"http://h:1", "http", "h", false, 1, true, "/", "h:1"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parseUrl(c.text);
    ASSERT_TRUE(r) << r.error().text();
    const Url& u = r.value();
    EXPECT_EQ(u.scheme, c.scheme);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.hostIsAddress, c.hostIsAddress);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.explicitPort, c.explicitPort);
    EXPECT_EQ(u.target, c.target);
    EXPECT_EQ(u.authority(), c.authority);
  }
}

TEST(Url, HelperForms) {
  // userinfo is percent-decoded ("p%40ss" becomes "p@ss") and absolute leaves it out. hostPort
  // always shows the port, even the default 80, while absolute omits a default port and adds a "/"
  // path.
  const Url u = parseUrl("http://user:p%40ss@[::1]/a?b").value();
  EXPECT_EQ(u.userinfo, "user:p@ss");
  EXPECT_EQ(u.hostPort(), "[::1]:80");
  EXPECT_EQ(u.absolute(), "http://[::1]/a?b");
  EXPECT_EQ(parseUrl("https://h:8443").value().absolute(), "https://h:8443/");
}

TEST(Url, RejectsWhatCannotBeDialled) {
  // Ports must be 1 to 65535 with nothing after the digits, and leading zeros do not rescue
  // "00080000". Schemes beyond the four, and text lacking a scheme or a host, also fail.
  const char* cases[] = {
      "http://h:0/",       "http://h:65536/", "http://h:99999/", "http://h:100000/", "http://h:00080000/",
      "ftp://h/",          "localhost:8080",  "/relative",       "http:///path",     "http://",
      "mailto:a@b.c",      "http://h:x/",     "http://h:8x/",    "http://h:-1/",     "http://h:80junk/p",
      "",                  "not a url",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto r = parseUrl(text);
    EXPECT_FALSE(r);
    // Reads error() only after a failure, so a wrongly accepted case is reported once instead of
    // also reading an error that is absent.
    if (!r) {
      EXPECT_FALSE(r.error().text().empty());
    }
  }
}

TEST(Url, ResolvesRedirectLocations) {
  const struct {
    const char* base;
    const char* reference;
    const char* want;
  } cases[] = {
      {"http://h/a/b", "c", "http://h/a/c"},
      {"http://h/a/b", "../c?x=1", "http://h/c?x=1"},
      {"http://h/a/b", "/root", "http://h/root"},
      {"http://h/a/b?q", "?r", "http://h/a/b?r"},
      {"http://h/a/b", "https://other:8443/x", "https://other:8443/x"},
      {"https://h/a/b", "//cdn.example/x", "https://cdn.example/x"},
      {"http://h/a", "/x#frag", "http://h/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    auto r = resolveUrl(c.base, c.reference);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r.value(), c.want);
  }
  // Fails when the result is not a dialable URL (a space in the host), or when the base itself is
  // not absolute.
  EXPECT_FALSE(resolveUrl("http://h/", "http://bad host/"));
  EXPECT_FALSE(resolveUrl("relative", "/x"));
}

TEST(Url, EscapesQueryComponents) {
  EXPECT_EQ(escapeQueryComponent("ws://127.0.0.1:9000/ws"), "ws%3A%2F%2F127.0.0.1%3A9000%2Fws");
  // Space becomes '+' and '+' becomes %2B. Letters, digits and -_.~ stay as they are, and every
  // other byte becomes an upper-case %XX, one per UTF-8 byte.
  EXPECT_EQ(escapeQueryComponent("a b+c"), "a+b%2Bc");
  EXPECT_EQ(escapeQueryComponent("AZaz09-_.~"), "AZaz09-_.~");
  EXPECT_EQ(escapeQueryComponent("&=?#%"), "%26%3D%3F%23%25");
  EXPECT_EQ(escapeQueryComponent("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(escapeQueryComponent(""), "");
}

TEST(Url, LoopbackHosts) {
  // Matches localhost regardless of case, any four-part dotted number starting with 127, and ::1
  // with or without brackets. A trailing dot, a subdomain, or a wrong count of parts fails.
  for (const char* host : {"localhost", "LOCALHOST", "127.0.0.1", "127.255.0.9", "::1", "[::1]"}) {
    SCOPED_TRACE(host);
    EXPECT_TRUE(isLoopbackHost(host));
  }
  for (const char* host : {"", "localhost.", "a.localhost", "127.0.0", "127.0.0.1.5", "127.a.0.1", "128.0.0.1",
                           "::2", "10.0.0.1"}) {
    SCOPED_TRACE(host);
    EXPECT_FALSE(isLoopbackHost(host));
  }
}

}  // namespace
}  // namespace qaro::net
