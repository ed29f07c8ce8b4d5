/*
 * Measurements become escaped line-protocol text, wait in a deque and leave it through HTTP
 * requests made with libcurl. Text helpers build the keys, tags and numbers, _line joins them, and
 * _append stores the result while bounding the deque. The write path meets in _write_front, which
 * sends lines from the front and erases them only once the outcome is known, so a request that
 * throws loses nothing. Queries skip the deque but share _request, and with it the time limits and
 * headers fixed by the constructor.
 */
#include "report/influxclient.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "common/curl_handles.h"
#include "common/errors.h"
#include "common/telemetry.h"

namespace zelkor {

namespace {

// Numbers and decimal text end in one range check against int, and each refusal throws the same
// prepared exception. For example 8086.9 gives 8086 and " +8086 " gives 8086, while "8086x" is
// refused.
int port_from(const Value& port) {
  const InvalidArgument bad("Invalid port provided");
  long long n = 0;
  if (port.is_number_integer()) {
    n = port.get<long long>();
  } else if (port.is_number_float()) {
    const double d = port.get<double>();
    // The bound must be tested before the cast, because converting a NaN, an infinity or an
    // out-of-range double to an integer is undefined behaviour.
    if (!std::isfinite(d) || std::fabs(d) > 2147483647.0) throw bad;
    n = static_cast<long long>(std::trunc(d));
  } else if (port.is_string()) {
    std::string_view s = port.get_ref<const std::string&>();
    // Blanks around the number are accepted, as a decimal reader usually does.
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    // std::from_chars does not accept a leading plus sign, so it is taken off here.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) throw bad;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // Checking the end pointer as well as the error code refuses text with anything left after the
    // digits; from_chars alone would accept "80a" as 80.
    if (ec != std::errc() || end != s.data() + s.size()) throw bad;
  } else {
    throw bad;
  }
  if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) throw bad;
  return static_cast<int>(n);
}

// Backslashes commas and blanks (and equals signs when asked); line ends become an escaped blank,
// since a raw one would end the line. Trailing backslashes are dropped first.
std::string escape_with(std::string_view text, bool equals_too) {
  while (!text.empty() && text.back() == '\\') text.remove_suffix(1);
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '\r':
      case '\n':
        // The continue skips the append after the switch, so the raw line end never reaches the
        // output. Each byte is replaced on its own: "a\r\nb" gets two escaped blanks.
        out += "\\ ";
        continue;
      case ',':
      case ' ':
        // Only the backslash is added here; the character itself follows after the switch, so
        // "a,b" becomes "a\,b".
        out += '\\';
        break;
      case '=':
        if (equals_too) out += '\\';
        break;
      default:
        break;
    }
    out += c;
  }
  return out;
}

// Only text needs escaping: the decimal forms of integers and doubles hold no comma, blank or
// equals sign.
std::string tag_value_text(const MetricValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return escape_influx_key(*s);
  return influx_value_text(v);
}

// The key is escaped here but the value must arrive escaped already; escaping it twice would
// corrupt it. The emptiness test looks at the escaped key, so a key made only of backslashes is
// skipped too.
void append_tag(std::string& out, std::string_view key, std::string_view value_escaped) {
  std::string k = escape_influx_key(key);
  // InfluxDB rejects "key=" and "=value", and the whole batch with them.
  if (k.empty() || value_escaped.empty()) return;
  // The separator depends on what was already written, not on the position in the list, so a
  // skipped tag leaves no stray comma.
  if (!out.empty()) out += ',';
  out += k;
  out += '=';
  out += value_escaped;
}

}  // namespace

// Splits the scientific form into digits and exponent, then places the decimal point itself. The
// result has a fraction or an exponent whenever the value is finite, so 3 reads "3.0".
std::string influx_double_text(double d) {
  // Negative zero compares equal to zero, so its sign has to be asked for separately.
  if (d == 0.0) return std::signbit(d) ? "-0.0" : "0.0";
  // These must leave before the parsing below, which relies on an exponent being present; to_chars
  // writes none for infinities and NaN.
  if (!std::isfinite(d)) return std::isnan(d) ? "nan" : (d < 0 ? "-inf" : "inf");
  // Shortest round-trip digits come from to_chars in scientific form: [-]d[.ddd]e±X.
  char sci[40];
  const char* end = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific).ptr;
  const char* p = sci;
  std::string out;
  out.reserve(32);
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[24];
  std::size_t n = 0;
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  ++p;  // past 'e'
  // from_chars reads a minus sign but not a plus, so only the plus is stepped over.
  if (p != end && *p == '+') ++p;
  int exp = 0;
  std::from_chars(p, end, exp);
  const std::string_view dv(digits, n);
  // exp is p - 1 for the magnitude 0.d1d2...dn x 10^p.
  if (exp >= -4 && exp < 16) {
    if (exp < 0) {
      out += "0.";
      // For 0.00123 the digits are 123 and exp is -3, so two zeros go after "0." and the result is
      // "0.00123".
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += dv;
    } else {
      // With exp 3 the integer part has four digits: 1500 has the digits 15, gets two zeros and
      // then ".0". With 12.75, exp is 1 and the digits 1275 split after the second.
      const auto int_len = static_cast<std::size_t>(exp) + 1;
      if (n <= int_len) {
        out += dv;
        out.append(int_len - n, '0');
        out += ".0";
      } else {
        out += dv.substr(0, int_len);
        out += '.';
        out += dv.substr(int_len);
      }
    }
  } else {
    out += dv[0];
    if (n > 1) {
      out += '.';
      out += dv.substr(1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int mag = exp < 0 ? -exp : exp;
    // The exponent has at least two digits, as in "1e-05" and "1e+16"; three-digit exponents pass
    // unpadded.
    if (mag < 10) out += '0';
    char mbuf[8];
    out.append(mbuf, std::to_chars(mbuf, mbuf + sizeof mbuf, mag).ptr);
  }
  return out;
}

// Integers carry no type suffix, so InfluxDB reads them as floats when they are field values. Text
// comes back unescaped; tag_value_text escapes it for tags.
std::string influx_value_text(const MetricValue& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) return influx_double_text(*d);
  return std::get<std::string>(v);
}

std::string escape_influx_key(std::string_view text) { return escape_with(text, true); }

std::string escape_influx_measurement(std::string_view text) { return escape_with(text, false); }

std::string form_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    // Without the unsigned cast a byte above 0x7F could be negative, and the shift below would
    // index outside HEX. Multi-byte characters are encoded byte by byte, so "é" in UTF-8 becomes
    // "%C3%A9".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
    }
  }
  return out;
}

// A bad port throws from the initializer list, so no client comes to exist. The options are moved
// from there, so the body must read the members and not opts. The queue bound is raised to at
// least 1, since with 0 _append would drop the very line it had just added.
InfluxdbClient::InfluxdbClient(InfluxdbClientOptions opts)
    : hostname_(std::move(opts.hostname)),
      port_(port_from(opts.port)),
      dbname_(std::move(opts.dbname)),
      username_(std::move(opts.username)),
      password_(std::move(opts.password)),
      uri_(std::move(opts.uri)),
      tag_constant_(std::move(opts.tags)),
      logger_(std::move(opts.logger)),
      queue_max_(std::max<std::size_t>(opts.queue_max, 1)),
      query_reply_max_(opts.query_reply_max),
      connect_timeout_(opts.connect_timeout),
      request_timeout_(opts.request_timeout),
      overflow_warning_once_(opts.overflow_warning_once) {
  if (!uri_.starts_with('/')) uri_.insert(uri_.begin(), '/');
  postdata_url_ = "http://" + hostname_ + ":" + std::to_string(port_) + uri_ + "?db=" + dbname_ +
                  "&precision=u";
  postdata_headers_.emplace_back("Content-Type", "application/octet-stream");
  // Both parts must be present and non-empty, otherwise requests go out without credentials.
  // _request adds these headers to queries as well as writes.
  if (username_ && password_ && !username_->empty() && !password_->empty()) {
    postdata_headers_.emplace_back("Authorization", "Token " + *username_ + ":" + *password_);
  }
}

std::string InfluxdbClient::_dict_to_influxdb_tags(const MetricPairs& tags) const {
  std::string out;
  if (tag_constant_) {
    for (const auto& [k, v] : *tag_constant_) append_tag(out, k, escape_influx_key(v));
  }
  for (const auto& [k, v] : tags) append_tag(out, k, tag_value_text(v));
  return out;
}

std::string InfluxdbClient::_dict_to_influxdb_fields(const MetricPairs& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += ',';
    out += escape_influx_key(k);
    out += '=';
    out += influx_value_text(v);
  }
  return out;
}

// Yields for example "cpu,host=a load=0.5 1700000000000000". An empty result means there is
// nothing to queue, and keep_measurement relies on that.
std::string InfluxdbClient::_line(std::string_view name, const MetricPairs& fields,
                                  const MetricPairs& tags, std::int64_t timestamp) const {
  std::string tag_text = _dict_to_influxdb_tags(tags);
  std::string field_text = _dict_to_influxdb_fields(fields);
  if (tag_text.empty() || field_text.empty()) return {};
  std::string line = escape_influx_measurement(name);
  // The 24 extra bytes cover the three separators and the up to 20 characters of a signed 64-bit
  // timestamp.
  line.reserve(line.size() + tag_text.size() + field_text.size() + 24);
  line += ',';
  line += tag_text;
  line += ' ';
  line += field_text;
  line += ' ';
  line += std::to_string(timestamp);
  return line;
}

void InfluxdbClient::submit_measurement(std::string_view name, const MetricPairs& fields,
                                        const MetricPairs& tags, std::int64_t timestamp) {
  keep_measurement(name, fields, tags, timestamp);
  // Failed writes can leave more than the threshold queued, hence the comparison with >= and a new
  // attempt at each later call. With a queue_max_ below the threshold the size never gets there,
  // and only explicit flushes write.
  if (queued_metrics_.size() >= INFLUXDBCLIENT_FLUSH_LEN) flush_measurements();
}

void InfluxdbClient::keep_measurement(std::string_view name, const MetricPairs& fields,
                                      const MetricPairs& tags, std::int64_t timestamp) {
  std::string line = _line(name, fields, tags, timestamp);
  if (!line.empty()) _append(std::move(line));
}

void InfluxdbClient::submit_raw_line(std::string_view rawline) {
  if (rawline.empty()) return;
  // _write_front puts its own line feed between lines, so one kept here would make an empty line
  // in the body.
  while (!rawline.empty() && (rawline.back() == '\r' || rawline.back() == '\n')) {
    rawline.remove_suffix(1);
  }
  _append(std::string(rawline));
  if (queued_metrics_.size() >= INFLUXDBCLIENT_FLUSH_LEN) flush_measurements();
}

// On return the deque holds at most queue_max_ lines, and the newest is among them.
void InfluxdbClient::_append(std::string line) {
  queued_metrics_.push_back(std::move(line));
  if (queued_metrics_.size() > queue_max_) {
    const std::size_t drop = queued_metrics_.size() - queue_max_;
    queued_metrics_.erase(queued_metrics_.begin(),
                          queued_metrics_.begin() + static_cast<std::ptrdiff_t>(drop));
    // Counted before the warning logic, whose early returns would otherwise hide later drops from
    // telemetry.
    if (auto* t = telemetry()) t->metric_lines_dropped(MetricDrop::overflow, drop);
    if (overflow_warning_once_) {
      if (overflow_warned_) return;
      overflow_warned_ = true;
      if (logger_) {
        logger_->warn(
            "Metrics batch is full ({} lines): dropping the oldest lines until writes go through",
            queue_max_);
      }
      return;
    }
    if (logger_) {
      logger_->warn("Metrics batch is full ({} lines): dropped the {} oldest line(s)", queue_max_,
                    drop);
    }
  }
}

void InfluxdbClient::flush_measurements() { _write_front(queued_metrics_.size()); }

void InfluxdbClient::flush_measurements(std::size_t batch_lines) {
  // A batch size of 0 would make the loop below spin forever, as _write_front does nothing for 0
  // lines. From 1 up, each pass either erases lines or throws.
  batch_lines = std::max<std::size_t>(batch_lines, 1);
  while (!queued_metrics_.empty()) _write_front(std::min(batch_lines, queued_metrics_.size()));
}

// The caller must not ask for more lines than are queued, since the end iterator is computed
// unchecked.
void InfluxdbClient::_write_front(std::size_t lines) {
  if (lines == 0) return;
  const auto end = queued_metrics_.begin() + static_cast<std::ptrdiff_t>(lines);
  std::size_t size = lines;
  for (auto it = queued_metrics_.begin(); it != end; ++it) size += it->size();
  std::string body;
  body.reserve(size);
  for (auto it = queued_metrics_.begin(); it != end; ++it) {
    if (it != queued_metrics_.begin()) body += '\n';
    body += *it;
  }
  // Cleared before the request, so that if it throws, no reason from an earlier write remains.
  last_reason_.clear();
  const InfluxHttpResponse r = _request(postdata_url_, &body, INFLUXDBCLIENT_WRITE_REPLY_MAX);
  // InfluxDB answers a successful write with 204 No Content, so even a 200 counts as a failure
  // here.
  if (r.status != 204) {
    last_reason_ = influx_reason(r.body);
    // A 400 means lines the server cannot parse (or a partial write); the same batch can only
    // fail again and would hold back every later metric.
    if (r.status == 400) {
      if (auto* t = telemetry()) t->metric_lines_dropped(MetricDrop::rejected, lines);
      queued_metrics_.erase(queued_metrics_.begin(),
                            queued_metrics_.begin() + static_cast<std::ptrdiff_t>(lines));
    }
    throw InvalidArgument("Failed to submit measurements! rc=" + std::to_string(r.status));
  }
  if (auto* t = telemetry()) t->metric_lines_written(lines);
  queued_metrics_.erase(queued_metrics_.begin(),
                        queued_metrics_.begin() + static_cast<std::ptrdiff_t>(lines));
  // Only a successful write re-arms the one-time overflow warning; lines dropped after a 400 do
  // not.
  overflow_warned_ = false;
}

std::string influx_reason(std::string_view body) {
  constexpr std::size_t REASON_MAX = 200;
  std::string out;
  // Parsing without exceptions turns a body that is not JSON into a discarded value, which fails
  // is_object and takes the first-line branch.
  const Value v = Value::parse(body, nullptr, false);
  if (v.is_object() && v.contains("error") && v["error"].is_string()) {
    out = v["error"].get<std::string>();
  } else {
    out = std::string(body.substr(0, body.find_first_of("\r\n")));
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
  if (out.size() > REASON_MAX) out.resize(REASON_MAX);
  return out;
}

InfluxHttpResponse InfluxdbClient::execute_query(std::string_view query) {
  const std::string url = "http://" + hostname_ + ":" + std::to_string(port_) +
                          "/query?db=" + form_encode(dbname_) + "&q=" + form_encode(query);
  InfluxHttpResponse r = _request(url, nullptr, query_reply_max_);
  if (r.status != 200) {
    throw InvalidArgument("Failed to query InfluxDB! rc=" + std::to_string(r.status));
  }
  // _request reports a cut body as a normal reply, which suits writes, where the status decides. A
  // query result that was cut is incomplete, so it is refused here.
  if (r.body_cut) {
    throw HttpRequestError("The query reply is longer than " + std::to_string(query_reply_max_) +
                           " bytes");
  }
  return r;
}

// A null post_body selects GET, otherwise the text is posted. Any HTTP status is returned for the
// caller to judge; exceptions are for requests that got no usable reply.
InfluxHttpResponse InfluxdbClient::_request(const std::string& url, const std::string* post_body,
                                            std::size_t body_max) const {
  CurlEasyPtr curl(new_curl_easy());
  if (!curl) throw HttpRequestError("cannot create an HTTP request");
  CurlSlistPtr headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    // On failure curl leaves the old list intact and still owned by headers, so it is freed during
    // unwinding.
    if (next == nullptr) throw HttpRequestError("cannot build the request headers");
    (void)headers.release();
    // The appended list includes the old nodes, so ownership was released first; a plain reset
    // would free nodes that next still uses.
    headers.reset(next);
  };
  for (const auto& [k, v] : postdata_headers_) add_header(k + ": " + v);
  // No "Expect: 100-continue" round trip before a large body.
  add_header("Expect:");

  InfluxHttpResponse resp;
  ReplyCollector collect(resp, {.body_max = body_max});
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps curl from using signals for its timeouts, which is unsuitable in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Redirects are not followed, so a 3xx reaches the caller as an ordinary failed status.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout_.count()));
  // This limit covers the whole transfer, connecting included.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request_timeout_.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &ReplyCollector::on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &collect);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &ReplyCollector::on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &collect);
  if (post_body != nullptr) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // curl keeps the pointer without copying, so the body must outlive the perform call. The
    // explicit size keeps a zero byte from ending it early.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, post_body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  const CURLcode rc = curl_easy_perform(h);
  // A body cut at its bound is a reply all the same: its status has arrived.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && resp.body_cut)) {
    // The error buffer usually says more than the generic text for the code, but it can stay
    // empty, hence the fallback.
    throw HttpRequestError(errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

}  // namespace zelkor
