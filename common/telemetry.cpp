/*
 * Keeps the daemon's counters, gauges and histograms and writes them out as Prometheus text. The
 * constructor registers the families and keeps plain pointers to their children, so a counting
 * method only picks a pointer and updates it. Check durations and start delays bypass the registry
 * in FastHistogram, and render joins them to the registry's families before serializing. Queue
 * lengths, busy workers and endpoint counts are set from the sample at each render. Two globals
 * hold the process-wide instance, one for quick reading and one for ownership.
 */
#include "common/telemetry.h"

#include <prometheus/client_metric.h>
#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <sstream>

namespace zelkor {

namespace {

// Passes take from a fraction of a second to the whole period (180 s) and beyond.
const std::vector<double> PASS_BUCKETS = {0.1, 0.5, 1, 2, 5, 10, 30, 60, 120, 180, 300, 600};
// Checks answer in milliseconds, or run into their time limits (seconds to minutes with retries).
const std::vector<double> CHECK_BUCKETS = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                           1,     2.5,  5,     10,   30,  60,   120};
// A check starts within milliseconds of its due moment while the workers keep up; seconds to
// minutes late when they do not, up to a whole period when the pass queues everything at once.
const std::vector<double> START_DELAY_BUCKETS = {0.01, 0.05, 0.1, 0.25, 0.5, 1,  2.5,
                                                 5,    10,   30,  60,   180, 600};

// Indexed by the enum's value, so the order must follow SkipReason: bad_request is 4 and takes the
// fifth label. A missing label would still compile and leave a null pointer at the end of the
// array.
constexpr std::array<const char*, SKIP_REASONS> SKIP_LABELS = {
    "unreadable",  "missing",         "not_object",  "disabled",
    "bad_request", "unknown_profile", "bad_profile", "unknown_check_type"};
// In the order of HoldReason, whose values index it.
constexpr std::array<const char*, HOLD_REASONS> HOLD_LABELS = {"silence", "maintenance",
                                                               "dependency"};
// In the order of MetricDrop, whose values index it.
constexpr std::array<const char*, METRIC_DROPS> DROP_LABELS = {"paused", "overflow", "rejected",
                                                               "invalid"};

// Readers load this plain pointer and touch no reference count; g_owner keeps the object alive and
// has no synchronisation of its own.
std::atomic<Telemetry*> g_instance{nullptr};
std::shared_ptr<Telemetry> g_owner;

}  // namespace

// The result is always an index into STATUS_LABELS: rc 2 gives 2, while -1 and 7 both give 3,
// "unknown".
std::size_t status_index(int rc) { return rc >= 0 && rc <= 2 ? static_cast<std::size_t>(rc) : 3; }

// A histogram whose observation is a few relaxed atomic adds: prometheus-cpp's own Histogram
// takes a mutex per observation, and every worker observes into the same child. Collected beside
// the registry, in the same data model, by the same serializer. The check durations carry their
// check type as a label; the start delays none.
class Telemetry::FastHistogram {
 public:
  // One slot more than there are bounds takes the values above the last bound. make_unique
  // value-initialises the array, so the counts start at zero. The bounds must be in ascending
  // order for the binary search in observe.
  FastHistogram(std::string check_type, const std::vector<double>& bounds)
      : check_type_(std::move(check_type)),
        bounds_(bounds),
        counts_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds.size() + 1)) {}

  void observe(double value) {
    // Finds the first bound not below the value, so a value equal to a bound falls in that bound's
    // bucket, as Prometheus's inclusive upper bounds require. With CHECK_BUCKETS, 0.005 goes to
    // slot 0, 0.006 to slot 1, and 200 to slot 14, past all 14 bounds.
    const auto at = std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin();
    counts_[static_cast<std::size_t>(at)].fetch_add(1, std::memory_order_relaxed);
    // The count and the sum are separate adds, so a collect that runs between them sees the
    // observation in one and not yet in the other. Relaxed order is enough because no other data
    // is published through them.
    sum_.fetch_add(value, std::memory_order_relaxed);
  }

  prometheus::ClientMetric collect() const {
    prometheus::ClientMetric m;
    if (!check_type_.empty()) m.label.push_back({"check_type", check_type_});
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i <= bounds_.size(); ++i) {
      // Each slot counts only its own range, while Prometheus buckets are cumulative: slots of 3,
      // 0 and 2 come out as 3, 3 and 5.
      cumulative += counts_[i].load(std::memory_order_relaxed);
      m.histogram.bucket.push_back(
          {cumulative, i < bounds_.size() ? bounds_[i] : std::numeric_limits<double>::infinity()});
    }
    // Taken from the same loads as the buckets, so it equals the +Inf bucket even while workers go
    // on observing.
    m.histogram.sample_count = cumulative;
    m.histogram.sample_sum = sum_.load(std::memory_order_relaxed);
    return m;
  }

 private:
  std::string check_type_;
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;
  std::atomic<double> sum_{0.0};
};

// The pointers kept here lead into families that registry_ owns, so they hold for as long as the
// registry does. Making each child now also means that it is served as zero before its first
// event, rather than being absent.
Telemetry::Telemetry(TelemetryOptions opts) : registry_(std::make_unique<prometheus::Registry>()) {
  auto& reg = *registry_;
  auto counter = [&](const char* name,
                     const char* help) -> prometheus::Family<prometheus::Counter>& {
    return prometheus::BuildCounter().Name(name).Help(help).Register(reg);
  };
  auto gauge = [&](const char* name, const char* help) -> prometheus::Family<prometheus::Gauge>& {
    return prometheus::BuildGauge().Name(name).Help(help).Register(reg);
  };

  passes_ = &counter("zelkord_passes_total", "Scheduling passes finished.").Add({});
  overruns_ = &counter("zelkord_pass_overruns_total",
                       "Passes that left less than a second of the check interval.")
                   .Add({});
  last_pass_ = &gauge("zelkord_last_pass_duration_seconds", "Duration of the last pass.").Add({});
  pass_durations_ = &prometheus::BuildHistogram()
                         .Name("zelkord_pass_duration_seconds")
                         .Help("Durations of the scheduling passes.")
                         .Register(reg)
                         .Add({}, PASS_BUCKETS);
  schedule_size_ =
      &gauge(
           "zelkord_schedule_endpoints",
           "Endpoints on their own time in the schedule kept between passes, after the last pass.")
           .Add({});
  endpoints_pending_ = &gauge("zelkord_endpoints_pending",
                              "Endpoints with a change of status seen but not yet confirmed.")
                            .Add({});
  start_delays_ = std::make_unique<FastHistogram>("", START_DELAY_BUCKETS);
  auto& skipped = counter("zelkord_records_skipped_total",
                          "Records of the check store not checked, by reason.");
  for (std::size_t i = 0; i < SKIP_REASONS; ++i)
    skipped_[i] = &skipped.Add({{"reason", SKIP_LABELS[i]}});

  auto& checks = counter("zelkord_checks_total", "Checks done, by check type and status.");
  // Makes the status counters and the duration histogram of one check type. histograms_ owns the
  // histogram and the result only points to it; the pointer survives growth of the vector, which
  // moves the unique_ptrs but not what they own.
  auto type_figures = [&](const std::string& type) {
    TypeFigures f;
    for (std::size_t s = 0; s < STATUS_LABELS.size(); ++s) {
      f.checks[s] = &checks.Add({{"check_type", type}, {"status", STATUS_LABELS[s]}});
    }
    histograms_.push_back(std::make_unique<FastHistogram>(type, CHECK_BUCKETS));
    f.durations = histograms_.back().get();
    return f;
  };
  for (const auto& type : opts.check_types) {
    // "other" is left to other_ below, and a repeated type is passed over. Either would otherwise
    // add a second histogram under the same check_type label, since type_figures appends to
    // histograms_ whether or not emplace then succeeds.
    if (type != "other" && !types_.contains(type)) types_.emplace(type, type_figures(type));
  }
  other_ = type_figures("other");

  auto& changes = counter("zelkord_state_changes_total",
                          "Changes of an endpoint's status, first sights included.");
  // state_changed picks these slots by the same fixed numbers, so the two places must change
  // together.
  state_changes_[0] = &changes.Add({{"kind", "first_sight"}});
  state_changes_[1] = &changes.Add({{"kind", "changed"}});
  alerts_sent_ = &counter("zelkord_alerts_sent_total", "Alert events delivered.").Add({});
  alerts_failed_ =
      &counter("zelkord_alerts_failed_total", "Alert events that could not be delivered.").Add({});
  auto& held = counter("zelkord_alerts_held_total",
                       "Alert events held back by a silence, a maintenance window or a dependency, "
                       "by reason.");
  for (std::size_t i = 0; i < HOLD_REASONS; ++i)
    alerts_held_[i] = &held.Add({{"reason", HOLD_LABELS[i]}});
  silences_active_ =
      &gauge("zelkord_silences_active", "Silences in force at their last read.").Add({});
  lines_written_ =
      &counter("zelkord_metric_lines_written_total", "Measurement lines InfluxDB took.").Add({});
  auto& dropped = counter("zelkord_metric_lines_dropped_total",
                          "Measurement lines that never reached InfluxDB, by reason.");
  for (std::size_t i = 0; i < METRIC_DROPS; ++i)
    lines_dropped_[i] = &dropped.Add({{"reason", DROP_LABELS[i]}});
  writes_paused_ = &gauge("zelkord_metric_writes_paused",
                          "1 while metric writes are paused after a failed write.")
                        .Add({});
  auto& store_errors = counter("zelkord_store_errors_total", "Failed store operations, by store.");
  // store_error relies on this order: 0 for the check store, 1 for the state store.
  store_errors_[0] = &store_errors.Add({{"store", "check"}});
  store_errors_[1] = &store_errors.Add({{"store", "state"}});
  out_of_descriptors_ = &counter("zelkord_checks_out_of_descriptors_total",
                                 "Checks not made because the daemon was out of file descriptors.")
                             .Add({});

  auto& queues = gauge("zelkord_queued_items", "Items waiting in a queue, by queue.");
  // render fills the queues by these slot numbers.
  queues_[0] = &queues.Add({{"queue", "work"}});
  queues_[1] = &queues.Add({{"queue", "alert"}});
  queues_[2] = &queues.Add({{"queue", "metric"}});
  workers_busy_ = &gauge("zelkord_worker_threads_busy", "Check workers busy with an item.").Add({});
  auto& endpoints = gauge("zelkord_endpoints", "Endpoints by their latest status.");
  for (std::size_t s = 0; s < STATUS_LABELS.size(); ++s) {
    endpoints_[s] = &endpoints.Add({{"status", STATUS_LABELS[s]}});
  }
  // Set once and left alone, so no pointer to it is kept; the registry holds the child.
  gauge("zelkord_build_info", "Always 1; the labels name the build.")
      .Add({{"version", opts.version}, {"commit", opts.commit}})
      .Set(1);
}

// Defined here because deleting through the unique_ptr members needs the complete types of
// FastHistogram and prometheus::Registry, which the header only declares.
Telemetry::~Telemetry() = default;

void Telemetry::pass_finished(Seconds took, bool overrun) {
  passes_->Increment();
  // An overrun counts as a finished pass too, so the overruns are a subset of passes_.
  if (overrun) overruns_->Increment();
  last_pass_->Set(took.count());
  pass_durations_->Observe(took.count());
}

void Telemetry::schedule_size(std::size_t endpoints) {
  schedule_size_->Set(static_cast<double>(endpoints));
}

void Telemetry::endpoints_pending(std::size_t endpoints) {
  endpoints_pending_->Set(static_cast<double>(endpoints));
}

// A check that starts early counts as 0, because a negative delay would make the histogram's sum
// go down.
void Telemetry::check_started(Seconds late) { start_delays_->observe(std::max(0.0, late.count())); }

void Telemetry::record_skipped(SkipReason reason) {
  skipped_[static_cast<std::size_t>(reason)]->Increment();
}

const Telemetry::TypeFigures& Telemetry::_type(std::string_view check_type) const {
  // The map's std::less<> lets it search by string_view without building a string for each check.
  auto it = types_.find(check_type);
  return it == types_.end() ? other_ : it->second;
}

void Telemetry::check_done(std::string_view check_type, int rc, Seconds took) {
  const TypeFigures& f = _type(check_type);
  f.checks[status_index(rc)]->Increment();
  f.durations->observe(took.count());
}

void Telemetry::state_changed(StateChange kind) {
  state_changes_[kind == StateChange::first_sight ? 0 : 1]->Increment();
}

void Telemetry::alert_sent() { alerts_sent_->Increment(); }
void Telemetry::alert_failed() { alerts_failed_->Increment(); }
void Telemetry::out_of_descriptors() { out_of_descriptors_->Increment(); }
void Telemetry::alert_held(HoldReason why) {
  alerts_held_[static_cast<std::size_t>(why)]->Increment();
}
void Telemetry::silences_active(std::size_t count) {
  silences_active_->Set(static_cast<double>(count));
}

void Telemetry::metric_lines_written(std::size_t lines) {
  lines_written_->Increment(static_cast<double>(lines));
}

void Telemetry::metric_lines_dropped(MetricDrop why, std::size_t lines) {
  lines_dropped_[static_cast<std::size_t>(why)]->Increment(static_cast<double>(lines));
}

void Telemetry::metric_writes_paused(bool paused) { writes_paused_->Set(paused ? 1 : 0); }

void Telemetry::store_error(StoreKind store) {
  store_errors_[store == StoreKind::check ? 0 : 1]->Increment();
}

std::string Telemetry::render(const TelemetrySample& sample) const {
  // The sample must be in the gauges before Collect, which copies the registry's values; set
  // afterwards, it would show only in the next render. The method can be const because only the
  // gauges pointed to change, not the pointers.
  queues_[0]->Set(static_cast<double>(sample.work_queue));
  queues_[1]->Set(static_cast<double>(sample.alert_queue));
  queues_[2]->Set(static_cast<double>(sample.metric_queue));
  workers_busy_->Set(static_cast<double>(sample.workers_busy));
  for (std::size_t s = 0; s < endpoints_.size(); ++s) {
    endpoints_[s]->Set(static_cast<double>(sample.endpoints[s]));
  }
  auto families = registry_->Collect();
  // Built by hand because the registry does not know the FastHistograms. The name must differ from
  // every registered family's, or the text would hold that family twice.
  prometheus::MetricFamily durations{"zelkord_check_duration_seconds",
                                     "Durations of the checks, retries included, by check type.",
                                     prometheus::MetricType::Histogram,
                                     {}};
  // The histogram of "other" is among these, as the last one added.
  for (const auto& h : histograms_) durations.metric.push_back(h->collect());
  families.push_back(std::move(durations));
  prometheus::MetricFamily delays{"zelkord_check_start_delay_seconds",
                                  "How late the checks started after their due moment.",
                                  prometheus::MetricType::Histogram,
                                  {start_delays_->collect()}};
  families.push_back(std::move(delays));
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

// The acquire pairs with the release in install_telemetry, so a thread that sees the pointer also
// sees the finished object. Callers must test for null.
Telemetry* telemetry() { return g_instance.load(std::memory_order_acquire); }

void install_telemetry(std::shared_ptr<Telemetry> instance) {
  // Stored before the move, which empties `instance`. Replacing g_owner then releases the previous
  // instance, which telemetry() no longer returns by that time; a thread still using the old
  // pointer could be left with a destroyed object.
  g_instance.store(instance.get(), std::memory_order_release);
  g_owner = std::move(instance);
}

}  // namespace zelkor
