/*
 * Serves scripted HTTP/1.1 replies to a client under test. For each accepted socket the Acceptor
 * calls serve(), which wraps the socket in a plain or TLS stream, reads requests one after another
 * with RequestReader, records each one, looks up the handler by method and path, and hands the
 * Reply to send(). send() writes the head and body in the shape the Reply asks for, and reports
 * whether the connection may stay open. Waits or writes that find the client gone go through
 * clientLeft(), which counts them and wakes waitForClientClose(). routes_, requests_ and
 * closedByClient_ are shared between the test thread and the serving threads, guarded by mutex_.
 */
#include "fake_server.h"

#include <cstdio>

#include "acceptor.h"
#include "server_stream.h"
#include "test_ca.h"

namespace qaro::test {
namespace {

// Unknown codes still get a reason phrase, so the status line keeps its three parts; for example,
// 418 gives "HTTP/1.1 418 Status".
const char* reasonFor(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 407: return "Proxy Authentication Required";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

bool hasHeader(const Reply& reply, std::string_view name) {
  for (const auto& [n, v] : reply.headers) {
    if (equalsIgnoreCase(n, name)) return true;
  }
  return false;
}

// 1xx, 204 and 304 replies carry no body, so head() adds no Content-Length for them and send()
// writes no body.
bool bodyless(int status) { return status < 200 || status == 204 || status == 304; }

// Builds the status line and the headers. contentLength is only used when there are no pieces; for
// example, status 200 with body "abc" and no headers gives "HTTP/1.1 200 OK\r\nContent-Length:
// 3\r\n\r\n".
std::string head(const Reply& reply, std::size_t contentLength) {
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonFor(reply.status) + "\r\n";
  for (const auto& [n, v] : reply.headers) out += n + ": " + v + "\r\n";
  // The test's own framing headers win over ours.
  if (!reply.pieces.empty()) {
    if (!hasHeader(reply, "Transfer-Encoding")) out += "Transfer-Encoding: chunked\r\n";
  } else if (!bodyless(reply.status) && !hasHeader(reply, "Content-Length")) {
    out += "Content-Length: " + std::to_string(contentLength) + "\r\n";
  }
  return out + "\r\n";
}

// Builds one chunk of chunked encoding: the size in hex, CRLF, the data, CRLF; a 26-byte piece
// starts with "1a\r\n". Twenty bytes hold any 64-bit size in hex plus CRLF and the terminator.
std::string chunk(std::string_view piece) {
  char size[20];
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  return size + std::string(piece) + "\r\n";
}

}  // namespace

FakeServer::FakeServer() : FakeServer(Options{}) {}

// The TLS context is built before the Acceptor, since serve() reads tlsContext_ on the Acceptor's
// threads.
FakeServer::FakeServer(Options options) : tls_(options.tls) {
  if (tls_) {
    if (options.certFile.empty()) {
      options.certFile = TestCa::get().serverCertFile;
      options.keyFile = TestCa::get().serverKeyFile;
    }
    tlsContext_ = std::make_unique<TlsServerContext>(options.certFile, options.keyFile);
  }
  acceptor_ = std::make_unique<Acceptor>([this](int fd) { serve(fd); });
}

FakeServer::~FakeServer() { stop(); }

void FakeServer::stop() { acceptor_->stop(); }

std::uint16_t FakeServer::port() const { return acceptor_->port(); }

std::string FakeServer::baseUrl() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

void FakeServer::route(std::string method, std::string path, Reply reply) {
  // The captured reply is copied out for every matching request, so each one gets the same answer.
  route(std::move(method), std::move(path), [reply = std::move(reply)](const SeenRequest&) { return reply; });
}

void FakeServer::route(std::string method, std::string path, std::function<Reply(const SeenRequest&)> handler) {
  std::lock_guard lock(mutex_);
  // Assignment replaces any earlier handler for the same method and path.
  routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

std::vector<SeenRequest> FakeServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeServer::connectionsClosedByClient() const {
  std::lock_guard lock(mutex_);
  return closedByClient_;
}

bool FakeServer::waitForClientClose(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return closed_.wait_for(lock, limit, [this] { return closedByClient_ > 0; });
}

Reply FakeServer::replyFor(const SeenRequest& request) const {
  // The handler is copied under the lock and called outside it, so a handler can call route() or
  // requests() without blocking on the non-recursive mutex_.
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    const auto it = routes_.find({request.method, request.path()});
    if (it != routes_.end()) handler = it->second;
  }
  if (!handler) {
    Reply missing;
    missing.status = 404;
    missing.headers = {{"Content-Type", "text/plain"}};
    missing.body = "not found";
    return missing;
  }
  return handler(request);
}

FakeServer::After FakeServer::clientLeft() {
  // Write failures caused by stop() are not the client's doing.
  if (acceptor_->stopping()) return After::close;
  {
    std::lock_guard lock(mutex_);
    ++closedByClient_;
  }
  closed_.notify_all();
  return After::close;
}

void FakeServer::serve(int fd) {
  // When no stream can be opened, the connection is dropped before anything is recorded.
  auto stream = openServerStream(fd, tlsContext_.get());
  if (!stream) return;
  // Reading through the stream lets the same parsing serve plain and TLS connections.
  RequestReader reader([&stream](char* p, std::size_t n) { return stream->read(p, n); });
  while (auto request = reader.next()) {
    {
      std::lock_guard lock(mutex_);
      // The request is recorded before its reply is built, so requests() shows it even while a
      // handler blocks or the reply stalls.
      requests_.push_back(*request);
    }
    const Reply reply = replyFor(*request);
    // The connection serves further requests until send() asks to close, the request wants to
    // close, or the reader yields nothing (end of stream or a malformed request).
    if (send(fd, *stream, *request, reply) == After::close || request->wantsClose()) return;
  }
}

FakeServer::After FakeServer::send(int fd, ServerStream& stream, const SeenRequest& request, const Reply& reply) {
  using Wait = Acceptor::Wait;
  // pause() decides each step: peerClosed counts as the client leaving, stopping ends quietly, and
  // any other result goes on.
  const auto wait = [&](std::chrono::milliseconds d) { return acceptor_->pause(fd, d); };

  if (reply.headerDelay.count() > 0) {
    const Wait w = wait(reply.headerDelay);
    if (w == Wait::peerClosed) return clientLeft();
    if (w == Wait::stopping) return After::close;
  }
  // This runs after headerDelay, so a delayed silent close is possible.
  if (reply.closeWithoutReply) return After::close;
  // Each wait lasts an hour, so in practice only the client leaving or stop() ends a stall.
  if (reply.stall) {
    for (;;) {
      const Wait w = wait(std::chrono::hours(1));
      if (w == Wait::peerClosed) return clientLeft();
      if (w == Wait::stopping) return After::close;
    }
  }
  // HEAD replies keep their headers, including the Content-Length of the body they would have
  // carried, but send no body.
  const bool withBody = request.method != "HEAD" && !bodyless(reply.status);

  if (!reply.pieces.empty()) {
    if (!stream.write(head(reply, 0))) return clientLeft();
    if (!withBody) return After::keepOpen;
    for (std::size_t i = 0; i < reply.pieces.size(); ++i) {
      if (i > 0) {
        const Wait w = wait(reply.pieceDelay);
        if (w == Wait::peerClosed) return clientLeft();
        if (w == Wait::stopping) return After::close;
        // beforePiece runs after pieceDelay and before piece i is written; pieces {"a","b","c"}
        // call it with 1 and then 2, never with 0.
        if (reply.beforePiece) reply.beforePiece(i);
      }
      // An empty chunk would end the body early.
      if (!reply.pieces[i].empty() && !stream.write(chunk(reply.pieces[i]))) return clientLeft();
    }
    // The zero-size chunk and the empty trailer end the body, so the connection can carry the next
    // request.
    return stream.write("0\r\n\r\n") ? After::keepOpen : clientLeft();
  }

  if (reply.closeMidBody) {
    // Twice the length is announced, then the connection is closed: body "hello" announces
    // Content-Length: 10 and sends 5 bytes.
    if (!stream.write(head(reply, reply.body.size() * 2)) || !stream.write(reply.body)) return clientLeft();
    return After::close;
  }

  if (!stream.write(head(reply, reply.body.size()))) return clientLeft();
  if (!withBody) return After::keepOpen;
  if (reply.dripBody) {
    // The body goes out one byte per write, with 100 ms between bytes, so a 5-byte body takes at
    // least 400 ms.
    for (std::size_t i = 0; i < reply.body.size(); ++i) {
      if (i > 0) {
        const Wait w = wait(std::chrono::milliseconds(100));
        if (w == Wait::peerClosed) return clientLeft();
        if (w == Wait::stopping) return After::close;
      }
      if (!stream.write(std::string_view(reply.body).substr(i, 1))) return clientLeft();
    }
    return After::keepOpen;
  }
  return stream.write(reply.body) ? After::keepOpen : clientLeft();
}

}  // namespace qaro::test
