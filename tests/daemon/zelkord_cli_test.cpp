// The daemon as a process: its command line, the start-up refusals that need no peer, and
// --check-config, which judges a file as the start does without a connection.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <functional>

#include "build_info.h"
#include "common/handles.h"
#include "support/daemon_process.h"
#include "support/process.h"

namespace zelkor {
namespace {

// What one finished run left behind. A status of -1 stands for a daemon that gave no exit status
// within the wait, so it matches no row of the tests.
struct Run {
  int status;
  std::string out;
  std::string err;
};

// Runs the daemon to its end, for at most 20 seconds, with `cwd` as its directory: relative names
// in `args` and the default configuration file are looked up there. The captured output goes to a
// directory of its own, so it does not mix with the test's files in `cwd`, and it is read only
// after the wait.
Run run_daemon(const std::vector<std::string>& args, const std::string& cwd) {
  test::TempDir io("zelkord-io");
  std::vector<std::string> argv{test::build_binary("zelkord")};
  argv.insert(argv.end(), args.begin(), args.end());
  test::Subprocess p(
      {.argv = argv, .cwd = cwd, .stdout_path = io.file("out"), .stderr_path = io.file("err")});
  auto st = p.wait(std::chrono::seconds(20));
  return {st.value_or(-1), test::read_file(io.file("out")), test::read_file(io.file("err"))};
}

TEST(ZelkordCli, ArgumentsExitStatusAndMessages) {
  test::TempDir dir;
  dir.write("bad.json", "{nope");
  dir.write("list.json", "[]");
  dir.write("nostate.json", R"({"check_store": {"host": "127.0.0.1", "prefix": "c"}})");
  // Complete but for one value: phase_timings is text where a boolean is wanted, so the refusal
  // must come from that key and not from a missing section.
  dir.write("timings.json", R"({"check_store": {"host": "127.0.0.1", "prefix": "c"},
    "state_store": {"host": "127.0.0.1", "prefix": "s"},
    "alerting": {"host": "127.0.0.1", "ssl_cert": "/c.pem", "ssl_key": "/k.pem"},
    "metrics": {"host": "127.0.0.1", "port": 8086, "dbname": "m", "write_uri": "/write",
                "phase_timings": "yes"}})");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string in_out;  // expected in standard output
    std::string in_err;  // expected in standard error
  };
  // Exit status 0 is for a question answered, 2 for a command line that cannot be used and 1 for a
  // configuration that is refused. With no arguments at all the default zelkord.conf is looked
  // for, and the directory has none.
  const std::vector<Case> cases = {
      {{"--help"}, 0, "Brelvan service monitoring daemon.", ""},
      {{"-h"}, 0, "(Optional)Configuration file to use (default=zelkord.conf).", ""},
      {{"--version"}, 0, version_text("zelkord") + "\n", ""},
      {{"--bogus"}, 2, "", "--bogus"},
      {{"extra"}, 2, "", "extra"},
      {{"--config"}, 2, "", "--config"},
      {{}, 1, "", "zelkord.conf: cannot read the configuration file"},
      {{"--config", "bad.json"}, 1, "", "bad.json: not valid JSON"},
      {{"--config", "list.json"}, 1, "", "list.json: the configuration must be a JSON object"},
      {{"--config", "nostate.json"}, 1, "", "nostate.json: state_store is missing"},
      {{"--config", "timings.json"},
       1,
       "",
       "timings.json: metrics/phase_timings must be true or false"},
      // The last --config counts.
      {{"--config", "bad.json", "--config", "list.json"},
       1,
       "",
       "list.json: the configuration must be a JSON object"},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    auto r = run_daemon(c.args, dir.path());
    EXPECT_EQ(r.status, c.status) << r.err;
    // An empty text means that this stream is not judged, not that it must be empty.
    if (!c.in_out.empty()) {
      EXPECT_NE(r.out.find(c.in_out), std::string::npos) << r.out;
    }
    if (!c.in_err.empty()) {
      EXPECT_NE(r.err.find(c.in_err), std::string::npos) << r.err;
    }
    if (c.status == 2) {
      EXPECT_NE(r.err.find("Usage"), std::string::npos) << r.err;
    }
  }
}

// A listening socket on 127.0.0.1 that nothing accepts on: whether anyone connected is seen in
// its backlog.
class Listener {
 public:
  Listener() {
    // Non-blocking, so that accept4 in connected() returns at once when the backlog is empty
    // instead of waiting for a peer.
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in `addr` is still 0 here, so bind picks a free one; getsockname writes it back
    // into `addr` for port_.
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_.get(), 16), 0);
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  int port() const { return port_; }
  bool connected() const {
    // The kernel completes a TCP handshake into the backlog without accept, so a daemon that
    // connected and has since exited still shows here. Each call takes at most one connection off
    // the backlog and closes it.
    UniqueFd peer(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return static_cast<bool>(peer);
  }

 private:
  UniqueFd fd_;
  int port_ = 0;
};

// The configuration is read and checked as the start reads it, with every peer (here all one
// listener) left alone; warnings leave the exit status at 0, problems make it 1.
TEST(ZelkordCli, CheckConfigJudgesTheFileWithoutAConnection) {
  test::TempDir dir;
  Listener peer;
  const Value base = test::daemon_config(peer.port(), "c", "s", peer.port(), peer.port());
  struct Case {
    std::string label;
    std::function<void(Value&)> edit;
    int status;
    std::vector<std::string> err;  // the lines of standard error; FILE stands for the path
  };
  const std::vector<Case> cases = {
      {"a good file", [](Value&) {}, 0, {"zelkord: FILE: the configuration is good"}},
      {"an admin server on a port already taken: the port is not tried",
       [&](Value& c) {
         // The listener holds this port for the whole test, so a bind to it would fail.
         c["admin"] = {{"listen", fmt::format("127.0.0.1:{}", peer.port())}};
       },
       0,
       {"zelkord: FILE: the configuration is good"}},
      {"unknown keys",
       [](Value& c) {
         // tuning is added first, yet the warning for metrics is expected first: the order of the
         // lines is not that of the edits.
         c["tuning"] = {{"worker_thread", 4}};
         c["metrics"]["dbnmae"] = "x";
       },
       0,
       {"zelkord: warning: FILE: unknown key metrics/dbnmae, did you mean metrics/dbname?",
        "zelkord: warning: FILE: unknown key tuning/worker_thread, did you mean "
        "tuning/worker_threads?",
        "zelkord: FILE: the configuration is good, 2 warnings"}},
      {"a key the start refuses",
       [](Value& c) {
         c["tuning"] = {{"period", 5}};
       },
       1,
       {"zelkord: FILE: tuning/period must be a whole number from 10 to 3600",
        "zelkord: FILE: 1 problem: the daemon would not start on it"}},
      {"a certificate file that is not there, and a host that is not this machine's",
       [&](Value& c) {
         // Two problems and a warning in one file: the check goes on after the first problem,
         // names the problems before the warning and counts both in its last line.
         c["alerting"]["ssl_cert"] = dir.path() + "/missing.pem";
         c["admin"] = {{"listen", "192.0.2.1:8080"}};
         c["tuning"] = {{"instanse", "a"}};
       },
       1,
       {"zelkord: FILE: alerting/ssl_cert: " + dir.path() +
            "/missing.pem: cannot be read: No such file or directory",
        "zelkord: FILE: admin/listen: cannot listen on 192.0.2.1: Cannot assign requested address",
        "zelkord: warning: FILE: unknown key tuning/instanse, did you mean tuning/instance?",
        "zelkord: FILE: 2 problems, 1 warning: the daemon would not start on it"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Value conf = base;
    c.edit(conf);
    const std::string path = dir.write("zelkord.conf", conf.dump());
    const auto r = run_daemon({"--check-config", path}, dir.path());
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, "");
    // Standard error is compared as a whole, so a line too many, a missing one or another order
    // fails the case.
    std::string want;
    for (const auto& l : c.err) {
      std::string line = l;
      for (auto at = line.find("FILE"); at != std::string::npos; at = line.find("FILE", at))
        line.replace(at, 4, path);
      want += line + "\n";
    }
    EXPECT_EQ(r.err, want);
    EXPECT_FALSE(peer.connected()) << "a connection was made";
  }

  // Not with --config: one file or the other.
  auto r = run_daemon({"--config", "a.conf", "--check-config", "b.conf"}, dir.path());
  EXPECT_EQ(r.status, 2) << r.err;
  // A relative name is repeated in the messages as it was given, and a file that cannot be read
  // counts as one problem.
  r = run_daemon({"--check-config", "absent.conf"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "zelkord: absent.conf: cannot read the configuration file\n"
            "zelkord: absent.conf: 1 problem: the daemon would not start on it\n");
}

// At the start each unknown key is a WARNING of the log, and the start goes on (here to the check
// store, which is not there).
TEST(ZelkordCli, UnknownKeysAreWarningsAtTheStart) {
  test::TempDir dir;
  // With nobody on the port the start fails by itself, which ends the process; otherwise
  // run_daemon would wait out its 20 seconds.
  const int port = test::free_port();  // no Redis there
  Value conf = test::daemon_config(port, "c", "s", port, port);
  conf["tuning"] = {{"worker_thread", 4}};
  dir.write("zelkord.conf", conf.dump());
  // No --config: the daemon finds zelkord.conf in its working directory, which is why the warning
  // names the file without a path.
  const auto r = run_daemon({}, dir.path());
  EXPECT_NE(r.err.find("[WARNING] zelkord - zelkord.conf: unknown key tuning/worker_thread, did "
                       "you mean tuning/worker_threads?\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Start-up failed"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace zelkor
