#pragma once
// The time-series metrics client: turns measurements into InfluxDB line protocol, keeps them in
// one pending batch and writes the batch in one HTTP POST (at 400 lines, or when its owner
// flushes). Also runs a query. A client belongs to one thread (the metrics dispatcher) and takes
// no locks; every request blocks that thread, but never longer than the client's time limits.
// Creating a client makes no request.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/http_reply.h"
#include "common/logging.h"
#include "common/value.h"

namespace zelkor {

inline constexpr std::size_t INFLUXDBCLIENT_FLUSH_LEN = 400;
// Past this many pending lines (a server that keeps failing) the oldest are dropped, so that the
// daemon's memory stays bounded.
inline constexpr std::size_t INFLUXDBCLIENT_QUEUE_MAX = 100'000;
inline constexpr int INFLUXDBCLIENT_PORT_DEFAULT = 8086;
// Of a write reply's body (an error text at most) this much is kept; the reply is cut there, so a
// server that answers with an endless body holds neither memory nor the request.
inline constexpr std::size_t INFLUXDBCLIENT_WRITE_REPLY_MAX = 64 * 1024;
// A query reply longer than this fails the query rather than filling the memory.
inline constexpr std::size_t INFLUXDBCLIENT_QUERY_REPLY_MAX = 32 * 1024 * 1024;

// A field or tag value as the caller hands it over: an integer, a double or a text.
using MetricValue = std::variant<std::int64_t, double, std::string>;
// Fields or tags in insertion order.
using MetricPairs = std::vector<std::pair<std::string, MetricValue>>;
using TextPairs = std::vector<std::pair<std::string, std::string>>;

// The HTTP request itself failed (refused, resolved nowhere, broken, timed out). The message is
// the HTTP library's text; it never carries a header value.
class HttpRequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A reply: its status, headers, body, and whether the body was cut at its bound.
using InfluxHttpResponse = HttpReply;

struct InfluxdbClientOptions {
  std::string hostname = "localhost";
  Value port = INFLUXDBCLIENT_PORT_DEFAULT;  // a number (fraction cut off) or decimal text
  std::string dbname;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::string uri = "/write";
  std::optional<TextPairs> tags;  // constant tags, put before the call's own in every line
  Logger logger;                  // optional: warnings about dropped lines
  std::size_t queue_max = INFLUXDBCLIENT_QUEUE_MAX;  // tests lower it
  // A full batch warns once, not at every dropped line, until the next write goes through (a
  // batch that keeps lines through a long pause).
  bool overflow_warning_once = false;
  std::size_t query_reply_max = INFLUXDBCLIENT_QUERY_REPLY_MAX;  // tests lower it
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds request_timeout{30'000};
};

class InfluxdbClient {
 public:
  // InvalidArgument "Invalid port provided" when the port is neither a number nor the decimal
  // text of a whole number.
  explicit InfluxdbClient(InfluxdbClientOptions opts);

  // Queues one line when both tags and fields give text, then flushes at 400 lines or more
  // (even when nothing was queued). A failed flush passes to the caller; the line stays queued.
  void submit_measurement(std::string_view name, const MetricPairs& fields, const MetricPairs& tags,
                          std::int64_t timestamp);

  // Queues the line as submit_measurement does, but never writes: the caller keeps lines while
  // writes are paused.
  void keep_measurement(std::string_view name, const MetricPairs& fields, const MetricPairs& tags,
                        std::int64_t timestamp);

  // Queues a ready-made line without its trailing line ends; an empty line is ignored.
  void submit_raw_line(std::string_view rawline);

  // Writes the whole batch in one POST; nothing is sent for an empty batch. Raises
  // HttpRequestError when the request fails and InvalidArgument "Failed to submit measurements!
  // rc=%d" for a reply other than 204. The batch is kept for the next write, except after a 400:
  // the server could not parse it, so sending it again could only fail again, and it is dropped.
  // A reply body past INFLUXDBCLIENT_WRITE_REPLY_MAX ends the transfer there; the status decides.
  void flush_measurements();
  // The same in POSTs of at most `batch_lines` lines each, oldest first; those written leave the
  // batch, the first failure raises as above (after a 400 only that POST's lines are dropped).
  void flush_measurements(std::size_t batch_lines);
  // The server's own reason for the last failed write (the "error" text of its JSON reply, else
  // its body's first line), empty when it gave none or the write went through.
  const std::string& last_reason() const { return last_reason_; }

  // GET /query; InvalidArgument "Failed to query InfluxDB! rc=%d" for a reply other than 200,
  // HttpRequestError for a 200 whose body goes past query_reply_max (the transfer ends there).
  InfluxHttpResponse execute_query(std::string_view query);

  const std::string& postdata_url() const { return postdata_url_; }
  const TextPairs& postdata_headers() const { return postdata_headers_; }
  const std::deque<std::string>& queued_metrics() const { return queued_metrics_; }
  const std::string& hostname() const { return hostname_; }
  int port() const { return port_; }
  const std::string& dbname() const { return dbname_; }
  const std::string& uri() const { return uri_; }

  // The tag text and field text of one line, as the client builds them; empty when there is none.
  std::string _dict_to_influxdb_tags(const MetricPairs& tags) const;
  static std::string _dict_to_influxdb_fields(const MetricPairs& fields);

 private:
  void _append(std::string line);
  std::string _line(std::string_view name, const MetricPairs& fields, const MetricPairs& tags,
                    std::int64_t timestamp) const;
  // Writes the first `lines` lines in one POST and takes them from the batch.
  void _write_front(std::size_t lines);
  InfluxHttpResponse _request(const std::string& url, const std::string* post_body,
                              std::size_t body_max) const;

  std::string hostname_;
  int port_;
  std::string dbname_;
  std::optional<std::string> username_;
  std::optional<std::string> password_;
  std::string uri_;
  std::optional<TextPairs> tag_constant_;
  Logger logger_;
  std::size_t queue_max_;
  std::size_t query_reply_max_;
  std::chrono::milliseconds connect_timeout_;
  std::chrono::milliseconds request_timeout_;
  TextPairs postdata_headers_;
  std::string postdata_url_;
  std::deque<std::string> queued_metrics_;
  bool overflow_warning_once_ = false;
  bool overflow_warned_ = false;
  std::string last_reason_;
};

// The reason of a write reply's body: the "error" text of a JSON object, else its first line;
// cut at 200 bytes.
std::string influx_reason(std::string_view body);

// The text form of a value: integers in decimal, doubles in the shortest form that reads back the
// same (positional for magnitudes from 1e-4 below 1e16, else d.ddde±XX), texts unchanged.
std::string influx_value_text(const MetricValue& v);
std::string influx_double_text(double d);

// Line-protocol escaping. Tag keys, tag values and field keys: comma, equals sign and blank get a
// backslash; measurement names: comma and blank. Carriage returns and line feeds become an
// escaped blank, and trailing backslashes are dropped (they would escape the separator).
std::string escape_influx_key(std::string_view text);
std::string escape_influx_measurement(std::string_view text);

// Form encoding for query URLs: letters, digits and -._~ kept, blank as "+", others %XX.
std::string form_encode(std::string_view text);

}  // namespace zelkor
