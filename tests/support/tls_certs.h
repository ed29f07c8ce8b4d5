#pragma once
// Test support: server certificates beyond those of certs.h, made with the OpenSSL library on
// each call in certs.h's temp dir: any names, any validity window (in the past, the future or
// around now) and self-signed ones. Thread-safe; the files live until the program ends.

#include <chrono>
#include <cstdint>
#include <string>

namespace zelkor::test {

struct LeafOptions {
  std::string common_name = "localhost";
  std::string alt_names = "DNS:localhost,IP:127.0.0.1";          // subjectAltName
  std::chrono::seconds valid_from = std::chrono::hours(-1);      // notBefore, from now
  std::chrono::seconds valid_for = std::chrono::hours(24 * 30);  // notAfter, from now
  // Signed by its own key instead of the trusted CA of certs.h.
  bool self_signed = false;
  // An authority (CA:TRUE, for signing certificates) instead of a server's certificate.
  bool authority = false;
  // Signed by this authority (made with `authority`) instead of the trusted CA of certs.h.
  const struct LeafCert* issuer = nullptr;
};

// The certificate file holds the chain as servers send it: the certificate, then its issuers'
// up to and with the trusted CA of certs.h (none when self-signed). `not_before` and `not_after`
// are Unix times.
struct LeafCert {
  std::string cert;
  std::string key;
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
};

LeafCert make_leaf_cert(const LeafOptions& options = {});

// YYYY-MM-DD (UTC) of a Unix time.
std::string utc_date(std::int64_t when);

}  // namespace zelkor::test
