#pragma once
// The body of an HTTP response as UTF-8 text for the content checks: decoded from the charset
// its Content-Type declares (through iconv, plain labels only), bytes that do not decode as
// U+FFFD, bounded in size, and the body itself when it is already valid UTF-8. Pure; safe from
// any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zelkor::http {

// The `charset` parameter of a Content-Type value, lower case; "" when none is declared.
std::string declared_charset(std::string_view content_type);
// The body as UTF-8 text: decoded from the declared charset (UTF-8 when none or unknown); bytes
// that do not decode become U+FFFD. Never fails.
std::string decode_body(std::string_view body, std::string_view content_type);
// The same text, but nothing when it would be longer than `max_bytes`, which is found out before
// more than about `max_bytes` is allocated. The text is `body` itself when the body is valid
// UTF-8 that needs no conversion; otherwise it is kept in `storage`.
std::optional<std::string_view> body_text(std::string_view body, std::string_view content_type,
                                          std::size_t max_bytes, std::string& storage);

}  // namespace zelkor::http
