#pragma once
// The packet codec: alert events and the fixed 408-byte packet that carries one.
// BrelvanEvent is an immutable value: built whole at creation, serialized to the packet any number
// of times; safe to share read-only. Nothing here blocks or takes a lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/value.h"

namespace zelkor {

inline constexpr std::size_t BRELVAN_EVENT_PACKET_SIZE = 408;
inline constexpr std::size_t BRELVAN_HOSTNAME_LEN = 64;
inline constexpr std::size_t BRELVAN_OBJECTNAME_LEN = 64;
inline constexpr std::size_t BRELVAN_DATA_LEN = 256;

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

}  // namespace zelkor
