// Certificates for TLS tests, made with the openssl command at test time in a
// temporary directory: a test CA, a receiver certificate for "localhost" and 127.0.0.1
// signed by it, a client certificate signed by it, and a receiver certificate for
// another name (for host-check failures). All keys are unencrypted PEM.
#pragma once

#include <string>

namespace rookwatchd::testing {

struct TestCerts {
  std::string dir;
  std::string ca_cert;
  std::string server_cert;  // CN/SAN localhost, IP 127.0.0.1 and 127.0.5.1-127.0.5.8
  std::string server_key;
  std::string client_cert;
  std::string client_key;
  std::string wrong_name_cert;  // SAN only "elsewhere.invalid"
  std::string wrong_name_key;
};

// Made once per process and kept until it ends.
const TestCerts& test_certs();

// A receiver certificate and key for one more address (an IPv4 literal), signed by the
// test CA; made on first use per address and kept until the process ends.
struct IssuedCert {
  std::string cert;
  std::string key;
};
IssuedCert server_cert_for(const std::string& ip);

}  // namespace rookwatchd::testing
