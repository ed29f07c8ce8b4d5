#include "common/http_reply.h"

#include <algorithm>

#include "common/text.h"

namespace zelkor {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

const std::string* find_header(const HeaderFields& fields, std::string_view name) {
  for (const auto& [k, v] : fields) {
    if (iequals(k, name)) return &v;
  }
  return nullptr;
}

std::optional<std::string> HttpReply::header(std::string_view name) const {
  const std::string* v = find_header(headers, name);
  if (v == nullptr) return std::nullopt;
  return *v;
}

bool ReplyCollector::take_header_line(std::string_view line) {
  head_bytes_ += line.size();
  if (head_bytes_ > limits_.head_max) {
    head_too_large_ = true;
    return false;
  }
  HeaderFields& fields = reply_.headers;
  if (line.starts_with("HTTP/")) {
    fields.clear();
    head_complete_ = false;
  } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    const std::string_view more = trim_blanks(line);
    if (!fields.empty() && !more.empty()) {
      fields.back().second += ' ';
      fields.back().second.append(more);
    }
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    fields.emplace_back(std::string(trim_blanks(line.substr(0, colon))),
                        std::string(trim_blanks(line.substr(colon + 1))));
  } else if (trim_blanks(line).empty()) {
    head_complete_ = true;
  }
  return true;
}

bool ReplyCollector::take_body(std::string_view data) {
  std::string& body = reply_.body;
  const std::size_t room = limits_.body_max - body.size();
  const bool fits = data.size() <= room;
  if (!fits) data = data.substr(0, room);
  // Grown by doubling, and straight to the bound once past half of it: doubling a buffer close
  // to the bound would take twice the memory a body may hold. (A string that has grown doubles
  // on reserve too, so the larger buffer is made afresh.)
  if (body.capacity() - body.size() < data.size()) {
    std::size_t size = std::max(body.capacity() * 2, body.size() + data.size());
    if (size > limits_.body_max / 2) size = limits_.body_max;
    std::string larger;
    larger.reserve(size);
    larger.append(body);
    body.swap(larger);
  }
  body.append(data);
  if (!fits) reply_.body_cut = true;
  return fits;
}

std::size_t ReplyCollector::on_header(char* data, std::size_t size, std::size_t nmemb,
                                      void* collector) {
  const std::size_t n = size * nmemb;
  return static_cast<ReplyCollector*>(collector)->take_header_line({data, n}) ? n : 0;
}

std::size_t ReplyCollector::on_body(char* data, std::size_t size, std::size_t nmemb,
                                    void* collector) {
  const std::size_t n = size * nmemb;
  return static_cast<ReplyCollector*>(collector)->take_body({data, n}) ? n : 0;
}

}  // namespace zelkor
