// zelkorctl receive: a stand-in alert server. It listens for TLS connections, requires a client
// certificate that chains to --cacert, reads 408-byte alert events back to back from every
// connection and prints each as one JSON line, flushed at once. One thread serves every
// connection through poll, a bounded amount of each per round, so no client holds up another;
// SIGINT and SIGTERM arrive on a signalfd and end it in order.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <list>

#include "common/handles.h"
#include "common/logging.h"
#include "common/net.h"
#include "common/ssl_handles.h"
#include "report/brelvan.h"
#include "zelkorctl.h"

namespace zelkor::ctl {
namespace {

// A client that connects and never finishes its handshake is dropped after this long.
constexpr auto HANDSHAKE_LIMIT = std::chrono::seconds(10);
// At most this much is read from one connection before the others have their turn (four full
// TLS records, about 160 events).
constexpr std::size_t READ_BUDGET = 64 * 1024;
// At most this many connections are taken from the backlog per round.
constexpr int ACCEPT_BUDGET = 64;
// Out of descriptors (or kernel memory), the listener is left alone until a connection ends or
// this long has passed: the backlog stays readable, so polling it would only spin.
constexpr auto ACCEPT_PAUSE = std::chrono::seconds(1);
// The longest idle limit taken as given; beyond it the clock arithmetic could overflow.
constexpr Seconds IDLE_LIMIT_MAX{1e9};

std::string openssl_error() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "unknown TLS error" : text;
}

void need_readable(const std::string& what, const std::string& path) {
  std::ifstream in(path);
  if (!in)
    throw Failure(fmt::format("{} {}: cannot read the file: {}", what, path, std::strerror(errno)));
}

SslCtxPtr server_context(const ReceiveOptions& o) {
  need_readable("--cert", o.cert);
  need_readable("--key", o.key);
  need_readable("--cacert", o.cacert);
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) throw Failure("cannot create a TLS context: " + openssl_error());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), o.cert.c_str()) != 1) {
    throw Failure(fmt::format("--cert {}: {}", o.cert, openssl_error()));
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), o.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    const unsigned long e = ERR_peek_error();
    if (ERR_GET_LIB(e) == ERR_LIB_X509 && ERR_GET_REASON(e) == X509_R_KEY_VALUES_MISMATCH) {
      ERR_clear_error();
      throw Failure(fmt::format("--key {} does not match --cert {}", o.key, o.cert));
    }
    throw Failure(fmt::format("--key {}: {}", o.key, openssl_error()));
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    throw Failure(
        fmt::format("--key {} does not match --cert {}: {}", o.key, o.cert, openssl_error()));
  }
  if (SSL_CTX_load_verify_locations(ctx.get(), o.cacert.c_str(), nullptr) != 1) {
    throw Failure(fmt::format("--cacert {}: {}", o.cacert, openssl_error()));
  }
  // Tells clients which CAs are accepted; the list is owned by the context afterwards.
  if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(o.cacert.c_str())) {
    SSL_CTX_set_client_CA_list(ctx.get(), names);
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return ctx;
}

UniqueFd listen_on(const std::string& listen, std::string& bound) {
  const auto colon = listen.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    throw Failure(fmt::format("--listen {}: expected ADDR:PORT", listen));
  }
  const std::string host = listen.substr(0, colon);
  const std::string port_text = listen.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port > 65535) {
    throw Failure(fmt::format("--listen {}: the port must be a number from 0 to 65535", listen));
  }

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    throw Failure(fmt::format("--listen {}: {}", listen, gai_strerror(rc)));
  }
  AddrinfoPtr owned(found);
  sockaddr_in addr{};
  std::memcpy(&addr, found->ai_addr, sizeof addr);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));

  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) throw Failure(fmt::format("cannot create a socket: {}", std::strerror(errno)));
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw Failure(fmt::format("--listen {}: cannot bind: {}", listen, std::strerror(errno)));
  }
  if (::listen(fd.get(), 64) != 0) {
    throw Failure(fmt::format("--listen {}: cannot listen: {}", listen, std::strerror(errno)));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  bound = fmt::format("{}:{}", text, ntohs(addr.sin_port));
  return fd;
}

// SIGINT and SIGTERM as a readable descriptor; blocked first so they never end the process
// before the connections are closed.
UniqueFd stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0) {
    throw Failure(fmt::format("cannot block the stop signals: {}", std::strerror(errno)));
  }
  UniqueFd fd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!fd) throw Failure(fmt::format("cannot watch the stop signals: {}", std::strerror(errno)));
  return fd;
}

std::string peer_of(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return fmt::format("{}:{}", text, ntohs(a.sin_port));
}

// The subject of the verified client certificate, for the connection line.
std::string client_subject(SSL* ssl) {
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (!cert) return "no certificate";
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return "?";
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, XN_FLAG_ONELINE);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return escape_text(std::string(data, static_cast<std::size_t>(n)));
}

void note(const std::string& text) { std::cerr << "zelkorctl: " << text << std::endl; }

struct Conn {
  UniqueFd fd;
  SslPtr ssl;
  std::string peer;
  bool established = false;
  short want = POLLIN;
  // The round's read budget ran out: bytes may wait in the socket or inside TLS, where poll
  // cannot see them, so the connection is served next round whatever poll says.
  bool more = false;
  std::string buf;
  SteadyTime handshake_deadline;
  SteadyTime last_read;  // the handshake's end, then the latest bytes
  bool dead = false;
};

class Receiver {
 public:
  Receiver(SslCtxPtr ctx, UniqueFd listener, UniqueFd signals, Seconds idle_limit)
      : ctx_(std::move(ctx)),
        listener_(std::move(listener)),
        signals_(std::move(signals)),
        idle_text_(fmt::format("{:g}", idle_limit.count())),
        idle_limit_(std::chrono::duration_cast<SteadyTime::duration>(
            std::min(idle_limit, IDLE_LIMIT_MAX))) {}

  int serve() {
    for (;;) {
      const bool accepting = clock_.steady() >= accept_paused_until_;
      std::vector<pollfd> fds;
      fds.push_back({signals_.get(), POLLIN, 0});
      fds.push_back({listener_.get(), static_cast<short>(accepting ? POLLIN : 0), 0});
      for (auto& c : conns_) fds.push_back({c.fd.get(), c.want, 0});
      const int r = ::poll(fds.data(), fds.size(), poll_timeout_ms());
      if (r < 0 && errno != EINTR) throw Failure(fmt::format("poll: {}", std::strerror(errno)));
      if (r > 0 && fds[0].revents != 0) break;

      std::size_t i = 2;
      for (auto& c : conns_) {
        if (c.more || (r > 0 && fds[i].revents != 0)) service(c);
        ++i;
      }
      if (accepting && r > 0 && (fds[1].revents & POLLIN)) accept_some();
      const auto now = clock_.steady();
      for (auto& c : conns_) {
        if (c.dead) continue;
        if (!c.established && now >= c.handshake_deadline) {
          note(fmt::format("refused {}: no TLS handshake within {} s", c.peer,
                           HANDSHAKE_LIMIT.count()));
          c.dead = true;
        } else if (c.established && now - c.last_read >= idle_limit_) {
          ERR_clear_error();
          SSL_shutdown(c.ssl.get());  // one try at close_notify, so the client sees a clean end
          end(c, fmt::format("dropped: nothing received for {} s", idle_text_));
        }
      }
      // A connection that ends frees a descriptor: accepting may go on at once.
      if (conns_.remove_if([](const Conn& c) { return c.dead; }) > 0) {
        accept_paused_until_ = {};
      }
      if (output_failed_) throw Failure("cannot write to standard output");
    }
    for (auto& c : conns_) {
      if (c.established) end(c, "closed at the stop");
    }
    conns_.clear();
    note(fmt::format("stopped; {} {} received", events_, events_ == 1 ? "event" : "events"));
    return 0;
  }

 private:
  // Until the nearest handshake or idle deadline or the end of an accept pause, at most a
  // second; no wait at all while a connection has more to read.
  int poll_timeout_ms() const {
    const SteadyTime now = clock_.steady();
    SteadyTime wake = now + std::chrono::seconds(1);
    if (accept_paused_until_ > now) wake = std::min(wake, accept_paused_until_);
    for (const auto& c : conns_) {
      if (c.more) return 0;
      wake = std::min(wake, c.established ? c.last_read + idle_limit_ : c.handshake_deadline);
    }
    return zelkor::poll_timeout_ms(wake, now);
  }

  void accept_some() {
    for (int n = 0; n < ACCEPT_BUDGET; ++n) {
      sockaddr_in addr{};
      socklen_t len = sizeof addr;
      UniqueFd fd(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len,
                            SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!fd) {
        const int e = errno;
        if (e == EINTR || e == ECONNABORTED) continue;
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
          accept_paused_until_ = clock_.steady() + ACCEPT_PAUSE;
          if (!accept_failing_) {
            note(fmt::format(
                "cannot accept connections: {}; trying again once a connection ends, or in {} s",
                std::strerror(e), ACCEPT_PAUSE.count()));
            accept_failing_ = true;
          }
        }
        return;  // nothing more queued, or paused
      }
      accept_failing_ = false;
      Conn c;
      c.peer = peer_of(addr);
      c.ssl.reset(SSL_new(ctx_.get()));
      if (!c.ssl) {
        note(fmt::format("refused {}: {}", c.peer, openssl_error()));
        continue;
      }
      SSL_set_fd(c.ssl.get(), fd.get());
      SSL_set_accept_state(c.ssl.get());
      c.fd = std::move(fd);
      c.handshake_deadline = clock_.steady() + HANDSHAKE_LIMIT;
      conns_.push_back(std::move(c));
      service(conns_.back());
    }
  }

  // Ends an established connection; a partial event left over is reported, never printed.
  void end(Conn& c, const std::string& how) {
    if (!c.buf.empty()) {
      note(fmt::format("{}: {} bytes of an incomplete event dropped", c.peer, c.buf.size()));
    }
    note(fmt::format("connection from {} {}", c.peer, how));
    c.dead = true;
  }

  void service(Conn& c) {
    if (c.dead) return;
    if (!c.established) {
      ERR_clear_error();
      const int r = SSL_do_handshake(c.ssl.get());
      if (r != 1) {
        const int e = SSL_get_error(c.ssl.get(), r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
          c.want = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
          return;
        }
        note(fmt::format("refused {}: TLS handshake failed: {}", c.peer, openssl_error()));
        c.dead = true;
        return;
      }
      c.established = true;
      c.want = POLLIN;
      c.last_read = clock_.steady();
      note(fmt::format("connection from {} ({})", c.peer, client_subject(c.ssl.get())));
    }
    char buf[16384];
    c.more = false;
    for (std::size_t taken = 0;;) {
      if (taken >= READ_BUDGET) {
        c.more = true;
        return;
      }
      ERR_clear_error();
      const int n = SSL_read(c.ssl.get(), buf, sizeof buf);
      if (n <= 0) {
        const int e = SSL_get_error(c.ssl.get(), n);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
          c.want = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
          return;
        }
        if (e == SSL_ERROR_ZERO_RETURN) {
          end(c, "closed");
        } else if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
          end(c, "ended without a TLS close");
        } else {
          end(c, "failed: " + openssl_error());
        }
        return;
      }
      taken += static_cast<std::size_t>(n);
      c.last_read = clock_.steady();
      c.buf.append(buf, static_cast<std::size_t>(n));
      std::size_t used = 0;
      while (c.buf.size() - used >= BRELVAN_EVENT_PACKET_SIZE) {
        print(std::string_view(c.buf).substr(used, BRELVAN_EVENT_PACKET_SIZE));
        used += BRELVAN_EVENT_PACKET_SIZE;
      }
      c.buf.erase(0, used);
    }
  }

  void print(std::string_view packet) {
    const BrelvanPacket p = parse_brelvan_packet(packet);
    Value line = Value::object();
    line["flags"] = p.flags;
    line["rc"] = p.rc;
    line["timestamp"] = p.timestamp;
    line["hostname"] = p.hostname;
    line["object"] = p.objectname;
    line["data"] = p.data;
    line["datalen"] = p.datalen;
    const std::string text = json_text(line) + "\n";
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
      output_failed_ = true;
    }
    ++events_;
  }

  SslCtxPtr ctx_;
  UniqueFd listener_;
  UniqueFd signals_;
  std::string idle_text_;
  const Clock& clock_ = *system_clock();
  SteadyTime::duration idle_limit_;
  SteadyTime accept_paused_until_{};
  bool accept_failing_ = false;  // noted once until an accept works again
  std::list<Conn> conns_;
  std::size_t events_ = 0;
  bool output_failed_ = false;
};

}  // namespace

int run_receive(const ReceiveOptions& opts) {
  UniqueFd signals = stop_signals();
  SslCtxPtr ctx = server_context(opts);
  std::string bound;
  UniqueFd listener = listen_on(opts.listen, bound);
  std::cerr << "listening on " << bound << std::endl;
  Receiver receiver(std::move(ctx), std::move(listener), std::move(signals), opts.idle_limit);
  return receiver.serve();
}

}  // namespace zelkor::ctl
