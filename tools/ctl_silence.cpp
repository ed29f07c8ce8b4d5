// zelkorctl silence add, list and expire: the silence records of the state store
// ({state prefix}:silence:{id}, JSON), each expiring in Redis a day after its end. Everything the
// operator gives is checked before anything is written; a mistake ends the command with status 1
// and nothing written.

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <ctime>
#include <iostream>
#include <random>

#include "checks/alert_rules.h"
#include "common/errors.h"
#include "common/logging.h"
#include "settings/settings.h"
#include "store/serializer.h"
#include "store/store_redis.h"
#include "zelkorctl.h"

namespace zelkor::ctl {

namespace {

constexpr double KEEP_AFTER_END = 24 * 3600;   // the record's life in Redis after its end
// The bound is inclusive and counts 366 days, so a whole leap year passes: --for 366d is accepted
// and --for 367d is refused.
constexpr double LONGEST = 366.0 * 24 * 3600;  // a silence longer than a year is a slip

// Silences share host, port and prefix with the state records but are always encoded as JSON, so
// the serializer is set here, while open_state_store leaves it at the default. run_status opens a
// second JSON store for the same reason.
std::unique_ptr<RedisStore> silence_store(const DaemonSettings& settings) {
  const auto& st = settings.state_store;
  return std::make_unique<RedisStore>(RedisStoreOptions{
      .host = st.host, .port = st.port, .prefix = st.prefix, .serializer = json_serializer()});
}

}  // namespace

// Sums number-and-unit pairs read left to right. For "1h30m" the first pass adds 1 * 3600 and
// moves past the h, the second adds 30 * 60, giving 5400 seconds. Units may repeat or come in any
// order. Zero is a valid result here, and run_silence_add refuses it.
std::optional<double> parse_duration(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double total = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
    // Refuses a unit without a number, a number without a unit (a bare "90"), and more than nine
    // digits. The digit limit keeps n well inside long long, which is why the result of from_chars
    // needs no check.
    if (j == i || j == text.size() || j - i > 9) return std::nullopt;
    long long n = 0;
    std::from_chars(text.data() + i, text.data() + j, n);
    double unit = 0;
    switch (text[j]) {
      case 's':
        unit = 1;
        break;
      case 'm':
        unit = 60;
        break;
      case 'h':
        unit = 3600;
        break;
      case 'd':
        unit = 86400;
        break;
      default:
        return std::nullopt;
    }
    total += static_cast<double>(n) * unit;
    i = j + 1;
  }
  return total;
}

// Returns seconds since the epoch, or nothing when the text is not exactly of this form. The
// fields are read at fixed positions, then checked for range, and the calendar functions finally
// reject days that do not exist.
std::optional<double> parse_iso_time(std::string_view text) {
  // YYYY-MM-DDTHH:MM[:SS] (or a space for T), then nothing (local time), Z, or +HH:MM / -HHMM.
  auto digits = [&](std::size_t at, std::size_t n, int& out) {
    // The bounds check lets callers ask for digits past the end of the text, as the seconds and
    // zone branches do, and simply get false.
    if (at + n > text.size()) return false;
    out = 0;
    for (std::size_t k = at; k < at + n; ++k) {
      if (!std::isdigit(static_cast<unsigned char>(text[k]))) return false;
      out = out * 10 + (text[k] - '0');
    }
    return true;
  };
  std::tm tm{};
  int year, mon, day, hour, min, sec = 0;
  // The order of these tests matters: the length test must come before text[4] and the later
  // direct indexing, which rely on at least 16 characters.
  if (!digits(0, 4, year) || text.size() < 16 || text[4] != '-' || !digits(5, 2, mon) ||
      text[7] != '-' || !digits(8, 2, day) || (text[10] != 'T' && text[10] != ' ') ||
      !digits(11, 2, hour) || text[13] != ':' || !digits(14, 2, min)) {
    return std::nullopt;
  }
  std::size_t at = 16;
  if (at < text.size() && text[at] == ':') {
    if (!digits(at + 1, 2, sec)) return std::nullopt;
    at += 3;
  }
  // Hour 24 and leap second 60 are refused too. Days are only checked against 31 here; the shorter
  // months are caught after conversion.
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 59) {
    return std::nullopt;
  }
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  const std::string_view zone = text.substr(at);
  std::time_t t;
  if (zone.empty()) {
    // A negative tm_isdst makes mktime work out whether daylight saving time applies on that date.
    // Left at 0, summer times would be read as standard time.
    tm.tm_isdst = -1;
    const std::tm asked = tm;
    t = std::mktime(&tm);
    // A day the month does not have (Feb 30) comes back normalised: refused.
    if (t == -1 || tm.tm_mday != asked.tm_mday || tm.tm_mon != asked.tm_mon) return std::nullopt;
    return static_cast<double>(t);
  }
  // The fields are converted as if they were UTC and the offset is taken off at the end. The copy
  // is needed because timegm rewrites tm: April 31 comes back as May 1 and no longer equals what
  // was asked.
  const std::tm asked = tm;
  t = timegm(&tm);
  if (tm.tm_mday != asked.tm_mday || tm.tm_mon != asked.tm_mon) return std::nullopt;
  if (zone == "Z") return static_cast<double>(t);
  int oh = 0, om = 0;
  if (zone[0] != '+' && zone[0] != '-') return std::nullopt;
  if (zone.size() == 6 && zone[3] == ':') {
    if (!digits(at + 1, 2, oh) || !digits(at + 4, 2, om)) return std::nullopt;
  } else if (zone.size() == 5) {
    if (!digits(at + 1, 2, oh) || !digits(at + 3, 2, om)) return std::nullopt;
  } else if (zone.size() == 3) {
    if (!digits(at + 1, 2, oh)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (oh > 23 || om > 59) return std::nullopt;
  // The offset is how far local time is ahead of UTC, so it is subtracted: 18:00+01:00 gives 3600
  // and becomes 17:00 UTC, while 18:00-0530 gives -19800 and becomes 23:30 UTC.
  const int offset = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  return static_cast<double>(t - offset);
}

namespace {

// Builds the user@host text kept as created_by. It uses the effective user, falling back to USER
// and then to the bare numeric id, so the user part does not depend on a passwd entry.
std::string who() {
  std::string user;
  if (const passwd* pw = getpwuid(geteuid()); pw != nullptr && pw->pw_name != nullptr) {
    user = pw->pw_name;
  } else if (const char* u = std::getenv("USER")) {
    user = u;
  } else {
    user = std::to_string(geteuid());
  }
  char host[256] = {};
  // The buffer starts zeroed and its last byte is withheld from the call, so a host name that had
  // to be cut short is still terminated.
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return user + "@" + (host[0] ? host : "localhost");
}

// Twelve hex digits give 48 random bits, so clashes are rare but possible; run_silence_add checks
// for them. The characters used must stay within what valid_id accepts, or a new silence could not
// be expired by its id.
std::string new_id() {
  std::random_device rd;
  std::uniform_int_distribution<int> hex(0, 15);
  std::string id;
  for (int i = 0; i < 12; ++i) id += "0123456789abcdef"[hex(rd)];
  return id;
}

// The id becomes part of a Redis key, so the colon that separates key parts is excluded, as are
// spaces and control characters. The cast is needed because isalnum is undefined for negative char
// values.
bool valid_id(const std::string& id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  });
}

double now_seconds() { return epoch_seconds(system_clock()->wall()); }

// Writes the record with its expiry in one command; a refusal is a Failure.
void write_silence(RedisStore& store, const Silence& s) {
  // This write goes straight to the connection, so the prefix is put in front by hand; calls such
  // as store->exists take the name without it.
  const std::string key = store.prefix() + ":" + silence_name(s.id);
  // For a silence with 2 hours left this is 7200 + 86400 = 93600 seconds, sent as 93600000
  // milliseconds. The floor of one second keeps the expiry positive, since Redis rejects zero or
  // negative ones.
  const double life = std::max(1.0, s.ends + KEEP_AFTER_END - now_seconds());
  const std::string bytes = store.serializer().encode(silence_value(s));
  if (!store.conn().set_px(key, bytes, static_cast<std::int64_t>(std::ceil(life * 1000)))) {
    throw Failure(fmt::format("the state store did not take silence {}", s.id));
  }
}

const char* state_of(const Silence& s, double now) {
  if (now < s.starts) return "pending";
  return s.active(now) ? "active" : "ended";
}

std::string matchers_text(const Silence& s) {
  std::string out;
  for (const auto& g : s.names) out += (out.empty() ? "" : " ") + g;
  for (const auto& g : s.urls) out += (out.empty() ? "url=" : " url=") + g;
  return out;
}

}  // namespace

// Checks the options first, then loads the settings and opens the store, so a mistyped option is
// reported without needing either. The times are absolute epoch seconds; --for is counted from the
// single reading of the clock that also becomes starts and created.
int run_silence_add(const SilenceAddOptions& opts) {
  if (opts.matches.empty() && opts.urls.empty()) {
    throw Failure("silence add: no matcher; give --match GLOB (endpoint:shop-*) or --url GLOB");
  }
  for (const auto& g : opts.matches) {
    if (g.empty()) throw Failure("silence add: --match takes a non-empty glob");
  }
  for (const auto& g : opts.urls) {
    if (g.empty()) throw Failure("silence add: --url takes a non-empty glob");
  }
  // The two are equal when both are missing or both are given, so this one test covers both
  // mistakes.
  if (opts.for_.empty() == opts.until.empty()) {
    throw Failure("silence add: give either --for DURATION (90m, 2h, 1d) or --until TIME");
  }
  std::string reason = opts.reason;
  // all_of is true for an empty range, so a missing reason is refused along with one made only of
  // blanks.
  if (std::all_of(reason.begin(), reason.end(), [](unsigned char c) { return std::isspace(c); })) {
    throw Failure("silence add: --reason TEXT is required (it is shown with every held alert)");
  }
  const double now = now_seconds();
  double ends = 0;
  if (!opts.for_.empty()) {
    auto d = parse_duration(opts.for_);
    if (!d) {
      throw Failure(
          fmt::format("silence add: --for {}: expected a duration such as 90m, 2h, 1d "
                      "or 1h30m",
                      escape_text(opts.for_)));
    }
    if (*d <= 0)
      throw Failure(
          "silence add: --for must be longer than 0: the silence would end "
          "before it starts");
    if (*d > LONGEST) throw Failure("silence add: --for is longer than a year");
    ends = now + *d;
  } else {
    auto t = parse_iso_time(opts.until);
    if (!t) {
      throw Failure(
          fmt::format("silence add: --until {}: expected an ISO 8601 time such as "
                      "2027-01-04T18:00 (local) or 2027-01-04T18:00+01:00",
                      escape_text(opts.until)));
    }
    if (*t <= now) {
      throw Failure(
          fmt::format("silence add: --until {} is in the past: the silence would end "
                      "before it starts",
                      escape_text(opts.until)));
    }
    if (*t - now > LONGEST) throw Failure("silence add: --until is more than a year away");
    ends = *t;
  }
  const DaemonSettings settings = load_settings(opts.config);
  auto store = silence_store(settings);
  Silence s{.id = new_id(),
            .names = opts.matches,
            .urls = opts.urls,
            .starts = now,
            .ends = ends,
            .reason = reason,
            .created_by = who(),
            .created = now};
  // The record is written before its id joins the index. In the other order, a silence list
  // running in between would find an id without a record and drop it from the index.
  try {
    while (store->exists(silence_name(s.id))) s.id = new_id();
    write_silence(*store, s);
    // The daemon reads the silences of the index every few seconds, and lists them all only at
    // each pass.
    const std::vector<std::string> id{s.id};
    for (const auto& w : store->add_to_set(SILENCE_INDEX, id)) {
      // Thrown as a RedisError so that the handler below reports it like every other store error.
      if (!w.done) throw RedisError("the silence's index was not written");
    }
  } catch (const RedisError& e) {
    throw Failure(fmt::format("cannot write the silence to the state store: {}", e.what()));
  }
  // Only the id goes to standard output, so a script can capture it and pass it to silence expire;
  // the readable summary goes to standard error.
  std::cout << s.id << std::endl;
  std::cerr << fmt::format("zelkorctl: silence {} until {}: {}", s.id, local_time(Value(s.ends)),
                           escape_text(matchers_text(s)))
            << std::endl;
  return 0;
}

// Finds the records by listing their keys rather than through the index, so a silence missing from
// the index is still shown. Unreadable records become notes and do not stop the listing.
int run_silence_list(const SilenceListOptions& opts) {
  const DaemonSettings settings = load_settings(opts.config);
  auto store = silence_store(settings);
  std::vector<Silence> silences;
  std::vector<std::string> bad;
  try {
    std::vector<std::string> names = store->keys(SILENCE_GROUP);
    std::vector<StoreRead> reads = store->get_many(names);
    for (std::size_t i = 0; i < reads.size(); ++i) {
      if (reads[i].error) {
        bad.push_back(names[i] + ": not JSON");
        continue;
      }
      // No value and no error means the record went away between the listing of keys and the read,
      // so it is skipped without a note.
      if (!reads[i].value) continue;
      auto parsed = parse_silence(*reads[i].value);
      if (auto* s = std::get_if<Silence>(&parsed)) {
        silences.push_back(std::move(*s));
      } else {
        bad.push_back(names[i] + ": " + std::get<std::string>(parsed));
      }
    }
  } catch (const RedisError& e) {
    throw Failure(fmt::format("cannot read the silences from the state store: {}", e.what()));
  }
  // Ids of the index whose record has expired are let go.
  try {
    std::vector<std::string> gone;
    for (const auto& id : store->set_members(SILENCE_INDEX)) {
      if (!store->exists(silence_name(id))) gone.push_back(id);
    }
    if (!gone.empty()) store->remove_from_set(SILENCE_INDEX, gone);
  } catch (const RedisError&) {
    // Only tidying: the list is right without it.
  }
  // Soonest to end comes first; the id breaks ties so that equal end times print in a steady
  // order.
  std::sort(silences.begin(), silences.end(), [](const Silence& a, const Silence& b) {
    return std::tie(a.ends, a.id) < std::tie(b.ends, b.id);
  });
  for (const auto& b : bad) {
    std::cerr << "zelkorctl: note: ignored " << escape_text(b) << std::endl;
  }
  // One reading of the clock serves all rows, so their states are judged at the same moment.
  const double now = now_seconds();
  if (opts.json) {
    Value out = Value::array();
    for (const auto& s : silences) {
      Value v = silence_value(s);
      // The state depends on the time of asking, so it is added to the output only and is not part
      // of the stored record.
      v["state"] = state_of(s, now);
      out.push_back(std::move(v));
    }
    std::cout << json_text(out, 2) << std::endl;
    return 0;
  }
  // Reached only for the table: with --json an empty store has already printed an empty array.
  if (silences.empty()) {
    std::cerr << "no silences" << std::endl;
    return 0;
  }
  std::vector<std::vector<std::string>> rows{
      {"ID", "STATE", "STARTS", "ENDS", "MATCHERS", "CREATED BY", "REASON"}};
  for (const auto& s : silences) {
    rows.push_back({escape_text(s.id), state_of(s, now), local_time(Value(s.starts)),
                    local_time(Value(s.ends)), escape_text(matchers_text(s)),
                    escape_text(s.created_by), escape_text(s.reason)});
  }
  // The last column, REASON, gets no width: it is printed unpadded at the end of the line, so a
  // long reason does not widen the other rows.
  std::vector<std::size_t> width(rows[0].size() - 1, 0);
  for (const auto& r : rows) {
    for (std::size_t i = 0; i < width.size(); ++i) width[i] = std::max(width[i], r[i].size());
  }
  for (const auto& r : rows) {
    std::string line;
    for (std::size_t i = 0; i < width.size(); ++i) line += fmt::format("{:<{}}  ", r[i], width[i]);
    std::cout << line << r.back() << '\n';
  }
  std::cout.flush();
  return 0;
}

// Ends a silence by rewriting its record with an end of now instead of deleting it. The list can
// therefore still show it as ended for another day, with its reason and creator kept.
int run_silence_expire(const SilenceExpireOptions& opts) {
  if (!valid_id(opts.id)) {
    throw Failure(fmt::format("silence expire: '{}' is not a silence id (see silence list)",
                              escape_text(opts.id)));
  }
  const DaemonSettings settings = load_settings(opts.config);
  auto store = silence_store(settings);
  std::optional<Value> rec;
  try {
    rec = store->get(silence_name(opts.id));
  } catch (const RedisError& e) {
    // Store errors are reported apart from the handler below, which takes what else get may throw,
    // such as a record that does not decode.
    throw Failure(
        fmt::format("cannot read silence {} from the state store: {}", opts.id, e.what()));
  } catch (const std::exception& e) {
    throw Failure(fmt::format("silence {} cannot be read: {}", opts.id, e.what()));
  }
  if (!rec) throw Failure(fmt::format("no silence with id {} (see silence list)", opts.id));
  auto parsed = parse_silence(*rec);
  if (auto* why = std::get_if<std::string>(&parsed)) {
    throw Failure(fmt::format("silence {} is not a silence record: {}", opts.id, *why));
  }
  Silence s = std::get<Silence>(std::move(parsed));
  const double now = now_seconds();
  // Expiring twice is not an error: the first end time is kept and the record's life is not
  // extended.
  if (s.ends <= now) {
    std::cerr << fmt::format("zelkorctl: silence {} ended already, at {}", opts.id,
                             local_time(Value(s.ends)))
              << std::endl;
    return 0;
  }
  s.ends = now;
  // A silence still pending has its start pulled back to now, since otherwise it would start after
  // it ends.
  s.starts = std::min(s.starts, now);
  try {
    write_silence(*store, s);
  } catch (const RedisError& e) {
    throw Failure(fmt::format("cannot write silence {}: {}", opts.id, e.what()));
  }
  std::cerr << fmt::format(
                   "zelkorctl: silence {} expired; the alerts it held are released at "
                   "the endpoints' next checks",
                   opts.id)
            << std::endl;
  return 0;
}

}  // namespace zelkor::ctl
