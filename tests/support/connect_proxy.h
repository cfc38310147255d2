#pragma once
// An HTTP proxy on 127.0.0.1 for tests: CONNECT host:port opens a tunnel, absolute-form
// requests are forwarded. Every destination is mapped to 127.0.0.1:<targetPort>, so tests
// can name hosts that have no address.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qaro::test {

class Acceptor;
struct SeenRequest;

class ConnectProxy {
 public:
  explicit ConnectProxy(std::uint16_t targetPort);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::uint16_t port() const;
  std::string url() const;  // "http://127.0.0.1:PORT"
  // e.g. "CONNECT engine.example.test:443 HTTP/1.1", "GET http://engine.example.test/v1/models HTTP/1.1"
  std::vector<std::string> requestLines() const;
  // When set, requests without "Proxy-Authorization: Basic <credentials>" get 407. Either
  // the base64 token or the "user:password" it encodes may be given.
  void requireAuth(std::string basicCredentials);

 private:
  void serve(int fd);
  bool authorized(const SeenRequest& request) const;
  void forward(int client, int upstream, const std::string& first);

  std::uint16_t targetPort_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::optional<std::string> credentials_;  // base64
  std::unique_ptr<Acceptor> acceptor_;      // last: its threads use everything above
};

}  // namespace qaro::test
