/*
 * Turns the JSON configuration file into one DaemonSettings, or throws ConfigError at the first
 * value that cannot be used. load_settings reads and parses the text, then parse_settings opens a
 * Section for each part of the file and takes every value through a typed reader. The sections
 * share one ConfigFile, which notes each section and key they ask about. Whatever the file holds
 * beyond those notes becomes a line in unknown_keys, which is no error. That comparison is right
 * only once the last key has been read.
 */
#include "settings/settings.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "common/closest_key.h"

namespace zelkor {

namespace {

// The parsed file with the table of the keys the reader knows: every section opened and every
// key a section is asked about, present or not. A key is known by being read, so a key the
// reader comes to read is known with no list of its own.
class ConfigFile {
 public:
  // Holds a reference, so the parsed value must outlive this object and the sections made from it.
  explicit ConfigFile(const Value& doc) : doc_(doc) {}

  const Value& doc() const { return doc_; }
  // Indexing creates an empty set, so a section counts as known even when the file lacks it or no
  // key of it is ever asked about.
  void know(const std::string& section) const { keys_[section]; }
  void know(const std::string& section, const std::string& key) const {
    keys_[section].insert(key);
  }

  // "FILE: unknown key tuning/worker_thread, did you mean tuning/worker_threads?", for every key
  // of the file nothing asked about, sections in the file's order, then keys in theirs. A key is
  // held against the keys of its own section (so the shared "section/" counts for nothing), and
  // else found by its name in another section, where it may have been put by mistake.
  std::vector<std::string> unknown_keys(const std::string& path) const {
    std::vector<std::string> sections;
    for (const auto& [section, keys] : keys_) sections.push_back(section);
    std::vector<std::string> out;
    auto name = [&](const std::string& key, const std::optional<std::string>& near) {
      std::string text = fmt::format("{}: unknown key {}", path, key);
      if (near) text += fmt::format(", did you mean {}?", *near);
      out.push_back(std::move(text));
    };
    for (auto it = doc_.begin(); it != doc_.end(); ++it) {
      const auto section = keys_.find(it.key());
      // An unknown section gives one line under its own name; the keys inside it are not listed as
      // well.
      if (section == keys_.end()) {
        name(it.key(), closest_key(it.key(), sections));
        continue;
      }
      if (!it->is_object()) continue;
      const std::vector<std::string> own(section->second.begin(), section->second.end());
      for (auto k = it->begin(); k != it->end(); ++k) {
        if (section->second.contains(k.key())) continue;
        std::optional<std::string> near;
        // A similar key in the same section wins. Only without one does the loop below look for
        // the exact name elsewhere: worker_threads placed under metrics can so be answered with
        // tuning/worker_threads. The loop stops at the first section that has it, in the map's
        // alphabetical order.
        if (auto key = closest_key(k.key(), own)) near = it.key() + "/" + *key;
        for (auto other = keys_.begin(); !near && other != keys_.end(); ++other) {
          if (other->second.contains(k.key())) near = other->first + "/" + k.key();
        }
        name(it.key() + "/" + k.key(), near);
      }
    }
    return out;
  }

 private:
  const Value& doc_;
  // Mutable because sections hold the file by const reference and still have to record what they
  // read.
  mutable std::map<std::string, std::set<std::string>> keys_;
};
bool is_ipv6_address(const std::string& text) {
  unsigned char bytes[16];
  return ::inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

// Reads one section of the file; every message names the file and the key.
class Section {
 public:
  // Notes the section before looking for it, so the name of an absent optional section can still
  // be suggested for a misspelt one. Such a section leaves obj_ null: has() then answers false for
  // each key, and a required read fails as missing.
  Section(const ConfigFile& doc, std::string name, const std::string& path, bool required = true)
      : name_(std::move(name)), path_(path), file_(doc) {
    file_.know(name_);
    auto it = doc.doc().find(name_);
    if (it == doc.doc().end()) {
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

  // Only an absent key gives nothing; a key that is present but empty or null is an error from
  // text().
  std::optional<std::string> optional_text(const std::string& key) const {
    if (!has(key)) return std::nullopt;
    return text(key);
  }

  // Accepts a JSON integer, or a float without a fraction: 3e2 reads as 300, while 2.5 is refused.
  // Both bounds are inclusive.
  long long whole_number(const std::string& key, long long min, long long max) const {
    const Value& v = at(key);
    long long n = 0;
    if (v.is_number_integer()) {
      // Compared as unsigned before the conversion below, which would turn 18446744073709551615
      // into -1. The cast of max relies on max not being negative.
      if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(max)) {
        fail(key, fmt::format("must be a whole number from {} to {}", min, max));
      }
      n = v.get<long long>();
    } else if (v.is_number_float() && std::isfinite(v.get<double>()) &&
               std::trunc(v.get<double>()) == v.get<double>() &&
               std::fabs(v.get<double>()) < 9e18) {
      // The limit of 9e18 tested above lies below 2^63, about 9.22e18, so this cast cannot
      // overflow.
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
    // The type is tested before the value is fetched: get on text would throw the JSON library's
    // own type error, which load_settings does not turn into a ConfigError.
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

  // A list of host names (or addresses) as a request's Host gives them, without a port.
  std::vector<std::string> host_names(const std::string& key) const {
    const Value& v = at(key);
    const char* what = "must be a list of host names, each without a port";
    if (!v.is_array()) fail(key, what);
    std::vector<std::string> out;
    for (const Value& item : v) {
      if (!item.is_string()) fail(key, what);
      const auto& name = item.get_ref<const std::string&>();
      const bool usable = !name.empty() && name.size() <= 255 &&
                          std::none_of(name.begin(), name.end(),
                                       [](char c) {
                                         // Refuses blanks, control characters and bytes outside
                                         // ASCII, so an international name has to be given in its
                                         // ASCII form. A colon is accepted only as part of an IPv6
                                         // address without brackets: "::1" passes, "web:80" and
                                         // "[::1]" do not.
                                         const auto u = static_cast<unsigned char>(c);
                                         return u <= 0x20 || u >= 0x7f || c == '/' || c == '@' ||
                                                c == '[' || c == ']' || c == '\\';
                                       }) &&
                          (name.find(':') == std::string::npos || is_ipv6_address(name));
      if (!usable) fail(key, what);
      out.push_back(name);
    }
    return out;
  }

  // Records the key even when it is absent, which is how optional keys become known to
  // unknown_keys. Optional keys are therefore asked for here before they are read.
  bool has(const std::string& key) const {
    file_.know(name_, key);
    return obj_ != nullptr && obj_->contains(key);
  }

 private:
  // The has() test must come first, since indexing a const JSON object with a missing key is
  // undefined.
  const Value& at(const std::string& key) const {
    if (!has(key)) fail(key, "is missing");
    return (*obj_)[key];
  }

  // The constructor passes the section's own name as the key, which gives "FILE: tuning must be an
  // object"; any other key gives "FILE: tuning/period ...".
  [[noreturn]] void fail(const std::string& key, const std::string& what) const {
    std::string where = key == name_ ? name_ : name_ + "/" + key;
    throw ConfigError(fmt::format("{}: {} {}", path_, where, what));
  }

  std::string name_;
  // The path and the file are references, so a Section must not outlive the call that supplied
  // them.
  const std::string& path_;
  const ConfigFile& file_;
  const Value* obj_ = nullptr;
};

// The prefix has to be present but may be empty; an absent port keeps the default of
// StoreSettings.
StoreSettings store_settings(const ConfigFile& doc, const char* name, const std::string& path) {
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
    // The length is tested before the character after the bracket is read. For "[::1]:8080" the
    // bracket closes at 4, so the host is the 3 characters from 1 and the port starts at 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    out.host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    // Splitting at the last colon leaves "::1" as the host of "::1:80", which the colon test below
    // then refuses.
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
  // Parsing into an unsigned type refuses a sign, and the end test refuses trailing characters as
  // in "80x".
  if (ec != std::errc() || end != port.data() + port.size() || n > 65535) return std::nullopt;
  out.port = static_cast<int>(n);
  return out;
}

// Keys without a has() test are required; the others keep the defaults of their structs when
// absent.
DaemonSettings parse_settings(const Value& file, const std::string& path) {
  if (!file.is_object())
    throw ConfigError(fmt::format("{}: the configuration must be a JSON object", path));
  const ConfigFile doc(file);
  DaemonSettings out;
  out.check_store = store_settings(doc, "check_store", path);
  out.state_store = store_settings(doc, "state_store", path);

  Section tuning(doc, "tuning", path, /*required=*/false);
  if (tuning.has("worker_threads")) {
    out.worker_threads = tuning.whole_number("worker_threads", 1, 1'000'000'000);
  }
  out.group = tuning.optional_text("group");
  out.instance = tuning.optional_text("instance");
  // Must be read before the admin section, which copies the period into pass_period.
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
  // Without this test, an absent admin section would fail on its required listen key.
  if (admin.present()) {
    AdminSettings a;
    a.listen = admin.listen_address("listen");
    if (admin.has("stuck_after")) a.stuck_after = admin.seconds("stuck_after");
    if (admin.has("allowed_hosts")) a.allowed_hosts = admin.host_names("allowed_hosts");
    a.pass_period = Seconds(static_cast<double>(out.period));
    out.admin = a;
  }

  // Has to follow the last read above, or keys read later would be reported as unknown.
  out.unknown_keys = doc.unknown_keys(path);
  out.raw = file;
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
    // An empty file ends up here as empty text, which is a parse error and so a ConfigError.
    doc = Value::parse(ss.str());
  } catch (const nlohmann::json::parse_error& e) {
    throw ConfigError(fmt::format("{}: not valid JSON: {}", path, e.what()));
  }
  return parse_settings(doc, path);
}

}  // namespace zelkor
