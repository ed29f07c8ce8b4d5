#pragma once
// The TLS client that carries alert event packets to the alert server.
// BrelvanClient owns one TLS connection and belongs to one thread (the alert dispatcher); it takes
// no locks. Its calls block, but every connect, handshake and write is bounded by the client's
// time limits.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/handles.h"
#include "common/ssl_handles.h"
#include "report/brelvan_event.h"

namespace zelkor {

inline constexpr int BRELVAN_PORT_DEFAULT = 5011;

// What the client writes to standard error when an event could not be delivered. It ends with a
// line end so that the next log line starts on a line of its own.
inline constexpr std::string_view BRELVAN_SEND_FAILED_TEXT =
    "ERROR BrelvanClient reconnect attempt failed\n";
// When a TLS handshake of that delivery failed with a reason, one more line follows it: this
// prefix, "HOST:PORT failed: " and which side refused whose certificate, or OpenSSL's reason.
inline constexpr std::string_view BRELVAN_HANDSHAKE_FAILED_PREFIX =
    "ERROR BrelvanClient TLS handshake with ";
// How long a TLS 1.3 connection waits after its handshake, at least, for the server's word on
// the client certificate (session tickets, or a refusal) before it counts as up without one.
inline constexpr std::chrono::milliseconds BRELVAN_CONFIRM_WAIT{250};

struct BrelvanClientOptions {
  std::string host;  // host name or IPv4 address; also the name the certificate must carry
  int port = BRELVAN_PORT_DEFAULT;
  std::string cert;
  std::string key;                                    // empty: the key is read from the cert file
  std::string cacert;                                 // empty: the default trust store
  std::chrono::milliseconds connect_timeout{10'000};  // TCP connect plus TLS handshake
  std::chrono::milliseconds write_timeout{30'000};    // one packet write
};

class BrelvanClient {
 public:
  // Builds the TLS context (TlsSetupError on bad files; InvalidArgument for a port outside
  // 1..65535) and makes one connection attempt; an unreachable server does not raise.
  explicit BrelvanClient(BrelvanClientOptions opts);
  ~BrelvanClient();
  BrelvanClient(const BrelvanClient&) = delete;
  BrelvanClient& operator=(const BrelvanClient&) = delete;

  // Writes the event's packet, connecting as needed, with one reconnect and retry. A failed
  // delivery is not raised: BRELVAN_SEND_FAILED_TEXT goes to standard error and the event is
  // dropped. Raises only when, unconnected on entry, no socket can be created.
  void send_event(const BrelvanEvent& event);
  // The same for a packet built earlier (an event kept for a later attempt), and whether it
  // went out. A failure is reported on standard error as for send_event. InvalidArgument for a
  // packet that is not exactly BRELVAN_EVENT_PACKET_SIZE bytes: it is not written and the
  // connection stays as it is, since part of an event would garble every later one.
  bool send_packet(const std::string& packet);

  // While set, every connect, handshake and write also ends by this time of the process-wide
  // steady clock: the orderly stop bounds its last deliveries with it.
  void set_deadline(std::optional<SteadyTime> deadline) { deadline_ = deadline; }

  // Ends the connection (close_notify, then the sending direction shut down); keeps the context.
  void close();

  bool connected() const { return static_cast<bool>(ssl_); }

 private:
  void _recreate_ssl_context();
  void _reconnect();
  bool _deliver(const std::string& packet);
  bool _write_packet(const std::string& packet);
  bool _peer_gone() const;
  SteadyTime _bounded(SteadyTime deadline) const;

  BrelvanClientOptions opts_;
  SslCtxPtr ctx_;
  UniqueFd fd_;
  SslPtr ssl_;
  bool broken_ = false;  // a fatal TLS error or cut write: no close_notify may follow
  std::optional<SteadyTime> deadline_;
  std::string handshake_failure_;  // why the latest handshake failed, when OpenSSL said
  std::shared_ptr<Clock> clock_ = system_clock();  // the time limits
};

}  // namespace zelkor
