#pragma once
// The daemon's logger: one logger named "zelkord", written to standard error, one line per
// message: "2026-12-18 12:00:00,123 [INFO] zelkord - text". Control characters inside a message
// are escaped so that a logged name or text can never break a line in two nor drive a terminal.
// spdlog loggers are thread-safe; every line is written whole.

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor {

using Logger = std::shared_ptr<spdlog::logger>;

inline constexpr const char* LOGGER_NAME = "zelkord";
inline constexpr const char* LOG_PATTERN = "%Y-%m-%d %H:%M:%S,%e [%*] %n - %&";

// DEBUG when the environment variable DEBUG is set and not empty, else `otherwise`.
spdlog::level::level_enum level_from_env(spdlog::level::level_enum otherwise = spdlog::level::info);

// A logger with the daemon's format; to standard error unless sinks are given.
Logger make_logger(spdlog::level::level_enum level, std::vector<spdlog::sink_ptr> sinks = {});

// Puts the daemon's format on a sink (for sinks added later, in tests).
void apply_format(spdlog::sink_ptr sink);

// Control characters escaped: \n, \r, \t, other C0 controls and DEL as \xNN, the C1 controls
// U+0080..U+009F as \u00NN (and a stray byte 0x80..0x9F outside UTF-8 as \xNN); a backslash
// becomes \\, so an escape and the same characters in the text never look alike. Every other byte
// (the rest of invalid UTF-8 included) is unchanged.
std::string escape_text(std::string_view text);

// The daemon's level names.
std::string_view level_name(spdlog::level::level_enum level);

}  // namespace zelkor
