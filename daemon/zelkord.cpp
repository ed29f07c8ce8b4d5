// zelkord: the service-monitoring daemon. The main thread parses the command line, reads the
// configuration, registers the check types, opens the admin server when there is one and the
// check store, loads the profiles, starts the alert and metrics dispatchers and the check
// workers, joins its daemon group when one is set, and then runs the scheduling loop until
// SIGINT. SIGINT is blocked in every thread and read through a signalfd by the main thread alone.

#include <curl/curl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <optional>
#include <system_error>
#include <thread>

#include "build_info.h"
#include "checks/check_types.h"
#include "common/errors.h"
#include "common/handles.h"
#include "common/logging.h"
#include "common/net.h"
#include "daemon/admin_server.h"
#include "daemon/alert_holds.h"
#include "daemon/alert_outbox.h"
#include "daemon/alert_thread.h"
#include "daemon/config_check.h"
#include "daemon/health.h"
#include "daemon/membership.h"
#include "daemon/metrics_thread.h"
#include "daemon/run_state.h"
#include "daemon/scheduler.h"
#include "daemon/store_watch.h"
#include "daemon/thread_group.h"
#include "daemon/worker_thread.h"
#include "settings/settings.h"
#include "store/serializer.h"
#include "store/store_redis.h"

namespace zelkor {
namespace {

constexpr int MAX_WORKER_THREADS = 50;
constexpr long long WORKER_THREADS_DEFAULT = 2;
// The state store's connect and command time limits, and some: the start does not wait longer
// for the outbox to take an earlier run's announced alerts.
constexpr std::chrono::seconds OUTBOX_READY_WAIT{15};

// The interrupt, as the main thread sees it: a signalfd polled between store calls and slept on.
class Interrupt {
 public:
  explicit Interrupt(const Clock& clock) : clock_(clock) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    // Blocked before the first thread starts, so every thread inherits the mask and only the
    // main thread ever learns of the signal.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    fd_.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  }

  // Asked between two store calls of the pass, so it looks at the signalfd at most every few
  // milliseconds: a system call per record would be a noticeable part of the pass.
  bool arrived() {
    if (seen_) return true;
    const SteadyTime now = clock_.steady();
    if (now < next_look_) return false;
    next_look_ = now + LOOK_EVERY;
    return wait(Seconds::zero());
  }

  // Sleeps up to the time given; true as soon as the interrupt arrives.
  bool wait(Seconds span) {
    if (seen_) return true;
    if (!fd_) {  // no signalfd: plain sleep, the interrupt is then seen late
      std::this_thread::sleep_for(span);
      return false;
    }
    if (wait_ready(fd_.get(), POLLIN, steady_after(clock_.steady(), span), clock_) <= 0) {
      return false;
    }
    signalfd_siginfo info;
    while (::read(fd_.get(), &info, sizeof info) == sizeof info) {
    }
    seen_ = true;
    return true;
  }

 private:
  static constexpr std::chrono::milliseconds LOOK_EVERY{5};

  const Clock& clock_;
  UniqueFd fd_;
  bool seen_ = false;
  SteadyTime next_look_{};
};

// Every connection, check and client of the daemon takes a descriptor: the soft limit (often
// 1,024) goes up to the hard one, so that only the hard limit bounds them. A failure leaves the
// limit as it was; nothing here is worth refusing the start for.
void raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

// The command line: the configuration file's path (or the one to check and no more), or the
// exit status of --help, --version or a mistake.
std::optional<int> parse_command_line(int argc, char** argv, std::string& config_path,
                                      std::optional<std::string>& check_path) {
  CLI::App app{"Brelvan service monitoring daemon."};
  auto* config = app.add_option("--config", config_path,
                                "(Optional)Configuration file to use (default=zelkord.conf).")
                     ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  std::string check;
  auto* checking =
      app.add_option("--check-config", check,
                     "Check FILE as the start reads it (settings, certificate files, listen "
                     "address; no connection made) and exit: 0 when the daemon would start on "
                     "it, 1 when not.")
          ->type_name("FILE");
  app.set_version_flag("--version", version_text("zelkord"), "Show the version and exit.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << app.help("", CLI::AppFormatMode::Normal);
    std::cerr << app.get_name() << ": error: " << e.what() << std::endl;
    return 2;
  }
  if (checking->count() > 0) {
    // One file or the other: a check of one file and a start on another would be a surprise.
    if (config->count() > 0) {
      std::cerr << app.help("", CLI::AppFormatMode::Normal);
      std::cerr << app.get_name() << ": error: --check-config excludes --config" << std::endl;
      return 2;
    }
    check_path = check;
  }
  return std::nullopt;
}

// The configuration file, checked whole; nothing (with the reason on standard error) when the
// daemon cannot start on it.
std::optional<DaemonSettings> read_settings(const std::string& config_path) {
  try {
    DaemonSettings settings = load_settings(config_path);
    // A TLS context that cannot be built now could never deliver an alert: refuse to start.
    check_alert_settings(settings.alerting);
    return settings;
  } catch (const std::exception& e) {
    std::cerr << "zelkord: " << e.what() << std::endl;
    return std::nullopt;
  }
}

// Members of a group share the state store: each keeps its undelivered alerts in a list of its
// own.
void name_group_outbox(DaemonSettings& settings, const std::string& instance) {
  if (settings.group) {
    settings.alerting.outbox_list = fmt::format("outbox:{}:{}", *settings.group, instance);
  }
}

long long worker_count(const DaemonSettings& settings) {
  return std::min(settings.worker_threads.value_or(WORKER_THREADS_DEFAULT),
                  static_cast<long long>(MAX_WORKER_THREADS));
}

// Opens the check store and loads the profiles from it; nothing, with the ERROR line, when
// start-up cannot go on.
std::unique_ptr<RedisStore> open_check_store(const StoreSettings& settings, const Logger& logger) {
  try {
    auto store = std::make_unique<RedisStore>(RedisStoreOptions{.host = settings.host,
                                                                .port = settings.port,
                                                                .prefix = settings.prefix,
                                                                .serializer = json_serializer(),
                                                                .reach_masters = true});
    logger->info("Connected to check_store");
    return store;
  } catch (const std::exception& e) {
    logger->error("Start-up failed: {}", e.what());
    return nullptr;
  }
}

bool load_profiles(Scheduler& scheduler, const Logger& logger) {
  try {
    scheduler.load_profiles();
    return true;
  } catch (const std::exception& e) {
    logger->error("Start-up failed: cannot load the check profiles: {}", e.what());
    return false;
  }
}

// The dispatchers, then the workers, each given its part of the run-time state.
void start_threads(ThreadGroup& threads, RunState& state, const DaemonSettings& settings) {
  // With the outbox, the workers wait (bounded) until the alert thread has taken what an earlier
  // run announced: an alert announced anew meanwhile would be taken with them and sent twice.
  auto ready = std::make_shared<std::promise<void>>();
  std::future<void> outbox_ready = ready->get_future();
  threads.start(
      [a = AlertThread{.basics = state.basics(),
                       .alert_queue = &state.alert_queue,
                       .alerting = settings.alerting,
                       .state_store = settings.state_store,
                       .in_progress = &state.in_progress,
                       .outbox_ready = [ready] { ready->set_value(); }}] { alert_thread(a); });
  threads.start([m = MetricsThread{.basics = state.basics(),
                                   .metric_queue = &state.metric_queue,
                                   .metrics = settings.metrics}] { metrics_thread(m); });
  // With the admin server, /healthz follows the check store between passes.
  if (state.health) {
    threads.start([s = store_watch_of(state, settings.check_store)] { store_watch_thread(s); });
  }
  if (settings.alerting.outbox) outbox_ready.wait_for(OUTBOX_READY_WAIT);
  const long long workers = worker_count(settings);
  state.logger->info("Starting {} worker threads", workers);
  WorkerThread worker = worker_of(state, state_store_opener(settings.state_store));
  if (settings.alerting.outbox) {
    worker.announce_list = announced_list_name(settings.alerting.outbox_list);
  }
  for (long long i = 0; i < workers; ++i) {
    threads.start([w = worker] { worker_thread(w); });
  }
}

// The lease of a group member, or of a daemon in no group (whose name is "{host}:{pid}").
std::unique_ptr<Membership> make_membership(const DaemonSettings& settings,
                                            const std::string& instance, const Logger& logger,
                                            Health* health) {
  return std::make_unique<Membership>(
      MembershipOptions{.host = settings.state_store.host,
                        .port = settings.state_store.port,
                        .prefix = settings.state_store.prefix,
                        .group = settings.group.value_or(""),
                        .instance = settings.group ? instance : default_instance(),
                        .logger = logger,
                        .health = health});
}

// The scheduling loop until the interrupt: a cycle, then until the next one the endpoints due on
// their own time, each sleep until the next due moment or the next cycle.
void run_cycles(Scheduler& scheduler, Interrupt& interrupt, const Clock& clock, Health* health,
                HoldsReader& holds) {
  bool first = true;
  while (!interrupt.arrived()) {
    if (!first) holds.at_pass();  // start-up has read for the first
    first = false;
    CycleOutcome out = scheduler.run_cycle();
    if (out.interrupted) break;
    if (health) health->pass_finished(!out.store_failed);
    const SteadyTime next_pass = steady_after(clock.steady(), out.sleep_time);
    for (;;) {
      const BetweenPasses next = scheduler.queue_due(next_pass);
      if (next.pass_due) break;
      if (interrupt.wait(holds.between(next.sleep))) return;
    }
  }
}

int run(int argc, char** argv) {
  std::string config_path = "zelkord.conf";
  std::optional<std::string> check_path;
  if (auto exit_status = parse_command_line(argc, argv, config_path, check_path)) {
    return *exit_status;
  }
  if (check_path) return report_config_check(*check_path, check_config(*check_path));
  std::optional<DaemonSettings> read = read_settings(config_path);
  if (!read) return 1;
  DaemonSettings& settings = *read;

  auto logger = make_logger(level_from_env());
  for (const std::string& w : settings.unknown_keys) logger->warn("{}", w);
  const std::string instance = settings.instance.value_or(default_instance());
  name_group_outbox(settings, instance);
  // A client key that others can read is the operator's to fix; the daemon still starts.
  if (auto w = key_file_warning(settings.alerting.ssl_key)) {
    logger->warn("alerting/ssl_key: {}", *w);
  }
  RunState state({.logger = logger});
  state.period = Seconds(static_cast<double>(settings.period));
  state.checks.add_check_handlers(
      builtin_check_types({.phase_timings = settings.metrics.phase_timings}));
  for (const std::string& type : state.checks.check_types()) {
    for (const std::string& w : state.checks.find_handler(type)->startup_warnings()) {
      logger->warn("Check type {}: {}", type, w);
    }
  }
  std::unique_ptr<AdminServer> admin;
  if (settings.admin) {
    try {
      admin = open_admin_server(state, *settings.admin, state.checks.check_types(), ZELKOR_VERSION,
                                ZELKOR_COMMIT, &settings.metrics);
    } catch (const AdminBindError& e) {
      std::cerr << "zelkord: " << config_path << ": admin/listen: " << e.what() << std::endl;
      return 1;
    }
  }

  const std::unique_ptr<RedisStore> check_store = open_check_store(settings.check_store, logger);
  if (!check_store) return 1;
  SchedulerParts parts = scheduler_of(state);
  parts.schedule = {.period = Seconds(static_cast<double>(settings.period)),
                    .spread = settings.spread};
  Scheduler scheduler(std::move(parts), *check_store);
  if (!load_profiles(scheduler, logger)) return 1;

  Interrupt interrupt(*state.clock);
  ThreadGroup threads(state.exit);
  std::unique_ptr<Membership> membership =
      make_membership(settings, instance, logger, state.health.get());
  if (settings.group) {
    // Two members of one name would check the same share and take each other's lease away.
    const ClaimOutcome claimed = membership->claim([&](Seconds s) { return interrupt.wait(s); });
    if (claimed.claim == Claim::interrupted) return 1;
    if (claimed.claim == Claim::held) {
      logger->error(
          "Group {}: instance {} is held by another daemon ({}); this daemon (host {} pid {}) "
          "does not start",
          *settings.group, instance, holder_text(claimed.other), host_name(), ::getpid());
      return 1;
    }
  }
  auto stop_all = [&] {
    state.set_exit();
    logger->info("Waiting for all threads to exit");
    // The lease goes first: the others take this share at their next pass, while the checks
    // in progress here still finish.
    if (membership) membership->leave();
    threads.join();
    if (admin) admin->stop();
    logger->info("Daemon shutting down");
  };

  // The silences and held changes are read before any check, so that the first results meet them.
  HoldsReader holds(*state.holds, settings.state_store, check_store.get(), state.clock);
  holds.at_pass();
  start_threads(threads, state, settings);
  if (admin) {
    admin->start();
    logger->info("Admin server listening on {}", admin->address());
  }

  membership->join();
  if (settings.group) {
    // Daemons started together see each other before the first pass and split it.
    if (interrupt.wait(membership->options().startup_wait)) {
      stop_all();
      return 0;
    }
  }
  scheduler.set_pass_planner([&m = *membership] { return m.plan(); });
  scheduler.set_interrupt([&interrupt] { return interrupt.arrived(); });
  run_cycles(scheduler, interrupt, *state.clock, state.health.get(), holds);
  stop_all();
  return 0;
}

// Until the main thread's interrupt takes SIGINT over (a signalfd, once the check store has been
// read), SIGINT ends start-up at once with status 1: what start-up waits for may take every time
// limit of a store that does not answer.
extern "C" void interrupted_during_start_up(int) {
  static constexpr char TEXT[] = "zelkord: interrupted during start-up\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, TEXT, sizeof TEXT - 1);
  ::_exit(1);
}

}  // namespace
}  // namespace zelkor

int main(int argc, char** argv) {
  // A write to a peer that has gone must fail with an error for its caller, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  zelkor::raise_descriptor_limit();
  ::signal(SIGINT, zelkor::interrupted_during_start_up);
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int rc = 1;
  try {
    rc = zelkor::run(argc, argv);
  } catch (const std::system_error& e) {
    // A thread that could not be made: those already running have been stopped and waited for.
    std::cerr << "zelkord: " << e.what() << std::endl;
  }
  curl_global_cleanup();
  return rc;
}
