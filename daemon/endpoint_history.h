#pragma once
// An endpoint's longer history as the metrics database holds it, for the admin server: the share
// of results with status 0 over 24 hours, 7 days and 30 days, and the response time over 24
// hours in 5-minute buckets (min, mean, max). Read with bounded queries: one request with a
// connect and a total time limit, a bound on the reply's size and a row limit in each
// statement. The measurements are tagged by the endpoint's URL, so endpoints that share a URL
// share these figures.

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "report/influxclient.h"

namespace zelkor {

inline constexpr std::size_t HISTORY_BUCKETS_MAX = 300;  // 24 h of 5-minute buckets is 288

struct HistoryBucket {
  double at = 0;  // wall seconds of the bucket's start
  double min = 0;
  double mean = 0;
  double max = 0;
};

struct EndpointHistory {
  // Shares of results with status 0, by period; none when the period holds no result.
  std::optional<double> uptime_24h;
  std::optional<double> uptime_7d;
  std::optional<double> uptime_30d;
  std::vector<HistoryBucket> buckets;  // oldest first
};

// The database could not be asked or gave no usable answer; the message says which, without
// its address or any other value of the configuration.
class HistoryUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The client options with the time limits of a page's request: a second to connect, three in all.
InfluxdbClientOptions history_client_options(InfluxdbClientOptions base);

// The InfluxQL text of a string literal, quotes included.
std::string influxql_string(std::string_view text);

// `with_buckets` false reads the uptime shares alone (the badges).
EndpointHistory read_endpoint_history(const InfluxdbClientOptions& options, std::string_view url,
                                      bool with_buckets = true);

}  // namespace zelkor
