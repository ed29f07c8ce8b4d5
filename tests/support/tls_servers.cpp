/*
 * Provides two kinds of TLS server for tests. One runs openssl s_server as a child process and
 * learns its port by polling the child's output. The other talks SMTP, IMAP or POP3 in plain text
 * on a background thread and switches to TLS on the same socket once it has accepted the upgrade
 * command. That thread serves one connection at a time and records what it saw under a mutex, from
 * which the accessors take copies. An eventfd watched by each of its poll calls ends it when the
 * owner is destroyed.
 */
#include "support/tls_servers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/handles.h"
#include "common/ssl_handles.h"
#include "support/certs.h"
#include "support/process.h"

namespace zelkor::test {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto START_LIMIT = std::chrono::seconds(10);
// Covers a whole connection of the fake, from accept through the dialogue and handshake to the end
// of the held session; it is not renewed per step.
constexpr auto CONNECTION_LIMIT = std::chrono::seconds(10);
constexpr auto JOIN_LIMIT = std::chrono::seconds(10);

// The port of the "ACCEPT 127.0.0.1:PORT" line s_server prints once it listens; 0 before.
int accepted_port(const std::string& out) {
  const std::size_t at = out.find("ACCEPT ");
  if (at == std::string::npos) return 0;
  const std::size_t nl = out.find('\n', at);
  if (nl == std::string::npos) return 0;
  // Searching backwards from the newline finds the last colon, so colons inside an IPv6 address do
  // no harm.
  const std::size_t colon = out.rfind(':', nl);
  if (colon == std::string::npos || colon < at) return 0;
  try {
    return std::stoi(out.substr(colon + 1, nl - colon - 1));
  } catch (const std::exception&) {
    return 0;
  }
}

// toupper is undefined for negative values other than EOF, hence the unsigned char parameter.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// The search resumes behind the inserted text, so a replacement that itself contains `from` is not
// expanded again. `from` must not be empty, or the loop would not end.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace

// ------------------------------------------------------------------ OpensslServer

struct OpensslServer::Parts {
  // Declared before the process so that it is destroyed after it: the output files' directory
  // outlasts the Subprocess object.
  TempDir dir{"zelkor-s-server"};
  std::unique_ptr<Subprocess> process;
};

OpensslServer::OpensslServer(OpensslServerOptions o) : parts_(std::make_unique<Parts>()) {
  const CertFiles& c = test_certs();
  if (o.cert.empty()) o.cert = c.server_cert;
  // A certificate given without a key is taken to be a PEM file that holds both.
  if (o.key.empty()) o.key = o.cert == c.server_cert ? c.server_key : o.cert;
  std::vector<std::string> argv = {"openssl", "s_server", "-accept", o.accept, "-cert",
                                   o.cert,    "-key",     o.key,     "-www"};
  argv.insert(argv.end(), o.args.begin(), o.args.end());
  const std::string out = parts_->dir.file("out");
  parts_->process = std::make_unique<Subprocess>(
      SpawnOptions{.argv = argv, .stdout_path = out, .stderr_path = parts_->dir.file("err")});
  // The predicate stores each result in port_, which therefore stays 0 until the full ACCEPT line
  // has been read. On a timeout the child's output goes into the exception text.
  if (!wait_until([&] { return (port_ = accepted_port(read_file(out))) != 0; }, START_LIMIT)) {
    throw std::runtime_error("openssl s_server did not start: " + output());
  }
}

OpensslServer::~OpensslServer() { parts_->process->stop(std::chrono::seconds(2)); }

std::string OpensslServer::url(std::string_view host) const {
  return "tls://" + std::string(host) + ":" + std::to_string(port_);
}

// All of stdout comes first, then all of stderr, so the order says nothing about which was written
// earlier.
std::string OpensslServer::output() const {
  return read_file(parts_->dir.file("out")) + read_file(parts_->dir.file("err"));
}

// ------------------------------------------------------------------ StartTlsFake

struct StartTlsFake::State {
  // The options, context, descriptors and port are set before the thread starts and not changed
  // afterwards, so they are read without the mutex.
  StartTlsFakeOptions opts;
  SslCtxPtr ctx;
  UniqueFd listener;
  // Written once and never read, so it stays readable and every later wait() also reports a stop.
  UniqueFd stop_fd;
  int port = 0;

  // Guards the records and counters below. The condition variable is notified for `done` and
  // `ended`, not for new commands or handshakes.
  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::vector<std::string> commands;
  std::vector<std::string> names;
  int handshakes = 0;
  int done = 0;
  bool ended = false;

  enum class Wait { ready, timeout, stopped };

  // A stop wins over a ready descriptor, and a poll failure counts as a stop. `ready` may also
  // mean an error or hang-up on fd; the caller's next socket call finds out which. With a negative
  // fd only the stop is watched.
  Wait wait(int fd, short events, Clock::time_point deadline) const {
    for (;;) {
      pollfd p[2] = {{stop_fd.get(), POLLIN, 0}, {fd, events, 0}};
      int ms = -1;  // no deadline: until the events or the stop
      if (deadline != Clock::time_point::max()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // A deadline already past gives 0, so poll still looks once without blocking. The upper
        // bound keeps the value within int. After EINTR the remaining time is computed afresh.
        ms = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
      }
      const int n = ::poll(p, fd >= 0 ? 2 : 1, ms);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || p[0].revents != 0) return Wait::stopped;
      if (n > 0) return Wait::ready;
      return Wait::timeout;
    }
  }

  // Tries to send first and polls only when the socket buffer is full, continuing at `off` after a
  // partial write. False means stop, deadline or a broken connection, possibly with part of the
  // data sent.
  bool send_all(int fd, std::string_view data, Clock::time_point deadline) const {
    std::size_t off = 0;
    while (off < data.size()) {
      const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (wait(fd, POLLOUT, deadline) != Wait::ready) return false;
      } else {
        return false;
      }
    }
    return true;
  }

  // `buf` belongs to the caller and keeps bytes beyond the returned line: if "EHLO
  // a\r\nSTARTTLS\r\n" arrives at once, the second call returns "STARTTLS" without touching the
  // socket.
  bool read_line(int fd, std::string& buf, std::string& line, Clock::time_point deadline) const {
    for (;;) {
      if (const std::size_t nl = buf.find('\n'); nl != std::string::npos) {
        line = buf.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        buf.erase(0, nl + 1);
        return true;
      }
      // The size check bounds memory when a client keeps sending without a newline.
      if (buf.size() > 65536 || wait(fd, POLLIN, deadline) != Wait::ready) return false;
      char chunk[4096];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      // An unterminated last line is dropped when the client closes.
      if (n == 0) return false;
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return false;
      }
      buf.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The answer to one line, and whether it accepts STARTTLS or ends the session.
  struct Answer {
    std::string reply;
    bool accepted = false;
    bool close = false;
  };

  // Commands are matched on an upper-case copy, so their case does not matter. Replies built from
  // the text alone leave both flags false, and the dialogue goes on.
  Answer answer(const std::string& line) const {
    const std::string cmd = upper(line);
    switch (opts.protocol) {
      case Protocol::smtp:
        if (cmd.starts_with("EHLO") || cmd.starts_with("HELO")) {
          return {opts.ehlo_reply.empty() ? "250-fake.example\r\n250-PIPELINING\r\n250 STARTTLS\r\n"
                                          : opts.ehlo_reply};
        }
        if (cmd == "STARTTLS") {
          const std::string r = opts.starttls_reply.empty() ? "220 2.0.0 Ready to start TLS\r\n"
                                                            : opts.starttls_reply;
          // A configured reply with another code, such as "454 ...", is a refusal: it is sent and
          // the session stays in plain text.
          return {r, r.starts_with("220")};
        }
        if (cmd == "QUIT") return {"221 2.0.0 Bye\r\n", false, true};
        return {"500 5.5.1 Unknown command\r\n"};
      case Protocol::imap: {
        // "a1 starttls" splits into tag "a1" and verb "STARTTLS". Without a space the whole line
        // becomes the tag and the verb is empty, which earns a BAD. The tag is cut from the
        // original line because the client expects it back in its own case.
        const std::size_t sp = line.find(' ');
        const std::string tag = line.substr(0, sp);
        const std::string verb = sp == std::string::npos ? "" : cmd.substr(sp + 1);
        std::string r;
        bool accepted = false;
        bool close = false;
        if (verb == "STARTTLS") {
          r = opts.starttls_reply.empty() ? "{tag} OK Begin TLS negotiation now\r\n"
                                          : opts.starttls_reply;
          // Tested before the tag is filled in, so a configured reply must contain the literal
          // "{tag} OK" to count as an acceptance.
          accepted = r.find("{tag} OK") != std::string::npos;
        } else if (verb == "CAPABILITY") {
          r = "* CAPABILITY IMAP4rev1 STARTTLS\r\n{tag} OK done\r\n";
        } else if (verb == "LOGOUT") {
          r = "* BYE logging out\r\n{tag} OK done\r\n";
          close = true;
        } else {
          r = "{tag} BAD unknown command\r\n";
        }
        replace_all(r, "{tag}", tag);
        return {r, accepted, close};
      }
      case Protocol::pop3:
        if (cmd == "STLS") {
          const std::string r =
              opts.starttls_reply.empty() ? "+OK Begin TLS negotiation\r\n" : opts.starttls_reply;
          return {r, r.starts_with("+OK")};
        }
        if (cmd == "QUIT") return {"+OK bye\r\n", false, true};
        return {"-ERR unknown command\r\n"};
    }
    return {};
  }

  // Runs the server side of TLS on the non-blocking socket, polling in whichever direction OpenSSL
  // asks for. SSL_set_fd does not take ownership, so serve() still closes fd.
  void tls(int fd, Clock::time_point deadline) {
    SslPtr ssl(SSL_new(ctx.get()));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) return;
    for (;;) {
      // SSL_get_error also looks at the thread's error queue, so a stale entry could make a mere
      // retry look fatal.
      ERR_clear_error();
      const int r = SSL_accept(ssl.get());
      if (r == 1) break;
      const int e = SSL_get_error(ssl.get(), r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        // A failed handshake leaves no record; names and handshakes grow together, only after
        // success.
        return;
      }
      if (wait(fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline) != Wait::ready) return;
    }
    {
      const char* name = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
      // Taken just for recording, so accessors are not blocked while the session is held open.
      std::lock_guard lock(m);
      names.emplace_back(name != nullptr ? name : "");
      ++handshakes;
    }
    // Held until the client ends the session.
    char buf[1024];
    for (;;) {
      ERR_clear_error();
      const int r = SSL_read(ssl.get(), buf, sizeof buf);
      // Application data is read and thrown away; nothing is answered.
      if (r > 0) continue;
      const int e = SSL_get_error(ssl.get(), r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) break;
      if (wait(fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline) != Wait::ready) break;
    }
    // The single SSL_shutdown that follows sends close_notify where it can and does not wait for
    // the client's.
    ERR_clear_error();
    (void)SSL_shutdown(ssl.get());
    ERR_clear_error();
  }

  void handle(int fd) {
    const auto deadline = Clock::now() + CONNECTION_LIMIT;
    std::string greeting = opts.greeting;
    if (greeting.empty()) {
      greeting = opts.protocol == Protocol::smtp ? "220 fake.example ESMTP ready\r\n"
                 : opts.protocol == Protocol::imap
                     ? "* OK [CAPABILITY IMAP4rev1 STARTTLS] ready\r\n"
                     : "+OK fake ready\r\n";
    }
    if (!send_all(fd, greeting, deadline)) return;
    std::string buf;
    std::string line;
    while (read_line(fd, buf, line, deadline)) {
      {
        // Recorded before the answer goes out, so a client that has seen the reply to a command
        // can rely on finding it in commands().
        std::lock_guard lock(m);
        commands.push_back(line);
      }
      const Answer a = answer(line);
      // Whatever follows an acceptance goes in the same write, as an injection would come.
      if (!send_all(fd, a.accepted ? a.reply + opts.after_reply : a.reply, deadline)) return;
      if (a.accepted) {
        // Bytes already read into `buf` behind the upgrade command are not passed on to OpenSSL,
        // so a client has to wait for the reply before it starts the handshake.
        tls(fd, deadline);
        return;
      }
      if (a.close) return;
    }
  }

  // Connections are handled in turn: while one is held, later ones wait in the listen backlog, for
  // up to CONNECTION_LIMIT per connection ahead of them. Only a stop or a poll failure ends the
  // loop.
  void serve() {
    for (;;) {
      if (wait(listener.get(), POLLIN, Clock::time_point::max()) != Wait::ready) break;
      UniqueFd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!fd) continue;
      handle(fd.get());
      ::shutdown(fd.get(), SHUT_RDWR);
      // Closed before `done` is raised, so whoever sees the new count knows that the server's end
      // of the connection is gone.
      fd.reset();
      std::lock_guard lock(m);
      ++done;
      cv.notify_all();
    }
    std::lock_guard lock(m);
    ended = true;
    cv.notify_all();
  }
};

StartTlsFake::StartTlsFake(StartTlsFakeOptions o) : state_(std::make_shared<State>()) {
  ::signal(SIGPIPE, SIG_IGN);  // the handshake writes with OpenSSL's own socket calls
  const CertFiles& c = test_certs();
  if (o.cert.empty()) o.cert = c.server_cert;
  if (o.key.empty()) o.key = o.cert == c.server_cert ? c.server_key : o.cert;
  State& s = *state_;
  s.opts = std::move(o);
  s.ctx.reset(SSL_CTX_new(TLS_server_method()));
  // The chain loader also takes the issuer certificates that follow the first one in the file and
  // sends them in the handshake.
  if (!s.ctx || SSL_CTX_use_certificate_chain_file(s.ctx.get(), s.opts.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(s.ctx.get(), s.opts.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    ERR_clear_error();
    throw std::runtime_error("StartTlsFake: cannot load " + s.opts.cert);
  }
  s.stop_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  s.listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s.stop_fd || !s.listener) throw std::runtime_error("StartTlsFake: no descriptors");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The zeroed port asks the kernel for a free one; getsockname then overwrites `a` with the
  // address actually bound.
  if (::bind(s.listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(s.listener.get(), 16) != 0 ||
      ::getsockname(s.listener.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("StartTlsFake: cannot listen on 127.0.0.1");
  }
  s.port = ntohs(a.sin_port);
  // The thread holds its own reference to the state, which stays valid even if the destructor
  // gives up waiting.
  std::thread([state = state_] { state->serve(); }).detach();
}

// The eventfd write interrupts whichever wait the thread is in. A thread that misses the limit
// becomes a test failure rather than a hang.
StartTlsFake::~StartTlsFake() {
  const std::uint64_t one = 1;
  (void)!::write(state_->stop_fd.get(), &one, sizeof one);
  std::unique_lock lock(state_->m);
  if (!state_->cv.wait_for(lock, JOIN_LIMIT, [&] { return state_->ended; })) {
    ADD_FAILURE() << "StartTlsFake: the serving thread did not end within its limit";
  }
}

int StartTlsFake::port() const { return state_->port; }

std::string StartTlsFake::url(std::string_view host) const {
  return "tls://" + std::string(host) + ":" + std::to_string(state_->port);
}

std::vector<std::string> StartTlsFake::commands() const {
  std::lock_guard lock(state_->m);
  return state_->commands;
}

std::vector<std::string> StartTlsFake::server_names() const {
  std::lock_guard lock(state_->m);
  return state_->names;
}

// Counted when the handshake completes, while the session may still be open, so the count can rise
// before connections_done() does.
int StartTlsFake::handshakes() const {
  std::lock_guard lock(state_->m);
  return state_->handshakes;
}

int StartTlsFake::connections_done() const {
  std::lock_guard lock(state_->m);
  return state_->done;
}

// `n` is a total since construction, not a number of further connections. Refused upgrades and
// failed handshakes count too, and an already reached total returns true at once.
bool StartTlsFake::wait_connections_done(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->m);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->done >= n; });
}

}  // namespace zelkor::test
