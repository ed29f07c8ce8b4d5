// The daemon as a process: its command line and the start-up refusals that need no peer.

#include <gtest/gtest.h>

#include "build_info.h"
#include "support/process.h"

namespace zelkor {
namespace {

// One finished run. The status is the exit status, or -1 when the wait gave none.
struct Run {
  int status;
  std::string out;
  std::string err;
};

// Sends both streams to files in a scratch directory of its own and reads them back after the
// wait, while that directory still exists. Relative file names in the arguments are resolved
// against `cwd`.
Run run_daemon(const std::vector<std::string>& args, const std::string& cwd) {
  test::TempDir io("zelkord-io");
  std::vector<std::string> argv{test::build_binary("zelkord")};
  argv.insert(argv.end(), args.begin(), args.end());
  test::Subprocess p(
      {.argv = argv, .cwd = cwd, .stdout_path = io.file("out"), .stderr_path = io.file("err")});
  // No row expects -1, so a daemon that outlasts the 20 seconds fails its row's status check.
  auto st = p.wait(std::chrono::seconds(20));
  return {st.value_or(-1), test::read_file(io.file("out")), test::read_file(io.file("err"))};
}

TEST(ZelkordCli, ArgumentsExitStatusAndMessages) {
  test::TempDir dir;
  dir.write("bad.json", "{nope");
  dir.write("list.json", "[]");
  dir.write("nostate.json", R"({"check_store": {"host": "127.0.0.1", "prefix": "c"}})");
  // The section is otherwise filled in, so the row reaches the refusal of phase_timings, which is
  // a string here and not a boolean.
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
  // Help and version texts end with 0, an unusable command line with 2 and a refused configuration
  // with 1.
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
    // The directory holds no zelkord.conf, so the row without arguments meets a missing default
    // file.
    auto r = run_daemon(c.args, dir.path());
    EXPECT_EQ(r.status, c.status) << r.err;
    if (!c.in_out.empty()) {
      EXPECT_NE(r.out.find(c.in_out), std::string::npos) << r.out;
    }
    if (!c.in_err.empty()) {
      EXPECT_NE(r.err.find(c.in_err), std::string::npos) << r.err;
    }
    // A command line error must show the usage text as well as the argument at fault.
    if (c.status == 2) {
      EXPECT_NE(r.err.find("Usage"), std::string::npos) << r.err;
    }
  }
}

}  // namespace
}  // namespace zelkor
