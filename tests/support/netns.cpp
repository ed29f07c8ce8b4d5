/*
 * Creates a network namespace on a short-lived thread and enters it later from fresh threads, one
 * per job, so the calling thread stays in its own namespace. The lasting state is one descriptor,
 * which the constructor fills and run() hands to setns. Commands and sysctl writes are jobs passed
 * to run(), and must() turns a nonzero exit into a test failure. Errors met on a helper thread
 * travel back as a string or through a promise and are raised on the calling thread after the
 * join.
 */
#include "support/netns.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "support/process.h"

namespace zelkor::test {

namespace {

// Reads errno when called, so it has to come straight after the failed system call.
std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Brings the loopback of the calling thread's namespace up.
void loopback_up() {
  UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) throw std::runtime_error(errno_text("socket"));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0)
    throw std::runtime_error(errno_text("SIOCGIFFLAGS"));
  // SIOCSIFFLAGS replaces the whole set of flags, so the current ones are read first and written
  // back with one bit added.
  ifr.ifr_flags |= IFF_UP;
  if (::ioctl(s.get(), SIOCSIFFLAGS, &ifr) != 0)
    throw std::runtime_error(errno_text("SIOCSIFFLAGS"));
}

}  // namespace

PrivateNetwork::PrivateNetwork() {
  std::string failure;
  // unshare moves only the calling thread, which ends here: the descriptor keeps the namespace.
  std::thread maker([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      failure = errno_text("unshare(CLONE_NEWNET)");
      return;
    }
    // The path must be thread-self: /proc/self shows the main thread's namespace, which unshare on
    // this thread left unchanged.
    ns_.reset(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    if (!ns_) {
      failure = errno_text("open /proc/thread-self/ns/net");
      return;
    }
    try {
      loopback_up();
    } catch (const std::exception& e) {
      // An exception that left the thread's function would end the process, so its text is kept
      // and thrown after the join.
      failure = e.what();
    }
  });
  maker.join();
  if (!failure.empty()) throw std::runtime_error(failure);
}

void PrivateNetwork::run(const std::function<void()>& job, std::chrono::milliseconds limit,
                         NetworkJob options) {
  std::promise<void> done;
  std::future<void> ended = done.get_future();
  std::thread worker([&] {
    try {
      if (::setns(ns_.get(), CLONE_NEWNET) != 0) {
        throw std::runtime_error(errno_text("setns"));
      }
      // The thread ends with the job, so the lowered capability needs no restoring.
      if (!options.net_raw && !set_net_raw(false)) {
        throw std::runtime_error(errno_text("capset"));
      }
      job();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  if (ended.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "a job in the private network did not end within " << limit.count() << " ms";
  }
  worker.join();
  // Rethrows what the worker stored. The join comes first, because destroying a std::thread that
  // is still joinable ends the process.
  ended.get();
}

CommandRun PrivateNetwork::command(const std::vector<std::string>& argv) {
  TempDir dir("zelkor-netns");
  const std::string out = dir.file("out");
  CommandRun r;
  // The inner limit fires first: 30 s, then at most 1 s after SIGTERM and 10 s after SIGKILL make
  // 41 s, under the 60 s of run(). A hanging command thus gives status -1 instead of a late job.
  run([&] { r.status = run_command(argv, std::chrono::seconds(30), out); },
      std::chrono::seconds(60));
  r.output = read_file(out) + read_file(out + ".err");
  return r;
}

void PrivateNetwork::must(const std::vector<std::string>& argv) {
  const CommandRun r = command(argv);
  if (r.status != 0) {
    std::ostringstream line;
    for (const auto& a : argv) line << a << ' ';
    ADD_FAILURE() << line.str() << "exited " << r.status << ": " << r.output;
  }
}

bool PrivateNetwork::write_sysctl(const std::string& name, const std::string& value) {
  bool written = false;
  run(
      [&] {
        // The name uses slashes: "ipv4/ping_group_range" opens
        // /proc/sys/net/ipv4/ping_group_range. A failed open or a short write leaves the result
        // false.
        UniqueFd fd(::open(("/proc/sys/net/" + name).c_str(), O_WRONLY | O_CLOEXEC));
        written = fd && ::write(fd.get(), value.data(), value.size()) ==
                            static_cast<ssize_t>(value.size());
      },
      std::chrono::seconds(10));
  return written;
}

bool have_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

bool set_net_raw(bool effective) {
  // The raw system calls: they change the calling thread's credentials alone.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  // Version 3 spreads the capabilities over two 32-bit words. CAP_NET_RAW is 13, so it is bit 13
  // of word 0.
  constexpr unsigned BIT = 1U << (CAP_NET_RAW % 32);
  auto& word = data[CAP_NET_RAW / 32];
  // Only the effective set changes. The permitted bit stays, which is what lets a later call with
  // true succeed.
  word.effective = effective ? (word.effective | BIT) : (word.effective & ~BIT);
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace zelkor::test
