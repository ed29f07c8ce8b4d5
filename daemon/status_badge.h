#pragma once
// The admin server's badges: small SVG images in the flat style people put in a README, a label
// on grey and a value on its colour. Every text goes in as XML text, escaped and made valid
// UTF-8, so a hostile endpoint name can neither break the image nor add markup to it.

#include <string>
#include <string_view>

namespace zelkor {

struct Badge {
  std::string label;
  std::string value;
  std::string colour;  // "#rrggbb"
};

// The fill of a status word's badge: ok, warning, critical, unknown (and grey for anything else).
std::string badge_colour(std::string_view word);

// An uptime share (0..1) as a colour: green from 99.9 %, yellow-green, yellow, orange, red.
std::string uptime_colour(double share);

std::string badge_svg(const Badge& badge);

// Text as XML character data or attribute value: & < > " ' escaped, control characters other
// than tab and line ends dropped, bytes that are not UTF-8 replaced.
std::string xml_text(std::string_view text);

}  // namespace zelkor
