/*
 * Helpers behind ClientTest. fetch sends one request through await, then reads the body up to a
 * limit, turning failures from either step into error text. direct and viaProxy build options with
 * explicit proxy settings, so the environment's proxy variables never apply. A global gtest
 * environment points SSL_CERT_FILE at the test CA before any test starts.
 */
#include "client_harness.h"

#include <cstdlib>

#include "test_ca.h"

namespace qaro::test {
namespace {

// The client's TLS context reads SSL_CERT_FILE once, when the first https request is
// made: trust the test CA before any test runs.
class TrustTestCa : public ::testing::Environment {
 public:
  // The third argument 1 overwrites any value already set in the environment.
  void SetUp() override { ::setenv("SSL_CERT_FILE", TestCa::get().caCertFile.c_str(), 1); }
};

[[maybe_unused]] ::testing::Environment* const trustTestCa = ::testing::AddGlobalTestEnvironment(new TrustTestCa);

}  // namespace

// Empty proxy, https-proxy and no-proxy settings mean no proxy at all.
net::ClientOptions ClientTest::direct(std::chrono::milliseconds timeout) { return viaProxy("", "", "", timeout); }

net::ClientOptions ClientTest::viaProxy(const std::string& httpProxy, const std::string& httpsProxy,
                                        const std::string& noProxy, std::chrono::milliseconds timeout) {
  net::ClientOptions options;
  options.timeout = timeout;
  auto settings = std::make_shared<net::ProxySettings>();
  settings->httpProxy = httpProxy;
  settings->httpsProxy = httpsProxy;
  settings->noProxy = noProxy;
  options.proxy = std::move(settings);
  return options;
}

net::HttpRequest ClientTest::request(std::string method, std::string url, std::string body) {
  net::HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.body = std::move(body);
  return req;
}

ClientTest::Fetched ClientTest::fetch(net::HttpRequest req, net::ClientOptions options, std::size_t limit) {
  Fetched out;
  auto sent = await(net::send(std::move(req), std::move(options)));
  if (!sent) {
    out.error = sent.error().text();
    return out;
  }
  out.status = sent.value().status();
  // A body read error is recorded, and the bytes read before it are kept, so a test can check
  // both.
  net::BodyRead read = await(sent.value().readBody(limit));
  out.body = std::move(read.bytes);
  if (read.error) out.error = read.error->text();
  return out;
}

}  // namespace qaro::test
