// The redirection reply parser: any reply text, never a crash; what it accepts reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "store/redisc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto moved = zelkor::parse_moved(text);
  if (!moved) return 0;
  if (moved->port < 0 || moved->port > 65535) std::abort();
  if (moved->host.find(' ') != std::string::npos) std::abort();
  // The reply is "MOVED <slot> <host>:<port>": the host and port it gave come back from the text.
  const std::string tail = moved->host + ":" + std::to_string(moved->port);
  const auto again = zelkor::parse_moved(std::string(text.substr(0, text.rfind(' ') + 1)) + tail);
  if (!again || again->host != moved->host || again->port != moved->port) std::abort();
  return 0;
}
