#include "checks/parsed_uri.h"

namespace zelkor {

bool ParsedUri::parse(std::string_view text) {
  // Members of an earlier parse go first, so one object can be reused.
  uriFreeUriMembersA(&uri_);
  uri_ = UriUriA{};
  // uriparser wants a real pointer even for empty text.
  static constexpr char EMPTY[] = "";
  const char* first = text.data() != nullptr ? text.data() : EMPTY;
  const char* error_pos = nullptr;
  return uriParseSingleUriExA(&uri_, first, first + text.size(), &error_pos) == URI_SUCCESS;
}

std::string_view uri_part(const UriTextRangeA& range) {
  if (range.first == nullptr || range.afterLast == nullptr || range.afterLast < range.first) {
    return {};
  }
  return {range.first, static_cast<std::size_t>(range.afterLast - range.first)};
}

}  // namespace zelkor
