#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for tests: routes answer with canned replies
// (status, headers, body, chunked pieces, delays, stalls, broken bodies), every request
// is recorded, and the client leaving in the middle of a reply is counted.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "http_request.h"

namespace qaro::test {

class Acceptor;
class ServerStream;
class TlsServerContext;

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given
  std::string body;                          // sent with Content-Length unless `pieces` is used
  std::vector<std::string> pieces;           // when non-empty: chunked, one chunk per piece, flushed
  std::chrono::milliseconds pieceDelay{0};   // pause before each piece after the first
  std::chrono::milliseconds headerDelay{0};  // pause before the status line
  bool stall = false;              // read the request, then send nothing until the client leaves or the server stops
  bool dripBody = false;           // headers with Content-Length, then one body byte every 100 ms
  bool closeMidBody = false;       // announce Content-Length = body.size()*2, send body, then close
  bool closeWithoutReply = false;  // read the request, then close the connection
  // Called before each piece after the first (with its index), after pieceDelay; a test
  // can block here until it has seen the earlier pieces. Must return by itself.
  std::function<void(std::size_t index)> beforePiece;
};

class FakeServer {
 public:
  struct Options {
    bool tls = false;
    std::string certFile, keyFile;  // empty: the test CA's server certificate
  };

  FakeServer();  // plain HTTP on 127.0.0.1, ephemeral port
  explicit FakeServer(Options options);
  // Stops accepting, wakes every stalled or dripping handler, closes all connections and
  // joins all threads.
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::uint16_t port() const;
  std::string baseUrl() const;  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT"

  // The path is matched exactly, the query ignored; a later route for the same method
  // and path replaces the earlier one. Unrouted requests get 404 "not found".
  void route(std::string method, std::string path, Reply reply);
  void route(std::string method, std::string path, std::function<Reply(const SeenRequest&)> handler);

  std::vector<SeenRequest> requests() const;  // in arrival order
  // Connections the client closed while a reply was being sent or a stall was pending.
  std::size_t connectionsClosedByClient() const;
  bool waitForClientClose(std::chrono::milliseconds limit);
  void stop();

 private:
  using Handler = std::function<Reply(const SeenRequest&)>;
  enum class After { keepOpen, close };

  void serve(int fd);
  Reply replyFor(const SeenRequest& request) const;
  After send(int fd, ServerStream& stream, const SeenRequest& request, const Reply& reply);
  After clientLeft();

  bool tls_ = false;
  std::unique_ptr<TlsServerContext> tlsContext_;
  mutable std::mutex mutex_;
  std::condition_variable closed_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::vector<SeenRequest> requests_;
  std::size_t closedByClient_ = 0;
  std::unique_ptr<Acceptor> acceptor_;  // last: its threads use everything above
};

}  // namespace qaro::test
