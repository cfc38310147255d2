#pragma once
// The program's one HTTP client, for coroutines. Every call has one overall deadline
// that covers name lookup, connecting, proxy tunnels, TLS, redirects and reading the
// body. https verifies the server against the system roots (host name and SNI).
// Cancelling the awaiting coroutine (terminal cancellation) cancels the request.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/error.h"
#include "net/header.h"
#include "net/proxy.h"

namespace qaro::net {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;  // sent as given, after Host
  std::string body;             // sent with Content-Length when not empty or not GET/HEAD
};

struct ClientOptions {
  std::chrono::milliseconds timeout{30'000};
  int maxRedirects = 10;
  // Proxy rules; none means "from the environment".
  std::shared_ptr<const ProxySettings> proxy;
};

struct ReadResult {
  std::size_t size = 0;        // bytes placed in the buffer
  bool done = false;           // the body has ended
  std::optional<Error> error;  // the read failed (deadline, reset, cancelled...)
};

struct BodyRead {
  std::string bytes;           // at most the limit
  std::optional<Error> error;  // a failed read; `bytes` holds what came before it
};

// A reply whose headers have arrived; the body is read from it afterwards.
// Destroying it closes the connection.
class HttpResponse {
 public:
  class Impl;
  explicit HttpResponse(std::unique_ptr<Impl> impl);
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  int status() const;
  // First value of a header (name matched without regard to case), or none.
  std::optional<std::string> header(std::string_view name) const;
  // The URL that answered, after redirects.
  const std::string& url() const;

  // Reads the next piece of the body into `buffer`: at least one byte unless the
  // body has ended or the read failed.
  boost::asio::awaitable<ReadResult> readSome(std::span<char> buffer);
  // Reads the body up to `limit` bytes; what lies beyond is left unread.
  boost::asio::awaitable<BodyRead> readBody(std::size_t limit);

 private:
  std::unique_ptr<Impl> impl_;
};

// Sends the request and waits for the final reply's headers. Error texts name the
// method and the URL: "GET http://127.0.0.1:8080/v1/models: connection refused".
boost::asio::awaitable<Result<HttpResponse>> send(HttpRequest request, ClientOptions options);

}  // namespace qaro::net
