#include "test_certs.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>

namespace rookwatchd::testing {
namespace {

void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("test certificates: command failed: " + command);
  }
}

// A key and a certificate signed by the test CA, with the given subject alternative
// names.
void issue(const TestCerts& c, const std::string& name, const std::string& cn,
           const std::string& san, const std::string& usage) {
  const std::string base = c.dir + "/" + name;
  {
    // The inner block closes the stream, so the extension file is complete on disk before openssl
    // reads it.
    std::ofstream ext(base + ".ext");
    ext << "subjectAltName=" << san << "\nextendedKeyUsage=" << usage << "\n";
  }
  // -nodes leaves the key unencrypted, so neither openssl nor a server loading it needs a
  // passphrase.
  run("openssl req -new -newkey rsa:2048 -nodes -keyout " + base + ".key -out " + base +
      ".csr -subj /CN=" + cn);
  run("openssl x509 -req -in " + base + ".csr -CA " + c.ca_cert + " -CAkey " + c.dir +
      "/ca.key -CAcreateserial -days 3650 -sha256 -extfile " + base + ".ext -out " + base + ".pem");
}

TestCerts make() {
  char templ[] = "/tmp/rw-certs-XXXXXX";
  if (::mkdtemp(templ) == nullptr) throw std::runtime_error("mkdtemp failed");
  TestCerts c;
  c.dir = templ;
  c.ca_cert = c.dir + "/ca.pem";
  run("openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -keyout " + c.dir + "/ca.key -out " +
      c.ca_cert + " -subj /CN=rookwatchd-test-ca");
  // 127.0.5.1 to 127.0.5.8 are in it too, for receivers reached by an address the
  // certificate names; a receiver on port 5011 gets server_cert_for() its own address.
  std::string server_san = "DNS:localhost,IP:127.0.0.1";
  for (int n = 1; n <= 8; ++n) server_san += ",IP:127.0.5." + std::to_string(n);
  issue(c, "server", "localhost", server_san, "serverAuth");
  issue(c, "client", "rookwatchd-test-client", "DNS:client.invalid", "clientAuth");
  // Signed by the same CA as the others, so a client trusting that CA can reject it for the host
  // name alone.
  issue(c, "wrong", "elsewhere.invalid", "DNS:elsewhere.invalid", "serverAuth");
  c.server_cert = c.dir + "/server.pem";
  c.server_key = c.dir + "/server.key";
  c.client_cert = c.dir + "/client.pem";
  c.client_key = c.dir + "/client.key";
  c.wrong_name_cert = c.dir + "/wrong.pem";
  c.wrong_name_key = c.dir + "/wrong.key";
  return c;
}

}  // namespace

const TestCerts& test_certs() {
  // Initialisation of a local static is thread-safe and runs once; if make() throws, the next call
  // tries again.
  static const TestCerts certs = make();
  return certs;
}

IssuedCert server_cert_for(const std::string& ip) {
  static std::mutex mu;
  static std::map<std::string, IssuedCert> issued;
  const TestCerts& c = test_certs();
  // Held while openssl runs, so two threads asking for the same address cannot write the same
  // files at once. Requests for other addresses wait as well.
  std::lock_guard<std::mutex> lock(mu);
  if (const auto it = issued.find(ip); it != issued.end()) return it->second;
  const std::string name = "server-" + ip;
  issue(c, name, ip, "IP:" + ip, "serverAuth");
  IssuedCert cert{c.dir + "/" + name + ".pem", c.dir + "/" + name + ".key"};
  issued.emplace(ip, cert);
  return cert;
}

}  // namespace rookwatchd::testing
