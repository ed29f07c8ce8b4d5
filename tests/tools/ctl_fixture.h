#pragma once
// Test support for the zelkorctl commands that keep the check store as files: a configuration
// naming a Redis (a lone server or the seed of a cluster), check files written under a temp dir,
// the tool run with that configuration, and the store read back through the store's own
// connection. Used from the test thread only.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/value.h"
#include "store/serializer.h"
#include "store/store_redis.h"
#include "support/daemon_process.h"
#include "support/process.h"

namespace zelkor::test {

inline constexpr const char* CTL_CHECKS = "t:checks";
inline constexpr const char* CTL_STATE = "t:state";

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

inline bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

class CtlEnv {
 public:
  explicit CtlEnv(int redis_port) : port_(redis_port) {
    config = dir.write(
        "zelkord.conf",
        daemon_config(redis_port, CTL_CHECKS, CTL_STATE, free_port(), free_port()).dump());
  }

  // A file under the temp dir (folders made as needed); its path.
  std::string file(const std::string& name, const std::string& content) const {
    const std::filesystem::path p = std::filesystem::path(dir.path()) / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  std::string path(const std::string& name) const { return dir.path() + "/" + name; }

  // zelkorctl SUBCOMMAND ARGS... --config CONFIG
  ToolRun ctl(std::vector<std::string> args) const {
    args.push_back("--config");
    args.push_back(config);
    return run_tool("zelkorctl", args);
  }

  // The same, run in the temp dir, so that relative paths name its files as a CI job names them.
  ToolRun ctl_here(std::vector<std::string> args) const {
    TempDir io("zelkorctl-io");
    std::vector<std::string> argv{build_binary("zelkorctl")};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--config", config});
    Subprocess p({.argv = argv,
                  .unset_env = {"DEBUG"},
                  .cwd = dir.path(),
                  .stdout_path = io.file("out"),
                  .stderr_path = io.file("err")});
    auto st = p.wait(std::chrono::seconds(60));
    return {st.value_or(-1), read_file(io.file("out")), read_file(io.file("err"))};
  }

  RedisStore checks() const {
    return RedisStore({.port = port_, .prefix = CTL_CHECKS, .serializer = json_serializer()});
  }
  RedisStore state() const { return RedisStore({.port = port_, .prefix = CTL_STATE}); }

  // Every record of the check store by name, with the managed set's members as "managed".
  std::map<std::string, Value> records() const {
    RedisStore s = checks();
    std::map<std::string, Value> out;
    for (const char* group : {"profile", "endpoint"}) {
      for (const auto& name : s.keys(group)) {
        auto v = s.get(name);
        out[name] = v ? *v : Value("(empty)");
      }
    }
    return out;
  }
  std::set<std::string> managed() const {
    RedisStore s = checks();
    auto m = s.set_members("managed");
    return {m.begin(), m.end()};
  }

  TempDir dir{"zelkorctl-files"};
  std::string config;

 private:
  int port_;
};

}  // namespace zelkor::test
