// `kavra`: the services of a network from a shell. Subcommands browse, status, query, advertise (see
// `kavra --help` and kavra(1)). Exit status 0 on success, 1 when the work fails, 2 for a
// command line that makes no sense; every failure is one line on standard error.
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "Commands.h"
#include "CommandSupport.h"
#include "KavraSupport/CFUtil.h"
#include "Ostrix/CException.h"

using namespace kavra::command;

namespace {

// The text as one line: line breaks of a message become blanks.
std::string oneLine(std::string text) {
  // Changes the by-value copy in place, one blank per character, so "a\r\nb\n" becomes "a", two
  // blanks, "b": the blank left by the final newline is trimmed below.
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Hands `status` back so that a caller can report and leave in one statement, `return fail(...)`.
int fail(int status, const std::string& message) {
  std::cerr << "kavra: " << oneLine(message) << std::endl;
  return status;
}

const char* const kKeyHelp =
    "file whose first line is the access key (default: the environment variable "
    "KAVRA_ACCESS_KEY; keys are never taken from the command line)";

// The option keeps a reference to `transport`, which must therefore outlive the parse.
// `capture_default_str` records the value the variable holds at this moment as the default shown
// in the help.
void addTransport(CLI::App& command, std::string& transport) {
  command.add_option("--transport", transport, "default, dns-sd, multicast or local")
      ->check(CLI::IsMember(transportNames()))
      ->capture_default_str();
}

// The range includes both ends, so 0 or 4 fails in the parse and ends with the usage status. The
// wording is passed in because 2 reads differently for browse and advertise.
void addScope(CLI::App& command, unsigned long& scope, const char* what) {
  command.add_option("--scope", scope, what)->check(CLI::Range(1, 3))->capture_default_str();
}

}  // namespace

// Runs in three stages: declare the options, parse them into the option structs, then call the one
// `run` function whose subcommand was given. Its result becomes the exit status, and exceptions
// are turned into a status here.
int main(int argc, char** argv) {
  CLI::App app{"kavra: find the services of a network and ask them how they are.", "kavra"};
  // `KAVRA_VERSION` must be a string literal macro, since it is joined to the text before it at
  // compile time.
  app.set_version_flag("--version", "kavra " KAVRA_VERSION);
  app.require_subcommand(1);
  app.footer(
      "Exit status: 0 success, 1 failure, 2 usage error. Settings: /etc/kavra/kavra.conf or the "
      "file that KAVRA_CONFIG names (kavra.conf(5)).");

  // Each option struct is a local of `main` because the parser writes into its fields through
  // references; it has to stay alive until its `run` function returns.
  BrowseOptions browse;
  CLI::App* browseCommand = app.add_subcommand(
      "browse", "List the advertised services (waits --timeout seconds), or with --watch print "
                "one line per event until SIGINT or SIGTERM.");
  addTransport(*browseCommand, browse.transport);
  browseCommand->add_option("--kind", browse.kind,
                            "only services of this kind (a kind ending in '.' or ':' is a prefix)");
  addScope(*browseCommand, browse.scope, "1 this machine, 2 other machines, 3 both");
  browseCommand->add_flag("--watch", browse.watch, "print available, changed and unavailable events");
  browseCommand->add_flag("--json", browse.json,
                          "JSON: one array, or with --watch one object per line");
  browseCommand->add_flag("--probe", browse.probe,
                          "also ask each service for its status bits and current activity");
  // `PositiveNumber` rejects zero and negative values while parsing, so a bad timeout given by the
  // user never reaches `runBrowse`.
  browseCommand->add_option("--timeout", browse.timeout, "seconds of listening before the list")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();

  StatusOptions status;
  CLI::App* statusCommand =
      app.add_subcommand("status", "Show a service's status, name, kind, capture and activity.");
  statusCommand->add_option("URL", status.url, "tcp://HOST:PORT or mach://NAME")->required();
  statusCommand->add_option("--key-file", status.keyFile, kKeyHelp);
  statusCommand->add_flag("--json", status.json, "print one JSON object");
  statusCommand->add_option("--timeout", status.timeout, "seconds to wait for each answer")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();

  QueryOptions query;
  CLI::App* queryCommand = app.add_subcommand(
      "query", "Send one XML query to a query service and print its result (text or markup).");
  queryCommand->add_option("URL", query.url, "tcp://HOST:PORT or mach://NAME")->required();
  queryCommand->add_option("METHOD", query.method, "the query method, e.g. jobs")->required();
  // The option pointer is kept because `query.argument` alone can't tell an omitted ARG from an
  // empty one; its count is read after the parse.
  CLI::Option* argument =
      queryCommand->add_option("ARG", query.argument, "its argument: text, or XML markup");
  queryCommand->add_option("--key-file", query.keyFile, kKeyHelp);
  queryCommand->add_flag("--json", query.json, "print one JSON object: method and result");
  queryCommand->add_option("--timeout", query.timeout, "seconds to wait for each answer")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();

  AdvertiseOptions advertise;
  CLI::App* advertiseCommand = app.add_subcommand(
      "advertise", "Advertise one service record until SIGINT or SIGTERM, then withdraw it.");
  advertiseCommand->add_option("--kind", advertise.kind, "service kind, e.g. kavra.render")->required();
  advertiseCommand->add_option("--name", advertise.name, "service name")->required();
  advertiseCommand->add_option("--address", advertise.address, "tcp://HOST:PORT or mach://NAME")
      ->required();
  addTransport(*advertiseCommand, advertise.transport);
  addScope(*advertiseCommand, advertise.scope, "1 this machine, 2 the network, 3 both");
  advertiseCommand->add_option("--data", advertise.data, "free text carried in the record");
  advertiseCommand->add_option("--description", advertise.description, "service description");
  advertiseCommand->add_option("--id", advertise.id, "service ID (default: a new UUID)");

  // Looks up a first word that isn't an option before the real parse, so that `kavra foo` is
  // answered with the name that was not recognised. With no arguments, or a leading option such as
  // `--help`, the parser decides.
  if (argc > 1 && argv[1][0] != '-') {
    try {
      app.get_subcommand(argv[1]);
    } catch (const CLI::OptionNotFound&) {
      return fail(kExitUsage, std::string("unknown subcommand '") + argv[1] + "' (see kavra --help)");
    }
  }
  // `CLI::Success` derives from `CLI::ParseError`, so its handler must come first; otherwise
  // `--help` and `--version` would be reported as usage errors.
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& done) {
    return app.exit(done);  // --help, --version
  } catch (const CLI::ParseError& error) {
    // Doesn't go through `app.exit`, which would return the parser's own error codes; every parse
    // error ends with `kExitUsage` instead.
    return fail(kExitUsage, std::string(error.what()) + " (see kavra --help)");
  }

  // The library also reports failures on its console; this command reports each failure once,
  // as its own line.
  kavra::CFUtil::SetConsoleEcho(false);
  // A subcommand converts to true when it was on the command line. Handlers are tried in order, so
  // `CUsageError` stays ahead of the general ones to keep its separate exit status.
  try {
    if (*browseCommand) return runBrowse(browse);
    if (*statusCommand) return runStatus(status);
    if (*queryCommand) {
      // `kavra query URL jobs` gives a count of 0, while a trailing `""` gives 1 with an empty
      // text, so an empty argument still counts as given.
      query.hasArgument = argument->count() > 0;
      return runQuery(query);
    }
    if (*advertiseCommand) return runAdvertise(advertise);
  } catch (const CUsageError& error) {
    return fail(kExitUsage, error.what());
  } catch (const ostrix::CException& error) {
    return fail(kExitFailure, error.message());
  } catch (const std::exception& error) {
    return fail(kExitFailure, error.what());
  }
  // `require_subcommand(1)` already makes the parse fail without a subcommand, so this is a
  // fallback, for instance for a subcommand that was declared above but not added to the dispatch.
  return fail(kExitUsage, "no subcommand");
}
