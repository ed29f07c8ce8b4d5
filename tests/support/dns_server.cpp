/*
 * Gives tests local name servers and a way to run code cut off from the machine's network. One
 * server is a dnsmasq child that serves a fixed zone from a generated configuration; the other
 * binds UDP and TCP on one port, sends no answers, and counts what has arrived when asked.
 * run_isolated() forks, moves the child into its own network and mount namespaces, and brings the
 * function's text back through a pipe, which it reads while the child runs so that a full pipe
 * does not stall it.
 */
#include "support/dns_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace zelkor::test {

namespace {

using namespace std::chrono_literals;

constexpr const char* DNSMASQ = "/usr/sbin/dnsmasq";

std::string errno_says(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

sockaddr_in ipv4(const std::string& address, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
    throw std::runtime_error("not an IPv4 address: " + address);
  }
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

}  // namespace

const std::vector<std::string>& DnsServer::zone() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> z = {
        "host-record=host.example.test,192.0.2.10,2001:db8::10",
        "host-record=v4only.example.test,192.0.2.11",
        "cname=www.example.test,host.example.test",
        "mx-host=example.test,mx1.example.test,10",
        "mx-host=example.test,mx2.example.test,20",
        "txt-record=example.test,\"v=spf1 -all\"",
        "txt-record=multi.example.test,\"first part\",\"second part\"",
        "srv-host=_ldap._tcp.example.test,ldap.example.test,389,0,100",
        "caa-record=example.test,0,issue,ca.example.net",
        // Authoritative: NS and SOA come from the zone, a name it lacks is NXDOMAIN, and the
        // reverse zones answer the PTR of host.example.test (an address outside their subnets would
        // not be served). A name outside them all is REFUSED.
        "auth-zone=example.test,192.0.2.0/24,2001:db8::/64",
    };
    // Together these records form one TXT answer meant to outgrow a UDP datagram, which a resolver
    // then has to fetch over TCP.
    for (int i = 1; i <= BIG_TXT_COUNT; ++i) {
      z.push_back("txt-record=big.example.test,\"record " + std::to_string(i) +
                  " of a set that does not fit one datagram\"");
    }
    return z;
  }();
  return lines;
}

bool DnsServer::ipv6_loopback() {
  UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  // The port stays 0, so the kernel picks a free one and a failed bind speaks of the address, not
  // of a port in use.
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

DnsServer::DnsServer(DnsServerOptions opts)
    : opts_(std::move(opts)),
      port_(opts_.port != 0 ? opts_.port : free_port()),
      dir_("zelkor-dns") {
  // The free port may be taken between the probe and the bind (for UDP, by anyone); try a few
  // others then.
  for (int attempt = 0;; ++attempt) {
    try {
      start();
      return;
    } catch (const std::exception&) {
      // With a chosen port the first failure is final; otherwise attempts 0, 1 and 2 run, each
      // retry on a new port, and the third error is rethrown.
      if (attempt == 2 || opts_.port != 0) throw;
      port_ = free_port();
    }
  }
}

DnsServer::~DnsServer() {
  if (!proc_) return;
  proc_->signal(SIGKILL);
  proc_->wait(10s);
}

void DnsServer::start() {
  const std::string log = dir_.file("dnsmasq.log");
  const std::string addresses = opts_.ipv6 ? "127.0.0.1,::1" : "127.0.0.1";
  // The server stays in the foreground so that the child watched here is dnsmasq itself; no-resolv
  // and no-hosts keep the machine's own name settings out of its answers.
  std::string conf = "port=" + std::to_string(port_) + "\nlisten-address=" + addresses +
                     "\nbind-interfaces\nno-resolv\nno-hosts\nno-poll\nkeep-in-foreground\n"
                     "pid-file=\nlog-queries\nlog-facility=" +
                     log + "\nauth-server=ns.example.test," + addresses + "\n";
  for (const std::string& line : zone()) conf += line + "\n";
  for (const std::string& line : opts_.lines) conf += line + "\n";
  const std::string path = dir_.write("dnsmasq.conf", conf);
  proc_.reset();
  proc_ = std::make_unique<Subprocess>(SpawnOptions{.argv = {DNSMASQ, "--conf-file=" + path},
                                                    .stdout_path = dir_.file("dnsmasq.out"),
                                                    .stderr_path = dir_.file("dnsmasq.err")});
  // It binds UDP and TCP before it serves, so a TCP connection accepted means both are there.
  const bool up = wait_until(
      [&] {
        if (!proc_->running()) return true;  // ended early: reported below
        return port_open(port_);
      },
      10s);
  // The wait also ends when the child dies, hence the second look at running(). The child is
  // dropped before the throw, so the constructor's next attempt starts with none, and the error
  // carries dnsmasq's own output.
  if (!up || !proc_->running()) {
    proc_->signal(SIGKILL);
    proc_->wait(5s);
    proc_.reset();
    throw std::runtime_error("dnsmasq did not come up on port " + std::to_string(port_) + ": " +
                             read_file(dir_.file("dnsmasq.err")) + read_file(log));
  }
}

std::string DnsServer::url(const std::string& name) const {
  return "dns://127.0.0.1:" + std::to_string(port_) + "/" + name;
}

std::string DnsServer::log() const { return read_file(dir_.file("dnsmasq.log")); }

SilentDnsServer::SilentDnsServer(const std::string& address, int port) : address_(address) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = port != 0 ? port : free_port();
    const sockaddr_in a = ipv4(address, port_);
    UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    UniqueFd tcp(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!udp || !tcp) throw std::runtime_error(errno_says("socket"));
    // Both sockets must get the same port. If one fails, the local descriptors are given up and
    // the next of five rounds makes new ones; the members are set only once both are bound. The
    // listen backlog lets clients connect before anything accepts them.
    if (::bind(udp.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        ::bind(tcp.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(tcp.get(), 16) != 0) {
      continue;
    }
    udp_ = std::move(udp);
    tcp_ = std::move(tcp);
    return;
  }
  throw std::runtime_error(errno_says("binding the silent name server"));
}

std::string SilentDnsServer::url(const std::string& name) const {
  return "dns://" + address_ + ":" + std::to_string(port_) + "/" + name;
}

// Drains what has queued since the last call; the sockets do not block, so both loops end when
// nothing is left. Each datagram and each connection counts as one, on top of earlier calls: two
// datagrams and one connection give 3, and asking again with nothing new still gives 3.
int SilentDnsServer::questions() {
  char buf[2048];
  while (::recv(udp_.get(), buf, sizeof buf, 0) >= 0) ++count_;
  for (;;) {
    UniqueFd c(::accept4(tcp_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c) break;
    // Kept open, so that the client meets silence and not a closed connection.
    held_.push_back(std::move(c));
    ++count_;
  }
  return count_;
}

namespace {

// What the child does before `body`; a text when something of it failed.
std::string enter_namespaces(const std::string& resolv_conf) {
  // A new network namespace has only its own loopback interface, which is down until the last step
  // below.
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return errno_says("unshare");
  // First of all: nothing mounted from here on may reach the machine's own mount table.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return errno_says("making the mounts private");
  }
  if (!resolv_conf.empty() &&
      ::mount(resolv_conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    return errno_says("showing the test's /etc/resolv.conf");
  }
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (!fd || ::ioctl(fd.get(), SIOCGIFFLAGS, &ifr) != 0) return errno_says("reading lo");
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (::ioctl(fd.get(), SIOCSIFFLAGS, &ifr) != 0) return errno_says("bringing lo up");
  return {};
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// The child's exit status when the namespaces could not be made.
constexpr int NO_NAMESPACES = 3;

}  // namespace

IsolatedRun run_isolated(const std::function<std::string()>& body, const std::string& resolv_conf,
                         std::chrono::milliseconds limit) {
  int fds[2];
  // Close-on-exec keeps programs started by body from inheriting the write end, which would hold
  // off the end of file the parent waits for.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(errno_says("pipe"));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(errno_says("fork"));
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    read_end.reset();
    const std::string why = enter_namespaces(resolv_conf);
    if (!why.empty()) {
      write_all(write_end.get(), why);
      ::_exit(NO_NAMESPACES);
    }
    int status = 0;
    std::string out;
    // An exception becomes text and status 1, since it cannot cross to the parent. The child then
    // leaves by _exit, which runs none of the exit handlers or stdio flushes it copied from the
    // parent.
    try {
      out = body();
    } catch (const std::exception& e) {
      out = std::string("the isolated function raised: ") + e.what();
      status = 1;
    }
    write_all(write_end.get(), out);
    ::_exit(status);
  }
  // Without this the parent would itself keep the pipe open and read() would never report its end.
  write_end.reset();
  IsolatedRun run;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool open = true;
  while (open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{read_end.get(), POLLIN, 0};
    // One poll lasts at most a second, then the time left is worked out anew: a limit of 2500 ms
    // with no output gives waits of about 1000, 1000 and 500 ms.
    const int seen = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (seen < 0 && errno != EINTR) break;
    if (seen <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n > 0) {
      run.output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      open = false;
    }
  }
  if (open) ::kill(pid, SIGKILL);  // past its limit
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal reports as in a shell: SIGKILL, 9, gives 137.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Status 3 is set aside for a failed set-up, apart from the 0 and 1 that follow body; the output
  // then holds the reason.
  run.ran = run.status != NO_NAMESPACES;
  if (open) run.output += " (killed after its time limit)";
  return run;
}

}  // namespace zelkor::test
