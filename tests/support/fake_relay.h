#pragma once
// A scripted WebSocket relay on 127.0.0.1 for tests (ws, or wss with the test CA's
// certificate). It records every upgrade request and every message it receives, and
// lets a test send text, binary and ping frames, close or reset a connection, refuse
// the upgrade with a status, or stall the handshake. One thread runs its io_context;
// the destructor closes every connection and joins it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http_request.h"

namespace qaro::test {

class FakeRelay {
 public:
  struct Options {
    bool tls = false;
    std::string certFile, keyFile;  // empty: the test CA's server certificate
  };

  // What the relay does with the upgrade requests that arrive from now on.
  enum class Answer {
    upgrade,  // complete the upgrade
    refuse,   // answer with `status` and close
    stall,    // read the request, then say nothing until the client leaves
  };

  struct Message {
    std::string data;
    bool binary = false;
  };

  FakeRelay();
  explicit FakeRelay(Options options);
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  std::uint16_t port() const;
  std::string url() const;  // "ws://127.0.0.1:PORT/ws", or "wss://..." with TLS

  void answerWith(Answer answer, int status = 403);

  // TCP connections accepted, whatever became of them.
  std::size_t attempts() const;
  bool waitForAttempts(std::size_t count, std::chrono::milliseconds limit);
  // Every upgrade request read, upgraded or not, in arrival order.
  std::vector<SeenRequest> upgradeRequests() const;

  // Upgraded connections are numbered from 0 in the order of their upgrades.
  std::size_t connections() const;
  bool waitForConnection(std::size_t index, std::chrono::milliseconds limit = std::chrono::seconds(10));
  SeenRequest upgradeRequest(std::size_t index) const;
  std::vector<Message> received(std::size_t index) const;
  // The first message of `index` not yet returned by next(); none when none arrives in time.
  std::optional<Message> next(std::size_t index, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // True once the connection has ended (the client closed it, or it failed).
  bool waitForEnd(std::size_t index, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Pong frames received on `index` (answers to ping()).
  bool waitForPongs(std::size_t index, std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Each returns once the frame is written; false when the connection is gone.
  bool send(std::size_t index, std::string text);
  bool sendBinary(std::size_t index, std::string bytes);
  bool ping(std::size_t index);
  bool close(std::size_t index);                      // a closing handshake, normal code
  bool sendRaw(std::size_t index, std::string bytes);  // bytes below the WebSocket framing
  void reset(std::size_t index);                      // TCP reset, no closing handshake

  void stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qaro::test
