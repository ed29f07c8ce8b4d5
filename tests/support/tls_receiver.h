#pragma once
// A stand-in alert server: a TLS server on 127.0.0.1 that requires a client certificate of the
// test CA and records every 408-byte packet it reads, in order, across connections. One thread
// serves every connection with non-blocking sockets; it is stopped (bounded join) by stop() or
// the destructor and can be started again on the same port. Every accessor is thread-safe.
// Creating one sets SIGPIPE to ignored, as the daemon does, so a vanished peer ends no test.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/handles.h"
#include "common/ssl_handles.h"

namespace zelkor::test {

struct TlsReceiverOptions {
  std::string cert;       // the server certificate; empty: test_certs().server_cert
  std::string key;        // its key; empty: test_certs().server_key
  std::string client_ca;  // CA that client certificates must chain to; empty: test_certs().ca_cert
  int port = 0;           // 0: any free port (read back)
  std::size_t packet_size = 408;
};

class TlsReceiver {
 public:
  explicit TlsReceiver(TlsReceiverOptions opts = {});  // listening when it returns
  ~TlsReceiver();
  TlsReceiver(const TlsReceiver&) = delete;
  TlsReceiver& operator=(const TlsReceiver&) = delete;

  // Options for a server whose certificate chains to a CA the client does not trust, and for
  // one whose certificate (of the trusted CA) names only "wrong.example".
  static TlsReceiverOptions other_ca();
  static TlsReceiverOptions wrong_host();

  int port() const { return port_; }
  bool running() const;
  void start();  // again, on the same port, after stop()
  void stop();   // closes the listener and every connection

  std::vector<std::string> packets() const;
  std::size_t packet_count() const;
  bool wait_for_packets(std::size_t n, std::chrono::milliseconds timeout) const;

  // Close each connection as soon as one packet has been read from it.
  void set_close_after_packet(bool on);
  // false: read nothing and accept nothing until set back (handshakes stall too), so that the
  // client's writes fill the socket buffers.
  void set_reading(bool on);

  std::size_t connections() const;         // handshakes completed
  std::size_t closed_connections() const;  // established connections ended, by either side
  std::size_t failed_handshakes() const;
  std::size_t leftover_bytes() const;             // bytes of incomplete packets at connection ends
  std::vector<std::string> server_names() const;  // SNI of each handshake ("" when none)

 private:
  void serve();
  void wake();

  TlsReceiverOptions opts_;
  int port_ = 0;
  SslCtxPtr ctx_;
  UniqueFd listener_;
  UniqueFd wake_read_;
  UniqueFd wake_write_;
  std::thread thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stop_ = false;
  bool reading_ = true;
  bool close_after_packet_ = false;
  std::vector<std::string> packets_;
  std::size_t connections_ = 0;
  std::size_t closed_ = 0;
  std::size_t failed_handshakes_ = 0;
  std::size_t leftover_ = 0;
  std::vector<std::string> server_names_;
};

}  // namespace zelkor::test
