#include "report/tls_context.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include "common/handles.h"

namespace zelkor {

namespace {

int no_pass_phrase(char*, int, int, void*) { return 0; }

// The reason of the latest OpenSSL error, clearing the queue.
std::string openssl_reason() {
  unsigned long err = 0;
  unsigned long last = 0;
  while ((err = ERR_get_error()) != 0) last = err;
  if (last == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(last);
  return reason ? reason : fmt::format("error {:#x}", last);
}

// Memory that is wiped before it is given back, for the bytes of files that may hold a key: a
// buffer outgrown while reading is wiped too, so no copy of the key stays behind in the heap.
template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) {
    OPENSSL_cleanse(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const {
    return true;
  }
};

using PemBytes = std::vector<char, WipingAllocator<char>>;

PemBytes read_pem_file(TlsSetupError::File which, const std::string& path) {
  if (path.empty()) throw TlsSetupError(which, path, "no file given");
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    throw TlsSetupError(which, path, "cannot be read: " + std::system_category().message(errno));
  }
  PemBytes data;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.reserve(static_cast<std::size_t>(st.st_size) + 1);
  }
  // Read straight into the buffer, so that no other copy of the bytes is made; the room reserved
  // for the file's size is filled first.
  for (;;) {
    const std::size_t used = data.size();
    const std::size_t want = data.capacity() > used ? data.capacity() - used : 16384;
    data.resize(used + want);
    const ssize_t n = ::read(fd.get(), data.data() + used, want);
    if (n < 0 && errno == EINTR) {
      data.resize(used);
      continue;
    }
    if (n < 0) {
      throw TlsSetupError(which, path, "cannot be read: " + std::system_category().message(errno));
    }
    data.resize(used + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  return data;
}

BioPtr memory_bio(const PemBytes& data) {
  BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  if (!bio) throw std::bad_alloc();
  return bio;
}

// True when the PEM reader stopped because no further PEM block follows (the normal end).
bool pem_at_end() {
  const unsigned long err = ERR_peek_last_error();
  if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
    ERR_clear_error();
    return true;
  }
  return false;
}

void load_chain(SSL_CTX* ctx, const std::string& path, const PemBytes& data) {
  using File = TlsSetupError::File;
  BioPtr bio = memory_bio(data);
  X509Ptr leaf(PEM_read_bio_X509_AUX(bio.get(), nullptr, no_pass_phrase, nullptr));
  if (!leaf) {
    throw TlsSetupError(File::cert, path,
                        "no PEM certificate in the file (" + openssl_reason() + ")");
  }
  if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1) {
    throw TlsSetupError(File::cert, path,
                        "the certificate cannot be used (" + openssl_reason() + ")");
  }
  // Intermediate certificates follow the leaf; other PEM blocks (a key) are skipped.
  for (;;) {
    X509Ptr extra(PEM_read_bio_X509(bio.get(), nullptr, no_pass_phrase, nullptr));
    if (!extra) {
      if (pem_at_end()) break;
      throw TlsSetupError(File::cert, path,
                          "a chain certificate is not valid PEM (" + openssl_reason() + ")");
    }
    if (SSL_CTX_add1_chain_cert(ctx, extra.get()) != 1) {
      throw TlsSetupError(File::cert, path,
                          "a chain certificate cannot be used (" + openssl_reason() + ")");
    }
  }
}

void load_key(SSL_CTX* ctx, const std::string& path, const PemBytes& data,
              const std::string& cert_path) {
  using File = TlsSetupError::File;
  BioPtr bio = memory_bio(data);
  // The pass-phrase callback refuses, so a protected key fails instead of prompting on a tty.
  EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_pass_phrase, nullptr));
  if (!key) {
    throw TlsSetupError(
        File::key, path,
        "no PEM private key without a pass phrase in the file (" + openssl_reason() + ")");
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    throw TlsSetupError(File::key, path, "the key does not match the certificate in " + cert_path);
  }
}

void load_trust(SSL_CTX* ctx, const std::string& path) {
  using File = TlsSetupError::File;
  if (path.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      throw TlsSetupError(File::cacert, "(default trust store)",
                          "cannot be loaded (" + openssl_reason() + ")");
    }
    return;
  }
  const PemBytes data = read_pem_file(File::cacert, path);
  BioPtr bio = memory_bio(data);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int count = 0;
  for (;;) {
    X509Ptr ca(PEM_read_bio_X509_AUX(bio.get(), nullptr, no_pass_phrase, nullptr));
    if (!ca) {
      if (count > 0 && pem_at_end()) break;
      throw TlsSetupError(
          File::cacert, path,
          (count == 0 ? "no PEM certificate in the file (" : "a certificate is not valid PEM (") +
              openssl_reason() + ")");
    }
    if (X509_STORE_add_cert(store, ca.get()) != 1) ERR_clear_error();  // a duplicate is fine
    ++count;
  }
}

}  // namespace

TlsSetupError::TlsSetupError(File which, std::string path, std::string reason)
    : std::runtime_error(path + ": " + reason),
      which_(which),
      path_(std::move(path)),
      reason_(std::move(reason)) {}

SslCtxPtr make_brelvan_tls_context(const std::string& cert, const std::string& key,
                                   const std::string& cacert) {
  // Both buffers are wiped when they go, on success or failure alike.
  const PemBytes cert_data = read_pem_file(TlsSetupError::File::cert, cert);
  const std::string& key_path = key.empty() ? cert : key;
  const PemBytes key_file = key.empty() ? PemBytes() : read_pem_file(TlsSetupError::File::key, key);
  const PemBytes& key_data = key.empty() ? cert_data : key_file;

  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) throw std::runtime_error("cannot create a TLS context: " + openssl_reason());
  // Set here rather than left to the system's policy, which may still allow TLS 1.0 and 1.1.
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    throw std::runtime_error("cannot require TLS 1.2: " + openssl_reason());
  }
  SSL_CTX_set_default_passwd_cb(ctx.get(), no_pass_phrase);
  load_chain(ctx.get(), cert, cert_data);
  load_key(ctx.get(), key_path, key_data, cert);
  load_trust(ctx.get(), cacert);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

std::optional<std::string> key_file_warning(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  const bool group = (st.st_mode & S_IRGRP) != 0;
  const bool others = (st.st_mode & S_IROTH) != 0;
  if (!group && !others) return std::nullopt;
  return fmt::format(
      "{} is readable by {} (mode {:04o}); a private key should be readable by its owner only "
      "(chmod 600)",
      path,
      group && others ? "its group and others"
      : group         ? "its group"
                      : "others",
      st.st_mode & 07777);
}

}  // namespace zelkor
