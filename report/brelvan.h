#pragma once
// Alert events and the TLS client that carries them to the alert server.
// BrelvanEvent is an immutable value: built whole at creation, serialized to the fixed 408-byte
// packet any number of times; safe to share read-only. BrelvanClient owns one TLS connection and
// belongs to one thread (the alert dispatcher); it takes no locks. Its calls block, but every
// connect, handshake and write is bounded by the client's time limits.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/handles.h"
#include "common/ssl_handles.h"
#include "common/value.h"

namespace zelkor {

inline constexpr std::size_t BRELVAN_EVENT_PACKET_SIZE = 408;
inline constexpr int BRELVAN_PORT_DEFAULT = 5011;
inline constexpr std::size_t BRELVAN_HOSTNAME_LEN = 64;
inline constexpr std::size_t BRELVAN_OBJECTNAME_LEN = 64;
inline constexpr std::size_t BRELVAN_DATA_LEN = 256;

// What the client writes to standard error when an event could not be delivered. It ends with a
// line end so that the next log line starts on a line of its own.
inline constexpr std::string_view BRELVAN_SEND_FAILED_TEXT =
    "ERROR BrelvanClient reconnect attempt failed\n";

struct BrelvanEventOptions {
  Value flags = 0;                // a number or the decimal text of a whole number
  Value rc = 0;                   // likewise
  std::optional<Value> hostname;  // text; absent: the machine's host name, taken whole
  std::optional<Value> object;    // text; absent: empty
  std::optional<Value> data;      // text; absent: empty
  std::shared_ptr<Clock> clock;   // source of the timestamp; absent: the system clock
};

class BrelvanEvent {
 public:
  // InvalidArgument when flags or rc is not a whole number (or beyond 64 signed bits), or when a
  // given text option is not text. Texts are cut to 64/64/256 characters (code points); bytes
  // that are not UTF-8 become U+FFFD so that the wire always carries UTF-8.
  explicit BrelvanEvent(const BrelvanEventOptions& opts = {});

  std::int64_t flags() const { return flags_; }
  std::int64_t rc() const { return rc_; }
  std::int64_t timestamp() const { return timestamp_; }
  std::int64_t datalen() const { return datalen_; }  // characters of data()
  const std::string& hostname() const { return hostname_; }
  const std::string& objectname() const { return objectname_; }
  const std::string& data() const { return data_; }

  // The 408-byte packet. InvalidArgument when a number does not fit its unsigned field; text
  // fields are cut to their width in bytes, even inside a multi-byte character.
  std::string serialize() const;

 private:
  std::int64_t flags_ = 0;
  std::int64_t rc_ = 0;
  std::int64_t timestamp_ = 0;
  std::int64_t datalen_ = 0;
  std::string hostname_;
  std::string objectname_;
  std::string data_;
};

// One packet read back into its fields, for tools that show received events. Text fields are the
// field's bytes up to the first zero byte (a cut may leave half a character at the end).
struct BrelvanPacket {
  std::uint32_t flags = 0;
  std::uint32_t rc = 0;
  std::uint64_t timestamp = 0;
  std::uint32_t datalen = 0;
  std::string hostname;
  std::string objectname;
  std::string data;
  std::uint32_t trailer = 0;  // always 0 from a well-formed sender
};

// InvalidArgument unless exactly BRELVAN_EVENT_PACKET_SIZE bytes are given.
BrelvanPacket parse_brelvan_packet(std::string_view packet);

// A whole number from a number (the fraction dropped) or the decimal text of one;
// InvalidArgument for anything else or a value beyond 64 signed bits.
std::int64_t whole_number(const Value& v, std::string_view what);

// The TLS settings could not be used. which() tells the file that failed, so callers can name
// their own setting; what() is "<path>: <reason>".
class TlsSetupError : public std::runtime_error {
 public:
  enum class File { cert, key, cacert };
  TlsSetupError(File which, std::string path, std::string reason);
  File which() const { return which_; }
  const std::string& path() const { return path_; }
  const std::string& reason() const { return reason_; }

 private:
  File which_;
  std::string path_;
  std::string reason_;
};

// A client TLS context with the certificate chain from `cert`, the private key from `key` (empty:
// from the cert file; no pass phrase), peer verification on, TLS 1.2 at least, and trust from
// `cacert` (empty: OpenSSL's default paths, which honour SSL_CERT_FILE and SSL_CERT_DIR). The
// bytes read from the files are wiped once loaded. Raises TlsSetupError for a missing or
// unreadable file, a file without PEM data, or a key that does not match.
SslCtxPtr make_brelvan_tls_context(const std::string& cert, const std::string& key,
                                   const std::string& cacert);

// A warning text when the key file at `path` is readable by its group or by others ("PATH is
// readable by ... (mode 0640); ..."); nothing when only its owner can read it, or when it cannot be
// looked at (loading the key reports that).
std::optional<std::string> key_file_warning(const std::string& path);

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
  // went out. A failure is reported on standard error as for send_event.
  bool send_packet(const std::string& packet);

  // Ends the connection (close_notify, then the sending direction shut down); keeps the context.
  void close();

  bool connected() const { return static_cast<bool>(ssl_); }

 private:
  void _recreate_ssl_context();
  void _reconnect();
  bool _deliver(const std::string& packet);
  bool _write_packet(const std::string& packet);
  bool _peer_gone() const;

  BrelvanClientOptions opts_;
  SslCtxPtr ctx_;
  UniqueFd fd_;
  SslPtr ssl_;
  bool broken_ = false;  // a fatal TLS error or cut write: no close_notify may follow
};

}  // namespace zelkor
