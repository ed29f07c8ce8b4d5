#pragma once
// A URI parsed by uriparser, owned: its members are freed on every path. One object belongs to
// one thread; parsing is pure (no I/O). The text given to parse() must outlive the object, since
// the parsed ranges point into it.

#include <uriparser/Uri.h>

#include <string_view>

namespace zelkor {

class ParsedUri {
 public:
  ParsedUri() = default;
  ~ParsedUri() { uriFreeUriMembersA(&uri_); }
  ParsedUri(const ParsedUri&) = delete;
  ParsedUri& operator=(const ParsedUri&) = delete;

  // False when the text is not a URI reference by the grammar.
  bool parse(std::string_view text);

  // For uriparser's calls, also as the target they fill (resolving a reference, for one).
  UriUriA* get() { return &uri_; }
  const UriUriA* operator->() const { return &uri_; }

 private:
  UriUriA uri_{};
};

// The text of one part of a parsed URI; empty when the part is absent.
std::string_view uri_part(const UriTextRangeA& range);

}  // namespace zelkor
