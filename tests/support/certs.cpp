#include "support/certs.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "support/process.h"

namespace zelkor::test {

namespace {

void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  if (run_command(argv, std::chrono::seconds(60)) != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    throw std::runtime_error("certificate generation failed: " + cmd);
  }
}

void make_ca(const std::string& dir, const std::string& name, const std::string& cn) {
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj", "/CN=" + cn,
           "-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".crt",
           "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
           "keyUsage=critical,keyCertSign,cRLSign"});
}

void make_leaf(const std::string& dir, const std::string& ca, const std::string& name,
               const std::string& cn, const std::string& ext) {
  const std::string base = dir + "/" + name;
  openssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + cn, "-keyout",
           base + ".key", "-out", base + ".csr"});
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
  c.client_combined = dir.write("client-combined.pem", read_file(c.client_cert) +
                                                           read_file(c.client_key));
  c.other_ca_cert = d + "/other-ca.crt";
  c.other_server_cert = d + "/other-server.crt";
  c.other_server_key = d + "/other-server.key";
  c.wrong_host_cert = d + "/wrong-host.crt";
  c.wrong_host_key = d + "/wrong-host.key";
  return c;
}

}  // namespace

const CertFiles& test_certs() {
  static const CertFiles certs = generate();
  return certs;
}

}  // namespace zelkor::test
