/*
 * Accepts TLS connections with client certificates on loopback and cuts the decrypted stream into
 * fixed-size packets for tests to inspect. A single thread polls a wake pipe, the listener and the
 * non-blocking connections, and it alone handles the connections. Test-side calls set flags or
 * read results under mu_, and the setters then wake the loop through the pipe. Stopping is a
 * two-way exchange on stop_: stop() sets it, the loop clears it on the way out, and the thread is
 * then joined before the listener and pipe are closed.
 */
#include "support/tls_receiver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <stdexcept>

#include "support/certs.h"

namespace zelkor::test {

namespace {

constexpr auto JOIN_LIMIT = std::chrono::seconds(10);

// Empties OpenSSL's per-thread error queue first, so old entries are not blamed on a later call.
[[noreturn]] void fail(const std::string& what) {
  ERR_clear_error();
  throw std::runtime_error("TlsReceiver: " + what);
}

SslCtxPtr server_context(const TlsReceiverOptions& o) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) fail("SSL_CTX_new");
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), o.cert.c_str()) != 1) fail("cert " + o.cert);
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), o.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    fail("key " + o.key);
  }
  if (SSL_CTX_load_verify_locations(ctx.get(), o.client_ca.c_str(), nullptr) != 1) {
    fail("client CA " + o.client_ca);
  }
  // Sets the CA names sent to clients as a hint; verification itself uses the locations loaded
  // above.
  SSL_CTX_set_client_CA_list(ctx.get(), SSL_load_client_CA_file(o.client_ca.c_str()));
  // The second flag is needed to refuse a client that presents no certificate; SSL_VERIFY_PEER
  // alone would let it in.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return ctx;
}

struct Conn {
  UniqueFd fd;
  SslPtr ssl;
  bool established = false;
  // The poll event OpenSSL last asked for. It can be POLLOUT even while reading, as TLS may have
  // to send first.
  short want = POLLIN;
  // Decrypted bytes that do not yet make a full packet.
  std::string buf;
  // Marks the entry for removal after the pass, so the list does not change while it is being
  // walked.
  bool dead = false;
};

}  // namespace

// Sets certificate and key as a pair; the constructor fills in the client CA.
TlsReceiverOptions TlsReceiver::other_ca() {
  const auto& c = test_certs();
  return {.cert = c.other_server_cert, .key = c.other_server_key};
}

TlsReceiverOptions TlsReceiver::wrong_host() {
  const auto& c = test_certs();
  return {.cert = c.wrong_host_cert, .key = c.wrong_host_key};
}

TlsReceiver::TlsReceiver(TlsReceiverOptions opts) : opts_(std::move(opts)) {
  // The daemon ignores SIGPIPE; so must a test process that talks to vanishing peers.
  ::signal(SIGPIPE, SIG_IGN);
  const auto& c = test_certs();
  if (opts_.cert.empty()) opts_.cert = c.server_cert;
  // The default key fits just the default certificate. For another certificate without a key, the
  // same file is expected to hold both.
  if (opts_.key.empty()) opts_.key = opts_.cert == c.server_cert ? c.server_key : opts_.cert;
  if (opts_.client_ca.empty()) opts_.client_ca = c.ca_cert;
  ctx_ = server_context(opts_);
  port_ = opts_.port;
  start();
}

TlsReceiver::~TlsReceiver() { stop(); }

bool TlsReceiver::running() const { return thread_.joinable(); }

void TlsReceiver::start() {
  if (running()) return;
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) fail("socket");
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port_));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    fail("bind to port " + std::to_string(port_));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  // Stores the actual port, so a stop and restart comes back on the same one even if 0 was asked
  // for first.
  port_ = ntohs(addr.sin_port);
  if (::listen(fd.get(), 64) != 0) fail("listen");
  int pipefd[2];
  // Non-blocking at both ends: draining stops when the pipe is empty, and wake() cannot hang on a
  // full one.
  if (::pipe2(pipefd, O_NONBLOCK | O_CLOEXEC) != 0) fail("pipe");
  wake_read_.reset(pipefd[0]);
  wake_write_.reset(pipefd[1]);
  listener_ = std::move(fd);
  {
    std::lock_guard lock(mu_);
    stop_ = false;
  }
  thread_ = std::thread([this] { serve(); });
}

void TlsReceiver::stop() {
  if (!running()) return;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake();
  // The loop polls with a short timeout, so it ends promptly; a hang is a fixture bug.
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, JOIN_LIMIT, [&] { return !stop_; })) {
    std::fprintf(stderr, "TlsReceiver: serving thread did not end within its limit\n");
    // Joining a thread that does not end would block forever, so the process is aborted instead.
    std::abort();
  }
  lock.unlock();
  thread_.join();
  // Closed after the join because the loop uses these descriptors without a lock.
  listener_.reset();
  wake_read_.reset();
  wake_write_.reset();
}

void TlsReceiver::wake() {
  const char b = 1;
  // The result may be ignored: if the pipe is full, a wake-up is already pending.
  if (wake_write_) (void)!::write(wake_write_.get(), &b, 1);
}

void TlsReceiver::set_close_after_packet(bool on) {
  {
    std::lock_guard lock(mu_);
    close_after_packet_ = on;
  }
  wake();
}

// While off, the loop neither accepts nor reads, so data piles up in the kernel buffers until the
// client can no longer write. Handshakes pause as well.
void TlsReceiver::set_reading(bool on) {
  {
    std::lock_guard lock(mu_);
    reading_ = on;
  }
  wake();
}

std::vector<std::string> TlsReceiver::packets() const {
  std::lock_guard lock(mu_);
  return packets_;
}

std::size_t TlsReceiver::packet_count() const {
  std::lock_guard lock(mu_);
  return packets_.size();
}

// Counts packets from the whole life of the object, not from the moment of the call.
bool TlsReceiver::wait_for_packets(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return packets_.size() >= n; });
}

std::size_t TlsReceiver::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

std::size_t TlsReceiver::closed_connections() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t TlsReceiver::failed_handshakes() const {
  std::lock_guard lock(mu_);
  return failed_handshakes_;
}

std::size_t TlsReceiver::leftover_bytes() const {
  std::lock_guard lock(mu_);
  return leftover_;
}

std::vector<std::string> TlsReceiver::server_names() const {
  std::lock_guard lock(mu_);
  return server_names_;
}

void TlsReceiver::serve() {
  std::list<Conn> conns;

  // Closes at once, before the count moves, so a test that saw the count sees a closed socket.
  const auto end_conn = [&](Conn& c) {
    // The SSL object goes before the descriptor it uses. Freeing it sends no TLS close alert, so
    // the peer sees a bare TCP close.
    c.ssl.reset();
    c.fd.reset();
    std::lock_guard lock(mu_);
    if (c.established) {
      ++closed_;
      leftover_ += c.buf.size();
    }
    c.dead = true;
  };

  const auto service = [&](Conn& c) {
    if (!c.established) {
      // SSL_get_error() also looks at the error queue, so leftovers from another connection would
      // distort its answer.
      ERR_clear_error();
      const int r = SSL_do_handshake(c.ssl.get());
      if (r != 1) {
        const int e = SSL_get_error(c.ssl.get(), r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
          c.want = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
          return;
        }
        ERR_clear_error();
        std::lock_guard lock(mu_);
        // Counted apart from connections_ and closed_. The socket is closed when the dead entry
        // leaves the list.
        ++failed_handshakes_;
        c.dead = true;
        return;
      }
      c.established = true;
      c.want = POLLIN;
      const char* sni = SSL_get_servername(c.ssl.get(), TLSEXT_NAMETYPE_host_name);
      std::lock_guard lock(mu_);
      ++connections_;
      // A client that sends no server name adds an empty entry, which keeps the list in step with
      // connections_.
      server_names_.emplace_back(sni ? sni : "");
    }
    char buf[16384];
    // Reads until OpenSSL wants more I/O, since it can hold data already taken from the socket
    // that poll() would not report. For the same reason a finished handshake goes straight on to
    // reading.
    for (;;) {
      ERR_clear_error();
      const int n = SSL_read(c.ssl.get(), buf, sizeof buf);
      if (n <= 0) {
        const int e = SSL_get_error(c.ssl.get(), n);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
          c.want = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
          return;
        }
        ERR_clear_error();
        end_conn(c);
        return;
      }
      c.buf.append(buf, static_cast<std::size_t>(n));
      bool close_now = false;
      {
        std::lock_guard lock(mu_);
        // With a packet size of 100, 250 buffered bytes give two packets and leave 50. With
        // closing after a packet on, one packet is taken and the other 150 count as leftover.
        while (c.buf.size() >= opts_.packet_size) {
          packets_.push_back(c.buf.substr(0, opts_.packet_size));
          c.buf.erase(0, opts_.packet_size);
          if (close_after_packet_) {
            close_now = true;
            break;
          }
        }
      }
      cv_.notify_all();
      if (close_now) {
        end_conn(c);
        return;
      }
    }
  };

  for (;;) {
    bool reading = false;
    {
      std::lock_guard lock(mu_);
      if (stop_) break;
      reading = reading_;
    }
    std::vector<pollfd> fds;
    // Slot 0 is the wake pipe, slot 1 the listener, and connections follow from slot 2 in list
    // order.
    fds.push_back({wake_read_.get(), POLLIN, 0});
    if (reading) {
      fds.push_back({listener_.get(), POLLIN, 0});
      for (auto& c : conns) fds.push_back({c.fd.get(), c.want, 0});
    }
    const int r = ::poll(fds.data(), fds.size(), 200);
    if (r < 0 && errno != EINTR) break;
    char drain[64];
    // Emptied completely, or the next poll would return at once for an old wake-up.
    while (::read(wake_read_.get(), drain, sizeof drain) > 0) {
    }
    if (!reading || r <= 0) continue;
    {
      std::lock_guard lock(mu_);
      // The flags may have changed during the poll; checking again keeps a paused receiver from
      // taking in data that came after the pause.
      if (!reading_ || stop_) continue;
    }

    // The list has not changed since the poll entries were built, so positions match. New
    // connections are appended after this walk.
    std::size_t i = 2;
    for (auto& c : conns) {
      if (fds[i++].revents != 0) service(c);
    }
    if (fds[1].revents & POLLIN) {
      for (;;) {
        UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) break;
        Conn c;
        c.ssl.reset(SSL_new(ctx_.get()));
        SSL_set_fd(c.ssl.get(), fd.get());
        SSL_set_accept_state(c.ssl.get());
        c.fd = std::move(fd);
        conns.push_back(std::move(c));
        // Starts the handshake at once, as the client's first message may already be there, and
        // sets the event to poll for.
        service(conns.back());
      }
    }
    conns.remove_if([](const Conn& c) { return c.dead; });
  }
  // Connections still open at the stop are counted as closed, and their partial packets as
  // leftover bytes.
  for (auto& c : conns) {
    if (!c.dead) end_conn(c);
  }
  conns.clear();
  {
    std::lock_guard lock(mu_);
    stop_ = false;  // tells stop() that the loop has ended
  }
  cv_.notify_all();
}

}  // namespace zelkor::test
