#pragma once
// URLs as a browser takes them. An operator pastes an address the way a browser shows it, with
// blanks, quotes or accented letters in the path or query; the strict URL grammar refuses those
// bytes, while every browser (and the sites behind them) expect them percent-encoded. Both checks
// and the operator tool read endpoint URLs and Location values through this one form, so they
// agree on what is requested. Pure; thread-safe.

#include <string>
#include <string_view>

namespace zelkor {

// The text with every blank, '"', '<', '>', '^', '`', '{', '|', '}' and byte above 0x7F in its
// path, query and fragment written as %XX (upper-case hex). Everything else is kept as it is:
// the scheme and authority, "%XX" sequences already there, and control characters, which the
// URL parser goes on refusing. Takes absolute URLs and relative references alike.
std::string browser_url(std::string_view text);

}  // namespace zelkor
