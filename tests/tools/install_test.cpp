// Installation into a temporary prefix: the programs, the unit and the example configuration
// land where the README says, and the installed daemon runs.

#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.h"

namespace zelkor {
namespace {

TEST(Install, TempPrefixHoldsEveryFile) {
  test::TempDir prefix("zelkor-install");
  test::TempDir logs;
  int st = test::run_command({"cmake", "--install", ZELKOR_BINARY_DIR, "--prefix", prefix.path()},
                             std::chrono::seconds(120), logs.file("install.log"));
  ASSERT_EQ(st, 0) << test::read_file(logs.file("install.log"))
                   << test::read_file(logs.file("install.log.err"));
  const char* files[] = {"bin/zelkord",
                         "bin/zelkorctl",
                         "lib/systemd/system/zelkord.service",
                         "share/doc/zelkord/zelkord.conf.example",
                         "share/doc/zelkord/README.md",
                         "share/doc/zelkord/docs/configuration.md",
                         "share/doc/zelkord/docs/check-store.md",
                         "etc/zelkord/zelkord.conf.example",
                         "share/man/man8/zelkord.8.gz",
                         "share/man/man8/zelkorctl.8.gz",
                         "share/doc/zelkord/copyright"};
  for (const char* f : files) {
    SCOPED_TRACE(f);
    EXPECT_TRUE(std::filesystem::is_regular_file(prefix.path() + "/" + f));
  }
  auto perms = std::filesystem::status(prefix.path() + "/bin/zelkord").permissions();
  EXPECT_NE(perms & std::filesystem::perms::owner_exec, std::filesystem::perms::none);

  // The unit stops the daemon with SIGINT and runs it unprivileged.
  auto unit = test::read_file(prefix.path() + "/lib/systemd/system/zelkord.service");
  EXPECT_NE(unit.find("KillSignal=SIGINT"), std::string::npos);
  EXPECT_NE(unit.find("User=zelkord"), std::string::npos);
  EXPECT_NE(unit.find("Restart=on-failure"), std::string::npos);
  // The ICMP check's raw socket is the one privilege it keeps.
  EXPECT_NE(unit.find("\nCapabilityBoundingSet=CAP_NET_RAW\n"), std::string::npos);
  EXPECT_NE(unit.find("\nAmbientCapabilities=CAP_NET_RAW\n"), std::string::npos);
  EXPECT_NE(unit.find("NoNewPrivileges=yes"), std::string::npos);

  // The installed daemon is the real one.
  EXPECT_EQ(test::run_command({prefix.path() + "/bin/zelkord", "--help"}, std::chrono::seconds(20)),
            0);
  EXPECT_EQ(
      test::run_command({prefix.path() + "/bin/zelkord", "--version"}, std::chrono::seconds(20)),
      0);
  EXPECT_EQ(
      test::run_command({prefix.path() + "/bin/zelkorctl", "--help"}, std::chrono::seconds(20)), 0);
}

}  // namespace
}  // namespace zelkor
