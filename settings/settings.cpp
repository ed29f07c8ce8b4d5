#include "settings/settings.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

namespace zelkor {

namespace {

// Reads one section of the file; every message names the file and the key.
class Section {
 public:
  Section(const Value& doc, std::string name, const std::string& path, bool required = true)
      : name_(std::move(name)), path_(path) {
    auto it = doc.find(name_);
    if (it == doc.end()) {
      if (required) fail(name_, "is missing");
      return;
    }
    if (!it->is_object()) fail(name_, "must be an object");
    obj_ = &*it;
  }

  bool present() const { return obj_ != nullptr; }

  std::string text(const std::string& key, bool allow_empty = false) const {
    const Value& v = at(key);
    if (!v.is_string()) fail(key, "must be text");
    auto s = v.get<std::string>();
    if (s.empty() && !allow_empty) fail(key, "must not be empty");
    return s;
  }

  std::optional<std::string> optional_text(const std::string& key) const {
    if (!has(key)) return std::nullopt;
    return text(key);
  }

  long long whole_number(const std::string& key, long long min, long long max) const {
    const Value& v = at(key);
    long long n = 0;
    if (v.is_number_integer()) {
      if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(max)) {
        fail(key, fmt::format("must be a whole number from {} to {}", min, max));
      }
      n = v.get<long long>();
    } else if (v.is_number_float() && std::isfinite(v.get<double>()) &&
               std::trunc(v.get<double>()) == v.get<double>() &&
               std::fabs(v.get<double>()) < 9e18) {
      n = static_cast<long long>(v.get<double>());
    } else {
      fail(key, fmt::format("must be a whole number from {} to {}", min, max));
    }
    if (n < min || n > max)
      fail(key, fmt::format("must be a whole number from {} to {}", min, max));
    return n;
  }

  bool boolean(const std::string& key) const {
    const Value& v = at(key);
    if (!v.is_boolean()) fail(key, "must be true or false");
    return v.get<bool>();
  }

  // A number of seconds above 0 (fractions allowed).
  Seconds seconds(const std::string& key) const {
    const Value& v = at(key);
    if (!v.is_number() || !std::isfinite(v.get<double>()) || v.get<double>() <= 0) {
      fail(key, "must be a number of seconds above 0");
    }
    return Seconds(v.get<double>());
  }

  ListenAddress listen_address(const std::string& key) const {
    auto address = parse_listen_address(text(key));
    if (!address) fail(key, "must be HOST:PORT, the port from 0 to 65535");
    return *address;
  }

  bool has(const std::string& key) const { return obj_ != nullptr && obj_->contains(key); }

 private:
  const Value& at(const std::string& key) const {
    if (!has(key)) fail(key, "is missing");
    return (*obj_)[key];
  }

  [[noreturn]] void fail(const std::string& key, const std::string& what) const {
    std::string where = key == name_ ? name_ : name_ + "/" + key;
    throw ConfigError(fmt::format("{}: {} {}", path_, where, what));
  }

  std::string name_;
  const std::string& path_;
  const Value* obj_ = nullptr;
};

StoreSettings store_settings(const Value& doc, const char* name, const std::string& path) {
  Section s(doc, name, path);
  StoreSettings st;
  st.host = s.text("host");
  st.prefix = s.text("prefix", /*allow_empty=*/true);
  if (s.has("port")) st.port = static_cast<int>(s.whole_number("port", 1, 65535));
  return st;
}

}  // namespace

std::optional<ListenAddress> parse_listen_address(std::string_view text) {
  ListenAddress out;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    out.host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    out.host = std::string(text.substr(0, colon));
    if (out.host.find(':') != std::string::npos) return std::nullopt;  // IPv6 needs brackets
    port = text.substr(colon + 1);
  }
  if (out.host.empty() || port.empty() || port.size() > 5) return std::nullopt;
  for (char c : out.host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '[' || c == ']')
      return std::nullopt;
  }
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (ec != std::errc() || end != port.data() + port.size() || n > 65535) return std::nullopt;
  out.port = static_cast<int>(n);
  return out;
}

DaemonSettings parse_settings(const Value& doc, const std::string& path) {
  if (!doc.is_object())
    throw ConfigError(fmt::format("{}: the configuration must be a JSON object", path));
  DaemonSettings out;
  out.check_store = store_settings(doc, "check_store", path);
  out.state_store = store_settings(doc, "state_store", path);

  Section tuning(doc, "tuning", path, /*required=*/false);
  if (tuning.has("worker_threads")) {
    out.worker_threads = tuning.whole_number("worker_threads", 1, 1'000'000'000);
  }
  out.group = tuning.optional_text("group");
  out.instance = tuning.optional_text("instance");
  if (tuning.has("period")) out.period = tuning.whole_number("period", PERIOD_MIN, PERIOD_MAX);
  if (tuning.has("spread")) out.spread = tuning.boolean("spread");

  Section alerting(doc, "alerting", path);
  out.alerting.host = alerting.text("host");
  if (alerting.has("port")) {
    out.alerting.port = static_cast<int>(alerting.whole_number("port", 1, 65535));
  }
  out.alerting.ssl_cert = alerting.text("ssl_cert");
  out.alerting.ssl_key = alerting.text("ssl_key");
  out.alerting.ssl_cacert = alerting.optional_text("ssl_cacert");
  if (alerting.has("outbox")) {
    out.alerting.outbox = alerting.whole_number("outbox", 1, ALERT_OUTBOX_MAX);
  }

  Section metrics(doc, "metrics", path);
  out.metrics.host = metrics.text("host");
  out.metrics.port = static_cast<int>(metrics.whole_number("port", 1, 65535));
  out.metrics.dbname = metrics.text("dbname");
  out.metrics.write_uri = metrics.text("write_uri");
  if (metrics.has("phase_timings")) out.metrics.phase_timings = metrics.boolean("phase_timings");
  if (metrics.has("buffer_lines")) {
    out.metrics.buffer_lines =
        metrics.whole_number("buffer_lines", METRIC_BUFFER_LINES_MIN, METRIC_BUFFER_LINES_MAX);
  }
  if (metrics.has("retry_after")) {
    out.metrics.retry_after =
        metrics.whole_number("retry_after", METRIC_RETRY_AFTER_MIN, METRIC_PAUSE_MAX);
  }

  Section admin(doc, "admin", path, /*required=*/false);
  if (admin.present()) {
    AdminSettings a;
    a.listen = admin.listen_address("listen");
    if (admin.has("stuck_after")) a.stuck_after = admin.seconds("stuck_after");
    a.pass_period = Seconds(static_cast<double>(out.period));
    out.admin = a;
  }

  out.raw = doc;
  return out;
}

DaemonSettings load_settings(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ConfigError(fmt::format("{}: cannot read the configuration file", path));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw ConfigError(fmt::format("{}: cannot read the configuration file", path));
  Value doc;
  try {
    doc = Value::parse(ss.str());
  } catch (const nlohmann::json::parse_error& e) {
    throw ConfigError(fmt::format("{}: not valid JSON: {}", path, e.what()));
  }
  return parse_settings(doc, path);
}

}  // namespace zelkor
