#pragma once
// The server side of one accepted connection, plain or TLS (OpenSSL's blocking API).
#include <memory>
#include <string>
#include <string_view>

typedef struct ssl_ctx_st SSL_CTX;

namespace qaro::test {

// Holds one certificate and key for accepting TLS connections.
class TlsServerContext {
 public:
  TlsServerContext(const std::string& certFile, const std::string& keyFile);  // throws on failure
  ~TlsServerContext();
  TlsServerContext(const TlsServerContext&) = delete;
  TlsServerContext& operator=(const TlsServerContext&) = delete;
  SSL_CTX* get() const { return ctx_; }

 private:
  SSL_CTX* ctx_ = nullptr;
};

class ServerStream {
 public:
  virtual ~ServerStream() = default;
  // Up to n bytes; 0 at the end of the stream, negative on failure.
  virtual long read(char* p, std::size_t n) = 0;
  // False when the peer has gone.
  virtual bool write(std::string_view bytes) = 0;
};

// TLS when `tls` is given (the handshake runs here: none when it fails), else plain.
std::unique_ptr<ServerStream> openServerStream(int fd, const TlsServerContext* tls);

}  // namespace qaro::test
