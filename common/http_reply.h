#pragma once
// An HTTP reply as libcurl hands it over, and the collector that fills one from libcurl's header
// and write callbacks. A collector belongs to the thread that runs its transfer; it takes no locks
// and never blocks. Nothing here needs libcurl itself: the callbacks only have its signature.

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelkor {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// The value of the first field of that name, compared without regard to case; null when absent.
const std::string* find_header(const HeaderFields& fields, std::string_view name);

struct HttpReply {
  long status = 0;
  HeaderFields headers;  // of the final response (not of a 1xx one before it), in order received
  std::string body;
  bool body_cut = false;  // the body went on past the bound; `body` holds its first bytes

  // The first header of that name (compared without regard to case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

struct ReplyLimits {
  std::size_t body_max = std::numeric_limits<std::size_t>::max();
  std::size_t head_max = std::numeric_limits<std::size_t>::max();  // all header lines together
};

class ReplyCollector {
 public:
  explicit ReplyCollector(HttpReply& reply, ReplyLimits limits = {})
      : reply_(reply), limits_(limits) {}

  // One header line as libcurl passes it, line end included. A status line ("HTTP/...") starts
  // the head anew; a line that starts with a blank continues the field before it (obsolete line
  // folding, joined by one space); "name: value" adds a field, both sides trimmed of blanks; the
  // blank line ends the head. False once the lines pass head_max: the transfer must end.
  bool take_header_line(std::string_view line);

  // Body bytes; false once the body passes body_max (the bytes that fit are kept, body_cut set).
  bool take_body(std::string_view data);

  bool head_too_large() const { return head_too_large_; }
  bool head_complete() const { return head_complete_; }  // the blank line after the head came

  // CURLOPT_HEADERFUNCTION and CURLOPT_WRITEFUNCTION, with the collector as their data; a
  // short count ends the transfer.
  static std::size_t on_header(char* data, std::size_t size, std::size_t nmemb, void* collector);
  static std::size_t on_body(char* data, std::size_t size, std::size_t nmemb, void* collector);

 private:
  HttpReply& reply_;
  ReplyLimits limits_;
  std::size_t head_bytes_ = 0;
  bool head_too_large_ = false;
  bool head_complete_ = false;
};

}  // namespace zelkor
