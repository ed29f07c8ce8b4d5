/*
 * Checks a settings file by loading it, then trying the alert client's files and, when an admin
 * server is configured, its listen host. A file that fails to load ends the check at once; after
 * that each finding is added to a list, so one run shows several problems together. The lists are
 * then printed and turned into an exit status.
 */
#include "daemon/config_check.h"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "common/handles.h"
#include "common/logging.h"
#include "daemon/alert_thread.h"
#include "report/tls_context.h"

namespace zelkor {

namespace {

std::string plural(std::size_t n, const char* noun) {
  return fmt::format("{} {}{}", n, noun, n == 1 ? "" : "s");
}

}  // namespace

std::optional<std::string> listen_host_problem(const ListenAddress& listen) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  // Service "0" gives every result port 0, so the bind below takes any free port.
  const int rc = ::getaddrinfo(listen.host.c_str(), "0", &hints, &found);
  if (rc != 0) {
    // EAI_SYSTEM means the cause is in errno; the other codes have their own texts.
    return fmt::format("cannot listen on {}: {}", listen.host,
                       rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
  }
  const AddrinfoPtr results(found);
  int err = 0;
  for (const addrinfo* a = results.get(); a != nullptr; a = a->ai_next) {
    UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) {
      err = errno;
      continue;
    }
    // One address that binds is enough: if a host resolves to an IPv6 and an IPv4 address and only
    // the second binds, there is no problem. Otherwise the last failure is the one reported.
    if (::bind(fd.get(), a->ai_addr, a->ai_addrlen) == 0) return std::nullopt;
    err = errno;
  }
  return fmt::format("cannot listen on {}{}{}", listen.host, err != 0 ? ": " : "",
                     err != 0 ? std::strerror(err) : "");
}

ConfigCheck check_config(const std::string& path) {
  ConfigCheck out;
  DaemonSettings settings;
  try {
    settings = load_settings(path);
  } catch (const ConfigError& e) {
    // The reader stops at the first key it cannot use; what follows depends on the settings.
    out.problems.emplace_back(e.what());
    return out;
  }
  out.warnings = settings.unknown_keys;
  try {
    // Every standard exception becomes a problem here, so the key file and the admin host are
    // still checked afterwards.
    check_alert_settings(settings.alerting);
  } catch (const std::exception& e) {
    out.problems.push_back(fmt::format("{}: {}", path, e.what()));
  }
  if (auto w = key_file_warning(settings.alerting.ssl_key)) {
    out.warnings.push_back(fmt::format("{}: alerting/ssl_key: {}", path, *w));
  }
  if (settings.admin) {
    if (auto p = listen_host_problem(settings.admin->listen)) {
      out.problems.push_back(fmt::format("{}: admin/listen: {}", path, *p));
    }
  }
  return out;
}

int report_config_check(const std::string& path, const ConfigCheck& check) {
  for (const auto& p : check.problems) std::cerr << "zelkord: " << escape_text(p) << '\n';
  for (const auto& w : check.warnings) std::cerr << "zelkord: warning: " << escape_text(w) << '\n';
  const std::string warned =
      check.warnings.empty() ? "" : ", " + plural(check.warnings.size(), "warning");
  // Only problems give status 1; a file with two warnings and no problem ends with ", 2 warnings"
  // and status 0.
  if (!check.problems.empty()) {
    std::cerr << fmt::format("zelkord: {}: {}{}: the daemon would not start on it",
                             escape_text(path), plural(check.problems.size(), "problem"), warned)
              << std::endl;
    return 1;
  }
  std::cerr << fmt::format("zelkord: {}: the configuration is good{}", escape_text(path), warned)
            << std::endl;
  return 0;
}

}  // namespace zelkor
