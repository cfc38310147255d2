#ifdef _WIN32
// Before any OpenSSL header: wincrypt.h defines names (X509_NAME, ...) that OpenSSL's
// headers undefine again only when they come second.
#include <windows.h>
#include <wincrypt.h>
#endif

#include "net/tls_context.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace qaro::net {
namespace {

#ifdef _WIN32
// OpenSSL on Windows has no trust store of its own: copy the system's "ROOT" store, so
// peers are checked against the same roots as the rest of Windows.
void addSystemRoots(SSL_CTX* ctx) {
  HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
  if (!roots) return;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(roots, c)) != nullptr;) {
    const unsigned char* der = c->pbCertEncoded;
    if (X509* cert = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded))) {
      X509_STORE_add_cert(store, cert);  // a duplicate is skipped, not an error
      X509_free(cert);
    }
  }
  CertCloseStore(roots, 0);
}
#endif

}  // namespace

boost::asio::ssl::context& tlsClientContext() {
  static boost::asio::ssl::context ctx = [] {
    boost::asio::ssl::context c(boost::asio::ssl::context::tls_client);
    c.set_options(boost::asio::ssl::context::default_workarounds | boost::asio::ssl::context::no_sslv2 |
                  boost::asio::ssl::context::no_sslv3 | boost::asio::ssl::context::no_tlsv1 |
                  boost::asio::ssl::context::no_tlsv1_1);
    c.set_default_verify_paths();
#ifdef _WIN32
    addSystemRoots(c.native_handle());
#endif
    c.set_verify_mode(boost::asio::ssl::verify_peer);
    return c;
  }();
  return ctx;
}

bool prepareTlsPeerCheck(SSL* ssl, const std::string& host, bool hostIsAddress) {
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  if (hostIsAddress) {
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  }
  // Partial wildcards ("f*.example") are not honoured, as browsers do.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

}  // namespace qaro::net
