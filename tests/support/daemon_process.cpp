/*
 * Runs the daemon binary as a child in a temp dir and follows it through the file that takes its
 * standard error. The constructor only writes the configuration; start() must come before
 * interrupt() or process(), which dereference the child. The log queries build on one another:
 * messages() parses lines(), count() matches against messages(), and wait_for() polls count().
 * Each query reads the file afresh, so nothing is cached between calls.
 */
#include "support/daemon_process.h"

#include <signal.h>

#include <sstream>

#include "support/certs.h"

namespace zelkor::test {

DaemonProcess::DaemonProcess(const Value& config, std::map<std::string, std::string> env)
    : env_(std::move(env)) {
  config_path_ = dir_.write("zelkord.conf", config.dump(2));
}

// Does nothing for a child that was never started or has already ended. Otherwise SIGINT gives it
// 15 seconds to finish before stop() is used.
DaemonProcess::~DaemonProcess() {
  if (proc_ && proc_->running()) {
    proc_->signal(SIGINT);
    if (!proc_->wait(std::chrono::seconds(15))) proc_->stop(std::chrono::seconds(2));
  }
}

void DaemonProcess::start() {
  std::vector<std::string> argv = command_prefix;
  for (std::string word : {build_binary("zelkord"), std::string("--config"), config_path_}) {
    argv.push_back(std::move(word));
  }
  proc_ = std::make_unique<Subprocess>(SpawnOptions{.argv = std::move(argv),
                                                    .env = env_,
                                                    .cwd = dir_.path(),
                                                    .stdout_path = dir_.file("stdout"),
                                                    .stderr_path = dir_.file("stderr")});
}

std::string DaemonProcess::stderr_text() const { return read_file(dir_.file("stderr")); }

std::vector<std::string> DaemonProcess::lines() const {
  std::vector<std::string> out;
  std::istringstream in(stderr_text());
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> DaemonProcess::messages() const {
  std::vector<std::string> out;
  for (const auto& line : lines()) {
    // "2026-12-18 12:00:00,123 [INFO] zelkord - text" -> "INFO text"
    auto open = line.find(" [");
    // In the sample line the first mark is at 23 and this one at 29, so the level is 29 - 23 - 2 =
    // 4 characters; 12 is the length of this mark. Lines without both marks in this order are left
    // out.
    auto close = line.find("] zelkord - ");
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    out.push_back(line.substr(open + 2, close - open - 2) + " " + line.substr(close + 12));
  }
  return out;
}

std::size_t DaemonProcess::count(const std::string& message, bool prefix) const {
  std::size_t n = 0;
  for (const auto& m : messages()) n += prefix ? m.rfind(message, 0) == 0 : m == message;
  return n;
}

bool DaemonProcess::wait_for(const std::string& message, std::chrono::milliseconds timeout,
                             bool prefix) const {
  // A message logged before the call counts too, so a text seen earlier returns true without a new
  // one.
  return wait_until([&] { return count(message, prefix) > 0; }, timeout);
}

std::optional<int> DaemonProcess::interrupt(std::chrono::milliseconds timeout) {
  proc_->signal(SIGINT);
  return proc_->wait(timeout);
}

Value daemon_config(int redis_port, const std::string& check_prefix,
                    const std::string& state_prefix, int alert_port, int metrics_port) {
  const auto& certs = test_certs();
  // Both stores share one Redis and are told apart by their prefixes alone.
  return {
      {"check_store", {{"host", "127.0.0.1"}, {"port", redis_port}, {"prefix", check_prefix}}},
      {"state_store", {{"host", "127.0.0.1"}, {"port", redis_port}, {"prefix", state_prefix}}},
      {"alerting",
       {{"host", "127.0.0.1"},
        {"port", alert_port},
        {"ssl_cert", certs.client_cert},
        {"ssl_key", certs.client_key},
        {"ssl_cacert", certs.ca_cert}}},
      {"metrics",
       {{"host", "127.0.0.1"},
        {"port", metrics_port},
        {"dbname", "zelkor"},
        {"write_uri", "/write"}}},
  };
}

}  // namespace zelkor::test
