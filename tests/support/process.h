#pragma once
// Test support: child processes, free loopback ports, temporary directories and bounded waits.
// A Subprocess is stopped (SIGTERM, then SIGKILL after a grace period) when it goes out of scope,
// so a failing test never leaves a peer running. Used from the test thread only.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zelkor::test {

// A port on 127.0.0.1 that was free a moment ago (bound to port 0 and read back).
int free_port();

// A port on 127.0.0.1 held bound, without a listener, as long as the object lives: a connection to
// it is refused, and no other test can take it meanwhile (free_port() only says it was free).
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it at destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "zelkor");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file under the directory and returns its path.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

struct SpawnOptions {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;  // added to (or replacing in) the test's environment
  std::vector<std::string> unset_env;
  std::string cwd;
  std::string stdout_path;  // empty: /dev/null
  std::string stderr_path;  // empty: /dev/null
  std::string stdin_data;   // empty: /dev/null
};

class Subprocess {
 public:
  explicit Subprocess(SpawnOptions opts);
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  void signal(int sig);
  // Waits for the exit; the exit status (or 128 + signal), or nothing when the time passed.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // SIGTERM, then SIGKILL after the grace period; returns the status.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Polls the predicate every 20 ms until it holds or the time passes; true when it held.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// Polls /proc until the process is stopped (after SIGSTOP, which takes effect a moment later);
// false when the time passed.
bool wait_until_stopped(pid_t pid, std::chrono::milliseconds timeout);

// The whole content of a file, or "" when it cannot be read.
std::string read_file(const std::string& path);

// Runs a command to its end (bounded), returning its exit status; output to the given file.
int run_command(const std::vector<std::string>& argv,
                std::chrono::milliseconds timeout = std::chrono::seconds(60),
                const std::string& output_path = "");

// True when a TCP connection to 127.0.0.1:port is accepted.
bool port_open(int port);

// The build tree's binary of that name (build/zelkord, ...).
std::string build_binary(const std::string& name);

// A program of the build tree (zelkorctl, ...) run to its end in a temp dir, with DEBUG unset
// unless `env` sets it: its exit status (-1 when it did not end within the time) and its output.
struct ToolRun {
  int status;
  std::string out;
  std::string err;
};
ToolRun run_tool(const std::string& name, const std::vector<std::string>& args,
                 std::map<std::string, std::string> env = {},
                 std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace zelkor::test
