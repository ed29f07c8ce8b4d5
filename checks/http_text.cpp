#include "checks/http_text.h"

#include <errno.h>
#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

#include "common/text.h"

namespace zelkor::http {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The text with every byte that does not decode replaced by U+FFFD (the rule of common/text's
// replace_invalid_utf8): `s` itself when it is valid, else built in `out` once its size is known,
// so that a body of stray bytes is refused before three times its size is allocated; nothing
// when that size exceeds max_bytes.
std::optional<std::string_view> bounded_utf8(std::string_view s, std::size_t max_bytes,
                                             std::string& out) {
  std::size_t i = 0;
  while (i < s.size()) {  // the common case: already valid, searched as it is
    std::size_t n = utf8_sequence_length(s.substr(i));
    if (n == 0) break;
    i += n;
  }
  const std::size_t valid = i;
  std::size_t size = valid;
  while (i < s.size()) {
    std::size_t n = utf8_sequence_length(s.substr(i));
    size += n == 0 ? UTF8_REPLACEMENT.size() : n;
    i += n == 0 ? 1 : n;
  }
  if (size > max_bytes) return std::nullopt;
  if (valid == s.size()) return s;
  out.clear();
  out.reserve(size);
  out.append(s.substr(0, valid));
  for (i = valid; i < s.size();) {
    std::size_t n = utf8_sequence_length(s.substr(i));
    if (n == 0) {
      out += UTF8_REPLACEMENT;
      ++i;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  return std::string_view(out);
}

bool is_utf8_label(std::string_view cs) {
  return cs == "utf-8" || cs == "utf8" || cs == "us-ascii" || cs == "ascii";
}

// Charset names come from the site: only plain labels reach iconv (no "//" suffixes, no paths).
bool plain_label(std::string_view cs) {
  if (cs.empty() || cs.size() > 40) return false;
  return std::all_of(cs.begin(), cs.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ||
           c == ':' || c == '+';
  });
}

enum class Conversion { unsupported, done, too_large };

// The body converted from `charset` into `out`, a byte that does not convert replaced by U+FFFD.
// The output buffer never grows much beyond max_bytes: a text that would is too large.
Conversion iconv_to_utf8(std::string_view body, const std::string& charset, std::size_t max_bytes,
                         std::string& out) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return Conversion::unsupported;
  // Room for the last character (or replacement) that crosses max_bytes, so that crossing it is
  // seen; a UTF-8 character has at most 4 bytes.
  const std::size_t cap = std::min(max_bytes, SIZE_MAX / 4) + 16;
  auto grow = [&] {
    if (out.size() >= cap) return false;
    out.resize(std::min(out.size() * 2, cap));
    return true;
  };
  out.clear();
  out.resize(std::min(body.size() * 2 + 16, cap));
  char* in = const_cast<char*>(body.data());
  std::size_t in_left = body.size();
  std::size_t used = 0;
  bool fits = true;
  while (in_left > 0 && fits) {
    char* o = out.data() + used;
    std::size_t o_left = out.size() - used;
    std::size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    used = out.size() - o_left;
    if (r != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) {
      fits = grow();
    } else if (errno == EILSEQ || errno == EINVAL) {
      // A byte that does not decode, or a sequence cut off at the end: replace one byte.
      while (fits && out.size() - used < UTF8_REPLACEMENT.size()) fits = grow();
      if (!fits) break;
      std::memcpy(out.data() + used, UTF8_REPLACEMENT.data(), UTF8_REPLACEMENT.size());
      used += UTF8_REPLACEMENT.size();
      ++in;
      --in_left;
    } else {
      break;
    }
  }
  iconv_close(cd);
  out.resize(used);
  return fits && used <= max_bytes ? Conversion::done : Conversion::too_large;
}

}  // namespace

std::string declared_charset(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    std::size_t next = rest.find(';');
    std::string_view param = trim(rest.substr(0, next));
    auto eq = param.find('=');
    if (eq != std::string_view::npos && iequals(trim(param.substr(0, eq)), "charset")) {
      std::string_view v = trim(param.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      std::string cs(trim(v));
      std::transform(cs.begin(), cs.end(), cs.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      return cs;
    }
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return {};
}

std::string decode_body(std::string_view body, std::string_view content_type) {
  std::string storage;
  std::optional<std::string_view> text = body_text(body, content_type, SIZE_MAX, storage);
  if (text->data() == storage.data()) return storage;
  return std::string(*text);
}

std::optional<std::string_view> body_text(std::string_view body, std::string_view content_type,
                                          std::size_t max_bytes, std::string& storage) {
  std::string cs = declared_charset(content_type);
  if (!cs.empty() && !is_utf8_label(cs) && plain_label(cs)) {
    switch (iconv_to_utf8(body, cs, max_bytes, storage)) {
      case Conversion::done:
        return std::string_view(storage);
      case Conversion::too_large:
        return std::nullopt;
      case Conversion::unsupported:
        break;
    }
  }
  return bounded_utf8(body, max_bytes, storage);
}

}  // namespace zelkor::http
