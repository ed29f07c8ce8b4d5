#pragma once
// URLs as a browser takes them. An operator pastes an address the way a browser shows it, with
// blanks, quotes or accented letters in the path or query; the strict URL grammar refuses those
// bytes, while every browser (and the sites behind them) expect them percent-encoded. Both checks
// and the operator tool read endpoint URLs and Location values through this one form, so they
// agree on what is requested. And URLs as every output writes them: without their passwords.
// Pure; thread-safe.

#include <string>
#include <string_view>

#include "common/value.h"

namespace zelkor {

// The text with every blank, '"', '<', '>', '^', '`', '{', '|', '}' and byte above 0x7F in its
// path, query and fragment written as %XX (upper-case hex). Everything else is kept as it is:
// the scheme and authority, "%XX" sequences already there, and control characters, which the
// URL parser goes on refusing. Takes absolute URLs and relative references alike.
std::string browser_url(std::string_view text);

// What stands in for a password wherever a URL is written.
inline constexpr std::string_view REDACTED_PASSWORD = "***";

// The URL as it is written anywhere but in its own request (alert events, measurements, state
// records, log lines, the admin server, zelkorctl): "scheme://user:secret@host/..." becomes
// "scheme://user:***@host/...", the user name kept so that endpoints stay apart, one stable text
// per URL. The user information is the authority (as browser_url finds it) up to its last "@",
// so a stray "@" in a password hides all of it; the password begins after its first ":". A URL
// without a password (no authority, no "@" in it, no ":" before that, or an empty password) comes
// back byte for byte. Applying it twice gives what applying it once gives.
std::string redact_url(std::string_view url);

// A record value that holds a URL: text and byte strings redacted as above, anything else as is.
Value redact_url_value(const Value& url);

}  // namespace zelkor
