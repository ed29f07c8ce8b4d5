/*
 * Pins down the fixed-size event packet, the TLS setup around it and the client that delivers it.
 * Events are built from options with a fake clock, serialized and compared byte by byte, then read
 * back by the parser. The client tests talk to a TLS receiver inside the test process and compare
 * what it collected with serialize() of the events sent. A failed delivery shows only on standard
 * error, so the capture has to enclose the send. The receiver works on a thread of its own, so its
 * counts are waited for before they are compared.
 */
#include "report/brelvan.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "common/errors.h"
#include "support/certs.h"
#include "support/fake_clock.h"
#include "support/process.h"
#include "support/tls_receiver.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;
using test::TlsReceiver;

// A text field of the packet as it goes out: cut to `width` bytes, not characters, then filled up
// with zero bytes. A text of exactly `width` bytes has no zero after it.
std::string field(const std::string& text, std::size_t width) {
  std::string f = text.substr(0, width);
  f.resize(width, '\0');
  return f;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Unsigned, because a char with its top bit set could be negative and so index before `digits`.
  // For 0xC3 the shift gives 12 and the mask 3, hence "c3".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string machine_name() {
  // Zeroed and filled to one byte less than its size, so the name ends in a zero even if it was
  // cut.
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

const std::string E_ACUTE = "\xC3\xA9";        // two bytes
const std::string EMOJI = "\xF0\x9F\x94\xA5";  // four bytes

struct PacketCase {
  std::string name;
  BrelvanEventOptions opts;
  // The fraction is there to be dropped: the defaults row expects 1700000000 in the packet.
  double wall = 1'700'000'000.75;
  // Exact bytes expected at offsets; together they may cover part of the packet only.
  std::vector<std::pair<std::size_t, std::string>> spans;
  std::int64_t datalen = 0;
  std::string objectname_kept;  // what the event holds after its character cut, when checked
};

// The spans pin the layout, numbers with the highest byte first: flags at 0 and rc at 4, four
// bytes each; the time at 8 in eight; the data length at 16 in four; the host name at 20 and the
// object at 84, 64 bytes each; the data at 148 in 256; and four bytes at 404 that stay zero. That
// makes 408 bytes.
TEST(BrelvanEvent, PacketBytes) {
  const std::string a64(64, 'h');
  const std::string a70 = std::string(64, 'h') + "tail!!";
  const std::string d300(300, 'd');
  // Two cuts are told apart here. The text is first cut in characters, and the byte field cuts
  // again without regard to characters: these 40 characters are 80 bytes, so the event keeps all
  // 40 and the packet holds 32.
  const std::string obj40 = repeat(E_ACUTE, 40);
  // 64 characters in 127 bytes. The 64-byte field takes the "a", 31 whole characters in 62 bytes
  // and then the first byte, C3, of the next one.
  const std::string obj_split = "a" + repeat(E_ACUTE, 63);
  // The data length counts the characters kept, not the bytes sent. 300 two-byte characters are
  // cut to 256, so the length is 256 while the field has room for 128 of them; 70 four-byte
  // characters give 70, and 64 fit. Literals with zero bytes are given their length, since they
  // would otherwise end at the first zero. The text with the byte FF is split in two because a hex
  // escape would take the following b as another digit.
  std::vector<PacketCase> cases = {
      {.name = "defaults",
       .opts = {},
       .spans = {{0, std::string(8, '\0')},
                 {8, std::string("\x00\x00\x00\x00\x65\x53\xf1\x00", 8)},  // 1700000000
                 {16, std::string(4, '\0')},
                 {20, field(machine_name(), 64)},
                 {84, std::string(64 + 256 + 4, '\0')}}},
      {.name = "flags 1 rc 2",
       .opts = {.flags = 1, .rc = 2},
       .spans = {{0, std::string("\x00\x00\x00\x01\x00\x00\x00\x02", 8)}}},
      {.name = "timestamp 1",
       .opts = {.hostname = ""},
       .wall = 1.9,
       .spans = {{8, std::string("\x00\x00\x00\x00\x00\x00\x00\x01", 8)},
                 {20, std::string(64, '\0')}}},
      {.name = "largest numbers",
       .opts = {.flags = 4294967295LL, .rc = "4294967295"},
       .spans = {{0, std::string(8, '\xff')}}},
      {.name = "hostname of 64 characters fills its field",
       .opts = {.hostname = a64},
       .spans = {{20, a64}, {84, std::string(64, '\0')}}},
      {.name = "hostname of 70 characters is cut to 64",
       .opts = {.hostname = a70},
       .spans = {{20, a64}, {84, std::string(64, '\0')}}},
      {.name = "data of 300 ASCII characters",
       .opts = {.data = d300},
       .spans = {{16, std::string("\x00\x00\x01\x00", 4)},
                 {148, std::string(256, 'd')},
                 {404, std::string(4, '\0')}},
       .datalen = 256},
      {.name = "data of 10 two-byte characters",
       .opts = {.data = repeat(E_ACUTE, 10)},
       .spans = {{16, std::string("\x00\x00\x00\x0a", 4)}, {148, field(repeat(E_ACUTE, 10), 256)}},
       .datalen = 10},
      {.name = "data of 300 two-byte characters: 256 characters kept, 256 bytes sent",
       .opts = {.data = repeat(E_ACUTE, 300)},
       .spans = {{16, std::string("\x00\x00\x01\x00", 4)}, {148, repeat(E_ACUTE, 128)}},
       .datalen = 256},
      {.name = "data of 70 four-byte characters",
       .opts = {.data = repeat(EMOJI, 70)},
       .spans = {{16, std::string("\x00\x00\x00\x46", 4)}, {148, repeat(EMOJI, 64)}},
       .datalen = 70},
      {.name = "object of 40 two-byte characters: not cut as text, cut to 64 bytes",
       .opts = {.object = obj40},
       .spans = {{84, repeat(E_ACUTE, 32)}, {148, std::string(256, '\0')}},
       .objectname_kept = obj40},
      {.name = "object ending inside a character",
       .opts = {.object = obj_split},
       .spans = {{84, "a" + repeat(E_ACUTE, 31) + "\xC3"}, {148, std::string(256, '\0')}},
       .objectname_kept = obj_split},
      {.name = "invalid UTF-8 becomes U+FFFD",
       .opts = {.data = std::string("a\xFF"
                                    "b")},
       .spans = {{148, field("a\xEF\xBF\xBD"
                             "b",
                             256)}},
       .datalen = 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opts = c.opts;
    opts.clock = std::make_shared<FakeClock>(c.wall);
    BrelvanEvent ev(opts);
    const std::string packet = ev.serialize();
    // A fatal check, since substr throws when an offset lies past the end of the packet.
    ASSERT_EQ(packet.size(), BRELVAN_EVENT_PACKET_SIZE);
    for (const auto& [at, want] : c.spans) {
      SCOPED_TRACE("offset " + std::to_string(at));
      // Only the bytes of the span are compared; what a row does not mention is not checked. Hex
      // makes zero bytes visible in a failure.
      EXPECT_EQ(hex(packet.substr(at, want.size())), hex(want));
    }
    EXPECT_EQ(ev.datalen(), c.datalen);
    if (!c.objectname_kept.empty()) {
      EXPECT_EQ(ev.objectname(), c.objectname_kept);
    }
    EXPECT_EQ(packet, ev.serialize()) << "an event is a value";
  }
}

// The packet has four bytes without sign for flags and rc, so 0 to 4294967295 fit and 4294967296
// is one too many; the time must not be negative. The range is checked when serializing, not when
// the event is made.
TEST(BrelvanEvent, NumbersThatDoNotFitCannotBeSerialized) {
  struct Case {
    const char* name;
    BrelvanEventOptions opts;
    double wall = 1000.0;
  } cases[] = {
      {"negative rc", {.rc = -1}},          {"negative flags", {.flags = -5}},
      {"rc of 2^32", {.rc = 4294967296LL}}, {"flags of 2^32", {.flags = "4294967296"}},
      {"time before the epoch", {}, -10.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opts = c.opts;
    opts.clock = std::make_shared<FakeClock>(c.wall);
    BrelvanEvent ev(opts);  // creation keeps the number as it is
    EXPECT_THROW(ev.serialize(), InvalidArgument);
  }
  EXPECT_EQ(BrelvanEvent({.rc = -1}).rc(), -1);
}

// Options come as JSON values. A number loses its fraction towards zero, so -2.9 gives -2 and not
// -3. Text must be a whole decimal number with at most one sign, blanks around it allowed. A
// boolean is refused rather than read as 0 or 1, and 2^63 is one above what a signed 64-bit number
// holds.
TEST(BrelvanEvent, OptionConversion) {
  struct Case {
    const char* name;
    Value value;
    std::optional<std::int64_t> want;  // nothing: creation raises
  } cases[] = {
      {"integer", 7, 7},
      {"float drops its fraction", 2.9, 2},
      {"negative float", -2.9, -2},
      {"decimal text", "12", 12},
      {"decimal text with blanks and sign", " -3\n", -3},
      {"plus sign", "+4", 4},
      {"text with fraction", "1.5", std::nullopt},
      {"two signs", "+-4", std::nullopt},
      {"empty text", "", std::nullopt},
      {"words", "two", std::nullopt},
      {"null", nullptr, std::nullopt},
      {"boolean", true, std::nullopt},
      {"array", Value::array({1}), std::nullopt},
      {"beyond 64 bits", "99999999999999999999", std::nullopt},
      {"unsigned beyond 63 bits", Value(std::uint64_t{1} << 63), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.want) {
      EXPECT_EQ(BrelvanEvent({.rc = c.value}).rc(), *c.want);
      EXPECT_EQ(BrelvanEvent({.flags = c.value}).flags(), *c.want);
    } else {
      EXPECT_THROW(BrelvanEvent({.rc = c.value}), InvalidArgument);
      EXPECT_THROW(BrelvanEvent({.flags = c.value}), InvalidArgument);
    }
  }
  // Text options are not converted: the number 5 is refused, not turned into "5".
  for (const Value& not_text : {Value(nullptr), Value(5), Value::array()}) {
    SCOPED_TRACE(not_text.dump());
    EXPECT_THROW(BrelvanEvent({.hostname = not_text}), InvalidArgument);
    EXPECT_THROW(BrelvanEvent({.object = not_text}), InvalidArgument);
    EXPECT_THROW(BrelvanEvent({.data = not_text}), InvalidArgument);
  }
}

TEST(BrelvanEvent, DefaultsAndTimestamp) {
  BrelvanEvent ev({.clock = std::make_shared<FakeClock>(1234.999)});
  EXPECT_EQ(ev.timestamp(), 1234);
  EXPECT_EQ(ev.hostname(), machine_name());
  EXPECT_EQ(ev.objectname(), "");
  EXPECT_EQ(ev.data(), "");
  EXPECT_EQ(ev.datalen(), 0);
  // Taken before the event is made and cut to whole seconds like the event's own time, so the
  // event cannot be earlier unless the clock is set back; the 5 seconds above it allow for a slow
  // machine.
  const auto before = static_cast<std::int64_t>(epoch_seconds(system_clock()->wall()));
  BrelvanEvent now;
  EXPECT_GE(now.timestamp(), before);
  EXPECT_LE(now.timestamp(), before + 5);
}

TEST(BrelvanPacket, ParsesWhatWasSerialized) {
  // The data is 200 characters in 400 bytes. The length field says 200, but only 256 bytes travel,
  // so 128 characters come back: the length cannot be used as the number of bytes to read.
  BrelvanEvent ev({.flags = 1,
                   .rc = 2,
                   .hostname = std::string(64, 'h'),
                   .object = "endpoint" + E_ACUTE,
                   .data = repeat(E_ACUTE, 200),
                   .clock = std::make_shared<FakeClock>(1'700'000'123.0)});
  const BrelvanPacket p = parse_brelvan_packet(ev.serialize());
  EXPECT_EQ(p.flags, 1u);
  EXPECT_EQ(p.rc, 2u);
  EXPECT_EQ(p.timestamp, 1'700'000'123u);
  EXPECT_EQ(p.datalen, 200u);
  EXPECT_EQ(p.hostname, std::string(64, 'h')) << "a full field has no zero byte";
  EXPECT_EQ(p.objectname, "endpoint" + E_ACUTE);
  EXPECT_EQ(p.data, repeat(E_ACUTE, 128));
  EXPECT_EQ(p.trailer, 0u);

  std::string odd(BRELVAN_EVENT_PACKET_SIZE, '\0');
  odd[407] = 9;
  EXPECT_EQ(parse_brelvan_packet(odd).trailer, 9u);
  EXPECT_THROW(parse_brelvan_packet(std::string(407, '\0')), InvalidArgument);
  EXPECT_THROW(parse_brelvan_packet(std::string(409, '\0')), InvalidArgument);
}

// ---- the client's TLS context and key file ----

void set_io_limits(int fd) {
  // Five seconds for each read and write, so a peer that goes silent in a handshake ends in an
  // error and not in a test that hangs.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A TLS server on 127.0.0.1 that offers no version above `max_version`, at security level 0 so
// that TLS 1.0 and 1.1 are still on offer. It serves one handshake.
class OldProtocolServer {
 public:
  // Leaves the server listening when it returns, so a client may connect at once: the backlog
  // holds it until serve() accepts. A failed step throws.
  explicit OldProtocolServer(int max_version) {
    const auto& c = test::test_certs();
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_set_security_level(ctx_.get(), 0);
    SSL_CTX_set_cipher_list(ctx_.get(), "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx_.get(), max_version);
    if (SSL_CTX_use_certificate_chain_file(ctx_.get(), c.server_cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_.get(), c.server_key.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("cannot load the test server's certificate");
    }
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 4) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    // Last, when everything serve() uses is ready. A throw before this point leaves no thread
    // behind; one after it would destroy a joinable thread and end the program.
    thread_ = std::thread([this] { serve(); });
  }
  ~OldProtocolServer() {
    // Set before the join, or serve() would go on polling for ever when no client came.
    stop_ = true;
    thread_.join();
  }
  int port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_.get(), POLLIN, 0};
      // The 20 ms limit is what lets the loop look at stop_ again while nobody connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd) continue;
      set_io_limits(fd.get());
      // Declared after fd, so it is freed first; SSL_set_fd does not take over the descriptor,
      // which fd still closes.
      SslPtr ssl(SSL_new(ctx_.get()));
      SSL_set_fd(ssl.get(), fd.get());
      // After a failed handshake SSL_shutdown must not be called, so it is tied to success.
      if (SSL_accept(ssl.get()) == 1) SSL_shutdown(ssl.get());
      return;
    }
  }

  SslCtxPtr ctx_;
  UniqueFd listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The protocol version a handshake with the context agreed on, or 0 when it failed.
int agreed_version(SSL_CTX* ctx, int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  set_io_limits(fd.get());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // -1 keeps a connection that was not made apart from a refused handshake; otherwise a row that
  // expects 0 would pass with no server there.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  SslPtr ssl(SSL_new(ctx));
  SSL_set_fd(ssl.get(), fd.get());
  return SSL_connect(ssl.get()) == 1 ? SSL_version(ssl.get()) : 0;
}

TEST(BrelvanTlsContext, RefusesVersionsBelowTls12) {
  ::signal(SIGPIPE, SIG_IGN);  // either end may write after the other has given up
  const auto& c = test::test_certs();
  SslCtxPtr ctx = make_brelvan_tls_context(c.client_cert, c.client_key, c.ca_cert);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), TLS1_2_VERSION);
  // A system policy at security level 0 would let TLS 1.0 and 1.1 in, but for the minimum.
  SSL_CTX_set_security_level(ctx.get(), 0);
  struct Case {
    const char* name;
    int server_max;
    int agreed;  // 0: refused
  } cases[] = {
      {"TLS 1.0 only", TLS1_VERSION, 0},
      {"TLS 1.1 only", TLS1_1_VERSION, 0},
      {"up to TLS 1.2", TLS1_2_VERSION, TLS1_2_VERSION},
      {"up to TLS 1.3", TLS1_3_VERSION, TLS1_3_VERSION},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    OldProtocolServer server(k.server_max);
    EXPECT_EQ(agreed_version(ctx.get(), server.port()), k.agreed);
  }
}

TEST(BrelvanKeyFile, WarningWhenTheGroupOrOthersCanRead) {
  test::TempDir dir("brelvan-key");
  // Only the read bits of the group and of others count; the owner's bits and the write bit in
  // 0620 do not.
  struct Case {
    mode_t mode;
    std::string readers;  // empty: no warning
  } cases[] = {
      {0600, ""},
      {0400, ""},
      {0700, ""},
      {0620, ""},  // writable, not readable, by the group
      {0640, "its group"},
      {0660, "its group"},
      {0604, "others"},
      {0644, "its group and others"},
      {0444, "its group and others"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(fmt::format("{:04o}", k.mode));
    // The mode is part of the name, so each row writes a new file and does not reopen one left
    // read-only.
    const std::string path = dir.write(fmt::format("client-{:o}.key", k.mode), "not read\n");
    // Set after the file is written, because the mode at creation is subject to the umask.
    ASSERT_EQ(::chmod(path.c_str(), k.mode), 0);
    const auto warning = key_file_warning(path);
    if (k.readers.empty()) {
      EXPECT_FALSE(warning.has_value()) << *warning;
    } else {
      ASSERT_TRUE(warning.has_value());
      EXPECT_EQ(*warning, fmt::format("{} is readable by {} (mode {:04o}); a private key should be "
                                      "readable by its owner only (chmod 600)",
                                      path, k.readers, k.mode));
    }
  }
  // A file that cannot be looked at is no subject for this warning; BadTlsFilesMakeCreationRaise
  // shows that the client's creation reports a missing key.
  EXPECT_FALSE(key_file_warning(dir.file("missing.key")).has_value());
  EXPECT_FALSE(key_file_warning("").has_value());
}

// ---- the client against a real TLS server ----

class BrelvanClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }

  static BrelvanClientOptions options(int port, const std::string& host = "127.0.0.1") {
    const auto& c = test::test_certs();
    return {.host = host,
            .port = port,
            .cert = c.client_cert,
            .key = c.client_key,
            .cacert = c.ca_cert,
            .connect_timeout = 3s,
            .write_timeout = 3s};
  }

  // What the caller sets in `o` survives only in the fields not assigned here, such as an rc of
  // -1.
  static BrelvanEvent event(const std::string& data, BrelvanEventOptions o = {}) {
    o.flags = 1;
    o.hostname = "monitor-1";
    o.object = "https://svc.example/health";
    o.data = data;
    return BrelvanEvent(o);
  }
};

TEST_F(BrelvanClientTest, DeliversBackToBackOnOneConnection) {
  TlsReceiver server;
  BrelvanClient client(options(server.port()));
  EXPECT_TRUE(client.connected());
  std::vector<std::string> sent;
  testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) {
    auto ev = event("event " + std::to_string(i));
    sent.push_back(ev.serialize());
    client.send_event(ev);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(server.wait_for_packets(5, 5s));
  EXPECT_EQ(server.packets(), sent);
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(server.server_names(), std::vector<std::string>{""}) << "no SNI for an address";
}

TEST_F(BrelvanClientTest, HostNameIsSentAndVerified) {
  TlsReceiver server;
  BrelvanClient client(options(server.port(), "localhost"));
  ASSERT_TRUE(client.connected());
  client.send_event(event("by name"));
  ASSERT_TRUE(server.wait_for_packets(1, 5s));
  EXPECT_EQ(server.server_names(), std::vector<std::string>{"localhost"});
}

TEST_F(BrelvanClientTest, KeyFromTheCertificateFileAndDefaultTrustStore) {
  TlsReceiver server;
  const auto& c = test::test_certs();
  // The default trust store follows SSL_CERT_FILE, so the test CA can stand in for it.
  const char* old = std::getenv("SSL_CERT_FILE");
  // Copied, because the text getenv points to may change with the setenv below.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("SSL_CERT_FILE", c.ca_cert.c_str(), 1);
  auto opts = options(server.port());
  opts.cert = c.client_combined;
  // An empty key means that the certificate file holds it too, and an empty CA path means the
  // default trust store.
  opts.key = "";
  opts.cacert = "";
  BrelvanClient client(opts);
  // Put back as soon as the client is made, so that later tests do not inherit the test CA.
  if (saved) {
    ::setenv("SSL_CERT_FILE", saved->c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
  client.send_event(event("combined"));
  ASSERT_TRUE(server.wait_for_packets(1, 5s));
}

TEST_F(BrelvanClientTest, ServerClosingAfterAPacketCostsOneReconnect) {
  TlsReceiver server;
  server.set_close_after_packet(true);
  BrelvanClient client(options(server.port()));
  auto first = event("first");
  auto second = event("second");
  testing::internal::CaptureStderr();
  client.send_event(first);
  ASSERT_TRUE(server.wait_for_packets(1, 5s));
  // The second send must meet a connection that is already closed; without this wait it might be
  // written before the close.
  ASSERT_TRUE(test::wait_until([&] { return server.closed_connections() == 1; }, 5s));
  client.send_event(second);
  ASSERT_TRUE(server.wait_for_packets(2, 5s));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(server.packets(), (std::vector<std::string>{first.serialize(), second.serialize()}));
  EXPECT_EQ(server.connections(), 2u);
  EXPECT_TRUE(client.connected());
}

TEST_F(BrelvanClientTest, ServerDownAtCreationThenBack) {
  const int port = test::free_port();
  BrelvanClient client(options(port));
  EXPECT_FALSE(client.connected());
  testing::internal::CaptureStderr();
  client.send_event(event("lost"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(BRELVAN_SEND_FAILED_TEXT));
  EXPECT_FALSE(client.connected());

  // Takes the very port the client was made with. The final list has only the later event: the
  // lost one was dropped, not kept for another try.
  TlsReceiver server({.port = port});
  auto ev = event("after the server came back");
  testing::internal::CaptureStderr();
  client.send_event(ev);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(server.wait_for_packets(1, 5s));
  EXPECT_EQ(server.packets(), std::vector<std::string>{ev.serialize()});
}

TEST_F(BrelvanClientTest, ServerRestartedOnTheSamePort) {
  TlsReceiver server;
  BrelvanClient client(options(server.port()));
  client.send_event(event("one"));
  ASSERT_TRUE(server.wait_for_packets(1, 5s));
  server.stop();
  server.start();
  // Waits for the new listener, so the send cannot fail for being early. The probe makes no TLS
  // handshake and is not among the two connections expected below.
  ASSERT_TRUE(test::wait_until([&] { return test::port_open(server.port()); }, 5s));
  testing::internal::CaptureStderr();
  client.send_event(event("two"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(server.wait_for_packets(2, 5s));
  EXPECT_EQ(server.connections(), 2u);
}

TEST_F(BrelvanClientTest, CloseThenSendConnectsAgain) {
  TlsReceiver server;
  BrelvanClient client(options(server.port()));
  client.send_event(event("one"));
  client.close();
  EXPECT_FALSE(client.connected());
  // close() has to reach the server too, and with no leftover bytes at the end both connections
  // carried whole packets only.
  ASSERT_TRUE(test::wait_until([&] { return server.closed_connections() == 1; }, 5s));
  client.close();  // closing twice is harmless
  client.send_event(event("two"));
  ASSERT_TRUE(server.wait_for_packets(2, 5s));
  EXPECT_EQ(server.connections(), 2u);
  EXPECT_EQ(server.leftover_bytes(), 0u);
}

TEST_F(BrelvanClientTest, PacketThatCannotBeBuiltIsDroppedAfterOneReconnect) {
  TlsReceiver server;
  BrelvanClient client(options(server.port()));
  testing::internal::CaptureStderr();
  // serialize() throws for an rc of -1. The client treats that as a failed write: it connects
  // again, tries once more and then drops the event, which gives the two connections awaited
  // below.
  client.send_event(event("bad", {.rc = -1}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(BRELVAN_SEND_FAILED_TEXT));
  ASSERT_TRUE(test::wait_until([&] { return server.connections() == 2; }, 5s));
  client.send_event(event("good"));
  ASSERT_TRUE(server.wait_for_packets(1, 5s));
  EXPECT_EQ(parse_brelvan_packet(server.packets()[0]).data, "good");
}

// Beside the failure text, one line says which side refused whose certificate, and why.
TEST_F(BrelvanClientTest, ServerCertificateThatFailsVerification) {
  const auto& c = test::test_certs();
  struct Case {
    const char* name;
    test::TlsReceiverOptions server;
    std::string host;
    std::string cacert;
    std::string why;
  } cases[] = {
      {"another CA", TlsReceiver::other_ca(), "127.0.0.1", c.ca_cert,
       "unable to get local issuer certificate"},
      {"another host name", TlsReceiver::wrong_host(), "localhost", c.ca_cert,
       "certificate does not name localhost"},
      {"another address", TlsReceiver::wrong_host(), "127.0.0.1", c.ca_cert,
       "certificate does not name 127.0.0.1"},
      {"not in the trusted CA file",
       {},
       "127.0.0.1",
       c.other_ca_cert,
       "self-signed certificate in certificate chain"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TlsReceiver server(k.server);
    auto opts = options(server.port(), k.host);
    opts.cacert = k.cacert;
    BrelvanClient client(opts);  // a failed verification is not a creation failure
    EXPECT_FALSE(client.connected());
    testing::internal::CaptureStderr();
    client.send_event(event("never"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              fmt::format("{}{}{}:{} failed: this client refused the alert server's certificate: "
                          "{} (certificate verify failed)\n",
                          BRELVAN_SEND_FAILED_TEXT, BRELVAN_HANDSHAKE_FAILED_PREFIX, k.host,
                          server.port(), k.why));
    EXPECT_EQ(server.connections(), 0u);
    EXPECT_EQ(server.packet_count(), 0u);
  }
}

// In TLS 1.3 the server refuses a client certificate only after the client's handshake is done;
// the client waits for its word, so nothing is counted as sent into a refused connection, and
// the line puts the refusal on the client's certificate.
TEST_F(BrelvanClientTest, ClientCertificateTheServerRefuses) {
  const auto& c = test::test_certs();
  TlsReceiver server({.client_ca = c.other_ca_cert});
  BrelvanClient client(options(server.port()));
  EXPECT_FALSE(client.connected());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // Each send makes two attempts, yet one line of explanation is expected from it, and the next
    // send gives it again.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(client.send_packet(event("refused").serialize()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              fmt::format("{}{}127.0.0.1:{} failed: the alert server refused this client's "
                          "certificate {} (tlsv1 alert unknown ca)\n",
                          BRELVAN_SEND_FAILED_TEXT, BRELVAN_HANDSHAKE_FAILED_PREFIX, server.port(),
                          c.client_cert));
  }
  EXPECT_EQ(server.connections(), 0u);
  EXPECT_EQ(server.packet_count(), 0u);
  // The receiver counts a refusal on its own thread, after the client has read it.
  EXPECT_TRUE(test::wait_until([&] { return server.failed_handshakes() >= 5u; }, 10s))
      << server.failed_handshakes() << " failed handshakes; creation, then two attempts per send";
}

// A packet that is not one event is refused before anything is written: the connection stays,
// and the receiver's framing with it.
TEST_F(BrelvanClientTest, PacketThatIsNotOneEventIsRefusedAndTheConnectionStays) {
  TlsReceiver server;
  BrelvanClient client(options(server.port()));
  ASSERT_TRUE(client.connected());
  // Nothing, one byte, one short of 408 and one over, and 20 MiB: each must be refused for its
  // size, whatever it holds.
  for (const std::size_t bytes : {std::size_t{0}, std::size_t{1}, std::size_t{407},
                                  std::size_t{409}, std::size_t{20} << 20}) {
    SCOPED_TRACE(bytes);
    EXPECT_THROW(client.send_packet(std::string(bytes, 'x')), InvalidArgument);
    EXPECT_TRUE(client.connected());
  }
  // A whole packet still goes through on the first connection, which shows that none of the
  // refused bytes were written.
  const auto ev = event("whole");
  EXPECT_TRUE(client.send_packet(ev.serialize()));
  ASSERT_TRUE(server.wait_for_packets(1, 5s));
  EXPECT_EQ(server.packets(), std::vector<std::string>{ev.serialize()});
  EXPECT_EQ(server.connections(), 1u);
}

TEST_F(BrelvanClientTest, BadTlsFilesMakeCreationRaise) {
  const auto& c = test::test_certs();
  test::TempDir dir("brelvan-files");
  const std::string junk = dir.write("junk.pem", "not a certificate\n");
  const std::string missing = dir.file("missing.pem");
  using File = TlsSetupError::File;
  // `path` is the file to be blamed. With no key given the certificate file is searched for one,
  // so that row expects a key error that names the certificate file.
  struct Case {
    const char* name;
    std::string cert, key, cacert;
    File which;
    std::string path;
  } cases[] = {
      {"no certificate given", "", c.client_key, "", File::cert, ""},
      {"missing certificate", missing, c.client_key, "", File::cert, missing},
      {"certificate not PEM", junk, c.client_key, "", File::cert, junk},
      {"missing key", c.client_cert, missing, "", File::key, missing},
      {"key not PEM", c.client_cert, junk, "", File::key, junk},
      {"no key in the certificate file", c.client_cert, "", "", File::key, c.client_cert},
      {"key of another certificate", c.client_cert, c.server_key, "", File::key, c.server_key},
      {"missing CA file", c.client_cert, c.client_key, missing, File::cacert, missing},
      {"CA file not PEM", c.client_cert, c.client_key, junk, File::cacert, junk},
      {"directory as certificate", dir.path(), c.client_key, "", File::cert, dir.path()},
  };
  // Nobody listens there, and that alone would not make creation raise, so the error caught below
  // comes from the files.
  const int port = test::free_port();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    try {
      BrelvanClient client(
          {.host = "127.0.0.1", .port = port, .cert = k.cert, .key = k.key, .cacert = k.cacert});
      ADD_FAILURE() << "creation did not raise";
    } catch (const TlsSetupError& e) {
      EXPECT_EQ(e.which(), k.which) << e.what();
      EXPECT_EQ(e.path(), k.path);
      EXPECT_EQ(std::string(e.what()).rfind(k.path + ": ", 0), 0u) << e.what();
    }
  }
  EXPECT_THROW(BrelvanClient({.host = "127.0.0.1", .port = 0, .cert = c.client_cert}),
               InvalidArgument);
  EXPECT_THROW(BrelvanClient({.host = "127.0.0.1", .port = 70000, .cert = c.client_cert}),
               InvalidArgument);
}

TEST_F(BrelvanClientTest, UnusableHostIsNotACreationFailure) {
  // Names under .invalid are reserved and do not resolve. No handshake is reached, so the failure
  // text stands alone, without a line on the reason.
  for (const std::string host : {"", "no-such-host.invalid"}) {
    SCOPED_TRACE(host);
    auto opts = options(test::free_port(), host);
    BrelvanClient client(opts);
    EXPECT_FALSE(client.connected());
    testing::internal::CaptureStderr();
    client.send_event(event("nowhere"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(BRELVAN_SEND_FAILED_TEXT));
  }
}

TEST_F(BrelvanClientTest, ServerThatStopsReadingCostsOneBoundedWait) {
  TlsReceiver server;
  auto opts = options(server.port());
  // Short limits keep the stall brief, and the 250 ms used below lies just under one of them, so a
  // send that ran into the limit is recognised.
  opts.connect_timeout = 300ms;
  opts.write_timeout = 300ms;
  BrelvanClient client(opts);
  ASSERT_TRUE(client.connected());
  server.set_reading(false);

  // Fill the socket buffers until one send has to wait for the server.
  const auto filler = event(std::string(200, 'f'));
  std::chrono::steady_clock::duration blocked{};
  testing::internal::CaptureStderr();
  // Buffer sizes differ between systems, so the loop goes on until a send is slow, with a minute
  // as its end.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < give_up) {
    const auto t0 = std::chrono::steady_clock::now();
    client.send_event(filler);
    blocked = std::chrono::steady_clock::now() - t0;
    if (blocked >= 250ms) break;
  }
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_GE(blocked, 250ms) << "the buffers never filled";
  // One write limit, then one connection attempt that the silent server cannot answer in time.
  EXPECT_LT(blocked, 3s);
  // One failure text for all the sends: those before the slow one went into the buffers without an
  // error.
  EXPECT_EQ(err, std::string(BRELVAN_SEND_FAILED_TEXT));

  server.set_reading(true);
  // The server first works through what the old connection left in its buffers.
  ASSERT_TRUE(test::wait_until([&] { return server.closed_connections() >= 1; }, 20s));
  // How many filler packets arrive is not known, so only the last packet received is compared.
  const auto last = event("after the stall");
  client.send_event(last);
  ASSERT_TRUE(test::wait_until(
      [&] {
        auto p = server.packets();
        return !p.empty() && p.back() == last.serialize();
      },
      20s));
}

}  // namespace
}  // namespace zelkor
