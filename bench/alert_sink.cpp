// An alert server for the end-to-end benchmark: a TLS listener on 127.0.0.1 that requires a
// client certificate and reads 408-byte events, so the daemon's alert path does its real work
// (one handshake, then one write per event) instead of failing to connect.
//
//   alert_sink
//
// Prints one JSON line with the port and the certificate files that the daemon's configuration
// needs, then serves until SIGINT or SIGTERM and prints a second line with the events received.
// The certificates live in a temp dir that is removed when the program ends.
#include <signal.h>

#include <cstdio>

#include "support/certs.h"
#include "support/tls_receiver.h"

int main() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before the receiver's thread starts, so only sigwait below sees them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  const auto& certs = zelkor::test::test_certs();
  zelkor::test::TlsReceiver sink;
  std::printf(
      "{\"port\": %d, \"ca_cert\": \"%s\", \"client_cert\": \"%s\", \"client_key\": \"%s\"}\n",
      sink.port(), certs.ca_cert.c_str(), certs.client_cert.c_str(), certs.client_key.c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&set, &sig);
  std::printf("{\"events\": %zu, \"connections\": %zu, \"failed_handshakes\": %zu}\n",
              sink.packet_count(), sink.connections(), sink.failed_handshakes());
  std::fflush(stdout);
  sink.stop();
  return 0;
}
