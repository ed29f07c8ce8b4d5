// zelkorctl: the operator tool of the service-monitoring daemon. It reads the daemon's own
// configuration file and shows the state store (status), runs one check now (check), lists what
// the daemon would stumble over in the check store (validate) and stands in for the alert server
// (receive). Exit status 0 on success, 1 when the command failed, 2 for a command-line error.

#include "zelkorctl.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <cmath>
#include <iostream>

#include "build_info.h"

namespace zelkor::ctl {
namespace {

constexpr const char* CONFIG_HELP = "Configuration file of the daemon (default=zelkord.conf).";

int run(int argc, char** argv) {
  CLI::App app{"Operator tool of the Brelvan service monitoring daemon.", "zelkorctl"};
  app.require_subcommand(1, 1);
  app.set_version_flag("--version", version_text("zelkorctl"), "Show the version and exit.");

  StatusOptions status;
  status.config = "zelkord.conf";
  auto* status_cmd =
      app.add_subcommand("status", "Show every endpoint's status from the state store.");
  status_cmd->add_option("--config", status.config, CONFIG_HELP)->type_name("FILE");
  status_cmd->add_flag("--json", status.json, "Print one JSON array instead of a table.");

  CheckOptions check;
  check.config = "zelkord.conf";
  auto* check_cmd =
      app.add_subcommand("check", "Run one check of an endpoint now and print its result.");
  check_cmd->footer(
      "The check runs with the daemon's check types, profiles and retries. It writes no\n"
      "state, sends no alert and writes no metric.\n"
      "Exit status 0 when a result came, whatever its status; 1 when the record is\n"
      "missing or skipped, or the check raised an error.");
  check_cmd->add_option("--config", check.config, CONFIG_HELP)->type_name("FILE");
  check_cmd
      ->add_option("name", check.name,
                   "The endpoint record as the check store lists it (endpoint:web, or web).")
      ->type_name("")
      ->required();

  ValidateOptions validate;
  validate.config = "zelkord.conf";
  auto* validate_cmd =
      app.add_subcommand("validate", "List the problems the daemon would meet in the check store.");
  validate_cmd->footer(
      "Reads every profile and endpoint record; one line per problem or warning, naming\n"
      "the record. Disabled endpoints are not checked. Nothing is probed.\n"
      "Exit status 1 when there is any problem, 0 otherwise; warnings (unknown keys,\n"
      "settings likely left by mistake) do not change it.");
  validate_cmd->add_option("--config", validate.config, CONFIG_HELP)->type_name("FILE");

  ReceiveOptions receive;
  auto* receive_cmd =
      app.add_subcommand("receive", "Receive alert events over TLS and print them as JSON lines.");
  receive_cmd->footer(
      "Stands in for the alert server: every client must present a certificate that\n"
      "chains to --cacert. Each 408-byte event becomes one JSON line on standard output.\n"
      "\"listening on ADDR:PORT\" goes to standard error once listening. A connection\n"
      "that sends nothing for --idle-limit seconds is dropped. Stops on SIGINT or SIGTERM.");
  receive_cmd
      ->add_option("--listen", receive.listen, "Address and port to listen on (port 0 picks one).")
      ->type_name("ADDR:PORT")
      ->required();
  receive_cmd->add_option("--cert", receive.cert, "Server certificate chain (PEM).")
      ->type_name("FILE")
      ->required();
  receive_cmd->add_option("--key", receive.key, "Private key of the server certificate (PEM).")
      ->type_name("FILE")
      ->required();
  receive_cmd
      ->add_option("--cacert", receive.cacert,
                   "CA certificates that client certificates must chain to (PEM).")
      ->type_name("FILE")
      ->required();
  receive_cmd
      ->add_option_function<double>(
          "--idle-limit", [&receive](double seconds) { receive.idle_limit = Seconds(seconds); },
          "Drop a connection that sends nothing for this many seconds (default=600).")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            double seconds = 0;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
            if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) ||
                seconds <= 0) {
              return "expected a number of seconds above 0, not \"" + text + "\"";
            }
            return "";
          },
          ""))
      ->type_name("SECONDS");

  for (auto* sub : {status_cmd, check_cmd, validate_cmd}) {
    sub->get_option("--config")->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // help() shows the subcommand that was named, or the whole tool when none was.
    std::cerr << app.help("", CLI::AppFormatMode::Normal);
    std::string what = e.what();
    if (app.get_subcommands().empty() && argc > 1 && argv[1][0] != '-') {
      what =
          fmt::format("unknown subcommand \"{}\"; use status, check, validate or receive", argv[1]);
    }
    std::cerr << "zelkorctl: error: " << what << std::endl;
    return 2;
  }

  try {
    if (*status_cmd) return run_status(status);
    if (*check_cmd) return run_check(check);
    if (*validate_cmd) return run_validate(validate);
    if (*receive_cmd) return run_receive(receive);
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "zelkorctl: " << e.what() << std::endl;
    return 1;
  }
  return 2;
}

}  // namespace
}  // namespace zelkor::ctl

int main(int argc, char** argv) {
  // A peer that goes away must fail a write with an error, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int rc = zelkor::ctl::run(argc, argv);
  curl_global_cleanup();
  return rc;
}
