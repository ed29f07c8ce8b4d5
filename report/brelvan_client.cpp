#include "report/brelvan_client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "common/errors.h"
#include "common/net.h"
#include "common/telemetry.h"
#include "report/tls_context.h"

namespace zelkor {

namespace {

// Drives a non-blocking TLS call to its end before the deadline. On a TLS failure `error` gets
// OpenSSL's error code (0 for a timeout or a connection that ended without one).
template <typename Op>
bool tls_until(SSL* ssl, int fd, SteadyTime deadline, const Clock& clock, Op op,
               unsigned long* error = nullptr) {
  for (;;) {
    ERR_clear_error();
    const int r = op();
    if (r > 0) return true;
    const int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      // An error or hang-up on the socket ends the wait too; the next call reports it.
      const short events = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
      if (wait_ready(fd, events, deadline, clock) <= 0) return false;
    } else {
      if (error && e == SSL_ERROR_SSL) *error = ERR_peek_last_error();
      ERR_clear_error();
      return false;
    }
  }
}

// An alert by which the peer refused the certificate it was shown.
bool refused_certificate(int reason) {
  switch (reason) {
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
    case SSL_R_TLSV1_ALERT_ACCESS_DENIED:
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
      return true;
    default:
      return false;
  }
}

std::string reason_text(unsigned long error) {
  const char* r = ERR_reason_error_string(error);
  return r ? r : fmt::format("error {:#x}", error);
}

// Why a handshake failed, saying whose certificate was refused: an alert such as "bad
// certificate" from the server is about this client's certificate, a failed verification here
// about the server's.
std::string handshake_failure(SSL* ssl, unsigned long error, const BrelvanClientOptions& o) {
  const long verify = SSL_get_verify_result(ssl);
  const int reason = ERR_GET_REASON(error);
  if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED || verify != X509_V_OK) {
    const std::string why =
        verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH
            ? "certificate does not name " + o.host
            : std::string(X509_verify_cert_error_string(verify));
    return fmt::format("this client refused the alert server's certificate: {} ({})", why,
                       reason_text(error));
  }
  if (refused_certificate(reason)) {
    return fmt::format("the alert server refused this client's certificate {} ({})", o.cert,
                       reason_text(error));
  }
  return reason_text(error);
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

  const SteadyTime deadline = _bounded(clock_->steady() + opts_.connect_timeout);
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
    tcp_up = connect_before(fd.get(), a->ai_addr, a->ai_addrlen, deadline, *clock_) == 0;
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
  const SteadyTime handshake_start = clock_->steady();
  unsigned long error = 0;
  if (!tls_until(
          s, fd.get(), deadline, *clock_, [s] { return SSL_connect(s); }, &error)) {
    if (error != 0) handshake_failure_ = handshake_failure(s, error, opts_);
    return;
  }
  if (SSL_version(s) == TLS1_3_VERSION) {
    // In TLS 1.3 the server judges the client certificate after the client's part of the
    // handshake is done: a refusal comes as an alert in place of the session tickets. Until one
    // or the other arrives the connection is not counted as up, or an event written now would
    // go into a connection about to be refused and be lost while counted as sent. A server that
    // sends neither is taken as accepting once a wait as long as the handshake has passed.
    const auto took =
        std::max<SteadyTime::duration>(clock_->steady() - handshake_start, BRELVAN_CONFIRM_WAIT);
    const SteadyTime confirm_by = std::min(deadline, clock_->steady() + took);
    if (wait_ready(fd.get(), POLLIN, confirm_by, *clock_) > 0) {
      ERR_clear_error();
      char byte = 0;
      const int r = SSL_peek(s, &byte, 1);
      const int e = SSL_get_error(s, r);
      if (r <= 0 && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        handshake_failure_ =
            e == SSL_ERROR_SSL
                ? handshake_failure(s, ERR_peek_last_error(), opts_)
                : std::string("the alert server ended the connection at the end of the handshake");
        ERR_clear_error();
        return;
      }
      ERR_clear_error();
    }
  }

  fd_ = std::move(fd);
  ssl_ = std::move(ssl);
  broken_ = false;
}

SteadyTime BrelvanClient::_bounded(SteadyTime deadline) const {
  return deadline_ ? std::min(deadline, *deadline_) : deadline;
}

bool BrelvanClient::_peer_gone() const {
  // The server never sends after the handshake (but session tickets), so an end of its stream or
  // an error means it has closed: writing now would be accepted locally and lost.
  const int seen = ready_now(fd_.get(), POLLRDHUP);
  return seen > 0 && (seen & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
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
  const SteadyTime deadline = _bounded(clock_->steady() + opts_.write_timeout);
  const bool ok = tls_until(s, fd_.get(), deadline, *clock_, [s, &packet] {
    return SSL_write(s, packet.data(), static_cast<int>(packet.size()));
  });
  if (!ok) broken_ = true;
  return ok;
}

bool BrelvanClient::_deliver(const std::string& packet) {
  // An empty packet (an event that cannot be serialized) fails both attempts.
  Telemetry* const counting = telemetry();
  handshake_failure_.clear();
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
  std::string text(BRELVAN_SEND_FAILED_TEXT);
  if (!handshake_failure_.empty()) {
    text += fmt::format("{}{}:{} failed: {}\n", BRELVAN_HANDSHAKE_FAILED_PREFIX, opts_.host,
                        opts_.port, handshake_failure_);
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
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

bool BrelvanClient::send_packet(const std::string& packet) {
  if (packet.size() != BRELVAN_EVENT_PACKET_SIZE) {
    throw InvalidArgument(fmt::format("An alert packet of {} bytes is not one of {} bytes",
                                      packet.size(), BRELVAN_EVENT_PACKET_SIZE));
  }
  return _deliver(packet);
}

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
