#pragma once
// A certificate authority and server certificates for TLS tests, made once per process
// in a temporary folder with the `openssl` command and removed at exit.
#include <string>

namespace qaro::test {

struct TestCa {
  std::string caCertFile;      // PEM of the CA
  std::string serverCertFile;  // signed by the CA; SANs: IP:127.0.0.1, DNS:localhost, DNS:engine.example.test
  std::string serverKeyFile;
  std::string untrustedCertFile, untrustedKeyFile;  // self-signed, same SANs, not trusted by the CA

  // Throws std::runtime_error when the certificates cannot be made.
  static const TestCa& get();
};

}  // namespace qaro::test
