#pragma once
// Drives the HTTP client from plain test code: each awaitable runs to completion on the
// fixture's io_context, with a generous limit that turns a hang into a failure.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "net/http_client.h"

namespace qaro::test {

class ClientTest : public ::testing::Test {
 protected:
  // Runs `op` until it completes; throws when it has not within `limit`.
  template <class T>
  T await(boost::asio::awaitable<T> op, std::chrono::seconds limit = std::chrono::seconds(20));

  // Options without any proxy, whatever the environment says.
  static net::ClientOptions direct(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  static net::ClientOptions viaProxy(const std::string& httpProxy, const std::string& httpsProxy,
                                     const std::string& noProxy = "",
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  static net::HttpRequest request(std::string method, std::string url, std::string body = "");

  // The whole exchange: status (0 when send failed), body up to `limit`, and the first error.
  struct Fetched {
    int status = 0;
    std::string body;
    std::string error;  // empty when none
  };
  Fetched fetch(net::HttpRequest req, net::ClientOptions options, std::size_t limit = 1 << 20);

  boost::asio::io_context io;  // first member: outlives every response made on it

 private:
  template <class T>
  struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
  };
  template <class T>
  static boost::asio::awaitable<void> keep(boost::asio::awaitable<T> op, std::shared_ptr<Outcome<T>> out) {
    T value = co_await std::move(op);
    out->value.emplace(std::move(value));
  }
};

template <class T>
T ClientTest::await(boost::asio::awaitable<T> op, std::chrono::seconds limit) {
  // Shared, so an abandoned operation that completes later writes into live memory.
  auto out = std::make_shared<Outcome<T>>();
  boost::asio::co_spawn(io, keep(std::move(op), out), [out](std::exception_ptr e) {
    out->error = e;
    out->done = true;
  });
  io.restart();
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!out->done && std::chrono::steady_clock::now() < end) {
    io.run_one_until(end);
    if (io.stopped() && !out->done) break;
  }
  if (!out->done) throw std::runtime_error("the operation did not finish within " + std::to_string(limit.count()) + " s");
  if (out->error) std::rethrow_exception(out->error);
  return std::move(*out->value);
}

}  // namespace qaro::test
