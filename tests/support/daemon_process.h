#pragma once
// Runs build/zelkord as a process for tests: writes its configuration into a temp dir, starts it
// with a chosen environment, reads its standard error, waits for log lines (bounded) and stops it
// with SIGINT. Used from the test thread only.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/value.h"
#include "support/process.h"

namespace zelkor::test {

class DaemonProcess {
 public:
  // `config` is written as the configuration file; `env` is added to the environment.
  DaemonProcess(const Value& config, std::map<std::string, std::string> env = {});
  ~DaemonProcess();

  const std::string& config_path() const { return config_path_; }
  // Words put before the daemon's command line, such as a prlimit that lowers its limits.
  std::vector<std::string> command_prefix;
  void start();
  // The log so far, one entry per line.
  std::vector<std::string> lines() const;
  // The messages so far: each line less its time stamp and logger name, as "LEVEL text".
  std::vector<std::string> messages() const;
  std::string stderr_text() const;
  // Waits until a message equal to (or, with prefix=true, beginning with) the text appears.
  bool wait_for(const std::string& message, std::chrono::milliseconds timeout,
                bool prefix = false) const;
  std::size_t count(const std::string& message, bool prefix = false) const;
  // SIGINT, then the exit status (nothing when it did not end within the time).
  std::optional<int> interrupt(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  Subprocess& process() { return *proc_; }

 private:
  TempDir dir_{"zelkord-run"};
  std::string config_path_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<Subprocess> proc_;
};

// A configuration for the daemon with every section filled in; callers change what they need.
Value daemon_config(int redis_port, const std::string& check_prefix,
                    const std::string& state_prefix, int alert_port, int metrics_port);

}  // namespace zelkor::test
