#pragma once
// Test support: name servers on loopback for the DNS check tests. A DnsServer is a real dnsmasq
// (/usr/sbin/dnsmasq) on a free 127.0.0.1 port, UDP and TCP, in a temp dir with its own
// configuration: no resolv.conf, no hosts file, no upstream, no DHCP; authoritative for
// example.test and its reverse zone 2.0.192.in-addr.arpa, with records of every type the check
// asks for (zone()). Readiness is polled with a deadline and the server is stopped at
// destruction. A SilentDnsServer takes datagrams and TCP connections on one port and never
// answers. run_isolated runs a function in a child process with a network and a mount namespace
// of its own, so that it can serve port 53 and show its own /etc/resolv.conf without touching
// the machine's. Used from the test thread only.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/handles.h"
#include "support/process.h"

namespace zelkor::test {

struct DnsServerOptions {
  std::vector<std::string> lines;  // configuration lines added to the zone's
  bool ipv6 = false;               // listen on [::1] too (see ipv6_loopback())
  int port = 0;                    // 0: a free port
};

class DnsServer {
 public:
  explicit DnsServer(DnsServerOptions opts = {});
  ~DnsServer();
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  int port() const { return port_; }
  // "dns://127.0.0.1:PORT/NAME".
  std::string url(const std::string& name) const;
  // What dnsmasq logged so far (one line per question it was asked).
  std::string log() const;

  // The configuration lines of example.test: host.example.test (A 192.0.2.10, AAAA
  // 2001:db8::10, and its PTR), v4only.example.test (A only), www.example.test (CNAME), MX 10
  // mx1 and 20 mx2, TXT "v=spf1 -all", multi.example.test (one TXT of two strings),
  // _ldap._tcp.example.test (SRV 0 100 389), CAA 0 issue "ca.example.net", NS and SOA from the
  // zone, and big.example.test with BIG_TXT_COUNT TXT records, too many for one UDP answer.
  static const std::vector<std::string>& zone();
  static constexpr int BIG_TXT_COUNT = 40;

  // Whether [::1] can be bound on this machine.
  static bool ipv6_loopback();

 private:
  void start();

  DnsServerOptions opts_;
  int port_;
  TempDir dir_;
  std::unique_ptr<Subprocess> proc_;
};

// A UDP socket and a TCP listener on one port that never answer: a free port of 127.0.0.1
// unless told otherwise.
class SilentDnsServer {
 public:
  explicit SilentDnsServer(const std::string& address = "127.0.0.1", int port = 0);
  int port() const { return port_; }
  std::string url(const std::string& name) const;
  // Datagrams and connections received so far; reads and drops what waits, accepts and holds
  // what connected.
  int questions();

 private:
  std::string address_;
  int port_ = 0;
  UniqueFd udp_;
  UniqueFd tcp_;
  std::vector<UniqueFd> held_;
  int count_ = 0;
};

// What a function run by run_isolated gave.
struct IsolatedRun {
  bool ran = false;    // false: the namespaces could not be made; `output` says why
  int status = -1;     // the child's exit status: 0 when `body` returned
  std::string output;  // what `body` returned, or its exception's text
};

// Runs `body` in a child process with a network namespace of its own (its loopback up, nothing
// else) and a mount namespace that shows `resolv_conf` as /etc/resolv.conf (unless it is
// empty). Nothing of the machine's network or mounts changes; the child is killed when it runs
// past `limit`. Needs CAP_SYS_ADMIN.
IsolatedRun run_isolated(const std::function<std::string()>& body, const std::string& resolv_conf,
                         std::chrono::milliseconds limit);

}  // namespace zelkor::test
