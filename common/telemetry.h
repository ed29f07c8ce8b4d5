#pragma once
// The daemon's own figures, in the Prometheus data model: one prometheus-cpp registry whose
// families and children are all made at construction, so that counting is a lookup in maps that
// never change again and one atomic add, from any thread, with no lock. Every room counts where
// the event happens, through telemetry(), without knowing who serves the figures.
// The process-wide instance exists only when the admin server is configured: main installs it
// before the first thread starts, and until then telemetry() is null, so a counting site costs a
// load and a branch. render() (the text exposition) may run on any thread at any time.

#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"

namespace prometheus {
class Counter;
class Gauge;
class Histogram;
class Registry;
}  // namespace prometheus

namespace zelkor {

// Status of a check result as a bounded label: rc 0, 1, 2, anything else.
inline constexpr std::array<const char*, 4> STATUS_LABELS = {"ok", "warning", "critical",
                                                             "unknown"};
std::size_t status_index(int rc);

// Why a record read by the scheduling pass or offered to dispatch was not checked.
enum class SkipReason {
  unreadable,          // the read of the record failed (not JSON, wrong type of key)
  missing,             // gone between the listing and the read, or empty
  not_object,          // JSON, but not an object
  disabled,            // `enabled` says no
  bad_request,         // dispatch could not use the endpoint record
  unknown_profile,     // the endpoint names no registered profile
  bad_profile,         // a profile without _type or profile_name
  unknown_check_type,  // a profile whose _type has no handler
};
inline constexpr std::size_t SKIP_REASONS = 8;

// Why metric lines never reached InfluxDB.
enum class MetricDrop {
  paused,    // taken while metric writes were paused after a failure
  overflow,  // pushed out of a full batch
  rejected,  // in a batch InfluxDB answered 400
  invalid,   // a result that could not become a line
};
inline constexpr std::size_t METRIC_DROPS = 4;

enum class StoreKind { check, state };
// Why an alert event was held back.
enum class HoldReason { silence, maintenance, dependency };
inline constexpr std::size_t HOLD_REASONS = 3;
enum class StateChange { first_sight, changed };

struct TelemetryOptions {
  std::vector<std::string> check_types;  // the registered handlers' _type values
  std::string version;
  std::string commit;
};

// Figures sampled when they are served rather than counted as they change.
struct TelemetrySample {
  std::size_t work_queue = 0;
  std::size_t alert_queue = 0;
  std::size_t metric_queue = 0;
  std::size_t workers_busy = 0;
  std::array<std::size_t, 4> endpoints{};  // by STATUS_LABELS
};

class Telemetry {
 public:
  explicit Telemetry(TelemetryOptions opts);
  ~Telemetry();
  Telemetry(const Telemetry&) = delete;
  Telemetry& operator=(const Telemetry&) = delete;

  // Main thread: a pass ended (interrupted ones are not counted).
  void pass_finished(Seconds took, bool overrun);
  // Main thread: the endpoints the schedule holds after a pass.
  void schedule_size(std::size_t endpoints);
  // A worker: the endpoints with a change of status not yet confirmed.
  void endpoints_pending(std::size_t endpoints);
  // A worker began the check of an item that was due `late` ago (0 when not late).
  void check_started(Seconds late);
  void record_skipped(SkipReason reason);
  // A check type outside the construction's list counts as "other".
  void check_done(std::string_view check_type, int rc, Seconds took);
  void state_changed(StateChange kind);
  void alert_sent();
  void alert_failed();
  void alert_held(HoldReason why);
  // The silences in force at the last read of them.
  void silences_active(std::size_t count);
  void metric_lines_written(std::size_t lines);
  void metric_lines_dropped(MetricDrop why, std::size_t lines);
  void metric_writes_paused(bool paused);
  void store_error(StoreKind store);
  // A check not made because the daemon was out of file descriptors.
  void out_of_descriptors();

  // The text exposition of every figure, the sample included.
  std::string render(const TelemetrySample& sample) const;

 private:
  class FastHistogram;
  struct TypeFigures {
    std::array<prometheus::Counter*, 4> checks{};
    FastHistogram* durations = nullptr;
  };
  const TypeFigures& _type(std::string_view check_type) const;

  std::unique_ptr<prometheus::Registry> registry_;
  std::vector<std::unique_ptr<FastHistogram>> histograms_;  // the check durations, by type
  std::unique_ptr<FastHistogram> start_delays_;
  std::map<std::string, TypeFigures, std::less<>> types_;
  TypeFigures other_;
  prometheus::Counter* passes_ = nullptr;
  prometheus::Counter* overruns_ = nullptr;
  prometheus::Gauge* last_pass_ = nullptr;
  prometheus::Histogram* pass_durations_ = nullptr;
  prometheus::Gauge* schedule_size_ = nullptr;
  prometheus::Gauge* endpoints_pending_ = nullptr;
  std::array<prometheus::Counter*, SKIP_REASONS> skipped_{};
  std::array<prometheus::Counter*, 2> state_changes_{};
  prometheus::Counter* alerts_sent_ = nullptr;
  prometheus::Counter* alerts_failed_ = nullptr;
  std::array<prometheus::Counter*, HOLD_REASONS> alerts_held_{};
  prometheus::Gauge* silences_active_ = nullptr;
  prometheus::Counter* lines_written_ = nullptr;
  std::array<prometheus::Counter*, METRIC_DROPS> lines_dropped_{};
  prometheus::Gauge* writes_paused_ = nullptr;
  std::array<prometheus::Counter*, 2> store_errors_{};
  prometheus::Counter* out_of_descriptors_ = nullptr;
  std::array<prometheus::Gauge*, 3> queues_{};
  prometheus::Gauge* workers_busy_ = nullptr;
  std::array<prometheus::Gauge*, 4> endpoints_{};
};

// The process-wide instance, or null when none is installed.
Telemetry* telemetry();
// Installs (or, with null, removes) the process-wide instance. Only while no other thread counts:
// main before the first thread starts, tests between their threads.
void install_telemetry(std::shared_ptr<Telemetry> instance);

}  // namespace zelkor
