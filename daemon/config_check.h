#pragma once
// zelkord --check-config: the configuration file read and checked as the start reads it (the
// settings, the alert client's certificate files, the admin server's address), without a
// connection to any peer, so that a file can be judged before a restart puts it to use. The
// address is tried by binding a socket of its host to a free port, never the port itself, so a
// daemon already listening there is left alone. Main thread; blocks only on the host's name
// lookup.

#include <optional>
#include <string>
#include <vector>

#include "settings/settings.h"

namespace zelkor {

struct ConfigCheck {
  std::vector<std::string> problems;  // any one refuses the start: "FILE: KEY ..."
  std::vector<std::string> warnings;  // logged at the start, which goes on
};

ConfigCheck check_config(const std::string& path);

// Why the start could not listen on the host of `listen`, or nothing. Its port is not tried.
std::optional<std::string> listen_host_problem(const ListenAddress& listen);

// The lines --check-config prints (to standard error) and its exit status.
int report_config_check(const std::string& path, const ConfigCheck& check);

}  // namespace zelkor
