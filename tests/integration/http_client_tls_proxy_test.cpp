// https against the test CA, and requests through an HTTP proxy (CONNECT tunnels and
// absolute-form requests), with NO_PROXY and loopback exemptions and proxy credentials.
#include "client_harness.h"
#include "connect_proxy.h"
#include "fake_server.h"
#include "test_ca.h"

namespace qaro::test {
namespace {

using namespace std::chrono_literals;
using HttpClientTlsTest = ClientTest;
using HttpClientProxyTest = ClientTest;

FakeServer::Options tls() { return FakeServer::Options{.tls = true}; }

FakeServer::Options untrustedTls() {
  return FakeServer::Options{
      .tls = true, .certFile = TestCa::get().untrustedCertFile, .keyFile = TestCa::get().untrustedKeyFile};
}

TEST_F(HttpClientTlsTest, TalksToAServerTheTrustedCaVouchesFor) {
  FakeServer server(tls());
  server.route("GET", "/v1/models", Reply{.body = "{\"data\":[]}"});
  const Fetched got = fetch(request("GET", server.baseUrl() + "/v1/models"), direct());
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "{\"data\":[]}");
}

TEST_F(HttpClientTlsTest, RejectsCertificatesItCannotVerify) {
  FakeServer untrusted(untrustedTls());
  FakeServer trusted(tls());
  ConnectProxy proxy(trusted.port());
  struct Case {
    const char* name;
    std::string url;
    net::ClientOptions options;
    const char* why;  // part of the error after "tls: "
  };
  const Case cases[] = {
      {"self-signed", untrusted.baseUrl() + "/x", direct(), "self-signed"},
      // The CA-signed certificate does not name this host; the proxy lets the test reach it.
      {"name mismatch", "https://other.example.test/x", viaProxy("", proxy.url()), "hostname mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sent = await(net::send(request("GET", c.url), c.options));
    ASSERT_FALSE(sent.ok());
    const std::string& text = sent.error().text();
    EXPECT_EQ(text.rfind("GET " + c.url + ": tls: ", 0), 0u) << text;
    EXPECT_NE(text.find(c.why), std::string::npos) << text;
  }
  EXPECT_EQ(proxy.requestLines(), std::vector<std::string>{"CONNECT other.example.test:443 HTTP/1.1"});
  EXPECT_TRUE(trusted.requests().empty());
}

TEST_F(HttpClientProxyTest, ReachesNamedHostsThroughTheProxy) {
  struct Case {
    const char* name;
    bool tls;
    std::string url;
    std::string proxyLine;
    std::string host;  // as the engine sees it
  };
  const Case cases[] = {
      {"https tunnel", true, "https://engine.example.test:443/v1/models",
       "CONNECT engine.example.test:443 HTTP/1.1", "engine.example.test:443"},
      {"http absolute form", false, "http://engine.example.test/v1/models",
       "GET http://engine.example.test/v1/models HTTP/1.1", "engine.example.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer engine(c.tls ? tls() : FakeServer::Options{});
    engine.route("GET", "/v1/models", Reply{.body = "models"});
    ConnectProxy proxy(engine.port());

    const Fetched got = fetch(request("GET", c.url), viaProxy(proxy.url(), proxy.url()));
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.body, "models");
    EXPECT_EQ(proxy.requestLines(), std::vector<std::string>{c.proxyLine});
    ASSERT_EQ(engine.requests().size(), 1u);
    EXPECT_EQ(engine.requests()[0].target, "/v1/models");
    EXPECT_EQ(engine.requests()[0].header("Host"), c.host);
  }
}

TEST_F(HttpClientProxyTest, NoProxyExemptionsGoDirect) {
  FakeServer engine;
  ConnectProxy proxy(engine.port());
  for (const char* noProxy : {"example.test", ".example.test", "*", "other.test, engine.example.test:80"}) {
    SCOPED_TRACE(noProxy);
    // Going direct, the made-up name cannot be found: the point is that the proxy saw nothing.
    const Fetched got = fetch(request("GET", "http://engine.example.test/x"), viaProxy(proxy.url(), "", noProxy, 5s));
    EXPECT_EQ(got.error.rfind("GET http://engine.example.test/x: ", 0), 0u) << got.error;
  }
  EXPECT_TRUE(proxy.requestLines().empty());
}

TEST_F(HttpClientProxyTest, LoopbackTargetsNeverUseTheProxy) {
  FakeServer plain;
  FakeServer secure(tls());
  ConnectProxy proxy(plain.port());
  for (FakeServer* server : {&plain, &secure}) {
    SCOPED_TRACE(server->baseUrl());
    server->route("GET", "/x", Reply{.body = "direct"});
    const Fetched got = fetch(request("GET", server->baseUrl() + "/x"), viaProxy(proxy.url(), proxy.url()));
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.body, "direct");
  }
  EXPECT_TRUE(proxy.requestLines().empty());
}

TEST_F(HttpClientProxyTest, ProxyCredentialsComeFromTheProxyUrl) {
  struct Case {
    const char* name;
    bool tls;
    bool withCredentials;
  };
  const Case cases[] = {
      {"http with credentials", false, true},
      {"https with credentials", true, true},
      {"http without", false, false},
      {"https without", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer engine(c.tls ? tls() : FakeServer::Options{});
    engine.route("GET", "/x", Reply{.body = "through"});
    ConnectProxy proxy(engine.port());
    proxy.requireAuth("agent:s3cret");
    const std::string proxyUrl =
        c.withCredentials ? "http://agent:s3cret@127.0.0.1:" + std::to_string(proxy.port()) : proxy.url();
    const std::string url = std::string(c.tls ? "https" : "http") + "://engine.example.test/x";

    const Fetched got = fetch(request("GET", url), viaProxy(proxyUrl, proxyUrl));
    EXPECT_EQ(proxy.requestLines().size(), 1u);
    if (c.withCredentials) {
      EXPECT_EQ(got.error, "");
      EXPECT_EQ(got.body, "through");
    } else if (c.tls) {
      EXPECT_NE(got.error.find("407"), std::string::npos) << got.error;
    } else {
      EXPECT_EQ(got.status, 407);
    }
    EXPECT_EQ(engine.requests().size(), c.withCredentials ? 1u : 0u);
  }
}

}  // namespace
}  // namespace qaro::test
