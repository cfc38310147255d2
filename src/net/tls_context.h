#pragma once
// The TLS client set-up shared by every outgoing connection: one context that trusts
// the system roots, and the per-connection peer check (SNI and host name, or address).
#include <boost/asio/ssl/context.hpp>

#include <string>

namespace qaro::net {

// Created on first use; verifies peers against the system's trust store
// (SSL_CERT_FILE / SSL_CERT_DIR are honoured, as everywhere with OpenSSL).
boost::asio::ssl::context& tlsClientContext();

// Sets SNI and the expected name for a host name, or the expected address for an IP
// literal. False when OpenSSL refuses the value.
bool prepareTlsPeerCheck(SSL* ssl, const std::string& host, bool hostIsAddress);

}  // namespace qaro::net
