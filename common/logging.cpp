/*
 * Builds loggers whose sinks share one line pattern, and adds two flags to spdlog's own: the
 * daemon's level names and the escaped message text. make_logger puts a formatter on each sink;
 * the formatter runs the flags for each message, and they call level_name and escape_text.
 * Escaping happens on the finished payload, so callers pass text as it is: text escaped beforehand
 * would have its backslashes doubled.
 */
#include "common/logging.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdint>
#include <cstdlib>

#include "common/text.h"

namespace zelkor {

namespace {

class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    auto name = level_name(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  // A pattern_formatter clones its custom flags when it is itself cloned. The flag holds no state,
  // so a new one is a full copy.
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

class EscapedMessageFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    auto text = escape_text(std::string_view(msg.payload.data(), msg.payload.size()));
    dest.append(text.data(), text.data() + text.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<EscapedMessageFlag>();
  }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  // Both flags must be added before set_pattern, which compiles the pattern at once with the flags
  // known by then.
  f->add_flag<LevelFlag>('*');
  f->add_flag<EscapedMessageFlag>('&');
  f->set_pattern(LOG_PATTERN);
  return f;
}

}  // namespace

// Any non-empty value counts, so DEBUG=0 turns debug on too.
spdlog::level::level_enum level_from_env(spdlog::level::level_enum otherwise) {
  const char* v = std::getenv("DEBUG");
  return (v != nullptr && *v != '\0') ? spdlog::level::debug : otherwise;
}

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "CRITICAL";
    default:
      return "NOTSET";
  }
}

void apply_format(spdlog::sink_ptr sink) { sink->set_formatter(make_formatter()); }

Logger make_logger(spdlog::level::level_enum level, std::vector<spdlog::sink_ptr> sinks) {
  if (sinks.empty()) sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  // A sink owns its formatter through a unique_ptr, so each gets one of its own, and sinks passed
  // in lose the one they had.
  for (auto& s : sinks) apply_format(s);
  auto logger = std::make_shared<spdlog::logger>(LOGGER_NAME, sinks.begin(), sinks.end());
  logger->set_level(level);
  logger->flush_on(spdlog::level::trace);  // every line reaches stderr as it is written
  return logger;
}

std::string escape_text(std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  const auto hex_escape = [](std::string& out, const char* prefix, unsigned char c) {
    out += prefix;
    out += HEX[c >> 4];
    out += HEX[c & 0xf];
  };
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the range tests below.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        // Doubled, so that an escape can never be mistaken for the same characters in a name.
        case '\\':
          out += "\\\\";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            hex_escape(out, "\\x", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence_length(text.substr(i));
    if (len == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      // U+0080..U+009F: C1 controls, which a terminal may act on (U+009B starts a sequence).
      hex_escape(out, "\\u00", static_cast<unsigned char>(text[i + 1]));
    } else if (len > 0) {
      out.append(text.substr(i, len));
    } else if (c < 0xa0) {
      // A stray byte in the C1 range is a control to a terminal that reads bytes, not UTF-8.
      hex_escape(out, "\\x", c);
    } else {
      out += static_cast<char>(c);
    }
    // An invalid byte is passed alone, so a good sequence right after it is still recognised: ff
    // c3 a9 takes a step of 1, then one of 2.
    i += len > 0 ? len : 1;
  }
  return out;
}

}  // namespace zelkor
