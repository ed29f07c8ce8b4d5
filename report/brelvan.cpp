#include "report/brelvan.h"


#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <system_error>
#include <vector>

#include "common/errors.h"
#include "common/telemetry.h"

namespace zelkor {

namespace {

// ---- texts ----

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one.
std::size_t utf8_sequence(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len = 0;
  std::uint32_t cp = 0;
  std::uint32_t min = 0;
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// The first `max_chars` characters of `in` (all when max_chars is npos), with every byte that
// does not belong to a UTF-8 sequence replaced by U+FFFD. `count` receives the characters kept.
std::string cut_chars(std::string_view in, std::size_t max_chars, std::size_t& count) {
  std::string out;
  out.reserve(in.size() < 1024 ? in.size() : 1024);
  count = 0;
  std::size_t i = 0;
  while (i < in.size() && count < max_chars) {
    const std::size_t len = utf8_sequence(in.substr(i));
    if (len == 0) {
      out += REPLACEMENT;
      i += 1;
    } else {
      out.append(in.substr(i, len));
      i += len;
    }
    ++count;
  }
  return out;
}

std::string text_option(const std::optional<Value>& opt, std::string_view what,
                        std::size_t max_chars, std::size_t& count) {
  if (!opt) {
    count = 0;
    return {};
  }
  if (!opt->is_string()) throw InvalidArgument(fmt::format("Event {} is not text", what));
  return cut_chars(opt->get_ref<const std::string&>(), max_chars, count);
}

std::string machine_hostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

// ---- packet ----

std::uint32_t fit32(std::int64_t v, std::string_view what) {
  if (v < 0 || v > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
    throw InvalidArgument(
        fmt::format("Event {} {} does not fit an unsigned 32-bit field", what, v));
  }
  return static_cast<std::uint32_t>(v);
}

void put_be(std::string& out, std::size_t at, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[at + static_cast<std::size_t>(i)] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
}

std::uint64_t get_be(std::string_view in, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(in[at + i]);
  return v;
}

void put_text(std::string& out, std::size_t at, const std::string& text, std::size_t width) {
  out.replace(at, std::min(text.size(), width), text, 0, std::min(text.size(), width));
}

std::string get_text(std::string_view in, std::size_t at, std::size_t width) {
  std::string_view field = in.substr(at, width);
  return std::string(field.substr(0, field.find('\0')));
}

// ---- TLS ----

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

// ---- sockets ----

using SteadyTime = std::chrono::steady_clock::time_point;

// Waits for the events on fd until the deadline; true when any event (or an error) came.
bool wait_fd(int fd, short events, SteadyTime deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

bool connect_before(int fd, const sockaddr* addr, socklen_t len, SteadyTime deadline) {
  if (::connect(fd, addr, len) == 0) return true;
  if (errno != EINPROGRESS && errno != EINTR) return false;
  if (!wait_fd(fd, POLLOUT, deadline)) return false;
  int err = 0;
  socklen_t elen = sizeof err;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err == 0;
}

// Drives a non-blocking TLS call to its end before the deadline.
template <typename Op>
bool tls_until(SSL* ssl, int fd, SteadyTime deadline, Op op) {
  for (;;) {
    ERR_clear_error();
    const int r = op();
    if (r > 0) return true;
    const int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ) {
      if (!wait_fd(fd, POLLIN, deadline)) return false;
    } else if (e == SSL_ERROR_WANT_WRITE) {
      if (!wait_fd(fd, POLLOUT, deadline)) return false;
    } else {
      ERR_clear_error();
      return false;
    }
  }
}

UniqueFd new_socket() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) {
    throw std::system_error(errno, std::system_category(),
                            "cannot create a socket for the alert server");
  }
  return fd;
}

}  // namespace

// ---- BrelvanEvent ----

std::int64_t whole_number(const Value& v, std::string_view what) {
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() >
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw InvalidArgument(fmt::format("{} is too large", what));
    }
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) {
      throw InvalidArgument(fmt::format("{} is not a whole number", what));
    }
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) {
    // Decimal text: optional blanks around, one optional sign, then digits only.
    std::string_view s = v.get_ref<const std::string&>();
    const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    const bool negative = !s.empty() && s.front() == '-';
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (!s.empty() && end == s.data() + s.size() && ec == std::errc()) {
      const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      if (n <= limit)
        return negative ? -static_cast<std::int64_t>(n) : static_cast<std::int64_t>(n);
      if (negative && n == limit + 1) return std::numeric_limits<std::int64_t>::min();
      throw InvalidArgument(fmt::format("{} is too large", what));
    }
    if (ec == std::errc::result_out_of_range)
      throw InvalidArgument(fmt::format("{} is too large", what));
  }
  throw InvalidArgument(fmt::format("{} is not a whole number", what));
}

BrelvanEvent::BrelvanEvent(const BrelvanEventOptions& opts)
    : flags_(whole_number(opts.flags, "Event flags")), rc_(whole_number(opts.rc, "Event rc")) {
  const auto& clock = opts.clock ? *opts.clock : *system_clock();
  timestamp_ = static_cast<std::int64_t>(std::floor(clock.wall()));
  std::size_t count = 0;
  // The machine's own name is taken whole; only the packet's byte cut applies to it.
  hostname_ = opts.hostname ? text_option(opts.hostname, "hostname", BRELVAN_HOSTNAME_LEN, count)
                            : cut_chars(machine_hostname(), std::string_view::npos, count);
  objectname_ = text_option(opts.object, "object", BRELVAN_OBJECTNAME_LEN, count);
  data_ = text_option(opts.data, "data", BRELVAN_DATA_LEN, count);
  datalen_ = static_cast<std::int64_t>(count);
}

std::string BrelvanEvent::serialize() const {
  std::string out(BRELVAN_EVENT_PACKET_SIZE, '\0');
  put_be(out, 0, fit32(flags_, "flags"), 4);
  put_be(out, 4, fit32(rc_, "rc"), 4);
  if (timestamp_ < 0) {
    throw InvalidArgument(
        fmt::format("Event timestamp {} does not fit an unsigned 64-bit field", timestamp_));
  }
  put_be(out, 8, static_cast<std::uint64_t>(timestamp_), 8);
  put_be(out, 16, fit32(datalen_, "datalen"), 4);
  put_text(out, 20, hostname_, BRELVAN_HOSTNAME_LEN);
  put_text(out, 84, objectname_, BRELVAN_OBJECTNAME_LEN);
  put_text(out, 148, data_, BRELVAN_DATA_LEN);
  // Bytes 404..407, the trailing word, stay zero.
  return out;
}

BrelvanPacket parse_brelvan_packet(std::string_view packet) {
  if (packet.size() != BRELVAN_EVENT_PACKET_SIZE) {
    throw InvalidArgument(fmt::format("An alert event packet has {} bytes, not {}", packet.size(),
                                      BRELVAN_EVENT_PACKET_SIZE));
  }
  BrelvanPacket p;
  p.flags = static_cast<std::uint32_t>(get_be(packet, 0, 4));
  p.rc = static_cast<std::uint32_t>(get_be(packet, 4, 4));
  p.timestamp = get_be(packet, 8, 8);
  p.datalen = static_cast<std::uint32_t>(get_be(packet, 16, 4));
  p.hostname = get_text(packet, 20, BRELVAN_HOSTNAME_LEN);
  p.objectname = get_text(packet, 84, BRELVAN_OBJECTNAME_LEN);
  p.data = get_text(packet, 148, BRELVAN_DATA_LEN);
  p.trailer = static_cast<std::uint32_t>(get_be(packet, 404, 4));
  return p;
}

// ---- TLS context ----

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
      path, group && others ? "its group and others" : group ? "its group" : "others",
      st.st_mode & 07777);
}

// ---- BrelvanClient ----

BrelvanClient::BrelvanClient(BrelvanClientOptions opts) : opts_(std::move(opts)) {
  if (opts_.port < 1 || opts_.port > 65535) {
    throw InvalidArgument(fmt::format("Alert server port {} is not from 1 to 65535", opts_.port));
  }
  _reconnect();
}

BrelvanClient::~BrelvanClient() { close(); }

void BrelvanClient::_recreate_ssl_context() {
  ctx_ = make_brelvan_tls_context(opts_.cert, opts_.key, opts_.cacert);
}

void BrelvanClient::_reconnect() {
  close();
  if (!ctx_) _recreate_ssl_context();
  UniqueFd fd = new_socket();
  if (opts_.host.empty()) return;

  const auto deadline = std::chrono::steady_clock::now() + opts_.connect_timeout;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(opts_.port);
  if (::getaddrinfo(opts_.host.c_str(), port.c_str(), &hints, &found) != 0) return;
  AddrinfoPtr addrs(found);

  bool tcp_up = false;
  for (const addrinfo* a = addrs.get(); a != nullptr && !tcp_up; a = a->ai_next) {
    if (!fd) {
      fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (!fd) return;
    }
    tcp_up = connect_before(fd.get(), a->ai_addr, a->ai_addrlen, deadline);
    if (!tcp_up) fd.reset();
  }
  if (!tcp_up) return;
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // one packet, sent now

  ERR_clear_error();
  SslPtr ssl(SSL_new(ctx_.get()));
  if (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1) {
    ERR_clear_error();
    return;
  }
  in_addr ip{};
  if (::inet_pton(AF_INET, opts_.host.c_str(), &ip) == 1) {
    // An address is checked against the certificate's IP entries; SNI carries no addresses.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), opts_.host.c_str()) != 1) return;
  } else {
    SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set_tlsext_host_name(ssl.get(), opts_.host.c_str()) != 1 ||
        SSL_set1_host(ssl.get(), opts_.host.c_str()) != 1) {
      ERR_clear_error();
      return;
    }
  }
  SSL* s = ssl.get();
  if (!tls_until(s, fd.get(), deadline, [s] { return SSL_connect(s); })) return;

  fd_ = std::move(fd);
  ssl_ = std::move(ssl);
  broken_ = false;
}

bool BrelvanClient::_peer_gone() const {
  // The server never sends after the handshake (but session tickets), so an end of its stream or
  // an error means it has closed: writing now would be accepted locally and lost.
  pollfd p{fd_.get(), POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool BrelvanClient::_write_packet(const std::string& packet) {
  if (!ssl_) return false;
  if (_peer_gone()) {
    broken_ = true;
    return false;
  }
  // Partial writes are off, so SSL_write takes the whole packet or fails; after WANT_WRITE it
  // is retried with the same buffer, which continues the same record.
  SSL* s = ssl_.get();
  const auto deadline = std::chrono::steady_clock::now() + opts_.write_timeout;
  const bool ok = tls_until(s, fd_.get(), deadline, [s, &packet] {
    return SSL_write(s, packet.data(), static_cast<int>(packet.size()));
  });
  if (!ok) broken_ = true;
  return ok;
}

bool BrelvanClient::_deliver(const std::string& packet) {
  // An empty packet (an event that cannot be serialized) fails both attempts.
  Telemetry* const counting = telemetry();
  if (!ssl_) _reconnect();
  if (!packet.empty() && _write_packet(packet)) {
    if (counting) counting->alert_sent();
    return true;
  }
  try {
    _reconnect();
  } catch (const std::exception&) {
    // Left unconnected; the second attempt fails and is reported below.
  }
  if (!packet.empty() && _write_packet(packet)) {
    if (counting) counting->alert_sent();
    return true;
  }
  if (counting) counting->alert_failed();
  std::fwrite(BRELVAN_SEND_FAILED_TEXT.data(), 1, BRELVAN_SEND_FAILED_TEXT.size(), stderr);
  std::fflush(stderr);
  return false;
}

void BrelvanClient::send_event(const BrelvanEvent& event) {
  std::string packet;
  try {
    packet = event.serialize();
  } catch (const InvalidArgument&) {
    packet.clear();
  }
  _deliver(packet);
}

bool BrelvanClient::send_packet(const std::string& packet) { return _deliver(packet); }

void BrelvanClient::close() {
  if (!ssl_) return;
  if (!broken_) {
    ERR_clear_error();
    SSL_shutdown(ssl_.get());  // one non-blocking try at close_notify; the result does not matter
  }
  ::shutdown(fd_.get(), SHUT_WR);
  // Unread bytes (the server's session tickets) would turn the close into a reset, and a reset
  // can make the server discard events it has not read yet; so they are discarded here.
  char buf[4096];
  for (int i = 0; i < 64 && ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT) > 0; ++i) {
  }
  ssl_.reset();
  fd_.reset();
  ERR_clear_error();
  broken_ = false;
}

}  // namespace zelkor
