#pragma once
// The configuration file: one JSON object read once at start-up, validated whole before any
// thread starts, so that a dispatcher can never fail to start on a bad key later. The daemon and
// zelkorctl read it alike. Pure; the parsed settings are immutable afterwards and read from every
// thread.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/value.h"

namespace zelkor {

// A busy thread past this long on one item counts as stuck. A check may run into its time limits
// on every attempt and every redirect; a quarter of an hour is far past that.
inline constexpr Seconds STUCK_AFTER_DEFAULT{900};

// Seconds between two scheduling passes (tuning/period), and its bounds.
inline constexpr long long PERIOD_DEFAULT = 180;
inline constexpr long long PERIOD_MIN = 10;
inline constexpr long long PERIOD_MAX = 3600;

struct ListenAddress {
  std::string host;
  int port = 0;
};

// "HOST:PORT" or "[IPV6]:PORT", the port a decimal from 0 to 65535; nothing when not of that form.
std::optional<ListenAddress> parse_listen_address(std::string_view text);

// The most alerts `alerting`/`outbox` may keep.
inline constexpr long long ALERT_OUTBOX_MAX = 1'000'000;

// Settings for one Redis key space.
struct StoreSettings {
  std::string host;
  int port = 6379;
  std::string prefix;
};

struct AlertSettings {
  std::string host;
  int port = 5011;
  std::string ssl_cert;
  std::string ssl_key;
  std::optional<std::string> ssl_cacert;  // absent: the system trust store
  std::optional<long long> outbox;        // absent: an undelivered alert is dropped
  // The outbox's list, under the state prefix. Members of a group share the state store, so the
  // daemon names one of its own there ("outbox:GROUP:INSTANCE").
  std::string outbox_list = "outbox";
};

// A batch's worth at least: fewer could not hold the lines of one write.
inline constexpr long long METRIC_BUFFER_LINES_MIN = 400;
inline constexpr long long METRIC_BUFFER_LINES_MAX = 1'000'000;
inline constexpr long long METRIC_RETRY_AFTER_MIN = 5;
inline constexpr long long METRIC_PAUSE_MAX = 300;

struct MetricsSettings {
  std::string host;
  int port = 0;
  std::string dbname;
  std::string write_uri;       // a missing leading "/" is added by the metrics client
  bool phase_timings = false;  // HTTP lines carry the phases of the final request
  // metrics/buffer_lines: lines kept while writes are paused, written once they resume; none:
  // entries taken during a pause are dropped.
  std::optional<long long> buffer_lines;
  // metrics/retry_after: the first pause after a failed write, in seconds, doubled at each
  // further failure up to METRIC_PAUSE_MAX; none: every pause lasts METRIC_PAUSE_MAX.
  std::optional<long long> retry_after;
};

// The admin server; absent unless the file has an `admin` section.
struct AdminSettings {
  ListenAddress listen;
  Seconds stuck_after = STUCK_AFTER_DEFAULT;  // on one item before a thread counts as stuck
  // The seconds between passes (tuning/period), copied here by the reader: /healthz expects a
  // pass within it.
  Seconds pass_period{PERIOD_DEFAULT};
  // Names a request's Host may give besides the listen address (admin/allowed_hosts).
  std::vector<std::string> allowed_hosts;
};

struct DaemonSettings {
  StoreSettings check_store;
  StoreSettings state_store;
  std::optional<long long> worker_threads;  // tuning/worker_threads when given
  std::optional<std::string> group;         // tuning/group: whose members split the endpoints
  std::optional<std::string> instance;      // tuning/instance: this daemon's name in the group
  long long period = PERIOD_DEFAULT;        // tuning/period: seconds between passes
  bool spread = false;  // tuning/spread: each endpoint's checks at its own offset in its interval
  AlertSettings alerting;
  MetricsSettings metrics;
  std::optional<AdminSettings> admin;
  // A line for each key of the file that the reader does not know, naming the file, the key and
  // the known key nearest to it: the daemon logs them as warnings at start.
  std::vector<std::string> unknown_keys;
  Value raw;  // the parsed file, whole
};

// A configuration file that cannot be used; the message names the file and the key.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads and validates the file; ConfigError on any failure.
DaemonSettings load_settings(const std::string& path);

// Validates an already parsed file; `path` only names it in messages.
DaemonSettings parse_settings(const Value& doc, const std::string& path);

}  // namespace zelkor
