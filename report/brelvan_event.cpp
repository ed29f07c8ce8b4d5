/*
 * Turns loosely typed options into event fields, lays them out as a big-endian packet and reads
 * such a packet back. Numbers are checked twice: whole_number admits 64 signed bits at
 * construction, and serialize refuses what its unsigned fields cannot hold, so an event can exist
 * and still fail to serialize. Text options are cut by characters first and by bytes in serialize.
 * The writer and the parser spell out the same offsets separately, so a layout change must touch
 * both.
 */
#include "report/brelvan_event.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "common/errors.h"
#include "report/event_text.h"

namespace zelkor {

namespace {

// Checked while still signed, because the cast alone would wrap: -1 would go out as 4294967295.
std::uint32_t fit32(std::int64_t v, std::string_view what) {
  if (v < 0 || v > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
    throw InvalidArgument(
        fmt::format("Event {} {} does not fit an unsigned 32-bit field", what, v));
  }
  return static_cast<std::uint32_t>(v);
}

// Fills from the last byte backwards, so 258 in four bytes becomes 00 00 01 02.
void put_be(std::string& out, std::size_t at, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[at + static_cast<std::size_t>(i)] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
}

std::uint64_t get_be(std::string_view in, std::size_t at, int width) {
  std::uint64_t v = 0;
  // Without the unsigned cast, a byte from 0x80 up could sign-extend and overwrite the higher bits
  // of v.
  for (int i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(in[at + i]);
  return v;
}

void put_text(std::string& out, std::size_t at, const std::string& text, std::size_t width) {
  // Replaces equal counts, so the packet keeps its length. Shorter text leaves zero padding; text
  // that fills the field has no terminating zero.
  out.replace(at, std::min(text.size(), width), text, 0, std::min(text.size(), width));
}

std::string get_text(std::string_view in, std::size_t at, std::size_t width) {
  std::string_view field = in.substr(at, width);
  return std::string(field.substr(0, field.find('\0')));
}

}  // namespace

std::int64_t whole_number(const Value& v, std::string_view what) {
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() >
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw InvalidArgument(fmt::format("{} is too large", what));
    }
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    // These bounds lie just inside the 64-bit range, which keeps the cast below defined; NaN and
    // infinities stop here too.
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) {
      throw InvalidArgument(fmt::format("{} is not a whole number", what));
    }
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) {
    // Decimal text: optional blanks around, one optional sign, then digits only.
    std::string_view s = v.get_ref<const std::string&>();
    const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    const bool negative = !s.empty() && s.front() == '-';
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
    // The unsigned parse accepts no sign of its own, so "+-5" fails, and so does "12.5", where it
    // stops at the point.
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (!s.empty() && end == s.data() + s.size() && ec == std::errc()) {
      const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      if (n <= limit)
        return negative ? -static_cast<std::int64_t>(n) : static_cast<std::int64_t>(n);
      // The lowest value has no positive counterpart in 64 signed bits, so it cannot be reached by
      // negating n.
      if (negative && n == limit + 1) return std::numeric_limits<std::int64_t>::min();
      throw InvalidArgument(fmt::format("{} is too large", what));
    }
    if (ec == std::errc::result_out_of_range)
      throw InvalidArgument(fmt::format("{} is too large", what));
  }
  throw InvalidArgument(fmt::format("{} is not a whole number", what));
}

BrelvanEvent::BrelvanEvent(const BrelvanEventOptions& opts)
    : flags_(whole_number(opts.flags, "Event flags")), rc_(whole_number(opts.rc, "Event rc")) {
  const auto& clock = opts.clock ? *opts.clock : *system_clock();
  timestamp_ = static_cast<std::int64_t>(std::floor(epoch_seconds(clock.wall())));
  std::size_t count = 0;
  hostname_ = opts.hostname
                  ? event_option_text(opts.hostname, "hostname", BRELVAN_HOSTNAME_LEN, count)
                  : machine_hostname_text();
  objectname_ = event_option_text(opts.object, "object", BRELVAN_OBJECTNAME_LEN, count);
  // Must stay the last of these calls: each one overwrites count, and datalen_ takes the count for
  // data.
  data_ = event_option_text(opts.data, "data", BRELVAN_DATA_LEN, count);
  datalen_ = static_cast<std::int64_t>(count);
}

std::string BrelvanEvent::serialize() const {
  std::string out(BRELVAN_EVENT_PACKET_SIZE, '\0');
  put_be(out, 0, fit32(flags_, "flags"), 4);
  put_be(out, 4, fit32(rc_, "rc"), 4);
  if (timestamp_ < 0) {
    throw InvalidArgument(
        fmt::format("Event timestamp {} does not fit an unsigned 64-bit field", timestamp_));
  }
  put_be(out, 8, static_cast<std::uint64_t>(timestamp_), 8);
  // Counts characters before the byte cut: 256 two-byte characters give 256 here, though only 128
  // of them fit the data field.
  put_be(out, 16, fit32(datalen_, "datalen"), 4);
  put_text(out, 20, hostname_, BRELVAN_HOSTNAME_LEN);
  put_text(out, 84, objectname_, BRELVAN_OBJECTNAME_LEN);
  put_text(out, 148, data_, BRELVAN_DATA_LEN);
  // Bytes 404..407, the trailing word, stay zero.
  return out;
}

BrelvanPacket parse_brelvan_packet(std::string_view packet) {
  // The exact size check keeps the unchecked indexing in get_be within the packet.
  if (packet.size() != BRELVAN_EVENT_PACKET_SIZE) {
    throw InvalidArgument(fmt::format("An alert event packet has {} bytes, not {}", packet.size(),
                                      BRELVAN_EVENT_PACKET_SIZE));
  }
  BrelvanPacket p;
  p.flags = static_cast<std::uint32_t>(get_be(packet, 0, 4));
  p.rc = static_cast<std::uint32_t>(get_be(packet, 4, 4));
  p.timestamp = get_be(packet, 8, 8);
  p.datalen = static_cast<std::uint32_t>(get_be(packet, 16, 4));
  p.hostname = get_text(packet, 20, BRELVAN_HOSTNAME_LEN);
  p.objectname = get_text(packet, 84, BRELVAN_OBJECTNAME_LEN);
  p.data = get_text(packet, 148, BRELVAN_DATA_LEN);
  p.trailer = static_cast<std::uint32_t>(get_be(packet, 404, 4));
  return p;
}

}  // namespace zelkor
