/*
 * Makes the certificates in two ways. The fixed set comes from the openssl program, run once
 * through generate() and kept by test_certs(); certificates with a chosen lifetime are built in
 * memory with the OpenSSL library and signed by the CA of that set. Both kinds are written to the
 * same directory. A CA must exist before its leaves, since signing reads the CA's certificate and
 * key from disk.
 */
#include "support/certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "common/ssl_handles.h"
#include "support/process.h"

namespace zelkor::test {

namespace {

// Runs the openssl program with these arguments and waits up to 60 seconds. Any status but 0
// raises, with the whole command in the message, so later steps can rely on the files.
void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  if (run_command(argv, std::chrono::seconds(60)) != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    throw std::runtime_error("certificate generation failed: " + cmd);
  }
}

// -x509 makes the certificate self-signed in one step, and -nodes leaves the key without a
// passphrase so that nothing prompts. CA:TRUE and keyCertSign are what let a verifier accept it as
// an issuer.
void make_ca(const std::string& dir, const std::string& name, const std::string& cn) {
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj", "/CN=" + cn,
           "-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".crt", "-addext",
           "basicConstraints=critical,CA:TRUE", "-addext",
           "keyUsage=critical,keyCertSign,cRLSign"});
}

// Works in two openssl runs: the first makes a key and a signing request, the second has the CA
// sign it. `name` is the stem of every file written, so it must be unique within the directory.
void make_leaf(const std::string& dir, const std::string& ca, const std::string& name,
               const std::string& cn, const std::string& ext) {
  const std::string base = dir + "/" + name;
  openssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + cn, "-keyout", base + ".key",
           "-out", base + ".csr"});
  // The extensions go in at signing time and are read from this file, so it is written and closed
  // before the second run.
  std::string extfile = base + ".ext";
  {
    FILE* f = std::fopen(extfile.c_str(), "w");
    std::fputs(ext.c_str(), f);
    std::fclose(f);
  }
  openssl({"x509", "-req", "-in", base + ".csr", "-CA", dir + "/" + ca + ".crt", "-CAkey",
           dir + "/" + ca + ".key", "-CAcreateserial", "-days", "30", "-out", base + ".crt",
           "-extfile", extfile});
}

CertFiles generate() {
  // Static, so the directory outlasts this call; the paths returned below point into it.
  static TempDir dir("zelkor-certs");
  const std::string d = dir.path();
  const std::string server_ext =
      "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
      "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n";
  make_ca(d, "ca", "Zelkor Test CA");
  make_ca(d, "other-ca", "Other Test CA");
  make_leaf(d, "ca", "server", "localhost", server_ext);
  make_leaf(d, "ca", "client", "zelkord-client",
            "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=clientAuth\n");
  // Same host names as "server" but another issuer, so a client that refuses it does so over the
  // CA. The next one is the reverse: the right CA and the wrong name.
  make_leaf(d, "other-ca", "other-server", "localhost", server_ext);
  make_leaf(d, "ca", "wrong-host", "wrong.example",
            "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
            "subjectAltName=DNS:wrong.example\n");
  CertFiles c;
  c.dir = d;
  c.ca_cert = d + "/ca.crt";
  c.ca_key = d + "/ca.key";
  c.server_cert = d + "/server.crt";
  c.server_key = d + "/server.key";
  c.client_cert = d + "/client.crt";
  c.client_key = d + "/client.key";
  c.client_combined =
      dir.write("client-combined.pem", read_file(c.client_cert) + read_file(c.client_key));
  c.other_ca_cert = d + "/other-ca.crt";
  c.other_server_cert = d + "/other-server.crt";
  c.other_server_key = d + "/other-server.key";
  c.wrong_host_cert = d + "/wrong-host.crt";
  c.wrong_host_key = d + "/wrong-host.key";
  return c;
}

}  // namespace

// The static is initialised once even when threads race for it. If generate() throws, it stays
// uninitialised and the next call tries again.
const CertFiles& test_certs() {
  static const CertFiles certs = generate();
  return certs;
}

// Uses gmtime_r so that the machine's time zone can't shift the day.
std::string ExpiringCert::not_after_date() const {
  const auto when = static_cast<std::time_t>(not_after);
  std::tm tm{};
  gmtime_r(&when, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Builds, signs and writes a new certificate with its own P-256 key on each call. The first call
// may also have to make the fixed set, which takes longer.
ExpiringCert server_cert_expiring_in(std::chrono::seconds lifetime) {
  const CertFiles& c = test_certs();
  // Does not return: it throws, so code after a failed check may rely on the pointer.
  auto fail = [](const char* what) -> void {
    throw std::runtime_error(std::string("expiring certificate: ") + what);
  };
  auto read_pem = [&](const std::string& path, auto reader) {
    BioPtr bio(BIO_new_file(path.c_str(), "r"));
    if (!bio) fail("cannot read the CA");
    return reader(bio.get(), nullptr, nullptr, nullptr);
  };
  X509Ptr ca(read_pem(c.ca_cert, PEM_read_bio_X509));
  EvpPkeyPtr ca_key(read_pem(c.ca_key, PEM_read_bio_PrivateKey));
  EvpPkeyPtr key(EVP_EC_gen("P-256"));
  X509Ptr x(X509_new());
  if (!ca || !ca_key || !key || !x) fail("cannot set up the keys");

  // The number serves as serial and as part of the file names, so calls from several threads never
  // share either.
  static std::atomic<long> serial{1000};
  const long n = serial++;
  const std::int64_t now = std::time(nullptr);
  const std::int64_t not_after = now + lifetime.count();
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), n);
  // Starts an hour back, so the certificate is already valid for a peer whose clock is slightly
  // behind.
  ASN1_TIME_set(X509_getm_notBefore(x.get()), static_cast<time_t>(now - 3600));
  ASN1_TIME_set(X509_getm_notAfter(x.get()), static_cast<time_t>(not_after));
  X509_set_pubkey(x.get(), key.get());
  // Points into the certificate, which keeps ownership: the entry added next changes the subject
  // directly, and the pointer must not be freed.
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x.get(), X509_get_subject_name(ca.get()));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, ca.get(), x.get(), nullptr, nullptr, 0);
  for (auto [nid, value] :
       {std::pair{NID_basic_constraints, "CA:FALSE"}, std::pair{NID_ext_key_usage, "serverAuth"},
        std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) fail("cannot make an extension");
    // The certificate stores its own copy, so the extension made here is freed afterwards.
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last, because the signature covers every field and extension set above.
  if (X509_sign(x.get(), ca_key.get(), EVP_sha256()) == 0) fail("cannot sign");

  ExpiringCert out;
  out.cert = c.dir + "/expiring-" + std::to_string(n) + ".crt";
  out.key = c.dir + "/expiring-" + std::to_string(n) + ".key";
  out.not_after = not_after;
  BioPtr cert_out(BIO_new_file(out.cert.c_str(), "w"));
  BioPtr key_out(BIO_new_file(out.key.c_str(), "w"));
  if (!cert_out || !key_out || PEM_write_bio_X509(cert_out.get(), x.get()) != 1 ||
      PEM_write_bio_X509(cert_out.get(), ca.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1) {
    fail("cannot write the files");
  }
  return out;
}

}  // namespace zelkor::test
