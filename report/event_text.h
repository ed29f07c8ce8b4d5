#pragma once
// Text cutting for alert events: each text field cut to its number of characters, as UTF-8.
// Pure functions (but for reading the machine's host name); safe from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/value.h"

namespace zelkor {

// The text of an event option cut to `max_chars` characters, bytes outside UTF-8 replaced by
// U+FFFD; empty when the option is absent. InvalidArgument "Event <what> is not text" when it is
// not text. `count` receives the characters kept.
std::string event_option_text(const std::optional<Value>& opt, std::string_view what,
                              std::size_t max_chars, std::size_t& count);

// The machine's host name whole (only the packet's byte cut applies to it), bytes outside UTF-8
// replaced; empty when it cannot be read.
std::string machine_hostname_text();

}  // namespace zelkor
