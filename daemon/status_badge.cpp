/*
 * Turns a label, a value and a colour into a self-contained SVG badge, and maps status words and
 * uptime shares to colours. badge_svg makes both texts valid UTF-8 and cuts them, derives the
 * widths from their character counts, and only then escapes them for the markup. Nothing here
 * keeps state between calls.
 */
#include "daemon/status_badge.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/text.h"

namespace zelkor {

namespace {

constexpr std::size_t LABEL_CHARS_MAX = 48;

// Characters of the kept text, for the width: a badge is drawn without measuring its font, at a
// width per character that fits the usual 11 px sans-serif.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    // Continuation bytes (10xxxxxx) are skipped, so the three-byte ellipsis counts as one
    // character.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// 7 px a character plus 10 px of padding in all: "ok" gives 2 * 7 + 10 = 24.
int text_width(std::string_view s) { return static_cast<int>(char_count(s)) * 7 + 10; }

}  // namespace

std::string badge_colour(std::string_view word) {
  if (word == "ok") return "#2e7d32";
  if (word == "warning") return "#f9a825";
  if (word == "critical") return "#c62828";
  if (word == "unknown") return "#6a1b9a";
  return "#9e9e9e";
}

std::string uptime_colour(double share) {
  // The first bound met wins, so they must stay in descending order: 0.995 misses 0.999 and takes
  // the 0.99 colour. NaN fails every comparison and ends up red.
  if (share >= 0.999) return "#2e7d32";
  if (share >= 0.99) return "#7cb342";
  if (share >= 0.95) return "#f9a825";
  if (share >= 0.90) return "#ef6c00";
  return "#c62828";
}

std::string xml_text(std::string_view text) {
  const std::string valid = replace_invalid_utf8(text);
  std::string out;
  out.reserve(valid.size());
  for (char c : valid) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        // Without the cast, bytes of multi-byte characters would be negative where char is signed,
        // and be dropped as control characters.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') break;
        out += c;
    }
  }
  return out;
}

std::string badge_svg(const Badge& badge) {
  std::size_t kept = 0;
  std::string label = replace_invalid_utf8(badge.label, LABEL_CHARS_MAX, &kept);
  // The ellipsis comes on top of the cut, so a shortened label can reach 49 characters.
  if (kept < char_count(replace_invalid_utf8(badge.label))) label += "\u2026";
  const std::string value = replace_invalid_utf8(badge.value, LABEL_CHARS_MAX);
  const int lw = text_width(label);
  const int vw = text_width(value);
  const int w = lw + vw;
  // Escaping comes after cutting and measuring: "&amp;" is drawn as one character but would count
  // as five.
  const std::string l = xml_text(label);
  const std::string v = xml_text(value);
  // Texts are anchored at the middle of their halves: "disk" and "ok" give lw 38, vw 24, w 62, lx
  // 19 and vx 50.
  return fmt::format(
      R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="20" role="img" aria-label="{l}: {v}">)svg"
      R"svg(<title>{l}: {v}</title>)svg"
      R"svg(<linearGradient id="s" x2="0" y2="100%"><stop offset="0" stop-color="#bbb" stop-opacity=".1"/>)svg"
      R"svg(<stop offset="1" stop-opacity=".1"/></linearGradient>)svg"
      R"svg(<clipPath id="r"><rect width="{w}" height="20" rx="3" fill="#fff"/></clipPath>)svg"
      R"svg(<g clip-path="url(#r)"><rect width="{lw}" height="20" fill="#555"/>)svg"
      R"svg(<rect x="{lw}" width="{vw}" height="20" fill="{c}"/>)svg"
      R"svg(<rect width="{w}" height="20" fill="url(#s)"/></g>)svg"
      R"svg(<g fill="#fff" text-anchor="middle" font-family="Verdana,Geneva,DejaVu Sans,sans-serif" font-size="11">)svg"
      R"svg(<text x="{lx}" y="14" fill="#010101" fill-opacity=".3">{l}</text><text x="{lx}" y="13">{l}</text>)svg"
      R"svg(<text x="{vx}" y="14" fill="#010101" fill-opacity=".3">{v}</text><text x="{vx}" y="13">{v}</text>)svg"
      R"svg(</g></svg>)svg"
      "\n",
      fmt::arg("w", w), fmt::arg("lw", lw), fmt::arg("vw", vw), fmt::arg("l", l), fmt::arg("v", v),
      fmt::arg("c", xml_text(badge.colour)), fmt::arg("lx", lw / 2.0),
      fmt::arg("vx", lw + vw / 2.0));
}

}  // namespace zelkor
