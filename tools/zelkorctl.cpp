// zelkorctl: the operator tool of the service-monitoring daemon. It reads the daemon's own
// configuration file and shows the state store (status), runs one check now (check), lists what
// the daemon would stumble over in the check store (validate), keeps the check store as files
// (apply, export), removes records (rm) and the state of removed endpoints (prune-state), and
// stands in for the alert server (receive). Exit status 0 on success, 1 when the command failed,
// 2 for a command-line error.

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

// The default is spelled out in this text by hand, while add_config assigns the real one. Change
// both together, or --help names another file than the one that is opened.
constexpr const char* CONFIG_HELP = "Configuration file of the daemon (default=zelkord.conf).";

// Every subcommand's --config: the daemon's default file, the last one given counting.
void add_config(CLI::App* cmd, std::string& to) {
  // Set before parsing: CLI11 writes to the bound string only when --config is given, so this
  // value is what a command sees without the option.
  to = "zelkord.conf";
  // CLI11 refuses a single-valued option given twice unless told otherwise. With TakeLast,
  // "--config a.conf --config b.conf" opens b.conf, so a wrapper script's own --config can be
  // overridden by appending another.
  cmd->add_option("--config", to, CONFIG_HELP)
      ->type_name("FILE")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

int run(int argc, char** argv) {
  CLI::App app{"Operator tool of the Brelvan service monitoring daemon.", "zelkorctl"};
  // Exactly one subcommand, because the dispatch at the end runs the first one it finds set and
  // would pass over a second.
  app.require_subcommand(1, 1);
  app.set_version_flag("--version", version_text("zelkorctl"), "Show the version and exit.");

  StatusOptions status;
  auto* status_cmd =
      app.add_subcommand("status", "Show every endpoint's status from the state store.");
  add_config(status_cmd, status.config);
  status_cmd->add_flag("--json", status.json, "Print one JSON array instead of a table.");
  status_cmd->add_flag("--wide", status.wide,
                       "Add the URL (without its password) and the response time to the table.");
  // Unlike --config, this keeps CLI11's rule for single values: a second --match is a command-line
  // error.
  status_cmd
      ->add_option("--match", status.match,
                   "Only the records whose name (endpoint:web) or its rest (web) matches the glob.")
      ->type_name("GLOB");
  // Commas and repeats add up in one vector: "--status ok,warning --status unknown" gives three
  // entries. The words are not checked against the list in the help here; run_status receives them
  // as typed.
  status_cmd
      ->add_option("--status", status.statuses,
                   "Only the records of these statuses: ok, warning, critical, unknown, orphaned, "
                   "unreadable (repeat it or separate them with commas).")
      ->delimiter(',')
      ->type_name("STATUS");
  status_cmd->footer(
      "A state record whose endpoint record is gone from the check store is shown as\n"
      "ORPHANED, with its last status in the text; zelkorctl prune-state removes such\n"
      "records. The response time is that of the result the record keeps: the check that\n"
      "set its status.");

  CheckOptions check;
  auto* check_cmd =
      app.add_subcommand("check", "Run one check of an endpoint now and print its result.");
  check_cmd->footer(
      "The check runs with the daemon's check types, profiles and retries. It writes no\n"
      "state, sends no alert and writes no metric.\n"
      "Exit status 0 when a result came, whatever its status; 1 when the record is\n"
      "missing or skipped, or the check raised an error.");
  add_config(check_cmd, check.config);
  // The empty type name keeps CLI11 from printing its own type word beside the argument in the
  // help.
  check_cmd
      ->add_option("name", check.name,
                   "The endpoint record as the check store lists it (endpoint:web, or web).")
      ->type_name("")
      ->required();

  ValidateOptions validate;
  auto* validate_cmd =
      app.add_subcommand("validate", "List the problems the daemon would meet in the check store.");
  validate_cmd->footer(
      "Reads every profile and endpoint record; one line per problem or warning, naming\n"
      "the record. Disabled endpoints are not checked. Nothing is probed.\n"
      "Given files or directories, reviews their records instead, on their own (every\n"
      "profile their endpoints name must be in them), without reading the check store;\n"
      "a key that nothing reads is then a problem, as for apply.\n"
      "Exit status 1 when there is any problem, 0 otherwise; warnings (unknown keys,\n"
      "settings likely left by mistake) do not change it.");
  add_config(validate_cmd, validate.config);
  // Deliberately not required: an empty list is what makes run_validate read the check store. With
  // one path or more it reviews the files and returns before it loads the settings, so --config
  // then has no effect.
  validate_cmd
      ->add_option("path", validate.paths,
                   "Files or directories of YAML or JSON check files to review instead.")
      ->type_name("PATH");
  // Counts only together with paths; run_validate looks at it in its file branch alone.
  validate_cmd->add_flag("--allow-unknown-keys", validate.allow_unknown_keys,
                         "With files: keys nothing reads are warnings, as in the check store.");

  ApplyOptions apply;
  auto* apply_cmd = app.add_subcommand(
      "apply", "Make the check store hold the records of YAML or JSON check files.");
  apply_cmd->footer(
      "Each file holds profiles: and endpoints:, maps from the record's name (web for\n"
      "endpoint:web) to the record. A directory stands for its .yaml, .yml and .json files.\n"
      "Every record is first reviewed as validate reviews it; any problem (a key that\n"
      "nothing reads too, unless --allow-unknown-keys), and nothing is written. Then the\n"
      "records that are new or differ are written, each printed as + (added), ~ (changed,\n"
      "with its changed keys) or - (removed), and a last line counts them. --prune also\n"
      "removes the records that an earlier apply wrote and the files no longer hold;\n"
      "records written otherwise are never removed. An apply stopped half-way lists what\n"
      "it wrote; running it again completes it.\n"
      "Exit status 1 when a file or record has a problem or a write failed, 0 otherwise.");
  add_config(apply_cmd, apply.config);
  apply_cmd->add_flag("--dry-run", apply.dry_run, "Print what would change; write nothing.");
  apply_cmd->add_flag("--prune", apply.prune,
                      "Also remove the records an earlier apply wrote that the files no longer "
                      "hold.");
  apply_cmd->add_flag("--allow-unknown-keys", apply.allow_unknown_keys,
                      "Write records with keys that nothing reads (named as warnings).");
  // Required, unlike validate's paths: there is no other source to fall back on, so apply without
  // a path ends with status 2 before any store is opened.
  apply_cmd->add_option("path", apply.paths, "Files or directories of YAML or JSON check files.")
      ->type_name("PATH")
      ->required();

  // Named "exported" because "export" is a C++ keyword.
  ExportOptions exported;
  auto* export_cmd =
      app.add_subcommand("export", "Write the check store's records as one check file.");
  export_cmd->footer(
      "The output is what apply reads: applied again it changes nothing. Records are\n"
      "sorted by name, their keys in the stored order. A record that cannot be decoded\n"
      "is left out with a warning, and the exit status is 1.");
  add_config(export_cmd, exported.config);
  // The default comes from the initializer in ExportOptions. IsMember compares exactly, so "YAML"
  // is refused as a command-line error and run_export sees only the two spellings listed.
  export_cmd->add_option("--format", exported.format, "yaml (default) or json.")
      ->type_name("FORMAT")
      ->check(CLI::IsMember({"yaml", "json"}));
  export_cmd
      ->add_option("--match", exported.match,
                   "Only the records whose name (endpoint:web) or its rest (web) matches the glob.")
      ->type_name("GLOB");

  RmOptions rm;
  auto* rm_cmd = app.add_subcommand("rm", "Remove endpoint or profile records.");
  rm_cmd->footer(
      "NAME is endpoint:web, profile:http, or web for endpoint:web. Every name is looked\n"
      "at first: a missing record, or a profile that an endpoint record still names, and\n"
      "nothing is removed. State records stay until prune-state.");
  add_config(rm_cmd, rm.config);
  rm_cmd->add_flag("--force", rm.force, "Remove a profile even though endpoints name it.");
  rm_cmd->add_option("name", rm.names, "The records to remove.")->type_name("NAME")->required();

  PruneStateOptions prune;
  auto* prune_cmd = app.add_subcommand(
      "prune-state", "Remove the state records of endpoints whose endpoint record is gone.");
  prune_cmd->footer(
      "Removes each such endpoint's state record and its held and pending keys, where\n"
      "there are any. A check store without any endpoint record is refused unless --force.");
  add_config(prune_cmd, prune.config);
  prune_cmd->add_flag("--dry-run", prune.dry_run, "List what would be removed; remove nothing.");
  prune_cmd->add_flag("--force", prune.force,
                      "Prune even when the check store holds no endpoint record.");

  ReceiveOptions receive;
  // The one command without add_config: ReceiveOptions has no configuration path, and all it needs
  // comes from its own options.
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
  // A callback, because the field is a Seconds and not a plain double. It is not called when the
  // option is absent, so the 600 of ReceiveOptions stands; the default in the help text is a
  // second copy of that number.
  receive_cmd
      ->add_option_function<double>(
          "--idle-limit", [&receive](double seconds) { receive.idle_limit = Seconds(seconds); },
          "Drop a connection that sends nothing for this many seconds (default=600).")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            // Used for the test alone. The validator sees the raw text before CLI11 converts it,
            // and the callback above receives CLI11's own conversion.
            double seconds = 0;
            // from_chars ignores the locale and stops at the first character it cannot use. For
            // "10s" it reads 10 and leaves end at the "s", so comparing end with the end of the
            // text is what catches trailing characters.
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
            // from_chars also accepts "inf" and "nan", hence isfinite: a NaN would slip past the
            // comparison with 0, which is false for it. Text such as "1e999" is out of range and
            // fails through ec.
            if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) ||
                seconds <= 0) {
              // CLI11 takes a non-empty string from a validator as the refusal's message and
              // raises a ParseError, so a bad limit ends with status 2; the empty string below
              // means accepted.
              return "expected a number of seconds above 0, not \"" + text + "\"";
            }
            return "";
          },
          ""))
      ->type_name("SECONDS");

  auto* silence_cmd =
      app.add_subcommand("silence", "Hold back the alerts of endpoints for a time.");
  // "silence" alone is a command-line error; one of add, list and expire must follow. The dispatch
  // therefore tests those three and never silence_cmd itself.
  silence_cmd->require_subcommand(1);
  silence_cmd->footer(
      "While a silence is in force the daemon goes on checking its endpoints and keeping\n"
      "their state records and measurements; only the alert events of their changes are\n"
      "held. When it ends or is expired, every endpoint whose status then differs from\n"
      "the one last sent to the alert server sends one event with its current status.");
  SilenceAddOptions silence_add;
  auto* silence_add_cmd = silence_cmd->add_subcommand("add", "Add a silence; prints its id.");
  silence_add_cmd->footer(
      "An endpoint is silenced when any --match glob matches its record name\n"
      "(endpoint:shop-*, or shop-* for the same) or any --url glob its URL. The silence\n"
      "begins now and ends after --for (90m, 2h, 1d, 1h30m) or at --until (ISO 8601:\n"
      "2027-01-04T18:00 is local time, 2027-01-04T18:00Z or +01:00 carry their zone).\n"
      "Exit status 1, with nothing written, for a mistake in any of them.");
  add_config(silence_add_cmd, silence_add.config);
  // None of the options from here to --reason is required, and the parser accepts --for beside
  // --until. Which combinations make sense is left to run_silence_add, so such a mistake ends with
  // status 1, not 2.
  silence_add_cmd->add_option("--match", silence_add.matches, "Glob over endpoint record names.")
      ->type_name("GLOB");
  silence_add_cmd->add_option("--url", silence_add.urls, "Glob over endpoint URLs.")
      ->type_name("GLOB");
  // Kept as text: "90m" and "1h30m" both mean 5400 seconds, which a plain number option could not
  // read. The field is for_ because "for" is a keyword.
  silence_add_cmd->add_option("--for", silence_add.for_, "How long: 90m, 2h, 1d.")
      ->type_name("DURATION");
  silence_add_cmd->add_option("--until", silence_add.until, "When it ends (ISO 8601).")
      ->type_name("TIME");
  silence_add_cmd->add_option("--reason", silence_add.reason, "Why; shown with held alerts.")
      ->type_name("TEXT");
  SilenceListOptions silence_list;
  auto* silence_list_cmd =
      silence_cmd->add_subcommand("list", "List the silences (pending, active, ended).");
  add_config(silence_list_cmd, silence_list.config);
  silence_list_cmd->add_flag("--json", silence_list.json, "Print one JSON array of the records.");
  SilenceExpireOptions silence_expire;
  auto* silence_expire_cmd = silence_cmd->add_subcommand("expire", "End a silence now.");
  add_config(silence_expire_cmd, silence_expire.config);
  silence_expire_cmd->add_option("id", silence_expire.id, "The silence's id (see silence list).")
      ->type_name("ID")
      ->required();

  // The help and version requests are exceptions derived from ParseError, so their handlers must
  // come first. Caught by the last one, --help would print as an error with status 2 instead of
  // its text with status 0.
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
    // A copy, since the message may be replaced below.
    std::string what = e.what();
    // No subcommand was recognised and the first argument is no option, so it was most likely a
    // misspelt command: "zelkorctl stauts" is told that "stauts" is unknown. "zelkorctl --foo"
    // keeps CLI11's message, and so does a bare "zelkorctl", where the argc test also guards
    // argv[1].
    if (app.get_subcommands().empty() && argc > 1 && argv[1][0] != '-') {
      // The names are listed by hand; a new subcommand has to be added here too.
      what = fmt::format(
          "unknown subcommand \"{}\"; use status, check, validate, apply, export, rm, "
          "prune-state, receive or silence",
          argv[1]);
    }
    std::cerr << "zelkorctl: error: " << what << std::endl;
    return 2;
  }

  try {
    // An App converts to true once it was parsed, and the limits on subcommands let only one of
    // these be set. A new subcommand needs its line here as well as its registration above.
    if (*status_cmd) return run_status(status);
    if (*check_cmd) return run_check(check);
    if (*validate_cmd) return run_validate(validate);
    if (*apply_cmd) return run_apply(apply);
    if (*export_cmd) return run_export(exported);
    if (*rm_cmd) return run_rm(rm);
    if (*prune_cmd) return run_prune_state(prune);
    if (*receive_cmd) return run_receive(receive);
    if (*silence_add_cmd) return run_silence_add(silence_add);
    if (*silence_list_cmd) return run_silence_list(silence_list);
    if (*silence_expire_cmd) return run_silence_expire(silence_expire);
  } catch (const std::exception& e) {
    // Standard output is buffered and standard error is not. Flushing first puts the lines a
    // command had already printed before the error when both go to the same terminal or log.
    std::cout.flush();
    std::cerr << "zelkorctl: " << e.what() << std::endl;
    return 1;
  }
  // Reached only when a subcommand parsed but has no line in the dispatch above.
  return 2;
}

}  // namespace
}  // namespace zelkor::ctl

int main(int argc, char** argv) {
  // A peer that goes away must fail a write with an error, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Done once, before any subcommand can use curl and while there is a single thread, as libcurl's
  // global setup expects.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // The status is held in a variable so that the cleanup runs after run has returned and its
  // locals are gone, and before the process ends.
  int rc = zelkor::ctl::run(argc, argv);
  curl_global_cleanup();
  return rc;
}
