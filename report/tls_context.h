#pragma once
// PEM loading: the alert client's TLS context from the certificate, key and CA files.
// Reads the files on the calling thread (blocking file I/O, no network); keeps no state of its own.

#include <optional>
#include <stdexcept>
#include <string>

#include "common/ssl_handles.h"

namespace zelkor {

// The TLS settings could not be used. which() tells the file that failed, so callers can name
// their own setting; what() is "<path>: <reason>".
class TlsSetupError : public std::runtime_error {
 public:
  enum class File { cert, key, cacert };
  TlsSetupError(File which, std::string path, std::string reason);
  File which() const { return which_; }
  const std::string& path() const { return path_; }
  const std::string& reason() const { return reason_; }

 private:
  File which_;
  std::string path_;
  std::string reason_;
};

// A client TLS context with the certificate chain from `cert`, the private key from `key` (empty:
// from the cert file; no pass phrase), peer verification on, TLS 1.2 at least, and trust from
// `cacert` (empty: OpenSSL's default paths, which honour SSL_CERT_FILE and SSL_CERT_DIR). The
// bytes read from the files are wiped once loaded. Raises TlsSetupError for a missing or
// unreadable file, a file without PEM data, or a key that does not match.
SslCtxPtr make_brelvan_tls_context(const std::string& cert, const std::string& key,
                                   const std::string& cacert);

// A warning text when the key file at `path` is readable by its group or by others ("PATH is
// readable by ... (mode 0640); ..."); nothing when only its owner can read it, or when it cannot be
// looked at (loading the key reports that).
std::optional<std::string> key_file_warning(const std::string& path);

}  // namespace zelkor
