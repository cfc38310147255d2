/*
 * Wraps one accepted socket in a ServerStream so test servers read and write the same way whether
 * the connection is plain or TLS. openServerStream picks the variant: without a context it returns
 * PlainStream over the raw descriptor, otherwise it runs the TLS handshake on that descriptor and
 * hands the resulting SSL object to TlsStream, which frees it when destroyed. Neither stream
 * closes the descriptor; that stays with its owner.
 */
#include "server_stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>

#include "socket_io.h"

namespace qaro::test {
namespace {

class PlainStream final : public ServerStream {
 public:
  explicit PlainStream(int fd) : fd_(fd) {}
  long read(char* p, std::size_t n) override {
    for (;;) {
      const ssize_t got = ::recv(fd_, p, n, 0);
      // A signal interrupting recv is retried rather than reported as a failure; 0 (peer closed)
      // and other errors pass through unchanged.
      if (got < 0 && errno == EINTR) continue;
      return got;
    }
  }
  bool write(std::string_view bytes) override { return sendAll(fd_, bytes); }

 private:
  int fd_;
};

class TlsStream final : public ServerStream {
 public:
  explicit TlsStream(SSL* ssl) : ssl_(ssl) {}
  ~TlsStream() override { SSL_free(ssl_); }
  long read(char* p, std::size_t n) override {
    // SSL_read takes an int length, so requests are capped at 2^30 bytes to stay inside that
    // range.
    const int got = SSL_read(ssl_, p, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
    if (got > 0) return got;
    // Only a TLS close_notify counts as a clean end (0); any other failure, including an abrupt
    // disconnect, becomes -1. The OpenSSL error queue is emptied so a later call on this thread
    // does not see a stale error.
    const bool clean = SSL_get_error(ssl_, got) == SSL_ERROR_ZERO_RETURN;
    ERR_clear_error();
    return clean ? 0 : -1;
  }
  bool write(std::string_view bytes) override {
    while (!bytes.empty()) {
      // Chunks of at most 1 MiB keep the int cast in range; SSL_write returns the bytes it took,
      // which are dropped from the front until nothing remains.
      const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
      if (n <= 0) {
        ERR_clear_error();
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  SSL* ssl_;
};

}  // namespace

TlsServerContext::TlsServerContext(const std::string& certFile, const std::string& keyFile) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    // SSL_CTX_free does nothing on null, so this path also covers SSL_CTX_new itself failing.
    SSL_CTX_free(ctx_);
    throw std::runtime_error("cannot load TLS certificate " + certFile);
  }
  // Writes of any size complete as a whole; a closed peer surfaces as a failed write.
  SSL_CTX_set_mode(ctx_, SSL_MODE_AUTO_RETRY);
}

TlsServerContext::~TlsServerContext() { SSL_CTX_free(ctx_); }

std::unique_ptr<ServerStream> openServerStream(int fd, const TlsServerContext* tls) {
  if (tls == nullptr) return std::make_unique<PlainStream>(fd);
  // Each connection gets its own SSL object drawn from the shared context; when the handshake
  // fails it is freed here and the caller receives null.
  SSL* ssl = SSL_new(tls->get());
  if (ssl == nullptr) return nullptr;
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    // Clients that reject the certificate end up here; their error is what tests check.
    ERR_clear_error();
    SSL_free(ssl);
    return nullptr;
  }
  return std::make_unique<TlsStream>(ssl);
}

}  // namespace qaro::test
