// The alert event: options from the input (two numbers as text, three texts) become an event, its
// 408-byte packet and the packet read back. The packet is always 408 bytes, its text fields are
// prefixes of the event's texts, and any 408 bytes can be read as a packet.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/errors.h"
#include "report/brelvan.h"
#include "support/fake_clock.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelkor;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (size == BRELVAN_EVENT_PACKET_SIZE) parse_brelvan_packet(in);

  std::vector<std::string> parts(1);
  for (char c : in) {
    if (c == '\x1e') {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  parts.resize(5);
  static const auto clock = std::make_shared<test::FakeClock>();
  std::optional<BrelvanEvent> event;
  try {
    event.emplace(BrelvanEventOptions{.flags = parts[0],
                                      .rc = parts[1],
                                      .hostname = parts[2],
                                      .object = parts[3],
                                      .data = parts[4],
                                      .clock = clock});
  } catch (const InvalidArgument&) {
    return 0;  // not a whole number
  }
  std::string packet;
  try {
    packet = event->serialize();
  } catch (const InvalidArgument&) {
    return 0;  // a number that does not fit its field
  }
  if (packet.size() != BRELVAN_EVENT_PACKET_SIZE) std::abort();
  const BrelvanPacket p = parse_brelvan_packet(packet);
  if (p.flags != static_cast<std::uint32_t>(event->flags())) std::abort();
  if (p.rc != static_cast<std::uint32_t>(event->rc())) std::abort();
  if (!event->hostname().starts_with(p.hostname)) std::abort();
  if (!event->objectname().starts_with(p.objectname)) std::abort();
  if (!event->data().starts_with(p.data)) std::abort();
  if (p.trailer != 0) std::abort();
  return 0;
}
