#pragma once
// The daemon's own view of the latest result of every endpoint it checked in this run: the check
// workers record each result (name, URL, status, text, since when the status holds, when it was
// checked, how often it is checked and when next, its response time, and the last results in a
// small ring), the admin server reads it for the status page and its JSON, so a request never
// reads the state store. Each complete endpoint pass tells the view which endpoints are still
// this daemon's and which of them are disabled; the others leave the view. Names are spread over
// shards, each with its own lock, so that workers recording different endpoints rarely meet and a
// reader holds one shard at a time. The counts by status are atomics kept as results arrive.
// Thread-safe; only made when the admin server is configured.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/value.h"

namespace zelkor {

// How the schedule checks an endpoint, as its latest item carried it.
struct EndpointSchedule {
  double interval = 0;  // seconds between its checks
  double next_due = 0;  // wall seconds: when its next check is due
};

// One past result as the view gives it out.
struct RecentResult {
  double at = 0;       // wall seconds of the result
  float seconds = -1;  // response (or connect) time; negative when the check gave none
  std::int32_t rc = 0;
};

// The last RING_SIZE results of one endpoint, oldest overwritten first. Kept in 9 bytes a
// result (its time in milliseconds after the ring's base, its response time, its status), so
// that a million endpoints' rings take about 270 MiB.
class RecentRing {
 public:
  static constexpr std::size_t RING_SIZE = 30;
  void push(RecentResult r);
  std::size_t size() const { return count_; }
  // Oldest first; times to the millisecond.
  std::vector<RecentResult> in_order() const;

 private:
  RecentResult _slot(std::size_t i) const;
  void _put(std::uint32_t offset_ms, const RecentResult& r);
  // All times again from the earliest kept, `r` last: for a result whose time does not fit
  // after the base (the clock set back, or a base older than 49 days).
  void _rebase(RecentResult r);

  double base_ = 0;  // wall seconds; each time is this plus its offset
  std::array<std::uint32_t, RING_SIZE> offset_ms_{};
  std::array<float, RING_SIZE> seconds_{};
  std::array<std::int8_t, RING_SIZE> rc_{};  // a status beyond a byte's range kept as its edge
  std::uint8_t next_ = 0;
  std::uint8_t count_ = 0;
};

struct EndpointStatus {
  std::string name;
  std::string url;
  int rc = 0;
  std::string rc_text;
  double since = 0;                          // wall seconds: the status holds since then
  double checked = 0;                        // wall seconds of the latest result; 0: none yet
  std::optional<EndpointSchedule> schedule;  // none for a result of an item queued without it
  std::optional<double> response;            // seconds, of the latest result, when it gave one
  bool disabled = false;                     // its record says it is not checked
  std::vector<RecentResult> recent;          // oldest first; filled where the query asks
};

// One endpoint with what only its own page shows.
struct EndpointDetail {
  EndpointStatus status;
  Value request = Value::object();  // the latest result's request, no passwords; {} before one
};

// Worst first: critical, unknown (any other code), warning, ok.
int status_severity(int rc);

// The index of the status filter that picks disabled endpoints (beside STATUS_LABELS' four).
inline constexpr std::size_t STATUS_DISABLED = 4;

enum class StatusSort {
  status,    // grouped by status, worst first, then by name
  name,      // by name
  response,  // slowest first, those without a time last
  since,     // the latest change of status first
};

struct StatusQuery {
  std::optional<std::size_t> status;  // an index of STATUS_LABELS or STATUS_DISABLED; none: all
  std::string q;                      // searched in name, URL and text, case-insensitive (ASCII)
  std::size_t offset = 0;
  std::size_t limit = 1000;
  StatusSort sort = StatusSort::status;
  bool recent = false;  // fill each row's recent results
};

struct StatusAnswer {
  std::array<std::size_t, 4> counts{};  // every enabled endpoint of the view, by STATUS_LABELS
  std::size_t disabled = 0;             // endpoints whose records are disabled
  std::size_t matched = 0;              // rows the query matched, before the offset and limit
  std::vector<EndpointStatus> rows;     // in the query's order; at most `limit`, from `offset`
};

class StatusView {
 public:
  explicit StatusView(std::size_t shards = 64);

  // The latest result of an endpoint. `since` is when its status last changed, when the caller
  // knows it; otherwise the time already recorded for the same status is kept, and a new or
  // changed status holds since `checked`. `schedule`, when given, replaces the one recorded.
  // `response` is the check's response (or connect) time in seconds, when it gave one.
  void record(std::string_view name, std::string_view url, int rc, std::string_view rc_text,
              std::optional<double> since, double checked,
              std::optional<EndpointSchedule> schedule = std::nullopt,
              std::optional<double> response = std::nullopt);

  // The request of the latest result, in MessagePack, for the endpoint's page; only read when
  // it changed. Kept as the keys in which it differs from the first request seen of its
  // profile: the endpoints of one profile mostly differ in their URL alone, and a million whole
  // copies would take a few hundred MiB.
  void record_request(std::string_view name, const std::vector<std::uint8_t>& packed);

  // The endpoint pass's account of the endpoints: begin_pass() before it, seen() for every
  // endpoint that is still this daemon's (disabled or not; a disabled one not known yet is added
  // with `url`), end_pass(true) after a complete pass drops every endpoint neither seen nor
  // recorded since begin_pass(). An incomplete pass drops nothing.
  void begin_pass();
  void seen(std::string_view name, bool disabled, std::string_view url = {});
  void end_pass(bool complete);

  // A result that leaves the endpoint's status as recorded (a change not yet confirmed): moves
  // only when it was checked, its schedule, and its history, which takes the result's own status
  // `result_rc` and `response`. False, with nothing changed, when the view has no row of that
  // name with that status.
  bool keep(std::string_view name, int rc, double checked, std::optional<EndpointSchedule> schedule,
            int result_rc, std::optional<double> response);

  StatusAnswer query(const StatusQuery& query) const;
  // By record name; none when the view does not hold it.
  std::optional<EndpointDetail> find(std::string_view name) const;
  std::array<std::size_t, 4> counts() const;
  std::size_t disabled() const { return disabled_.load(std::memory_order_relaxed); }
  std::size_t size() const;

 private:
  // The name, URL and text of a row in one allocation: three strings of their own would cost a
  // million endpoints about 150 MiB more.
  class Texts {
   public:
    std::string_view name() const { return {bytes_.get(), name_}; }
    std::string_view url() const { return {bytes_.get() + name_, url_}; }
    std::string_view text() const { return {bytes_.get() + name_ + url_, text_}; }
    void assign(std::string_view name, std::string_view url, std::string_view text);

   private:
    std::unique_ptr<char[]> bytes_;
    std::uint32_t name_ = 0;
    std::uint32_t url_ = 0;
    std::uint32_t text_ = 0;
  };
  struct Row {
    Texts texts;
    double since = 0;
    double checked = 0;
    double interval = 0;  // with next_due, the schedule when `scheduled`
    double next_due = 0;
    double response = 0;  // when `timed`
    std::int32_t rc = 0;
    bool disabled = false;
    bool scheduled = false;
    bool timed = false;
    RecentRing ring;
    // The request: `request_base` (shared by the rows of a profile; none for a request kept
    // whole) with the keys of `request_keys` (a packed object) set over it.
    const Value* request_base = nullptr;
    std::vector<std::uint8_t> request_keys;
    std::uint64_t request_hash = 0;  // of the packed request, to tell a change cheaply
    std::uint64_t pass = 0;          // the latest pass that saw it or a result recorded during it

    EndpointStatus status() const;
    void set_schedule(const std::optional<EndpointSchedule>& s);
    void set_response(const std::optional<double>& r);
  };
  void _count(const Row& row, int delta);
  static double first_of(const Row& row, StatusSort sort);
  // Rows in a vector (a query scans them in order, without chasing map nodes), found by name
  // through an index of row numbers that hashes and compares the rows' own names (a key of its
  // own would copy every name once more).
  struct RowName {
    using is_transparent = void;
    const std::vector<Row>* rows;
    std::string_view of(std::uint32_t i) const { return (*rows)[i].texts.name(); }
    std::string_view of(std::string_view name) const { return name; }
    std::size_t operator()(auto key) const { return std::hash<std::string_view>{}(of(key)); }
    bool operator()(auto a, auto b) const { return of(a) == of(b); }
  };
  struct Shard {
    Shard() : index(0, RowName{&rows}, RowName{&rows}) {}
    Shard(const Shard&) = delete;
    mutable std::mutex lock;
    std::vector<Row> rows;
    std::unordered_set<std::uint32_t, RowName, RowName> index;
    const Row* find(std::string_view name) const;
    Row* find(std::string_view name);
    // A new row, in the index.
    Row& add(std::string_view name, std::string_view url, std::string_view text);
  };
  Shard& _shard(std::string_view name);
  const Shard& _shard(std::string_view name) const;

  std::vector<Shard> shards_;
  std::array<std::atomic<std::size_t>, 4> counts_{};
  std::atomic<std::size_t> disabled_{0};
  std::atomic<std::uint64_t> pass_{0};
  // The first request seen of each profile (by its check_profile), never changed once made.
  std::mutex bases_lock_;
  std::unordered_map<std::string, std::unique_ptr<const Value>> bases_;
};

}  // namespace zelkor
