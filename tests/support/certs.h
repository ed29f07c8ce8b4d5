#pragma once
// Test certificates, made once per test program with the openssl command line in a temp dir:
// a CA with a server certificate for 127.0.0.1/localhost and a client certificate, a second
// (untrusted) CA with its own server certificate, and a server certificate of the first CA for
// another host name. Thread-safe first use; the files live until the program ends. Certificates
// with an exact lifetime are made on demand.

#include <chrono>
#include <cstdint>
#include <string>

namespace zelkor::test {

struct CertFiles {
  std::string dir;
  std::string ca_cert;  // the trusted CA
  std::string ca_key;
  std::string server_cert;  // CN localhost, SAN DNS:localhost, IP:127.0.0.1
  std::string server_key;
  std::string client_cert;  // CN zelkord-client, for client authentication
  std::string client_key;
  std::string client_combined;    // client certificate followed by its key, in one file
  std::string other_ca_cert;      // a CA nobody trusts
  std::string other_server_cert;  // localhost/127.0.0.1, signed by the other CA
  std::string other_server_key;
  std::string wrong_host_cert;  // signed by the trusted CA, for "wrong.example" only
  std::string wrong_host_key;
};

const CertFiles& test_certs();

// A server certificate of the trusted CA for localhost/127.0.0.1 (and its key) whose notAfter
// lies `lifetime` from now, to the second; made with the OpenSSL library on each call, in the
// same temp dir. The file holds the chain as servers send it: the certificate, then the CA's,
// which expires in 30 days. `not_after` is the certificate's notAfter in Unix time.
struct ExpiringCert {
  std::string cert;
  std::string key;
  std::int64_t not_after = 0;
  std::string not_after_date() const;  // YYYY-MM-DD, UTC
};
ExpiringCert server_cert_expiring_in(std::chrono::seconds lifetime);

}  // namespace zelkor::test
