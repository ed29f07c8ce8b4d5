#pragma once
// Test support: a private network namespace, for tests that need a network of their own (echo
// replies dropped by a firewall rule, routes that lead nowhere, a group range for ICMP datagram
// sockets) without changing anything of the machine's own network. The namespace is made by a
// thread of its own with its loopback up, and kept by a descriptor until the object goes. Jobs
// run on fresh threads that enter it, so the sockets they open and the threads and processes
// they start are in it; a job's thread may also run without CAP_NET_RAW, a per-thread
// credential, so that nothing else of the test process loses it. Needs CAP_SYS_ADMIN (root).
// Used from the test thread.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/handles.h"

namespace zelkor::test {

struct NetworkJob {
  // Whether the job's thread starts with CAP_NET_RAW effective. Off, it stays permitted, so the
  // job may take it back (set_net_raw).
  bool net_raw = true;
};

// What a command run inside the namespace gave.
struct CommandRun {
  int status = -1;     // exit status, -1 when it did not end in time
  std::string output;  // standard output and error, for failure messages
};

class PrivateNetwork {
 public:
  // Makes the namespace and brings its loopback up. Throws std::runtime_error with the reason
  // when it cannot (no CAP_SYS_ADMIN, no kernel support).
  PrivateNetwork();
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  // Runs `job` on a thread inside the namespace and waits for it. A job still running after
  // `limit` is a test failure; it is then waited for to its end (the jobs' own waits are
  // bounded), so it never outlives what it uses. An exception of the job is raised here.
  void run(const std::function<void()>& job, std::chrono::milliseconds limit,
           NetworkJob options = {});

  // A command (ip, iptables, ip6tables) run to its end in a process inside the namespace.
  CommandRun command(const std::vector<std::string>& argv);
  // The same, a test failure (with its output) unless it exits 0.
  void must(const std::vector<std::string>& argv);

  // Writes a file of /proc/sys/net/ (per network namespace) as seen inside: true when written.
  bool write_sysctl(const std::string& name, const std::string& value);

 private:
  UniqueFd ns_;
};

// Whether the program `name` is on the PATH.
bool have_program(const std::string& name);

// Makes CAP_NET_RAW effective (or not) for the calling thread alone; false when the kernel
// refused (it was not permitted).
bool set_net_raw(bool effective);

}  // namespace zelkor::test
