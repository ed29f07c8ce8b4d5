// The line builder: a measurement name, tags and fields taken from the input (NUL-separated
// texts, a type byte per field) become one line of line protocol. Whatever the texts hold, the
// line is one line: no raw line end, and its tag part splits back into the pairs that were given,
// as the server's parser splits it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "report/influxclient.h"

namespace {

using namespace zelkor;

// Splits at separators as the server's parser does: a separator right after a backslash is
// part of the text (whatever comes before that backslash).
std::vector<std::string> split_unescaped(std::string_view s, char sep) {
  std::vector<std::string> out(1);
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == sep && (i == 0 || s[i - 1] != '\\')) {
      out.emplace_back();
      continue;
    }
    out.back() += s[i];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> parts(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      parts.emplace_back();
    } else {
      parts.back() += static_cast<char>(data[i]);
    }
  }
  const std::string name = parts[0].empty() ? "m" : parts[0];
  MetricPairs tags, fields;
  for (std::size_t i = 1; i + 1 < parts.size(); i += 2) {
    const std::string& k = parts[i];
    const std::string& v = parts[i + 1];
    const unsigned kind = k.empty() ? 0 : static_cast<unsigned char>(k[0]) % 4;
    if (kind == 0) {
      tags.emplace_back(k, v);
    } else if (kind == 1) {
      std::int64_t n = 0;
      std::memcpy(&n, v.data(), std::min(v.size(), sizeof n));
      fields.emplace_back(k, n);
    } else {
      double d = 0;
      std::memcpy(&d, v.data(), std::min(v.size(), sizeof d));
      fields.emplace_back(k, d);
    }
  }
  if (fields.empty()) fields.emplace_back("value", std::int64_t{1});

  InfluxdbClient client({.hostname = "127.0.0.1", .port = 1, .dbname = "db"});
  client.submit_measurement(name, fields, tags, 1'700'000'000'000'000);
  if (client.queued_metrics().empty()) return 0;
  const std::string& line = client.queued_metrics().front();
  if (line.find('\n') != std::string::npos || line.find('\r') != std::string::npos) std::abort();

  // measurement,tags fields timestamp
  const auto sections = split_unescaped(line, ' ');
  if (sections.size() != 3) std::abort();
  const auto head = split_unescaped(sections[0], ',');
  std::size_t kept = 0;
  for (const auto& [k, v] : tags) {
    const std::string ek = escape_influx_key(k);
    const std::string ev = escape_influx_key(std::get<std::string>(v));
    kept += !ek.empty() && !ev.empty();
  }
  if (head.size() != kept + 1) std::abort();
  for (std::size_t i = 1; i < head.size(); ++i) {
    if (split_unescaped(head[i], '=').size() != 2) std::abort();
  }
  const auto field_parts = split_unescaped(sections[1], ',');
  if (field_parts.size() != fields.size()) std::abort();
  return 0;
}
