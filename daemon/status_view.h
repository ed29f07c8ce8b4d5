#pragma once
// The daemon's own view of the latest result of every endpoint it checked in this run: the check
// workers record each result (name, URL, status, text, since when the status holds, when it was
// checked, how often it is checked and when next), the admin server reads it for the status page
// and its JSON, so a request never reads the state store. Names are spread over shards, each with
// its own lock, so that workers recording different endpoints rarely meet and a reader holds one
// shard at a time. The counts by status are atomics kept as results arrive. Thread-safe; only made
// when the admin server is configured.

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zelkor {

// How the schedule checks an endpoint, as its latest item carried it.
struct EndpointSchedule {
  double interval = 0;  // seconds between its checks
  double next_due = 0;  // wall seconds: when its next check is due
};

struct EndpointStatus {
  std::string name;
  std::string url;
  int rc = 0;
  std::string rc_text;
  double since = 0;                          // wall seconds: the status holds since then
  double checked = 0;                        // wall seconds of the latest result
  std::optional<EndpointSchedule> schedule;  // none for a result of an item queued without it
};

// Worst first: critical, unknown (any other code), warning, ok.
int status_severity(int rc);

struct StatusQuery {
  std::optional<std::size_t> status;  // an index of STATUS_LABELS; none: every status
  std::string q;                      // searched in name, URL and text, case-insensitive (ASCII)
  std::size_t limit = 1000;
};

struct StatusAnswer {
  std::array<std::size_t, 4> counts{};  // every endpoint of the view, by STATUS_LABELS
  std::size_t matched = 0;              // rows the query matched, before the limit
  std::vector<EndpointStatus> rows;     // worst first, then by name; at most `limit`
};

class StatusView {
 public:
  explicit StatusView(std::size_t shards = 64);

  // The latest result of an endpoint. `since` is when its status last changed, when the caller
  // knows it; otherwise the time already recorded for the same status is kept, and a new or
  // changed status holds since `checked`. `schedule`, when given, replaces the one recorded.
  void record(std::string_view name, std::string_view url, int rc, std::string_view rc_text,
              std::optional<double> since, double checked,
              std::optional<EndpointSchedule> schedule = std::nullopt);

  // A result that leaves the endpoint's status as recorded (a change not yet confirmed): moves
  // only when it was checked and its schedule. False, with nothing changed, when the view has no
  // row of that name with that status.
  bool keep(std::string_view name, int rc, double checked,
            std::optional<EndpointSchedule> schedule = std::nullopt);

  StatusAnswer query(const StatusQuery& query) const;
  std::array<std::size_t, 4> counts() const;
  std::size_t size() const;

 private:
  struct Row {
    EndpointStatus status;
    std::string folded;  // name, URL and text in lower case, for the text filter
  };
  // Rows in a vector (a query scans them in order, without chasing map nodes), found by name
  // through the index.
  struct Shard {
    mutable std::mutex lock;
    std::unordered_map<std::string, std::size_t> index;
    std::vector<Row> rows;
  };
  Shard& _shard(std::string_view name);

  std::vector<Shard> shards_;
  std::array<std::atomic<std::size_t>, 4> counts_{};
};

}  // namespace zelkor
