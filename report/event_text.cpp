/*
 * Supplies event text as valid UTF-8, from an option or from the machine's host name.
 */
#include "report/event_text.h"

#include <fmt/format.h>
#include <unistd.h>

#include "common/errors.h"
#include "common/text.h"

namespace zelkor {

std::string event_option_text(const std::optional<Value>& opt, std::string_view what,
                              std::size_t max_chars, std::size_t& count) {
  if (!opt) {
    // Callers may reuse one counter, so an earlier field's count must not survive.
    count = 0;
    return {};
  }
  if (!opt->is_string()) throw InvalidArgument(fmt::format("Event {} is not text", what));
  return replace_invalid_utf8(opt->get_ref<const std::string&>(), max_chars, &count);
}

std::string machine_hostname_text() {
  char buf[256] = {};
  // The byte held back keeps buf zero-terminated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return replace_invalid_utf8(buf);
}

}  // namespace zelkor
