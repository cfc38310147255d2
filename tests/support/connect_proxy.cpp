#include "connect_proxy.h"

#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "acceptor.h"
#include "http_request.h"
#include "socket_io.h"

namespace qaro::test {
namespace {

std::string base64(const std::string& text) {
  // Room for 4 characters per 3 bytes, rounded up, plus the NUL that EVP_EncodeBlock writes;
  // "user:pass" (9 bytes) needs 12 + 1, and the resize drops the NUL.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

void answer(int fd, const std::string& statusLine, const std::string& extra = "") {
  sendAll(fd, "HTTP/1.1 " + statusLine + "\r\n" + extra + "Content-Length: 0\r\nConnection: close\r\n\r\n");
}

// The request as the origin server expects it: origin-form target, one request per
// connection, no proxy credentials.
std::string originForm(const SeenRequest& request) {
  const auto authority = request.target.find("://");
  const auto slash = request.target.find('/', authority + 3);
  const std::string path = slash == std::string::npos ? "/" : request.target.substr(slash);
  std::string out = request.method + " " + path + " " + request.version + "\r\n";
  // Proxy headers and any client Connection header are dropped, and one "Connection: close" is
  // added so the origin closes after its reply.
  for (const auto& [name, value] : request.headers) {
    if (equalsIgnoreCase(name, "Proxy-Authorization") || equalsIgnoreCase(name, "Proxy-Connection") ||
        equalsIgnoreCase(name, "Connection")) {
      continue;
    }
    out += name + ": " + value + "\r\n";
  }
  return out + "Connection: close\r\n\r\n";
}

}  // namespace

ConnectProxy::ConnectProxy(std::uint16_t targetPort) : targetPort_(targetPort) {
  acceptor_ = std::make_unique<Acceptor>([this](int fd) { serve(fd); });
}

ConnectProxy::~ConnectProxy() { acceptor_->stop(); }

std::uint16_t ConnectProxy::port() const { return acceptor_->port(); }

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<std::string> ConnectProxy::requestLines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void ConnectProxy::requireAuth(std::string basicCredentials) {
  std::lock_guard lock(mutex_);
  // A colon never appears in base64: such a value is the plain "user:password".
  credentials_ = basicCredentials.find(':') == std::string::npos ? basicCredentials : base64(basicCredentials);
}

bool ConnectProxy::authorized(const SeenRequest& request) const {
  std::lock_guard lock(mutex_);
  if (!credentials_) return true;
  const auto sent = request.header("Proxy-Authorization");
  // The whole header value must match exactly, including the "Basic " prefix.
  return sent && *sent == "Basic " + *credentials_;
}

void ConnectProxy::serve(int fd) {
  RequestReader reader([fd](char* p, std::size_t n) { return static_cast<long>(::recv(fd, p, n, 0)); });
  const auto request = reader.head();
  // With no usable head the thread returns, and the Acceptor closes the client socket.
  if (!request) return;
  {
    std::lock_guard lock(mutex_);
    lines_.push_back(request->requestLine());
  }
  if (!authorized(*request)) {
    answer(fd, "407 Proxy Authentication Required", "Proxy-Authenticate: Basic realm=\"qaro-test\"\r\n");
    return;
  }
  const bool tunnel = request->method == "CONNECT";
  if (!tunnel && request->target.rfind("http://", 0) != 0) {
    answer(fd, "400 Bad Request");
    return;
  }
  const int upstream = connectLoopback(targetPort_);
  if (upstream < 0) {
    answer(fd, "502 Bad Gateway");
    return;
  }
  // Tracked before the relay starts, so a stop() during forward() shuts this socket down too.
  acceptor_->track(upstream);
  if (tunnel) {
    // Bytes the reader already took in after the head are sent upstream first, so data the client
    // sent right behind the CONNECT is kept.
    if (sendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n")) forward(fd, upstream, reader.takeBuffered());
  } else {
    forward(fd, upstream, originForm(*request) + reader.takeBuffered());
  }
  acceptor_->untrack(upstream);
  ::close(upstream);
}

// Copies bytes both ways until either side closes or the proxy stops.
void ConnectProxy::forward(int client, int upstream, const std::string& first) {
  if (!sendAll(upstream, first)) return;
  char buffer[16 * 1024];
  for (;;) {
    const int ready = acceptor_->waitReadable(client, upstream);
    if (ready == 0) return;
    const int from = ready == 1 ? client : upstream;
    const int to = ready == 1 ? upstream : client;
    const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
    // A close or error on either side ends the whole relay; serve() then closes upstream and the
    // Acceptor closes the client.
    if (n <= 0 || !sendAll(to, std::string_view(buffer, static_cast<std::size_t>(n)))) return;
  }
}

}  // namespace qaro::test
