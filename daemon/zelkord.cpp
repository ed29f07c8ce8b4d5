// zelkord: the service-monitoring daemon. The main thread parses the command line, reads the
// configuration, opens the check store, registers the handlers, loads the profiles, starts the
// alert and metrics dispatchers and the check workers, joins its daemon group when one is set,
// and then runs the scheduling loop until SIGINT. SIGINT is blocked in every thread and read
// through a signalfd by the main thread alone.

#include <curl/curl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <system_error>
#include <thread>

#include "build_info.h"
#include "checks/check_http.h"
#include "checks/check_tcp.h"
#include "common/errors.h"
#include "common/handles.h"
#include "common/logging.h"
#include "common/net.h"
#include "daemon/admin_server.h"
#include "daemon/alert_thread.h"
#include "daemon/config.h"
#include "daemon/health.h"
#include "daemon/membership.h"
#include "daemon/metrics_thread.h"
#include "daemon/scheduler.h"
#include "daemon/thread_group.h"
#include "daemon/worker_thread.h"
#include "settings/settings.h"
#include "store/serializer.h"
#include "store/store_redis.h"

namespace zelkor {
namespace {

constexpr int MAX_WORKER_THREADS = 50;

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

int run(int argc, char** argv) {
  CLI::App app{"Brelvan service monitoring daemon."};
  std::string config_path = "zelkord.conf";
  app.add_option("--config", config_path,
                 "(Optional)Configuration file to use (default=zelkord.conf).")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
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

  DaemonSettings settings;
  try {
    settings = load_settings(config_path);
    // A TLS context that cannot be built now could never deliver an alert: refuse to start.
    check_alert_settings(settings.alerting);
  } catch (const std::exception& e) {
    std::cerr << "zelkord: " << e.what() << std::endl;
    return 1;
  }

  auto logger = make_logger(level_from_env());
  const std::string instance = settings.instance.value_or(default_instance());
  if (settings.group) {
    settings.alerting.outbox_list = fmt::format("outbox:{}:{}", *settings.group, instance);
  }
  // A client key that others can read is the operator's to fix; the daemon still starts.
  if (auto w = key_file_warning(settings.alerting.ssl_key))
    logger->warn("alerting/ssl_key: {}", *w);
  Config config({.logger = logger,
                 .check_store = settings.check_store,
                 .state_store = settings.state_store,
                 .daemon_config = settings.raw,
                 .alerting = settings.alerting,
                 .metrics = settings.metrics});
  std::unique_ptr<AdminServer> admin;
  if (settings.admin) {
    try {
      admin = open_admin_server(config, *settings.admin, {HttpCheck::TYPE, TcpCheck::TYPE},
                                ZELKOR_VERSION, ZELKOR_COMMIT);
    } catch (const AdminBindError& e) {
      std::cerr << "zelkord: " << config_path << ": admin/listen: " << e.what() << std::endl;
      return 1;
    }
  }

  std::unique_ptr<RedisStore> check_store;
  try {
    check_store =
        std::make_unique<RedisStore>(RedisStoreOptions{.host = settings.check_store.host,
                                                       .port = settings.check_store.port,
                                                       .prefix = settings.check_store.prefix,
                                                       .serializer = json_serializer()});
    logger->info("Connected to check_store");
    config.add_check_handler(std::make_shared<HttpCheck>(
        HttpCheckOptions{.phase_timings = settings.metrics.phase_timings,
                         .stop_requested = [&config] { return config.exiting(); }}));
    config.add_check_handler(std::make_shared<TcpCheck>());
  } catch (const std::exception& e) {
    logger->error("Start-up failed: {}", e.what());
    return 1;
  }

  Scheduler scheduler(config, *check_store);
  try {
    scheduler.load_profiles();
  } catch (const std::exception& e) {
    logger->error("Start-up failed: cannot load the check profiles: {}", e.what());
    return 1;
  }

  Interrupt interrupt(*config.clock);
  ThreadGroup threads(config);
  std::unique_ptr<Membership> membership;
  auto stop_all = [&] {
    config.set_exit();
    logger->info("Waiting for all threads to exit");
    // The lease goes first: the others take this share at their next pass, while the checks
    // in progress here still finish.
    if (membership) membership->leave();
    threads.join();
    if (admin) admin->stop();
    logger->info("Daemon shutting down");
  };

  threads.start([&config] { alert_thread(config); });
  threads.start([&config] { metrics_thread(config); });

  long long workers = settings.worker_threads.value_or(config.work_threads);
  if (workers > MAX_WORKER_THREADS) workers = MAX_WORKER_THREADS;
  logger->info("Starting {} worker threads", workers);
  for (long long i = 0; i < workers; ++i) {
    threads.start([&config] { worker_thread(config); });
  }
  if (admin) {
    admin->start();
    logger->info("Admin server listening on {}", admin->address());
  }

  PassPlanner plan_pass;
  if (settings.group) {
    membership =
        std::make_unique<Membership>(MembershipOptions{.host = settings.state_store.host,
                                                       .port = settings.state_store.port,
                                                       .prefix = settings.state_store.prefix,
                                                       .group = *settings.group,
                                                       .instance = instance,
                                                       .logger = logger});
    membership->join();
    // Daemons started together see each other before the first pass and split it.
    if (interrupt.wait(membership->options().startup_wait)) {
      stop_all();
      return 0;
    }
    plan_pass = [&m = *membership] { return m.plan(); };
  }

  Scheduler loop(
      config, *check_store, [&interrupt] { return interrupt.arrived(); }, std::move(plan_pass));
  while (!interrupt.arrived()) {
    CycleOutcome out = loop.run_cycle();
    if (out.interrupted) break;
    if (config.health) config.health->pass_finished(!out.store_failed);
    if (interrupt.wait(out.sleep_time)) break;
  }
  stop_all();
  return 0;
}

}  // namespace
}  // namespace zelkor

int main(int argc, char** argv) {
  // A write to a peer that has gone must fail with an error for its caller, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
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
