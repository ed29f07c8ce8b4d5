/*
 * Builds an X.509 certificate in memory with OpenSSL, signs it and writes it, followed by its
 * issuers' chain, and its fresh private key as PEM files. The signer is the certificate's own key,
 * a given authority or the test CA. An atomic counter supplies both the serial number and the file
 * names, so concurrent calls do not collide. A failed step that is checked ends in an exception,
 * with the OpenSSL error queue emptied first.
 */
#include "support/tls_certs.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <ctime>
#include <stdexcept>
#include <utility>

#include "common/ssl_handles.h"
#include "support/certs.h"
#include "support/process.h"

namespace zelkor::test {

namespace {

[[noreturn]] void fail(const std::string& what) {
  ERR_clear_error();
  throw std::runtime_error("leaf certificate: " + what);
}

// The null arguments ask OpenSSL for a newly allocated object with default passphrase handling. A
// file that opens but does not parse gives null, which the caller has to check.
template <typename Reader>
auto read_pem(const std::string& path, Reader reader) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) fail("cannot read " + path);
  return reader(bio.get(), nullptr, nullptr, nullptr);
}

// A value starting with "critical," sets the critical flag. X509_add_ext stores a copy, so the
// extension made here is still freed; -1 appends it after the earlier ones.
void add_extension(X509* x, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) fail("cannot make the extension " + value);
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

LeafCert make_leaf_cert(const LeafOptions& o) {
  const CertFiles& c = test_certs();
  // The issuer's file holds its own chain after it: the first certificate is the issuer.
  X509Ptr ca(read_pem(o.issuer ? o.issuer->cert : c.ca_cert, PEM_read_bio_X509));
  EvpPkeyPtr ca_key(read_pem(o.issuer ? o.issuer->key : c.ca_key, PEM_read_bio_PrivateKey));
  EvpPkeyPtr key(EVP_EC_gen("P-256"));
  X509Ptr x(X509_new());
  if (!ca || !ca_key || !key || !x) fail("cannot set up the keys");

  static std::atomic<long> serial{5000};
  const long n = serial++;
  const std::int64_t now = std::time(nullptr);
  LeafCert out;
  // Both ends count from now, not from each other: the defaults give now - 3600 and now + 2592000.
  out.not_before = now + o.valid_from.count();
  out.not_after = now + o.valid_for.count();
  // The field is zero-based: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), n);
  ASN1_TIME_set(X509_getm_notBefore(x.get()), static_cast<time_t>(out.not_before));
  ASN1_TIME_set(X509_getm_notAfter(x.get()), static_cast<time_t>(out.not_after));
  X509_set_pubkey(x.get(), key.get());
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(o.common_name.c_str()), -1, -1,
                             0);
  X509* issuer = o.self_signed ? x.get() : ca.get();
  // Needs the subject set above, since a self-signed certificate copies its own subject as issuer.
  X509_set_issuer_name(x.get(), X509_get_subject_name(issuer));
  if (o.authority) {
    add_extension(x.get(), issuer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(x.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(x.get(), issuer, NID_basic_constraints, "CA:FALSE");
    add_extension(x.get(), issuer, NID_ext_key_usage, "serverAuth");
  }
  if (!o.alt_names.empty()) add_extension(x.get(), issuer, NID_subject_alt_name, o.alt_names);
  // Signing comes last because the signature covers every field and extension set before it.
  if (X509_sign(x.get(), o.self_signed ? key.get() : ca_key.get(), EVP_sha256()) == 0) {
    fail("cannot sign");
  }

  out.cert = c.dir + "/leaf-" + std::to_string(n) + ".crt";
  out.key = c.dir + "/leaf-" + std::to_string(n) + ".key";
  BioPtr cert_out(BIO_new_file(out.cert.c_str(), "w"));
  BioPtr key_out(BIO_new_file(out.key.c_str(), "w"));
  // The issuer's whole file is appended, so a leaf under an authority signed by the test CA holds
  // three certificates: leaf, authority, CA.
  const std::string chain = o.self_signed ? "" : read_file(o.issuer ? o.issuer->cert : c.ca_cert);
  if (!cert_out || !key_out || PEM_write_bio_X509(cert_out.get(), x.get()) != 1 ||
      BIO_write(cert_out.get(), chain.data(), static_cast<int>(chain.size())) !=
          static_cast<int>(chain.size()) ||
      PEM_write_bio_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1) {
    fail("cannot write the files");
  }
  return out;
}

// The zero time gives "1970-01-01". gmtime_r fills a local struct, so concurrent calls share
// nothing.
std::string utc_date(std::int64_t when) {
  const auto t = static_cast<std::time_t>(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace zelkor::test
