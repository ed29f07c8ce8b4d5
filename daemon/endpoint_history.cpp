/*
 * Asks InfluxDB for an endpoint's figures in one request of six or seven statements and picks the
 * answers out by position. Each period contributes a count of all results and a count of those
 * with status 0, and the optional last statement gives the response time buckets. Periods without
 * data stay empty, while a failed request, an unusable reply or a statement error is thrown as
 * HistoryUnavailable.
 */
#include "daemon/endpoint_history.h"

#include <fmt/format.h>

#include <ctime>

#include "common/value.h"
#include "daemon/metrics_thread.h"

namespace zelkor {

namespace {

constexpr std::size_t HISTORY_REPLY_MAX = 1024 * 1024;

// "2027-01-03T15:05:00Z" as wall seconds; none for any other form.
std::optional<double> rfc3339_seconds(const Value& v) {
  if (!v.is_string()) return std::nullopt;
  std::tm tm{};
  const std::string& s = v.get_ref<const std::string&>();
  if (::strptime(s.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm) == nullptr) return std::nullopt;
  // timegm reads the fields as UTC, which the Z stands for; mktime would shift them by the local
  // zone.
  return static_cast<double>(::timegm(&tm));
}

std::optional<double> number(const Value& v) {
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}

// The single value of a statement's single row, or none when the statement found nothing.
std::optional<double> single_count(const Value& result) {
  // A statement's error must not pass for an empty result: the first throws, while a missing
  // series just means that no point matched.
  if (result.contains("error")) throw HistoryUnavailable("InfluxDB could not run the query");
  const auto series = result.find("series");
  if (series == result.end() || !series->is_array() || series->empty()) return std::nullopt;
  const Value& values = (*series)[0].value("values", Value::array());
  if (!values.is_array() || values.empty() || !values[0].is_array() || values[0].size() < 2) {
    return std::nullopt;
  }
  // Column 0 of a row is its time, column 1 the count.
  return number(values[0][1]);
}

}  // namespace

// The options come in by value, so the caller's own limits stay as they are.
InfluxdbClientOptions history_client_options(InfluxdbClientOptions base) {
  base.connect_timeout = std::chrono::milliseconds(1000);
  base.request_timeout = std::chrono::milliseconds(3000);
  base.query_reply_max = HISTORY_REPLY_MAX;
  return base;
}

std::string influxql_string(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // Without the backslash a quote in the text would end the literal early: it's becomes 'it\'s'.
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

EndpointHistory read_endpoint_history(const InfluxdbClientOptions& options, std::string_view url,
                                      bool with_buckets) {
  for (char c : url) {
    // A tag value never holds a line end; a text that does cannot name a series.
    if (c == '\n' || c == '\r') return {};
  }
  const std::string where = fmt::format("\"endpoint\" = {}", influxql_string(url));
  const char* periods[] = {"24h", "7d", "30d"};
  std::string q;
  for (const char* p : periods) {
    // The order matters to the reader below: period i fills results 2i (all) and 2i + 1 (status
    // 0), so 30d, the third, is at 4 and 5.
    q += fmt::format(
        "SELECT count(\"alert_state\") FROM \"{0}\" WHERE {1} AND time > now() - {2} "
        "LIMIT 1; SELECT count(\"alert_state\") FROM \"{0}\" WHERE {1} AND "
        "\"alert_state\" = 0 AND time > now() - {2} LIMIT 1; ",
        METRIC_MEASUREMENT_NAME, where, p);
  }
  if (with_buckets) {
    // Goes last, so its result has index 6 and the six counts keep their places with or without
    // it.
    q += fmt::format(
        "SELECT min(\"elapsed_time\"), mean(\"elapsed_time\"), max(\"elapsed_time\") FROM \"{}\" "
        "WHERE {} AND time > now() - 24h GROUP BY time(5m) fill(none) LIMIT {}",
        METRIC_MEASUREMENT_NAME, where, HISTORY_BUCKETS_MAX);
  }
  Value reply;
  try {
    InfluxdbClient client(options);
    const auto r = client.execute_query(q);
    // With exceptions off, a body that is not JSON gives a discarded value, which is tested after
    // the try block.
    reply = Value::parse(r.body, nullptr, false);
  } catch (const HttpRequestError&) {
    // Neither the address nor the library's text goes out: they name the configuration.
    throw HistoryUnavailable("InfluxDB is unreachable or did not answer in time");
  } catch (const std::exception&) {
    throw HistoryUnavailable("InfluxDB refused the query");
  }
  if (reply.is_discarded() || !reply.is_object() || !reply.contains("results") ||
      !reply["results"].is_array()) {
    throw HistoryUnavailable("InfluxDB gave an answer that is not a query result");
  }
  const Value& results = reply["results"];
  if (results.size() < 6) throw HistoryUnavailable("InfluxDB answered fewer statements than asked");
  EndpointHistory out;
  std::optional<double>* shares[] = {&out.uptime_24h, &out.uptime_7d, &out.uptime_30d};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto all = single_count(results[2 * i]);
    const auto up = single_count(results[2 * i + 1]);
    // No row for status 0 counts as zero: 288 results with 144 up give 0.5, and 288 with none up
    // give 0. Without any result the share stays empty, which also avoids a division by zero.
    if (all && *all > 0) *shares[i] = up.value_or(0) / *all;
  }
  if (with_buckets && results.size() > 6) {
    const Value& result = results[6];
    if (result.contains("error")) throw HistoryUnavailable("InfluxDB could not run the query");
    const auto series = result.find("series");
    if (series != result.end() && series->is_array() && !series->empty()) {
      const Value& values = (*series)[0].value("values", Value::array());
      for (const Value& row : values) {
        // A row is time, min, mean, max; one that is short or has a null or unreadable field is
        // left out, and the rest are kept.
        if (!row.is_array() || row.size() < 4) continue;
        const auto at = rfc3339_seconds(row[0]);
        const auto lo = number(row[1]);
        const auto mean = number(row[2]);
        const auto hi = number(row[3]);
        if (!at || !lo || !mean || !hi) continue;
        out.buckets.push_back({.at = *at, .min = *lo, .mean = *mean, .max = *hi});
        if (out.buckets.size() == HISTORY_BUCKETS_MAX) break;
      }
    }
  }
  return out;
}

}  // namespace zelkor
