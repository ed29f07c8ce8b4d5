#pragma once
// Test support: TLS services on 127.0.0.1 for the TLS check. OpensslServer runs `openssl
// s_server` (its -www mode, so it never reads its standard input) on a port it picks itself and
// reports, with the certificate and options a test gives; it is stopped at destruction.
// StartTlsFake speaks the plain-text greeting and the STARTTLS exchange of SMTP, IMAP or POP3
// with a script, then hands the socket to OpenSSL for the server's handshake; it records what
// clients sent and the name each handshake asked for. One thread serves the connections one after
// another, every wait bounded and watching the stop, which the destructor gives (bounded join).
// Accessors are thread-safe. Creating a fake sets SIGPIPE to ignored, as the daemon does.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor::test {

struct OpensslServerOptions {
  std::string cert;                    // the chain file; empty: test_certs().server_cert
  std::string key;                     // empty: test_certs().server_key
  std::vector<std::string> args;       // more s_server options ("-tls1_2", "-servername", ...)
  std::string accept = "127.0.0.1:0";  // the address to listen on, "[::1]:0" for IPv6
};

class OpensslServer {
 public:
  explicit OpensslServer(OpensslServerOptions options = {});  // accepting when it returns
  ~OpensslServer();
  OpensslServer(const OpensslServer&) = delete;
  OpensslServer& operator=(const OpensslServer&) = delete;

  int port() const { return port_; }
  // "tls://host:port".
  std::string url(std::string_view host = "127.0.0.1") const;
  // What the server printed so far (standard output and error).
  std::string output() const;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
  int port_ = 0;
};

struct StartTlsFakeOptions {
  enum class Protocol { smtp, imap, pop3 };
  Protocol protocol = Protocol::smtp;
  // Raw bytes, line ends included. Empty: the protocol's own ready greeting.
  std::string greeting;
  // The answer to STARTTLS (STLS); "{tag}" stands for the client's IMAP tag. Empty: the
  // protocol's acceptance. An answer that accepts (220, "{tag} OK", "+OK") starts the handshake.
  std::string starttls_reply;
  // SMTP: the answer to EHLO. Empty: a 250 reply that offers STARTTLS.
  std::string ehlo_reply;
  // Sent right behind an accepting answer, before the handshake.
  std::string after_reply;
  std::string cert;  // empty: test_certs().server_cert
  std::string key;   // empty: test_certs().server_key
};

class StartTlsFake {
 public:
  using Protocol = StartTlsFakeOptions::Protocol;

  explicit StartTlsFake(StartTlsFakeOptions options);  // listening when it returns
  ~StartTlsFake();
  StartTlsFake(const StartTlsFake&) = delete;
  StartTlsFake& operator=(const StartTlsFake&) = delete;

  int port() const;
  std::string url(std::string_view host = "127.0.0.1") const;  // "tls://host:port"

  std::vector<std::string> commands() const;      // the lines clients sent, line ends cut
  std::vector<std::string> server_names() const;  // SNI of each completed handshake, "" none
  int handshakes() const;
  int connections_done() const;  // connections served to their end
  bool wait_connections_done(int n, std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zelkor::test
