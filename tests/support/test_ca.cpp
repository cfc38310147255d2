/*
 * Builds a throwaway certificate authority with the openssl command line on the first call to
 * TestCa::get: a CA, a server certificate signed by it, and a separate self-signed certificate the
 * CA does not vouch for. All files live in a fresh temporary folder that is deleted when the
 * process exits. Made declares its folder before its ca, so the folder exists before any openssl
 * command runs and is destroyed after ca.
 */
#include "test_ca.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qaro::test {
namespace {

namespace fs = std::filesystem;

// Subject alternative names shared by the signed and the untrusted certificate, so the two differ
// only in who issued them.
constexpr const char* kNames = "IP:127.0.0.1,DNS:localhost,DNS:engine.example.test";
// P-256 keys are made in milliseconds; every test process makes its own set.
constexpr const char* kNewKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

void run(const fs::path& dir, const std::string& command) {
  const fs::path log = dir / "openssl.log";
  // Each command runs inside dir so relative file names land there; every command's output is
  // appended to one log, which is read back into the exception when a command exits non-zero.
  const std::string line = "cd '" + dir.string() + "' && openssl " + command + " >>'" + log.string() + "' 2>&1";
  if (std::system(line.c_str()) != 0) {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    throw std::runtime_error("openssl " + command + " failed:\n" + text.str());
  }
}

class Folder {
 public:
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "qaro-test-ca-XXXXXX").string();
    // mkdtemp replaces the trailing X characters in place and creates the directory, so the edited
    // pattern is the folder's path.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~Folder() {
    std::error_code ignored;
    // Errors are swallowed because a destructor must not throw.
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct Made {
  Folder folder;
  TestCa ca;

  Made() {
    const fs::path& dir = folder.path();
    run(dir, std::string("req -x509 ") + kNewKey + " -keyout ca.key -out ca.pem -days 30 -subj '/CN=QARO Test CA'" +
                 " -addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign'");
    run(dir, std::string("req -new ") + kNewKey + " -keyout server.key -out server.csr -subj '/CN=engine.example.test'");
    // The extension file turns the signing request into a leaf certificate usable only for server
    // authentication.
    std::ofstream(dir / "server.ext") << "subjectAltName=" << kNames << "\n"
                                      << "basicConstraints=critical,CA:FALSE\n"
                                      << "keyUsage=critical,digitalSignature\n"
                                      << "extendedKeyUsage=serverAuth\n";
    run(dir, "x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 30"
             " -extfile server.ext");
    run(dir, std::string("req -x509 ") + kNewKey + " -keyout untrusted.key -out untrusted.pem -days 30" +
                 " -subj '/CN=untrusted' -addext 'subjectAltName=" + kNames + "'");
    ca.caCertFile = (dir / "ca.pem").string();
    ca.serverCertFile = (dir / "server.pem").string();
    ca.serverKeyFile = (dir / "server.key").string();
    ca.untrustedCertFile = (dir / "untrusted.pem").string();
    ca.untrustedKeyFile = (dir / "untrusted.key").string();
  }
};

}  // namespace

const TestCa& TestCa::get() {
  // A function-local static is built once even under concurrent first calls; if construction
  // throws, the next call tries again.
  static const Made made;
  return made.ca;
}

}  // namespace qaro::test
